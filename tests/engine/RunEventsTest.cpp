// Why a line failed, as the engine keeps it, and the events a run tells its observers: the report, JUnit and the
// live table learn from these what the log only shows.
#include "RunEvents.h"
#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillon::test {
namespace {

// Columns are 1-based over the raw line, and a tab counts as one column: "\t00A4 04G0" puts 'G' at
// column 9. Text put in from variables is lower-cased, so it reports 'g' and %nope with no column.
// Data bytes are 1-based and include the status word, with XX skipping byte 5.
TEST_F(EngineTest, AFailedLineSaysWhy)
{
    struct TCase
    {
        std::vector<std::string> Lines; // the last one fails
        int Kind;
        const char* Reason;
    };
    const TCase cases[] = {
        {{"00A4 040 (9000)"}, errorkind::SYNTAX, "odd number of hex digits in the command (column 6)"},
        {{"00B0 0000 [12 (9000)"}, errorkind::SYNTAX, "'[' is not a hex digit (column 11)"},
        {{"ZZ"}, errorkind::SYNTAX, "'Z' is not a hex digit (column 1)"},
        {{"\t00A4 04G0 ; a comment (9000)"}, errorkind::SYNTAX, "'G' is not a hex digit (column 9)"},
        {{".define %X 0G", "00A4 0400 %X"},
         errorkind::SYNTAX,
         "'g' is not a hex digit (after variables and buffers were put in)"},
        {{"00A4 0400 %NOPE"}, errorkind::SYNTAX, "variable %nope is not defined"},
        {{".set_buffer a 0102", "00A4 0400 a(x;2)"}, errorkind::SYNTAX, "buffer range is not a number: x"},
        {{".call missing.cmd"}, errorkind::SYNTAX, "include file not found: missing.cmd"},
        {{"80CA 9F7F 00 (9000)"}, errorkind::STATUS, "status 6A88, expected 9000"},
        {{"80CA 9F7F 00 (9XXX)"}, errorkind::STATUS, "status 6A88, expected 9XXX"},
        {{"00A4 0400 00 [6F11] (9000)"}, errorkind::DATA, "data byte 2: expected 11, received 10"},
        {{"00A4 0400 00 [6F109000XX22] (9000)"},
         errorkind::DATA,
         "data byte 6: expected 22, but the answer (with its status word) has only 4 bytes"},
    };
    PowerOnCard();
    // The patterns end in '*', so any command starting with 80CA or 00A4 gets these answers.
    card->Answer("80CA*", "6A88");
    card->Answer("00A4*", "6F109000");
    for (const TCase& c : cases) {
        ASSERT_EQ(Run(c.Lines), -1) << c.Lines.back();
        EXPECT_EQ(engine->LastFailure().Kind, c.Kind) << c.Lines.back();
        EXPECT_EQ(engine->LastFailure().Text, c.Reason) << c.Lines.back();
    }
    // A line that passes forgets the reason of the one before.
    EXPECT_EQ(Run({"00A4 0400 00 [6F10] (9000)"}), 0);
    EXPECT_TRUE(engine->LastFailure().Empty());
}

TEST_F(EngineTest, NothingIsSentForALineThatDoesNotParse)
{
    // A security level and a MAC chaining value are set, so that an unsent command can be checked
    // for leaving the chain unchanged.
    PowerOnCard();
    card->Answer("*", "9000");
    engine->Buffer('J') = "404142434445464748494A4B4C4D4E4F";
    engine->SetSecurityLevel(1);
    engine->SetMacChainingValue("0102030405060708");
    EXPECT_EQ(Run({"80CA 9F7F 0"}), -1);
    EXPECT_TRUE(card->Sent.empty());
    // The chain is the card's as well: a command never sent must not move it.
    EXPECT_EQ(engine->MacChainingValue(), "0102030405060708");
}

/// Every event as a line of text.
class TEventLog final : public TRunObserver
{
public:
    void RunStarted(const std::string& reader) override { Events.push_back("run started " + reader); }
    void LineStarted(int number, const std::string& text) override
    {
        Events.push_back("line " + std::to_string(number) + " " + text);
    }
    // Automatic marks exchanges the engine made by itself, such as the GET RESPONSE below.
    void ExchangeDone(const TExchangeEvent& e) override
    {
        Events.push_back(std::string(e.Automatic ? "automatic " : "") + "exchange " +
                         BytesToHex(TBytes(e.Command.begin(), e.Command.end())) + " -> " +
                         BytesToHex(TBytes(e.Response.begin(), e.Response.end())));
    }
    // The reason is appended only when the line has one, so passing lines end with just their
    // result.
    void LineEnded(int number, int result, const TLineReason& reason) override
    {
        Events.push_back("line " + std::to_string(number) + " ended " + std::to_string(result) +
                         (reason.Empty() ? "" : ": " + reason.Text));
    }
    // The end value is logged as its integer: a stop at a failed line shows as 2 in this test.
    void RunEnded(ERunEnd end, const TRunOutcome& outcome) override
    {
        Events.push_back("run ended " + std::to_string(static_cast<int>(end)) + " at line " +
                         std::to_string(outcome.ReasonLine) + ": " + outcome.Reason.Text);
    }
    std::vector<std::string> Events;
};

TEST_F(EngineTest, ARunTellsItsObserversWhatHappened)
{
    ASSERT_TRUE(engine->ListReaders());
    card->Answer("00B0*", "6104");
    card->Answer("00C0000004", "112233449000");
    card->Answer("80CA*", "6A88");
    TEventLog events;
    // Attaches the event log to the engine for the rest of the test, so the run below reports to
    // it.
    const TObserverScope scope(*engine, events);
    const TRunOutcome outcome = TScriptRun(*engine).Run(
        {".power_on", ".define %AUTO_GET_RESPONSE 1", "00B0 0000 00 [11223344]", "80CA 9F7F 00 (9000)", "00A4 0400 00"},
        card->Readers.front());
    const std::vector<std::string> expected = {
        "run started " + card->Readers.front(),
        "line 1 .power_on",
        "line 1 ended 0",
        "line 2 .define %AUTO_GET_RESPONSE 1",
        "line 2 ended 0",
        "line 3 00B0 0000 00 [11223344]",
        "exchange 00B0000000 -> 6104",
        "automatic exchange 00C0000004 -> 112233449000",
        "line 3 ended 0",
        "line 4 80CA 9F7F 00 (9000)",
        "exchange 80CA9F7F00 -> 6A88",
        "line 4 ended -1: status 6A88, expected 9000",
        "run ended 2 at line 4: status 6A88, expected 9000",
    };
    EXPECT_EQ(events.Events, expected);
    EXPECT_EQ(outcome.StoppedAtLine, 4);
    EXPECT_EQ(outcome.Reason.Kind, errorkind::STATUS);
}

TEST_F(EngineTest, AnErrorInACalledFileExplainsTheRunThatWentOn)
{
    const auto folder = std::filesystem::temp_directory_path() / "quillon-run-events-test";
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(folder / "inner.cmd");
        out << "; first\n80CA 9F7F 00 (9000)\n";
    }
    engine->SetBaseFolder(folder);
    ASSERT_TRUE(engine->ListReaders());
    card->Answer("80CA*", "6A88");
    const TRunOutcome outcome =
        TScriptRun(*engine).Run({".power_on", ".call inner.cmd", "; after"}, card->Readers.front());
    EXPECT_TRUE(outcome.Completed);
    EXPECT_EQ(outcome.ErrorCount, 1);
    EXPECT_EQ(outcome.ReasonLine, 2);
    EXPECT_EQ(outcome.Reason.Text, "inner.cmd line 2: status 6A88, expected 9000");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quillon::test
