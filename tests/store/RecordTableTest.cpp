// Numbering, the current record and pending edits of the record table.
#include "RecordTable.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Numbers go on from the highest number ever given, not the highest one present. Clear resets the
// count.
TEST(RecordTableTest, NumbersAreNeverReusedUntilTheTableIsCleared)
{
    TRecordTable table;
    EXPECT_EQ(table.Append("a", "").RecId, 1);
    EXPECT_EQ(table.Append("b", "").RecId, 2);
    EXPECT_EQ(table.Append("c", "").RecId, 3);
    ASSERT_TRUE(table.DeleteCurrent()); // c, the highest number
    // Record 3 was deleted, yet the next number is 4, not 3.
    EXPECT_EQ(table.Append("d", "").RecId, 4);
    ASSERT_TRUE(table.LocateId(1));
    ASSERT_TRUE(table.DeleteCurrent());
    EXPECT_EQ(table.Records().front().RecId, 2); // nothing renumbered

    // Clear drops the records, leaves no current record, and numbering starts again at 1.
    table.Clear();
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(table.Current(), nullptr);
    EXPECT_EQ(table.Append("e", "").RecId, 1);
}

TEST(RecordTableTest, DeletingMovesToTheNextRecordOrThePreviousAtTheEnd)
{
    TRecordTable table;
    table.Append("a", "");
    table.Append("b", "");
    table.Append("c", "");
    // Deleting b makes the next record, c, current. Deleting c, the last record, falls back to a.
    // Deleting a leaves no current record.
    table.SetCurrentIndex(1);
    table.DeleteCurrent();
    EXPECT_EQ(table.Current()->cmt, "c");
    table.DeleteCurrent();
    EXPECT_EQ(table.Current()->cmt, "a");
    table.DeleteCurrent();
    EXPECT_EQ(table.Current(), nullptr);
    // With no current record, deleting and staging an edit both return false.
    EXPECT_FALSE(table.DeleteCurrent());
    EXPECT_FALSE(table.SetCurrentCmt("x"));
}

TEST(RecordTableTest, PendingChangesReachTheTableOnPostOrWhenAnotherRecordBecomesCurrent)
{
    TRecordTable table;
    table.Append("a", "1");
    table.Append("b", "2");
    table.SetCurrentIndex(0);

    table.SetCurrentScript("edited");
    EXPECT_TRUE(table.Modified());
    EXPECT_EQ(table.Records()[0].script, "1");
    EXPECT_EQ(table.Edited()->script, "edited");
    // Cancel drops the staged edit, so Edited() shows the stored value again.
    table.Cancel();
    EXPECT_EQ(table.Edited()->script, "1");

    table.SetCurrentCmt("renamed");
    // Moving to another record posts the staged comment into record 0 and clears Modified().
    table.SetCurrentIndex(1);
    EXPECT_FALSE(table.Modified());
    EXPECT_EQ(table.Records()[0].cmt, "renamed");

    table.SetCurrentScript("dropped");
    // Index 5 is out of range. The move fails and keeps the staged edit.
    EXPECT_FALSE(table.SetCurrentIndex(5));
    EXPECT_TRUE(table.Modified()); // a failed move changes nothing
    // Deleting the record that holds a staged edit drops the edit with it.
    table.DeleteCurrent();
    EXPECT_FALSE(table.Modified());
}

// Append cuts the comment at once. A staged comment is cut as well, as Current() shows after Post.
TEST(RecordTableTest, CommentsAreCutToTheFieldSize)
{
    TRecordTable table;
    EXPECT_EQ(table.Append(std::string(300, 'x'), "").cmt.size(), CmtFieldSize);
    table.SetCurrentCmt(std::string(256, 'y'));
    table.Post();
    EXPECT_EQ(table.Current()->cmt, std::string(255, 'y'));
}

} // namespace
} // namespace quillon
