// The command-line runner's access to a collection: import, find, export, and the file round trip around them.
#include "ScriptCollection.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::ReadFile;
using test::TScratchDir;
using test::WriteFile;
using Lines = std::vector<std::string>;

struct TLinesCase
{
    const char* name;
    const char* text;
    Lines lines;
};

// Each of CR LF, a lone LF and a lone CR ends a line, and a break at the very end adds no empty
// line. In "a\r\r\nb" the first CR is a break of its own and the CR LF after it is one break,
// which leaves one empty line between a and b.
const TLinesCase kLinesCases[] = {
    {"Empty", "", {}},
    {"NoFinalBreak", "a\r\nb", {"a", "b"}},
    {"FinalBreakAddsNoLine", "a\r\n", {"a"}},
    {"MixedBreaks", "a\nb\rc\r\nd", {"a", "b", "c", "d"}},
    {"EmptyLinesKept", "\r\n\n\ra", {"", "", "", "a"}},
    {"CrThenLfIsOneBreak", "a\r\r\nb", {"a", "", "b"}},
};

class ScriptLinesTest : public ::testing::TestWithParam<TLinesCase>
{
};

TEST_P(ScriptLinesTest, SplitsAtEveryKindOfLineBreak)
{
    EXPECT_EQ(ScriptLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Script, ScriptLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ScriptCollectionTest, ImportAddsThenReplacesInPlaceByPath)
{
    TScratchDir dir;
    const std::string script = dir / "select.cmd";
    const std::string other = dir / "other.cmd";
    WriteFile(script, "00A4 0400 00\n(9000)");
    WriteFile(other, "");

    TScriptCollection collection(dir / "c.rss");
    ASSERT_TRUE(collection.Load().Ok());
    const auto added = collection.ImportScriptFile(script);
    ASSERT_TRUE(added.ok);
    EXPECT_FALSE(added.replaced);
    // The script is stored with every line ended by CR LF, the last one included. The comment is
    // the path as given.
    EXPECT_EQ(collection.Records()[0].script, "00A4 0400 00\r\n(9000)\r\n");
    ASSERT_TRUE(collection.ImportScriptFile(other).ok);

    WriteFile(script, "00B0 0000 00\r\n");
    // Importing the same path again replaces that record in place. It keeps its number and becomes
    // current, and no new record is added.
    const auto replaced = collection.ImportScriptFile(script);
    ASSERT_TRUE(replaced.ok);
    EXPECT_TRUE(replaced.replaced);
    EXPECT_EQ(replaced.RecId, added.RecId);
    ASSERT_EQ(collection.Records().size(), 2u);
    EXPECT_EQ(collection.Records()[0].cmt, script);
    EXPECT_EQ(collection.Records()[0].script, "00B0 0000 00\r\n");
    EXPECT_EQ(collection.Table().Current()->RecId, added.RecId);

    // A path is a comment only character for character.
    ASSERT_TRUE(collection.ImportScriptFile(dir / "./select.cmd").ok);
    EXPECT_EQ(collection.Records().size(), 3u);
}

TEST(ScriptCollectionTest, ImportOfAnUnreadableFileChangesNothing)
{
    TScratchDir dir;
    TScriptCollection collection(dir / "c.rss");
    collection.Table().Append("kept", "x");
    // A file that cannot be read gives an error naming it and leaves the collection's one record
    // as it was.
    const auto result = collection.ImportScriptFile(dir / "missing.cmd");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("missing.cmd"), std::string::npos);
    EXPECT_EQ(collection.Records().size(), 1u);
}

TEST(ScriptCollectionTest, ImportOfAPathLongerThanACommentStillReplaces)
{
    TScratchDir dir;
    // The file name alone is 244 characters, so with the folder the path goes past the
    // 255-character comment field. The second import must still replace the record rather than add
    // one.
    const std::string path = dir / (std::string(240, 'p') + ".cmd");
    WriteFile(path, "1");
    TScriptCollection collection(dir / "c.rss");
    ASSERT_TRUE(collection.ImportScriptFile(path).ok);
    WriteFile(path, "2");
    EXPECT_TRUE(collection.ImportScriptFile(path).replaced);
    ASSERT_EQ(collection.Records().size(), 1u);
    EXPECT_EQ(collection.Records()[0].script, "2\r\n");
}

TEST(ScriptCollectionTest, FindTakesANumberFirstThenAComment)
{
    TScriptCollection collection("unused.rss");
    collection.Table().Append("select", "");
    collection.Table().Append("7", "");
    collection.Table().Append("2", "");

    // A text is tried first as a record number and only then as a comment. "1" finds record 1, and
    // "7" finds no record 7 and falls back to the comment.
    EXPECT_EQ(collection.Find("1")->cmt, "select");
    EXPECT_EQ(collection.Find("2")->RecId, 2); // the number wins over the comment "2"
    EXPECT_EQ(collection.Find("7")->RecId, 2); // no record 7: the comment
    EXPECT_EQ(collection.Find("select")->RecId, 1);
    EXPECT_EQ(collection.Find("Select"), nullptr); // comments are case-sensitive
    // Neither "-1" nor an empty text finds a record.
    EXPECT_EQ(collection.Find("-1"), nullptr);
    EXPECT_EQ(collection.Find(""), nullptr);
    // FindByComment skips the number lookup, so "2" finds the record whose comment is "2".
    EXPECT_EQ(collection.FindByComment("2")->RecId, 3);
}

TEST(ScriptCollectionTest, ExportThenSaveAndLoadAgain)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    const std::string file = dir / "in.cmd";
    // The explicit length of 16 keeps the zero byte and the bytes after it, which a plain C string
    // would cut off.
    WriteFile(file, std::string("80CA 9F7F 00\n\xA7\x00\xFF", 16));
    {
        TScriptCollection collection(path, "");
        ASSERT_TRUE(collection.ImportScriptFile(file).ok);
        ASSERT_EQ(collection.Save().status, TSaveStatus::Saved);
    }
    TScriptCollection collection(path);
    ASSERT_EQ(collection.Load().status, TLoadStatus::Loaded);
    const TScriptRecord* record = collection.Find(file);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecId, 1);

    ASSERT_TRUE(collection.ExportScript(*record, dir / "out.cmd").ok);
    // The export ends every line with CR LF. For example, 16 bytes become 19: one for the LF that
    // becomes CR LF, and two for the CR LF added at the end.
    EXPECT_EQ(ReadFile(dir.Path() / "out.cmd"), std::string("80CA 9F7F 00\r\n\xA7\x00\xFF\r\n", 19));
    // Exporting into a folder that does not exist reports failure.
    EXPECT_FALSE(collection.ExportScript(*record, dir / "no/such/folder.cmd").ok);
}

TEST(ScriptCollectionTest, CollectionFileLiesBesideTheProgram)
{
    EXPECT_EQ(CollectionFileNameFor("/opt/quillon/bin/quillon"), "/opt/quillon/bin/quillon.rss");
    // Only the program file's extension is swapped for ".rss", and one is added when there is
    // none. The dot in the folder name is left as it is.
    EXPECT_EQ(CollectionFileNameFor("/opt/quillon.app/run.exe"), "/opt/quillon.app/run.rss");
}

} // namespace
} // namespace quillon
