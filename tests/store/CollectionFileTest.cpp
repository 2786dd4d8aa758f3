// The collection file byte for byte, its integrity check, the load at start and the save that never loses the
// previous file.
#include "CollectionFile.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::FromHex;
using test::ReadFile;
using test::TScratchDir;
using test::WriteFile;

// Two records: "A" with the script "abc", "B" with an empty script.
const std::string kAbPlain = FromHex("566572 8FC2F5285C8FFE3F 02000000"
                                     "FF000000 0100 0400 636D74 00"
                                     "00000000 0D00 0700 736372697074 00"
                                     "01 01000000 41 03000000 616263"
                                     "01 01000000 42 00000000");
const std::string kAbFile = FromHex("7620302E30312020 4100000000000000"
                                    "9458867F4C67F40A7B1634C1BF238990EC2ED65E14D19F9C92BB3618794C9166"
                                    "68A700E086DDD4DE252AFFCEBA6879F3B364391F57148199B15857CDD94C63C9"
                                    "94"
                                    "4430354143433734344434434239423338434337");

TRecordTable AbTable()
{
    TRecordTable table;
    table.Append("A", "abc");
    table.Append("B", "");
    return table;
}

std::string AllByteValues()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// Three checks on one table in order: the serialised plaintext must equal kAbPlain, the written
// file must equal kAbFile, and deciphering the block inside that file must give back kAbPlain, so
// the file really holds the enciphered serialised table.
TEST(CollectionFormatTest, TwoRecordsSerialiseAndWriteByteForByte)
{
    const TRecordTable table = AbTable();
    EXPECT_EQ(SerialiseTable(table), kAbPlain);

    TScratchDir dir;
    const TRecordTable* tables[] = {&table};
    // WriteCollectionFile takes a list of table pointers and writes one block per table, as the
    // two-table test further down shows. Here the list has one entry, so the file holds a single
    // block.
    ASSERT_TRUE(WriteCollectionFile(dir / "c.rss", CollectionLabel, tables).ok);
    const std::string file = ReadFile(dir / "c.rss");
    // kAbFile pins every byte of the label, length, block and tag. Any change to how the writer
    // lays out, enciphers or tags a file must be matched in the constant above.
    EXPECT_EQ(file, kAbFile);

    std::string plain;
    // Offset 16 skips the eight-character label and the eight-byte block length stored after it;
    // the length starts at LabelSize, as the damaged-length test shows. Deciphering
    // kAbPlain.size() bytes from there must give the plaintext back.
    DecipherStream(std::string_view(file).substr(16, kAbPlain.size()), plain);
    EXPECT_EQ(plain, kAbPlain);
}

// Labels shorter than eight characters are padded with blanks, and longer ones are cut. For
// example, the six-character "v 0.01" gains two blanks, and "v 0.01-long" keeps only its first
// eight characters.
TEST(CollectionFormatTest, LabelIsCutOrPaddedToEightCharacters)
{
    const TRecordTable table = AbTable();
    const TRecordTable* tables[] = {&table};
    EXPECT_EQ(BuildCollectionFile("v 0.01", tables).substr(0, 8), "v 0.01  ");
    EXPECT_EQ(BuildCollectionFile("v 0.01-long", tables).substr(0, 8), "v 0.01-l");
}

// name becomes the suffix of the instantiated test. cmt and script are stored in the middle record
// of a three-record table.
struct TRoundTripCase
{
    const char* name;
    std::string cmt;
    std::string script;
};

// The cases are empty fields, the longest comment the field holds (255, the comment field size), a
// script of over 3 MiB with an odd length, and every byte value: a comment of bytes 0 to 254 and a
// script of all 256 values twice.
const TRoundTripCase kRoundTrips[] = {
    {"EmptyCommentAndScript", "", ""},
    {"LongestComment", std::string(255, 'c'), "00A4040000\r\n"},
    {"LargeScript", "big", std::string(3 * 1024 * 1024 + 7, 'x')},
    {"EveryByteValue", AllByteValues().substr(0, 255), AllByteValues() + AllByteValues()},
};

class RoundTripTest : public ::testing::TestWithParam<TRoundTripCase>
{
};

TEST_P(RoundTripTest, SavedRecordLoadsUnchanged)
{
    TScratchDir dir;
    TRecordTable table;
    // The neighbours on either side mean that a middle field read with the wrong length would
    // upset the record count of three checked below.
    table.Append("before", "x");
    table.Append(GetParam().cmt, GetParam().script);
    table.Append("after", "");
    // Neither SaveCollection nor LoadCollection is given a pass phrase here, so both use the same
    // default. The pass-phrase test below passes one explicitly to both.
    ASSERT_EQ(SaveCollection(dir / "c.rss", table).status, TSaveStatus::Saved);

    TRecordTable loaded;
    const auto outcome = LoadCollection(dir / "c.rss", loaded);
    ASSERT_EQ(outcome.status, TLoadStatus::Loaded);
    // A clean load adds no message boxes.
    EXPECT_TRUE(outcome.messages.empty());
    ASSERT_EQ(loaded.Count(), 3u);
    EXPECT_EQ(loaded.Records()[1].cmt, GetParam().cmt);
    EXPECT_EQ(loaded.Records()[1].script, GetParam().script);
}

INSTANTIATE_TEST_SUITE_P(Collection, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& i) { return std::string(i.param.name); });

// Before the save the records are numbered 2, 3, 4 and 5, and the third one is current. After the
// load they are numbered 1 to 4 in file order and the first is current. The stored numbers and the
// current position are therefore not kept.
TEST(CollectionLoadTest, RecordsAreNumberedInFileOrderWithTheFirstCurrent)
{
    TScratchDir dir;
    TRecordTable table;
    for (const char* name : {"one", "two", "three", "four"})
        table.Append(name, name);
    table.SetCurrentIndex(0);
    table.DeleteCurrent(); // numbers 2, 3, 4 remain
    table.Append("five", "");
    // This makes "four" current before the save. The check on Current() below shows the load
    // ignores that.
    table.SetCurrentIndex(2);
    ASSERT_TRUE(SaveCollection(dir / "c.rss", table).Ok());

    TRecordTable loaded;
    ASSERT_EQ(LoadCollection(dir / "c.rss", loaded).status, TLoadStatus::Loaded);
    ASSERT_EQ(loaded.Count(), 4u);
    for (std::size_t i = 0; i < loaded.Count(); ++i)
        EXPECT_EQ(loaded.Records()[i].RecId, static_cast<int>(i + 1));
    EXPECT_EQ(loaded.Records()[3].cmt, "five");
    ASSERT_NE(loaded.Current(), nullptr);
    EXPECT_EQ(loaded.Current()->cmt, "two");
    // Numbering goes on after the highest loaded number: four records were loaded, so the next one
    // is 5.
    EXPECT_EQ(loaded.Append("six", "").RecId, 5);
}

TEST(CollectionLoadTest, SavePostsThePendingEditOfTheCurrentRecord)
{
    TScratchDir dir;
    TRecordTable table = AbTable();
    // Append leaves the last appended record current, so this stages an edit of "B", whose script
    // was empty. The edit only reaches Records() on Post, so the save has to post it first or the
    // file would keep the empty script.
    table.SetCurrentScript("edited");
    ASSERT_TRUE(SaveCollection(dir / "c.rss", table).Ok());

    TRecordTable loaded;
    ASSERT_TRUE(LoadCollection(dir / "c.rss", loaded).Ok());
    EXPECT_EQ(loaded.Records()[1].script, "edited");
}

TEST(CollectionIntegrityTest, ChangingAnySingleByteFailsTheCheckAndLoadsNothing)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    // The lowest bit of each byte is flipped in turn, covering label, length, block and tag alike,
    // and the file is rewritten each time.
    for (std::size_t i = 0; i < kAbFile.size(); ++i) {
        std::string damaged = kAbFile;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        WriteFile(path, damaged);
        EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Mismatch) << "byte " << i;

        // The table starts with records, so the check below shows that a failed load empties it
        // rather than leaving the old contents.
        TRecordTable table = AbTable();
        const auto outcome = LoadCollection(path, table);
        EXPECT_EQ(outcome.status, TLoadStatus::IntegrityFailed) << "byte " << i;
        ASSERT_EQ(outcome.messages.size(), 1u);
        // An integrity failure shows one box whose text and caption are both "Error". It gives no
        // path or reason.
        EXPECT_EQ(outcome.messages[0].text, "Error");
        EXPECT_EQ(outcome.messages[0].caption, "Error");
        EXPECT_TRUE(table.Empty());
    }
    // Restoring the untouched bytes shows the check passes on them, so each mismatch above comes
    // from the flipped bit alone.
    WriteFile(path, kAbFile);
    EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Valid);
}

TEST(CollectionIntegrityTest, FilesOfTwentyBytesOrLessFail)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    for (std::size_t size : {0u, 1u, 19u, 20u}) {
        // The last 20 bytes of a longer file would be a valid tag over an empty body.
        const std::string tag = DigestHex("").substr(0, 20);
        // substr(20 - size) keeps the last size characters of the tag. That is an empty file for 0
        // and the whole tag for 20, so the refusal comes from the size alone.
        WriteFile(path, tag.substr(20 - size));
        EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Mismatch) << size;
        TRecordTable table;
        EXPECT_EQ(LoadCollection(path, table).status, TLoadStatus::IntegrityFailed) << size;
    }
}

TEST(CollectionIntegrityTest, ValidTagOverGarbageFailsToLoadNamingThePath)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    std::string file = "x";
    // A one-byte body "x" gets a correct tag. The integrity check passes, but there is no label or
    // block behind it.
    AppendIntegrityTag(file);
    WriteFile(path, file);
    EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Valid);

    TRecordTable table;
    const auto outcome = LoadCollection(path, table);
    // The load passes the tag check and then fails at the block stage, so it reports BlockFailed
    // rather than IntegrityFailed. The two checks are separate steps.
    EXPECT_EQ(outcome.status, TLoadStatus::BlockFailed);
    EXPECT_TRUE(table.Empty());
}

TEST(CollectionLoadTest, BlockRunningPastTheEndIsReportedAsDamaged)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    // The tag is made over the bad length, so only the block tells the damage.
    std::string file = kAbFile.substr(0, kAbFile.size() - IntegrityTagSize);
    file[LabelSize] = static_cast<char>(file[LabelSize] + 1);
    AppendIntegrityTag(file);
    WriteFile(path, file);
    ASSERT_EQ(VerifyCollectionFile(path), TVerifyResult::Valid);

    TRecordTable table = AbTable();
    const auto outcome = LoadCollection(path, table);
    EXPECT_EQ(outcome.status, TLoadStatus::BlockFailed);
    // The text must call the file damaged and must not mention a pass phrase. Pass-phrase wording
    // is kept for a block that deciphers under the wrong phrase, as the next test checks.
    EXPECT_NE(outcome.error.find("damaged"), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find("pass phrase"), std::string::npos) << outcome.error;
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].text,
              "Cannot load the script collection from \"" + path + "\": the file is damaged.");
    EXPECT_TRUE(table.Empty());
}

TEST(CollectionLoadTest, BlockOfAnotherPassPhrasePassesTheCheckButDoesNotLoad)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    TRecordTable table = AbTable();
    // The file is saved under a pass phrase other than the default. VerifyCollectionFile takes no
    // phrase, so the tag check passes whatever phrase enciphered the block.
    ASSERT_TRUE(SaveCollection(path, table, "another secret").Ok());
    EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Valid);

    TRecordTable loaded;
    const auto outcome = LoadCollection(path, loaded);
    // Loading with the default phrase fails at the block. The message names the file and suggests
    // another pass phrase. Loading again with the phrase used for the save succeeds below.
    EXPECT_EQ(outcome.status, TLoadStatus::BlockFailed);
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].caption, "Error");
    EXPECT_NE(outcome.messages[0].text.find(path), std::string::npos);
    EXPECT_NE(outcome.messages[0].text.find("another pass phrase"), std::string::npos);
    EXPECT_TRUE(loaded.Empty());

    ASSERT_EQ(LoadCollection(path, loaded, "another secret").status, TLoadStatus::Loaded);
    EXPECT_EQ(loaded.Count(), 2u);
}

TEST(CollectionLoadTest, MissingFileStartsEmptyInSilenceAndUnreadableOneShowsBothBoxes)
{
    TScratchDir dir;
    TRecordTable table = AbTable();
    // A missing file is a normal first start: NoFile counts as Ok, shows no box, and still clears
    // the table, which held AbTable's records.
    const auto missing = LoadCollection(dir / "none.rss", table);
    EXPECT_EQ(missing.status, TLoadStatus::NoFile);
    EXPECT_TRUE(missing.Ok());
    EXPECT_TRUE(missing.messages.empty());
    EXPECT_TRUE(table.Empty());

    // A folder with the collection's name cannot be read as a file. The load then shows two boxes:
    // a captionless read-error box first, then the same "Error" box an integrity failure shows.
    fs::create_directory(dir.Path() / "folder.rss");
    EXPECT_EQ(VerifyCollectionFile(dir / "folder.rss"), TVerifyResult::ReadError);
    const auto unreadable = LoadCollection(dir / "folder.rss", table);
    EXPECT_EQ(unreadable.status, TLoadStatus::ReadFailed);
    ASSERT_EQ(unreadable.messages.size(), 2u);
    EXPECT_EQ(unreadable.messages[0].text, "File read error. Consult developer.");
    EXPECT_EQ(unreadable.messages[0].caption, "");
    EXPECT_EQ(unreadable.messages[1].text, "Error");
    EXPECT_EQ(unreadable.messages[1].caption, "Error");
}

TEST(CollectionFileTest, BlocksAreReadByPositionAfterTheLabel)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    const TRecordTable first = AbTable();
    TRecordTable second;
    second.Append("only", "00B0000000");
    const TRecordTable* tables[] = {&first, &second};
    ASSERT_TRUE(WriteCollectionFile(path, CollectionLabel, tables).ok);
    EXPECT_EQ(VerifyCollectionFile(path), TVerifyResult::Valid);

    TRecordTable table;
    // Blocks are numbered from 1 after the label. Block 2 is read first and then block 1, and the
    // count of 2 rather than 3 shows that a read replaces the table's contents.
    ASSERT_TRUE(ReadCollectionBlock(path, 2, table));
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Records()[0].cmt, "only");
    ASSERT_TRUE(ReadCollectionBlock(path, 1, table));
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_FALSE(ReadCollectionBlock(path, 3, table)); // the tag is no block
    // A failed read leaves the table empty, not holding the previously read block.
    EXPECT_TRUE(table.Empty());
    // Block numbers start at 1, so 0 names no block.
    EXPECT_FALSE(ReadCollectionBlock(path, 0, table));
    EXPECT_FALSE(ReadCollectionBlock(dir / "none.rss", 1, table));

    // These use the in-memory overload. A length with every bit set must be refused rather than
    // taken as a negative or enormous size. The second length runs past the 20 bytes that follow
    // it.
    const std::string negativeLength = "v 0.01  " + FromHex("FFFFFFFFFFFFFFFF") + std::string(20, 'x');
    EXPECT_FALSE(ReadCollectionBlock(std::string_view(negativeLength), 1, table));
    const std::string pastTheEnd = "v 0.01  " + FromHex("1500000000000000") + std::string(20, 'x');
    EXPECT_FALSE(ReadCollectionBlock(std::string_view(pastTheEnd), 1, table));
}

TEST(CollectionFileTest, NoTablesOrAnEmptyTableWritesNothing)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    // An empty list of tables counts as success but creates no file.
    EXPECT_TRUE(WriteCollectionFile(path, CollectionLabel, {}).ok);
    EXPECT_FALSE(fs::exists(path));

    TRecordTable empty;
    EXPECT_EQ(SaveCollection(path, empty).status, TSaveStatus::NothingToSave);
    EXPECT_FALSE(fs::exists(path));

    // Deleting every record and closing leaves the previous file, so the records come back next time.
    WriteFile(path, kAbFile);
    TRecordTable table;
    ASSERT_TRUE(LoadCollection(path, table).Ok());
    // DeleteCurrent returns false once no record is left, so this loop empties the table.
    while (table.DeleteCurrent()) {
    }
    // Saving the emptied table reports NothingToSave and leaves the loaded file byte for byte.
    EXPECT_EQ(SaveCollection(path, table).status, TSaveStatus::NothingToSave);
    EXPECT_EQ(ReadFile(path), kAbFile);
}

TEST(CollectionFileTest, LoadingMatchesFieldsByNameAndSkipsOthers)
{
    // Fields in another order with an extra one; an absent comment; a comment longer than the field.
    const std::string plain = FromHex("566572 8FC2F5285C8FFE3F 03000000"
                                      "00000000 0D00 0700 534352495054 00"
                                      "20000000 0100 0500 6E6F7465 00"
                                      "FF000000 0100 0400 636D74 00") +
                              FromHex("02000000 6869 01 01000000 7A 00") + FromHex("00000000 00 01 2C010000") +
                              std::string(300, 'k');
    TRecordTable table;
    // Fields are found by name, not by position. The first record gets its script and an empty
    // comment, and the second a comment cut to 255 of the 300 bytes that follow.
    ASSERT_TRUE(LoadTable(plain, table));
    ASSERT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.Records()[0].script, "hi");
    EXPECT_EQ(table.Records()[0].cmt, "");
    EXPECT_EQ(table.Records()[1].script, "");
    EXPECT_EQ(table.Records()[1].cmt, std::string(255, 'k'));
}

TEST(CollectionFileTest, MalformedPlaintextIsRefusedWithoutReadingPastIt)
{
    TRecordTable table;
    // Every cut of a valid block that ends inside a record or a descriptor is malformed.
    for (std::size_t n = 0; n < kAbPlain.size(); ++n) {
        const bool valid = n == 42 || n == 55; // just the descriptors; the descriptors and record A
        // Each prefix of the valid block is tried. Only the two lengths named above end on a whole
        // unit, and every other cut must be refused.
        EXPECT_EQ(LoadTable(std::string_view(kAbPlain).substr(0, n), table), valid) << n << " bytes";
    }
    // After the descriptors comes a record whose count has every bit set. It must be refused
    // rather than read as a negative or enormous length.
    const std::string negativeCount = kAbPlain.substr(0, 42) + FromHex("01 FFFFFFFF");
    EXPECT_FALSE(LoadTable(negativeCount, table));
    // This count is larger than the bytes that follow it, so the load must stop instead of reading
    // past the end.
    const std::string hugeCount = kAbPlain.substr(0, 42) + FromHex("01 FFFFFF7F 41");
    EXPECT_FALSE(LoadTable(hugeCount, table));
    const std::string unknownType = FromHex("566572 8FC2F5285C8FFE3F 01000000 04000000 0300 0400 61626300");
    EXPECT_FALSE(LoadTable(unknownType, table));
    // Changing the first three bytes of an otherwise valid block is also refused.
    EXPECT_FALSE(LoadTable("Vex" + kAbPlain.substr(3), table));
    // None of the refused loads leaves a record behind.
    EXPECT_TRUE(table.Empty());
}

TEST(CollectionLoadTest, FifosAndHugeFilesAreRefusedAtOnce)
{
    TScratchDir dir;
    const std::string fifo = dir / "fifo.rss";
    // Opening a FIFO for reading waits until a writer appears, so the load must check that the
    // path is a regular file before it opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The load runs on another thread so that a hanging load can be timed out after ten seconds
    // instead of stopping the whole run.
    auto pending = std::async(std::launch::async, [&fifo] {
        TRecordTable table;
        return LoadCollection(fifo, table);
    });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the load stuck waiting for a writer, so the failure is reported rather than hanging the run.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        // FAIL returns from the test. The future's destructor then waits for the load that the
        // open just above released.
        FAIL() << "loading a FIFO waits for a writer";
    }
    const auto fromFifo = pending.get();
    EXPECT_EQ(fromFifo.status, TLoadStatus::ReadFailed);
    EXPECT_NE(fromFifo.error.find("not a regular file"), std::string::npos) << fromFifo.error;

    // Sparse, so it takes no disk space; reading it whole would take more memory than the machine has.
    const std::string huge = dir / "huge.rss";
    WriteFile(huge, kAbFile);
    // The file is extended to one byte past MaxCollectionFileSize. The load must refuse it by its
    // size alone, as ReadFailed with the same two boxes an unreadable file shows.
    fs::resize_file(huge, MaxCollectionFileSize + 1);
    TRecordTable table;
    const auto fromHuge = LoadCollection(huge, table);
    EXPECT_EQ(fromHuge.status, TLoadStatus::ReadFailed);
    EXPECT_NE(fromHuge.error.find("larger than"), std::string::npos) << fromHuge.error;
    EXPECT_EQ(fromHuge.messages.size(), 2u);
}

TEST(CollectionFileTest, RecordCountIsBoundedOnLoadAndOnSave)
{
    // One stored text field and empty records: a byte of file each, many times that in memory.
    const std::string header = FromHex("566572 8FC2F5285C8FFE3F 01000000 FF000000 0100 0400 636D74 00");
    TRecordTable table;
    // Each zero byte after the header is one empty record. Exactly MaxCollectionRecords records
    // load, and the last one is numbered MaxCollectionRecords.
    ASSERT_TRUE(LoadTable(header + std::string(MaxCollectionRecords, '\0'), table));
    EXPECT_EQ(table.Count(), MaxCollectionRecords);
    EXPECT_EQ(table.Records().back().RecId, static_cast<int>(MaxCollectionRecords));
    // One record over the limit refuses the whole load and leaves the table empty.
    EXPECT_FALSE(LoadTable(header + std::string(MaxCollectionRecords + 1, '\0'), table));
    EXPECT_TRUE(table.Empty());

    // A table that could not be read back is not written over the previous file.
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    WriteFile(path, kAbFile);
    ASSERT_TRUE(LoadTable(header + std::string(MaxCollectionRecords, '\0'), table));
    // The table now holds one record more than a load accepts, so saving it would write a file
    // that could not be read back.
    table.Append("one too many", "");
    const auto outcome = SaveCollection(path, table);
    EXPECT_EQ(outcome.status, TSaveStatus::Failed);
    EXPECT_NE(outcome.error.find("too large"), std::string::npos) << outcome.error;
    // The refused save leaves the previous file byte for byte.
    EXPECT_EQ(ReadFile(path), kAbFile);
}

// Returns the names of a folder's entries, sorted so that comparisons do not depend on the order
// directory_iterator returns them in.
std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Lowers the file size limit for the test's duration so that writes fail part-way, as on a full disk.
class TFileSizeLimit
{
public:
    // The current limit is saved and SIGXFSZ is ignored before the soft limit is lowered. A write
    // past the limit then fails with "File too large" instead of the signal ending the process.
    // The hard limit is kept.
    explicit TFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and the previous handler, in reverse order of the constructor.
    ~TFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    rlimit saved_{};
    // Holds the handler that std::signal returned, so the destructor can put it back.
    void (*previousHandler_)(int) = nullptr;
};

TEST(CollectionSaveTest, WriteFailingPartWayKeepsThePreviousFileAndReportsIt)
{
    TScratchDir dir;
    const std::string path = dir / "c.rss";
    WriteFile(path, kAbFile);
    TRecordTable table;
    // The 64 KiB script is far past the 4096-byte limit set below, so writing the new file fails
    // part-way.
    table.Append("big", std::string(64 * 1024, 's'));

    TSaveOutcome outcome;
    {
        // The braces lift the limit before the checks below read the file.
        TFileSizeLimit limit(4096);
        outcome = SaveCollection(path, table);
    }
    EXPECT_EQ(outcome.status, TSaveStatus::Failed);
    // Both texts name the collection and say it is unchanged, and neither names the temporary file.
    EXPECT_EQ(outcome.error,
              "cannot write " + path + ": File too large (the collection " + path + " was left unchanged)");
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].caption, "Error");
    EXPECT_EQ(outcome.messages[0].text, "Cannot save the script collection to \"" + path + "\": cannot write " + path +
                                            ": File too large. The previous file is unchanged.");
    EXPECT_EQ(ReadFile(path), kAbFile);
    // The partly written file has been removed, and only the collection itself is left.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"c.rss"}); // no temporary file left behind
}

TEST(CollectionSaveTest, UnwritableTargetsFailWithoutTouchingAnything)
{
    TScratchDir dir;
    fs::create_directory(dir.Path() / "folder.rss");
    TRecordTable table = AbTable();
    // A folder in the collection's place and a missing parent folder both fail the save.
    EXPECT_EQ(SaveCollection(dir / "folder.rss", table).status, TSaveStatus::Failed);
    EXPECT_EQ(SaveCollection(dir / "missing/c.rss", table).status, TSaveStatus::Failed);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.rss"));
    // Neither failed save created, replaced or removed anything.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"folder.rss"});
}

TEST(CollectionSaveTest, ReplacementKeepsPermissionsAndSymbolicLinks)
{
    TScratchDir dir;
    const fs::path real = dir.Path() / "real.rss";
    WriteFile(real, "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, dir.Path() / "link.rss");

    TRecordTable table = AbTable();
    // Saving through a symbolic link writes to its target. The link stays a link and is not
    // replaced by a plain file.
    ASSERT_EQ(SaveCollection(dir / "link.rss", table).status, TSaveStatus::Saved);
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.rss"));
    EXPECT_EQ(ReadFile(real), kAbFile);
    // Masking with perms::all keeps only the permission bits. The target keeps its owner read,
    // owner write and group read bits.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

} // namespace
} // namespace quillon
