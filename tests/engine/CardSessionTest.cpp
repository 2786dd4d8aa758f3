// The card session (state and card kept between runs, ended on request or when the card goes) and the
// stepped run (breakpoints, one line at a time), against the in-memory card.
#include "CardSession.h"
#include "EngineFixture.h"
#include "GpCardModel.h"
#include "PcscErrorText.h"
#include "SecureChannelProcedures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

// Every run targets this reader; only the reader-changed case switches to Memory Reader 1.
const std::string Reader = "Memory Reader 0";

class CardSessionTest : public EngineTest
{
protected:
    // Registers the secure channel procedures so that a .call to open_secure_channel_scp02.cmd
    // resolves. It then lists the readers and clears the sink, so each test sees only its own
    // lines.
    CardSessionTest()
    {
        UseSecureChannelProcedures(*engine);
        EXPECT_TRUE(engine->ListReaders());
        sink.Clear();
    }

    int Count(const std::string& prefix) const
    {
        // rfind at position 0 can match only at the start, so this counts the lines that begin
        // with prefix.
        return static_cast<int>(std::count_if(sink.Lines.begin(), sink.Lines.end(), [&](const TLoggedLine& line) {
            return line.Text.rfind(prefix, 0) == 0;
        }));
    }

    /// The log of the same lines as one full run, on a fresh engine over an equal card.
    template <typename TSetUp> std::string FullRunTranscript(const std::vector<std::string>& lines, TSetUp setUp)
    {
        // Uses its own sink and card, with the same setUp rules and the same clock as the fixture.
        // Timing lines then come out equal, and the two transcripts can be compared as whole
        // strings.
        TRecordingSink fullSink;
        auto memoryCard = std::make_unique<TMemoryCard>();
        setUp(*memoryCard);
        TApduEngine fullEngine(&fullSink, std::move(memoryCard));
        fullEngine.SetClock(&clock);
        EXPECT_TRUE(fullEngine.ListReaders());
        fullSink.Clear();
        TScriptRun(fullEngine).Run(lines, Reader);
        return fullSink.Transcript();
    }
};

TEST_F(CardSessionTest, Scp02ChannelOpenedInOneRunWrapsCommandsOfTheNextRuns)
{
    TGpCardModel gp;
    // The GP model answers every command and checks each C-MAC, counting the verified and the
    // failed ones.
    card->Answer([&gp](std::span<const uint8_t> command) { return gp.Answer(command); });
    TCardSession session(*engine);
    EXPECT_TRUE(session.Run({".power_on", ".call open_secure_channel_scp02.cmd"}, Reader).Completed);
    ASSERT_EQ(engine->SecurityLevel(), 1);
    // Two separate runs, each with one command that the open channel must wrap.
    for (int run = 0; run < 2; ++run) {
        const TRunOutcome outcome = session.Run({"80CA 0066 00 (9000)"}, Reader);
        EXPECT_TRUE(outcome.Completed) << sink.Transcript();
        EXPECT_FALSE(outcome.PoweredOff);
        EXPECT_TRUE(card->Connected);
    }
    // Both MACs chained on from the channel's opening: the card accepted them.
    EXPECT_EQ(gp.VerifiedMacs, 2);
    EXPECT_EQ(gp.MacFailures, 0);
    // One connect, one Started line and no .POWER_OFF: all three runs shared one card connection
    // and one log frame.
    EXPECT_EQ(card->Connects, 1);
    EXPECT_EQ(Count("Started: "), 1);
    EXPECT_EQ(Count(".POWER_OFF"), 0);

    const TRunOutcome ended = session.End();
    EXPECT_TRUE(ended.PoweredOff);
    EXPECT_FALSE(session.IsOpen());
    EXPECT_FALSE(card->Connected);
    // End writes the closing frame: .POWER_OFF, then the execution time as the very last line.
    EXPECT_EQ(sink.Lines[sink.Lines.size() - 2].Text, ".POWER_OFF");
    EXPECT_EQ(sink.Lines.back().Text.rfind("Script execution time: ", 0), 0u);
    // Nothing of the channel is left for the next run on this engine: keys, level, chaining value, variables.
    EXPECT_EQ(engine->SecurityLevel(), 0);
    EXPECT_EQ(engine->MacChainingValue(), "");
    EXPECT_EQ(engine->Buffer('J'), "");
    EXPECT_EQ(engine->Buffer('R'), "");
    EXPECT_EQ(engine->Defines().Count(), 0);
}

// A session's log reads like one run of all its lines: the same transcript, framing included.
TEST_F(CardSessionTest, LinesRunOneByOneLogAsTheSameLinesRunAsAScript)
{
    // Applied both to the fixture's card and to the card of the full run, so the two engines get
    // identical answers.
    auto setUp = [](TMemoryCard& memory) {
        memory.Answer("00A4*", "6F00 9000").Answer("00B0 0000 02", "CAFE 9000").Answer("00D6*", "9000");
    };
    setUp(*card);
    const std::vector<std::string> lines = {
        ".power_on",
        ".define %FILE 00",
        "00A4 0000 02 %FILE 01 (9000)",
        "00B0 0000 02 [CAFE] (9000)",
        "00D6 0000 02 R(1;2) (9000)",
        "; a comment",
        ".set_buffer c 0102",
        "00D6 0000 02 C(1;2) (9000)",
    };
    TCardSession session(*engine);
    for (const auto& line : lines)
        EXPECT_TRUE(session.Run({line}, Reader).Completed) << line;
    session.End();
    EXPECT_EQ(sink.Transcript(), FullRunTranscript(lines, setUp));
}

TEST_F(CardSessionTest, FirstRunClearsTheEngineAndLaterRunsCountOnlyTheirOwnErrors)
{
    card->Answer("00A4*", "6A82");
    // Stale state from before the session; the first run must clear both this variable and the
    // counted error.
    engine->Defines().StoreVariable("%OLD", "01");
    engine->CountError(errorkind::SYNTAX);
    TCardSession session(*engine);
    TRunOutcome outcome = session.Run({".define %NEW 02"}, Reader);
    EXPECT_TRUE(outcome.Completed);
    EXPECT_EQ(outcome.ErrorCount, 0);
    std::string value;
    EXPECT_EQ(engine->Defines().GetValue("%OLD", value), 0);

    outcome = session.Run({".power_on", "00A4 0400 01 %NEW (9000)", "00A4 0400 01 %NEW (9000)"}, Reader);
    EXPECT_FALSE(outcome.Completed);
    EXPECT_EQ(outcome.StoppedAtLine, 2);
    EXPECT_EQ(outcome.StatusErrors, 1);
    EXPECT_EQ(card->Sent.size(), 1u);
    // A failing line ends the run, not the session: the card stays on and the next run counts afresh.
    EXPECT_TRUE(session.IsOpen());
    EXPECT_TRUE(card->Connected);
    card->ClearRules();
    card->Answer("00A4*", "9000");
    outcome = session.Run({"00A4 0400 01 %NEW (9000)"}, Reader);
    EXPECT_TRUE(outcome.Completed);
    EXPECT_EQ(outcome.ErrorCount, 0);
    // The session's total is 1, the status error from the second run, while the third run alone
    // reported 0.
    EXPECT_EQ(session.End().ErrorCount, 1);
}

TEST_F(CardSessionTest, StopRequestEndsTheRunAndLeavesTheSessionOpen)
{
    card->Answer("00A4*", "9000");
    TCardSession session(*engine);
    const TRunOutcome outcome = session.Run({".power_on", "00A4 0400 00", "00A4 0400 00"}, Reader, [&](int line, int) {
        if (line == 2)
            engine->RequestStop();
    });
    EXPECT_TRUE(outcome.Stopped);
    EXPECT_EQ(outcome.StoppedAtLine, 3);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"Run stopped before line 3 of 3", logstyle::KEYWORDS}));
    EXPECT_TRUE(session.IsOpen());
    EXPECT_TRUE(card->Connected);
}

// A session does not outlive its card: the next run fails before its first line with the reason, the card
// is powered off and the session ends; the run after that opens a new one.
TEST_F(CardSessionTest, CardTakenOutOrReaderChangedEndsTheSessionAtTheNextRun)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TMemoryCard&)> Change;
        std::string NextReader;
        std::string Message;
    };
    // The first two changes make the session's State check fail with the given code. The third
    // leaves the card alone and asks for another reader name.
    const std::vector<TCase> cases = {
        {"card taken out", [](TMemoryCard& c) { c.Fail(TPcscCall::State, pcsc::W_REMOVED_CARD); }, Reader,
         "SCardState : (80100069) " + PcscErrorText(pcsc::W_REMOVED_CARD)},
        {"reader gone", [](TMemoryCard& c) { c.Fail(TPcscCall::State, pcsc::E_INVALID_HANDLE); }, Reader,
         "SCardState : (80100003) " + PcscErrorText(pcsc::E_INVALID_HANDLE)},
        {"reader changed", [](TMemoryCard&) {}, "Memory Reader 1",
         "The reader changed to Memory Reader 1: the card session on Memory Reader 0 has ended"},
    };
    card->Answer("00A4*", "9000");
    // Gives the reader-changed case a second reader that exists.
    card->Readers.push_back("Memory Reader 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        sink.Clear();
        TCardSession session(*engine);
        // Sets buffer A so the test can check that ending the session also cleared the buffers.
        ASSERT_TRUE(session.Run({".power_on", ".set_buffer a 01"}, Reader).Completed);
        c.Change(*card);
        // Compared after the failed run: an unchanged count shows that no command reached the
        // card.
        const size_t sent = card->Sent.size();
        const TRunOutcome outcome = session.Run({"00A4 0400 00 (9000)"}, c.NextReader);
        EXPECT_FALSE(outcome.Completed);
        EXPECT_EQ(outcome.LinesRun, 0);
        EXPECT_TRUE(outcome.PoweredOff);
        EXPECT_EQ(card->Sent.size(), sent);
        EXPECT_FALSE(session.IsOpen());
        EXPECT_FALSE(card->Connected);
        EXPECT_NE(std::find(sink.Lines.begin(), sink.Lines.end(), TLoggedLine{c.Message, logstyle::ERROR}),
                  sink.Lines.end())
            << sink.Transcript();
        EXPECT_EQ(engine->Buffer('A'), "");

        EXPECT_TRUE(session.Run({".power_on"}, c.NextReader).Completed);
        // The sink is cleared per case, so the count is 2: the first session's start and this new
        // session's.
        EXPECT_EQ(Count("Started: "), 2);
        session.End();
        // Removes the injected State failure before the next case reuses the same card.
        card->Heal();
    }
}

class SteppedRunTest : public CardSessionTest
{
protected:
    SteppedRunTest()
    {
        card->Answer("00B2*", "9000");
        lines.push_back(".power_on");
        for (int i = 2; i <= 20; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "00B2 %02X 04 00 (9000)", i);
            lines.push_back(line);
        }
    }

    /// The number carried by the last command the card got (its P1), 0 before any.
    int LastSent() const { return card->Sent.empty() ? 0 : card->Sent.back()[2]; }

    std::vector<std::string> lines;
};

TEST_F(SteppedRunTest, BreakpointPausesBeforeItsLineStepRunsOneAndContinueRunsToTheEnd)
{
    TSteppedRun run(*engine, lines, Reader);
    run.SetBreakpoints({7});
    auto step = run.Continue();
    ASSERT_TRUE(step.Paused);
    EXPECT_EQ(step.PausedAtLine, 7);
    EXPECT_EQ(LastSent(), 6);
    EXPECT_TRUE(card->Connected);
    EXPECT_GT(sink.Refreshes, 0) << "a paused run shows its log";

    step = run.Step();
    ASSERT_TRUE(step.Paused);
    EXPECT_EQ(step.PausedAtLine, 8);
    EXPECT_EQ(LastSent(), 7);

    step = run.Continue();
    EXPECT_FALSE(step.Paused);
    EXPECT_TRUE(run.Finished());
    EXPECT_TRUE(step.Outcome.Completed);
    // A stepped run powers the card off when it finishes, unlike a card session that stays open.
    EXPECT_EQ(step.Outcome.LinesRun, 20);
    EXPECT_TRUE(step.Outcome.PoweredOff);
    // Pausing leaves no trace in the log: it is that of the same script run through at once.
    EXPECT_EQ(sink.Transcript(), FullRunTranscript(lines, [](TMemoryCard& c) { c.Answer("00B2*", "9000"); }));
}

TEST_F(SteppedRunTest, BreakpointOnTheFirstLineAndOneAddedWhilePaused)
{
    TSteppedRun run(*engine, lines, Reader);
    run.SetBreakpoints({1});
    auto step = run.Continue();
    ASSERT_TRUE(step.Paused);
    EXPECT_EQ(step.PausedAtLine, 1);
    EXPECT_EQ(Count("Started: "), 1);
    EXPECT_FALSE(card->Connected);
    EXPECT_TRUE(run.ToggleBreakpoint(15));
    step = run.Continue();
    ASSERT_TRUE(step.Paused);
    EXPECT_EQ(step.PausedAtLine, 15);
    EXPECT_FALSE(run.ToggleBreakpoint(15));
    EXPECT_FALSE(run.Continue().Paused);
    EXPECT_EQ(LastSent(), 20);
}

TEST_F(SteppedRunTest, StopWhilePausedClosesTheRunAsAStop)
{
    TSteppedRun run(*engine, lines, Reader);
    run.SetBreakpoints({5});
    ASSERT_TRUE(run.Continue().Paused);
    const auto step = run.Stop();
    EXPECT_FALSE(step.Paused);
    EXPECT_TRUE(step.Outcome.Stopped);
    EXPECT_EQ(step.Outcome.StoppedAtLine, 5);
    EXPECT_TRUE(step.Outcome.PoweredOff);
    EXPECT_FALSE(card->Connected);
    const auto texts = sink.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "Run stopped before line 5 of 20");
    EXPECT_EQ(texts[texts.size() - 2], ".POWER_OFF");
    EXPECT_EQ(LastSent(), 4);
    // A closed run sends nothing more: Continue returns unpaused and LastSent stays 4.
    EXPECT_FALSE(run.Continue().Paused);
    EXPECT_EQ(LastSent(), 4);
}

TEST_F(SteppedRunTest, FailingLineFinishesTheRun)
{
    card->ClearRules();
    card->Answer("00B2 03*", "6A83").Answer("00B2*", "9000");
    TSteppedRun run(*engine, lines, Reader);
    run.SetBreakpoints({10});
    const auto step = run.Continue();
    EXPECT_FALSE(step.Paused);
    EXPECT_FALSE(step.Outcome.Completed);
    EXPECT_EQ(step.Outcome.StoppedAtLine, 3);
    EXPECT_EQ(step.Outcome.StatusErrors, 1);
    EXPECT_FALSE(card->Connected);
}

TEST_F(SteppedRunTest, CalledFileRunsAsOneStep)
{
    // The folder name carries the process id, so parallel test processes do not share the file.
    const fs::path folder = fs::temp_directory_path() / ("quillon-stepped-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "three.cmd") << "00B2 30 04 00 (9000)\n00B2 31 04 00 (9000)\n00B2 32 04 00 (9000)\n";
    engine->SetBaseFolder(folder);
    TSteppedRun run(*engine, {".power_on", ".call three.cmd", "00B2 40 04 00 (9000)"}, Reader);
    run.Step();
    const auto step = run.Step();
    ASSERT_TRUE(step.Paused);
    EXPECT_EQ(step.PausedAtLine, 3);
    EXPECT_EQ(LastSent(), 0x32);
    run.Continue();
    EXPECT_EQ(LastSent(), 0x40);
    fs::remove_all(folder);
}

} // namespace
} // namespace quillon::test
