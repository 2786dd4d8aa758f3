// The recording reader on report documents: what it hands out, what it skips, where it stops, and the card on it.
#include "RecordingReader.h"
#include "ReplayCard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quillon::replay {
namespace {

namespace fs = std::filesystem;
using EItem = TRecordingReader::EItem;

// One report document, the items Next must hand out from it, and the reader name it must leave
// behind.
struct TDocumentCase
{
    const char* Name;
    const char* Document;
    std::vector<EItem> Items; // in order, the last one End or Error
    // Expected ReaderName() once the items are read; empty when the document breaks before any
    // reader name, as in the unbalanced case.
    std::string Reader;
};

// clang-format off
const TDocumentCase DocumentCases[] = {
    {"PowerOnsAndExchangesInOrder",
     R"({"program":"p","reader":{"name":"R 00","remote":false},"scripts":[{"file":"f","lines":[)"
     R"({"line":1,"text":".power_on","result":0,"powerOn":[{"atr":"3B00","protocol":"T=0"}],"exchanges":[],"log":[]},)"
     R"({"line":2,"text":"x","result":0,"exchanges":[{"command":"00A4","response":"9000","result":"00000000"},)"
     R"({"command":"00C0","response":"9000","result":"00000000","automatic":true}],"log":[]}]}]})",
     {EItem::PowerOn, EItem::Exchange, EItem::Exchange, EItem::End}, "R 00"},
    // Text that looks like records, in strings with escaped quotes, is only skipped.
    {"RecordLikeTextInStringsIsSkipped",
     R"({"reader":{"name":"R"},"scripts":[{"lines":[{"text":"\"exchanges\":[{\"command\":\"00\"}]","exchanges":[)"
     R"({"command":"0001","response":"9000","result":"00000000"}],"log":[{"style":0,"text":"{[\\\"]}"}]}]}]})",
     {EItem::Exchange, EItem::End}, "R"},
    // A killed run's partial report: the exchange being written when it was cut is not handed out.
    {"ACutDocumentEndsAtItsLastWholeExchange",
     R"({"reader":{"name":"R"},"scripts":[{"lines":[{"exchanges":[{"command":"01","response":"9000","result":"00000000"},)"
     R"({"command":"02","respo)",
     {EItem::Exchange, EItem::End}, "R"},
    {"EscapesInTheReadersNameAreDecoded",
     R"({"reader":{"name":"Caf\u00e9 \"A\" \u20ac 00"},"scripts":[]})", {EItem::End}, "Caf\xC3\xA9 \"A\" \xE2\x82\xAC 00"},
    {"NotHexIsAnError",
     R"({"reader":{"name":"R"},"scripts":[{"lines":[{"exchanges":[{"command":"0G"}]}]}]})", {EItem::Error}, "R"},
    {"UnbalancedBracketsAreAnError", R"({"scripts":[}])", {EItem::Error}, ""},
};
// clang-format on

class RecordingFile : public ::testing::Test
{
protected:
    // Writes the text to a file in the temp folder whose name carries the process id and the test
    // name, so parallel test processes and separate tests never share it. Binary mode keeps the
    // bytes exactly as given. Calling it twice in one test reuses the path and overwrites the
    // file.
    std::string Write(const std::string& text)
    {
        path_ = fs::temp_directory_path() / ("quillon-replay-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << text;
        return path_.string();
    }
    // The error_code overload keeps TearDown from throwing when the test wrote nothing and path_
    // is empty.
    void TearDown() override
    {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    fs::path path_;
};

class RecordingDocuments : public RecordingFile, public ::testing::WithParamInterface<TDocumentCase>
{
};

// Calls Next exactly as many times as items are listed and stops at the first mismatch. The
// reader's Error() is printed to show why an unexpected Error came.
TEST_P(RecordingDocuments, HandsOutTheRecordsInOrder)
{
    const TDocumentCase& c = GetParam();
    TRecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(Write(c.Document), error)) << error;
    for (size_t i = 0; i < c.Items.size(); ++i) {
        const EItem item = reader.Next();
        ASSERT_EQ(item, c.Items[i]) << "item " << i << ": " << reader.Error();
    }
    EXPECT_EQ(reader.ReaderName(), c.Reader);
}

INSTANTIATE_TEST_SUITE_P(Reports, RecordingDocuments, ::testing::ValuesIn(DocumentCases),
                         [](const auto& i) { return std::string(i.param.Name); });

// Uses the first document. After the second Next, Exchange() holds the automatic 00C0 record
// rather than the first one, so it reflects the latest item handed out.
TEST_F(RecordingFile, ValuesOfTheRecordsAreRead)
{
    TRecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(Write(DocumentCases[0].Document), error));
    ASSERT_EQ(reader.Next(), EItem::PowerOn);
    // The hex text "3B00" in the document becomes the bytes 3B 00.
    EXPECT_EQ(reader.PowerOn().Atr, (TBytes{0x3B, 0x00}));
    EXPECT_EQ(reader.PowerOn().Protocol, "T=0");
    ASSERT_EQ(reader.Next(), EItem::Exchange);
    ASSERT_EQ(reader.Next(), EItem::Exchange);
    EXPECT_EQ(reader.Exchange().Command, (TBytes{0x00, 0xC0}));
    EXPECT_EQ(reader.Exchange().Response, (TBytes{0x90, 0x00}));
    EXPECT_TRUE(reader.Exchange().Automatic);
}

// A failed exchange replays as the same failure, so that the run fails again as it did.
TEST_F(RecordingFile, AFailedExchangeReplaysItsResultCode)
{
    // The recording holds a single exchange with no response and a failure result code, and is
    // matched in Strict mode.
    TReplayCard card;
    std::string error;
    ASSERT_TRUE(card.Open(Write(R"({"scripts":[{"lines":[{"exchanges":[{"command":"01","result":"80100069"}]}]}]})"),
                          EMatch::Strict, error));
    TReplayAnswer answer;
    // The first command uses up that exchange: its result code comes back as the answer's Result,
    // with no note.
    card.Answer(TBytes{0x01}, answer);
    EXPECT_EQ(static_cast<uint32_t>(answer.Result), 0x80100069u);
    EXPECT_TRUE(answer.Note.empty());
    // The same command again finds nothing left to replay, so the answer carries the NotFound
    // status bytes and a note.
    card.Answer(TBytes{0x01}, answer);
    EXPECT_EQ(answer.Note, "the recording ends here");
    EXPECT_EQ(answer.Response, (TBytes{NotFoundSw1, NotFoundSw2}));
    // Only the second answer counts as a miss.
    EXPECT_EQ(card.MissedCount(), 1u);
}

} // namespace
} // namespace quillon::replay
