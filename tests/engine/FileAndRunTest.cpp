// Included script files, their labels and messages, the nesting limit, the run sequence and golden
// transcripts of whole runs.
#include "CardSession.h"
#include "EngineFixture.h"
#include "ScriptRun.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

/// An engine test inside a fresh temporary folder that is the current directory while the test runs.
class FileTest : public EngineTest
{
protected:
    // Each test gets its own folder, named from the run's random seed and the test name. Any
    // leftover from an earlier run is removed first. The folder then becomes the working
    // directory, so the bare names given to Write and .call land in it.
    void SetUp() override
    {
        previous_ = fs::current_path();
        folder_ = fs::temp_directory_path() /
                  ("quillon-engine-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::current_path(folder_);
    }
    // The old working directory is restored before the folder is removed, so later tests do not
    // start inside a deleted directory.
    void TearDown() override
    {
        fs::current_path(previous_);
        fs::remove_all(folder_);
    }
    static void Write(const std::string& name, const std::string& text)
    {
        // Binary mode keeps "\r\n" endings and a missing final newline exactly as written. The
        // temporary stream closes at the end of the statement, so the file is complete before a
        // script calls it.
        std::ofstream(name, std::ios::binary) << text;
    }

    fs::path previous_;
    fs::path folder_;
};

// x.cmd mixes "\r\n" and "\n" endings. The card answers 9000 to every select, so the third file
// line, which expects 6A82, fails. Only the second and third lines reach the card, and no "
// [0005]" marker appears. The error header and FailedLineIndex both give 2, the zero-based index
// of that third line. The top-level .call line still returns 0.
TEST_F(FileTest, FailingThirdLineStopsFileWithLabelsAndErrorLines)
{
    PowerOnCard();
    card->Answer("00A4*", "9000");
    Write("x.cmd", ".define %a 01\r\n00A4 0400 01 %a (9000)\r\n00A4 0400 01 01 (6A82)\n00A4 0400 (9000)");
    EXPECT_EQ(Run({".call x.cmd"}), 0);
    const std::vector<TLoggedLine> head = {
        {".call x.cmd", logstyle::NORMAL_TEXT},   {"Executing file: x.cmd", logstyle::SUBHEADING},
        {" [0001]", logstyle::COMMENTS},          {" [0002]", logstyle::COMMENTS},
        {".define %a 01", logstyle::NORMAL_TEXT}, {" [0003]", logstyle::COMMENTS},
    };
    // Checked first so the six-line slice below stays inside the vector. The logged define line
    // shows that its "\r" was removed.
    ASSERT_GT(sink.Lines.size(), head.size());
    EXPECT_EQ(std::vector<TLoggedLine>(sink.Lines.begin(), sink.Lines.begin() + 6), head);
    const std::vector<std::string> texts = sink.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), " [0004]"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), " [0005]"), 0);
    // Guards Lines.size() - 2 below against unsigned underflow.
    ASSERT_GE(sink.Lines.size(), 2u);
    EXPECT_EQ(sink.Lines[sink.Lines.size() - 2],
              (TLoggedLine{"File: x.cmd: error occured at line 2:", logstyle::ERROR}));
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"00A4 0400 01 01 (6A82)", logstyle::ERROR}));
    EXPECT_EQ(engine->FailedLineIndex(), 2);
    EXPECT_EQ(card->Sent.size(), 2u);
}

// inner.cmd fails at its third line, because a digit is no buffer letter. The failure is reported
// against outer.cmd with index 2, a line outer.cmd does not have, so the header is the last log
// line with no source line after it. The two file levels count a single syntax error.
TEST_F(FileTest, NestedFailureIndexBeyondCallingFileShowsNoForeignLine)
{
    Write("outer.cmd", ".call inner.cmd\n");
    Write("inner.cmd", ".set_buffer a 01\n.set_buffer b 02\n.set_buffer 3 03\n");
    EXPECT_EQ(Run({".call outer.cmd"}), 0);
    EXPECT_EQ(engine->FailedLineIndex(), 2);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"File: outer.cmd: error occured at line 2:", logstyle::ERROR}));
    EXPECT_EQ(engine->SyntaxErrors(), 1);
}

// A run that reaches the end of a file closes with a success line. An empty file still logs its
// header and one counter marker.
TEST_F(FileTest, SucceedingAndEmptyFilesEndWithSuccessLine)
{
    Write("ok.cmd", "; nothing to send\n.set_buffer a 01\n");
    Write("empty.cmd", "");
    EXPECT_EQ(Run({".call ok.cmd"}), 0);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"File: ok.cmd executed successfully", logstyle::SUBHEADING}));
    sink.Clear();
    EXPECT_EQ(Run({".call empty.cmd"}), 0);
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{".call empty.cmd", "Executing file: empty.cmd", " [0001]",
                                                      "File: empty.cmd executed successfully"}));
}

TEST_F(FileTest, MissingFileFailsTheCallLine)
{
    // A missing file named by .call fails that line and counts a syntax error.
    EXPECT_EQ(Run({".call missing.cmd"}), -1);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"Include file not found: missing.cmd", logstyle::ERROR}));
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    sink.Clear();
    // ExecuteFile reports a missing file in two lines, the second naming the folder searched. The
    // syntax-error count stays at 1.
    engine->ExecuteFile("gone.cmd");
    ASSERT_EQ(sink.Lines.size(), 2u);
    EXPECT_EQ(sink.Lines[0], (TLoggedLine{"File not found: gone.cmd", logstyle::ERROR}));
    EXPECT_EQ(sink.Lines[1].Text.rfind("Current folder: ", 0), 0u);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
}

// The name is matched without regard to letter case, and the log shows it as spelled on disk. The
// trailing "; comment" is not taken as part of the name.
TEST_F(FileTest, FileNameFoundInAnyLetterCaseAndBeforeATrailingComment)
{
    Write("Upper.CMD", ".set_buffer c 0c\n");
    for (const std::string line : {".call upper.cmd", ".CALL UPPER.CMD ; prepare the card"}) {
        // Buffer C is emptied each round, so the check below shows that this round's call ran.
        engine->Buffer('C').clear();
        sink.Clear();
        EXPECT_EQ(Run({line}), 0) << line;
        EXPECT_EQ(engine->Buffer('C'), "0c") << line;
        EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"File: Upper.CMD executed successfully", logstyle::SUBHEADING}))
            << line;
    }
    EXPECT_EQ(engine->SyntaxErrors(), 0);
}

// The working folder is process-wide: a window page or another engine may change it while a run goes on.
TEST_F(FileTest, CallResolvesAgainstTheRunsBaseFolderNotTheWorkingFolder)
{
    // Both folders hold a steps.cmd, and sub exists only under base. Buffer C ends as 0c with no
    // syntax error. That shows both top-level calls, and the call nested in base/steps.cmd, were
    // resolved under the base folder without regard to case.
    fs::create_directories(folder_ / "base" / "sub");
    Write("steps.cmd", ".set_buffer c ff\n");
    Write("base/steps.cmd", ".call sub\\Inner.cmd\n");
    Write("base/sub/Inner.cmd", ".set_buffer c 0c\n");
    engine->SetBaseFolder(folder_ / "base");
    EXPECT_EQ(Run({".call steps.cmd", ".call SUB\\inner.cmd"}), 0);
    EXPECT_EQ(engine->Buffer('C'), "0c");
    EXPECT_EQ(engine->SyntaxErrors(), 0);
    // The log names the files as the script does.
    const std::vector<std::string> texts = sink.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Executing file: steps.cmd"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Executing file: sub/Inner.cmd"), texts.end());

    sink.Clear();
    engine->ExecuteFile("gone.cmd");
    ASSERT_EQ(sink.Lines.size(), 2u);
    // The folder named for a missing file is the base folder, not the process's working directory.
    EXPECT_EQ(sink.Lines[1].Text, "Current folder: " + (folder_ / "base").string());
}

// Two runs in one process, their lines interleaved as a window and a second runner would: each .call opens its
// own run's file, whatever the other was handed.
TEST_F(FileTest, TwoEnginesKeepTheirOwnBaseFolders)
{
    // Between rounds the process working directory is switched to the other engine's folder. Each
    // buffer still ends with its own folder's value.
    fs::create_directories(folder_ / "one");
    fs::create_directories(folder_ / "two");
    Write("one/step.cmd", ".set_buffer c 01\n");
    Write("two/step.cmd", ".set_buffer c 02\n");
    // The second engine has its own sink and card, so nothing of its run reaches the fixture's
    // sink.
    TRecordingSink otherSink;
    TApduEngine other(&otherSink, std::make_unique<TMemoryCard>());
    engine->SetBaseFolder(folder_ / "one");
    other.SetBaseFolder(folder_ / "two");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(engine->ExecuteLine(".call step.cmd"), 0);
        EXPECT_EQ(other.ExecuteLine(".call step.cmd"), 0);
        fs::current_path(round == 0 ? folder_ / "two" : folder_ / "one");
    }
    EXPECT_EQ(engine->Buffer('C'), "01");
    EXPECT_EQ(other.Buffer('C'), "02");
}

// self.cmd calls itself until the nesting limit. The header is logged MaxNesting times, the limit
// message once, and the depth unwinds to 0. As with the other failures inside called files above,
// the top-level line returns 0 and one syntax error is counted.
TEST_F(FileTest, SelfCallingFileStopsAtNestingLimitWithOneSyntaxError)
{
    Write("self.cmd", ".call self.cmd\n");
    EXPECT_EQ(Run({".call self.cmd"}), 0);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(engine->NestingDepth(), 0);
    const std::vector<std::string> texts = sink.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Executing file: self.cmd"), TApduEngine::MaxNesting);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Include files nested more than 64 deep: self.cmd"), 1);
}

TEST_F(FileTest, ReservedNameWinsOverFileOfThatName)
{
    // A file with the reserved name exists, yet buffer Z ends as "procedure" rather than the
    // file's 01.
    Write("open_secure_channel_scp02.cmd", ".set_buffer z 01\n");
    TProcedureSet procedures;
    procedures.Set("open_secure_channel_scp02.cmd", [](TApduEngine& e) {
        e.Buffer('Z') = "procedure";
        return true;
    });
    engine->SetProcedures(&procedures);
    EXPECT_EQ(Run({".call open_secure_channel_scp02.cmd"}), 0);
    // The set is unhooked before it goes out of scope, so the engine keeps no pointer to it.
    engine->SetProcedures(nullptr);
    EXPECT_EQ(engine->Buffer('Z'), "procedure");
}

TEST_F(FileTest, FolderIsReportedAsAMissingFile)
{
    // Both lines fail as missing includes, and buffer C stays empty, so sub/inner.cmd never ran.
    // The folder folder.cmd is reported as missing even though its name ends in .cmd.
    fs::create_directories("sub");
    Write("sub/inner.cmd", ".set_buffer c 0c\n");
    fs::create_directory("folder.cmd");
    // The name is cut at the first "/", which leaves the folder.
    for (const auto& [line, name] : {std::pair{".call sub/inner.cmd", "sub"}, {".call folder.cmd", "folder.cmd"}}) {
        sink.Clear();
        EXPECT_EQ(Run({line}), -1) << line;
        EXPECT_EQ(sink.Lines.back(), (TLoggedLine{std::string("Include file not found: ") + name, logstyle::ERROR}));
    }
    EXPECT_EQ(engine->SyntaxErrors(), 2);
    EXPECT_EQ(engine->Buffer('C'), "");
}

TEST_F(FileTest, BackslashInTheNameSeparatesFolders)
{
    // Backslashes in the script act as folder separators, and the name matches Inner.CMD without
    // regard to case. The success line uses the on-disk name with "/", while a missing file is
    // echoed exactly as written.
    fs::create_directories("sub/deeper");
    Write("sub/deeper/Inner.CMD", ".set_buffer c 0c\n");
    EXPECT_EQ(Run({".call sub\\deeper\\inner.cmd"}), 0);
    EXPECT_EQ(engine->Buffer('C'), "0c");
    EXPECT_EQ(sink.Lines.back(),
              (TLoggedLine{"File: sub/deeper/Inner.CMD executed successfully", logstyle::SUBHEADING}));
    EXPECT_EQ(Run({".call sub\\missing.cmd"}), -1);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"Include file not found: sub\\missing.cmd", logstyle::ERROR}));
    EXPECT_EQ(engine->SyntaxErrors(), 1);
}

TEST_F(FileTest, UnreadableFileFailsTheCallLineNamingIt)
{
    // A socket exists and is no folder, but cannot be opened, even by root, who may read any permission.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A relative path puts the socket in the test folder, which TearDown removes.
    std::strcpy(address.sun_path, "socket.cmd");
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::vector<std::string> names{"socket.cmd"};
    // Root can read a file with no permission bits, so that case is tried only when the test does
    // not run as root.
    if (::geteuid() != 0) {
        Write("locked.cmd", ".set_buffer c 0c\n");
        fs::permissions("locked.cmd", fs::perms::none);
        names.push_back("locked.cmd");
    }
    for (const std::string& name : names) {
        sink.Clear();
        // The count is taken per name, so each unreadable file is shown to add exactly one syntax
        // error.
        const int errorsBefore = engine->SyntaxErrors();
        EXPECT_EQ(Run({".call " + name}), -1) << name;
        ASSERT_FALSE(sink.Lines.empty());
        // The message names the file and then gives a reason in parentheses, whose text is not
        // checked.
        EXPECT_EQ(sink.Lines.back().Text.rfind("Cannot read include file: " + name + " (", 0), 0u)
            << sink.Lines.back().Text;
        EXPECT_EQ(sink.Lines.back().Style, logstyle::ERROR);
        EXPECT_EQ(engine->SyntaxErrors(), errorsBefore + 1);
    }
    ::close(socket);
}

TEST_F(EngineTest, RunStopsAtFailingLineAndPowersOff)
{
    ASSERT_TRUE(engine->ListReaders());
    // The card answers 6A82 to the select. The second line expects 9000 and fails, so the run
    // stops there and powers the card off. StoppedAtLine and the progress calls count lines from
    // 1, and the third line never fills buffer A.
    card->Answer("00A4*", "6A82");
    engine->Defines().StoreVariable("%OLD", "01");
    // The outcome's DataErrors is 0 and no variable is left after the run, so this data error and
    // %OLD do not carry through it.
    engine->CountError(errorkind::DATA);
    clock.Step = 1500;
    TScriptRun run(*engine);
    std::vector<std::pair<int, int>> progress;
    const TRunOutcome outcome = run.Run({".power_on", "00A4 0400 (9000)", ".set_buffer a 01"}, "Memory Reader 0",
                                        [&](int line, int total) { progress.emplace_back(line, total); });
    EXPECT_FALSE(outcome.Completed);
    EXPECT_EQ(outcome.StoppedAtLine, 2);
    EXPECT_EQ(outcome.LinesRun, 2);
    EXPECT_EQ(outcome.StatusErrors, 1);
    EXPECT_EQ(outcome.DataErrors, 0);
    EXPECT_TRUE(outcome.PoweredOff);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));
    EXPECT_EQ(engine->Defines().Count(), 0);
    EXPECT_EQ(engine->Buffer('A'), "");
    EXPECT_TRUE(engine->RefreshLog());
    EXPECT_EQ(sink.Lines.front(), (TLoggedLine{"Started: 05.03.2021 14-07-09.123", logstyle::KEYWORDS}));
    EXPECT_EQ(sink.Lines[sink.Lines.size() - 2], (TLoggedLine{".POWER_OFF", logstyle::NORMAL_TEXT}));
    // The elapsed 00-00-04.500 equals three clock steps of 1500 ms.
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"Script execution time: 00-00-04.500", logstyle::KEYWORDS}));
}

TEST_F(EngineTest, ExceptionDuringARunStillClosesItAndIsPassedOn)
{
    ASSERT_TRUE(engine->ListReaders());
    clock.Step = 250;
    TScriptRun run(*engine);
    // The window's progress handler is the caller's code inside the run: what it throws must reach the caller,
    // after the card is powered off and the run's last line is written.
    const auto throwAtSecondLine = [](int line, int) {
        if (line == 2)
            throw std::runtime_error("window closed");
    };
    try {
        run.Run({".power_on", "00A4 0400 (9000)"}, "Memory Reader 0", throwAtSecondLine);
        // Reached only if Run returns normally instead of passing the exception on.
        ADD_FAILURE() << "the exception was swallowed";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "window closed");
    }
    // Even after the exception, the card is disconnected and the log closes with the power-off
    // line and the execution time.
    EXPECT_TRUE(card->Sent.empty());
    EXPECT_FALSE(card->Connected);
    EXPECT_FALSE(engine->CardConnected());
    EXPECT_TRUE(engine->RefreshLog());
    ASSERT_GE(sink.Lines.size(), 2u);
    EXPECT_EQ(sink.Lines[sink.Lines.size() - 2], (TLoggedLine{".POWER_OFF", logstyle::NORMAL_TEXT}));
    EXPECT_EQ(sink.Lines.back().Text.rfind("Script execution time: ", 0), 0u);
}

// A sink whose host asks for a stop from inside its event pump, as the window's Stop key does.
class TStoppingSink final : public TLogSink
{
public:
    // Log lines are dropped; only the pumps matter here.
    void AddLine(const std::string&, int) override {}
    void Refresh() override {}
    // Counts every pump and asks the engine to stop on the StopAtPump-th one. With StopAtPump at 0
    // no count matches, so setup lines may pump freely. The null check covers pumps that come
    // before Engine is assigned, because the engine is built with this sink first.
    void PumpEvents() override
    {
        if (++Pumps == StopAtPump && Engine != nullptr)
            Engine->RequestStop();
    }
    TApduEngine* Engine = nullptr;
    int StopAtPump = 0;
    int Pumps = 0;
};

// Under .list_off nothing reaches the log, yet the host must still get its events and its Stop seen, before every
// line of the run and of a .call'ed file, whichever runner runs the lines.
TEST_F(FileTest, ListOffRunStillPumpsAndStopsBeforeTheNextLine)
{
    Write("inner.cmd", "00A4 0400 02\n00A4 0400 03\n00A4 0400 04\n");
    struct TCase
    {
        const char* name;
        std::vector<std::string> lines;
        int stopAtPump;
        size_t sent;
    };
    // Counting one pump before each line, top-level or in the called file: at top level pump 1
    // precedes the first select, which is sent, and pump 2 stops the run before the second,
    // leaving one sent. Inside the call, pumps 1 to 3 precede the first line, the .call and
    // inner's first line. Pump 4 stops before inner's second line, leaving two sent.
    const std::vector<TCase> cases = {
        {"top level", {"00A4 0400 01", "00A4 0400 01", "00A4 0400 01", "00A4 0400 01"}, 2, 1},
        {"inside a .call", {"00A4 0400 01", ".call inner.cmd", "00A4 0400 09"}, 4, 2},
    };
    using TRunner = std::function<TRunOutcome(TApduEngine&, const std::vector<std::string>&, const std::string&)>;
    // Three runners take the same cases. The stepped run is driven through Continue, and its
    // Outcome is read.
    const std::vector<std::pair<const char*, TRunner>> runners = {
        {"script run",
         [](TApduEngine& e, const auto& lines, const auto& reader) { return TScriptRun(e).Run(lines, reader); }},
        {"card session",
         [](TApduEngine& e, const auto& lines, const auto& reader) { return TCardSession(e).Run(lines, reader); }},
        {"stepped run", [](TApduEngine& e, const auto& lines,
                           const auto& reader) { return TSteppedRun(e, lines, reader).Continue().Outcome; }},
    };
    for (const auto& [runnerName, runner] : runners)
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(runnerName) + ", " + c.name);
            TStoppingSink stopping;
            auto memoryCard = std::make_unique<TMemoryCard>();
            // The raw pointer is taken before the card is moved into the engine, so its answers
            // and Sent list stay reachable.
            TMemoryCard* memory = memoryCard.get();
            memory->Answer("00A4*", "9000");
            TApduEngine listOff(&stopping, std::move(memoryCard));
            stopping.Engine = &listOff;
            ASSERT_TRUE(listOff.ListReaders());
            listOff.SetReaderName(memory->Readers.front());
            ASSERT_EQ(listOff.ExecuteLine(".power_on"), 0);
            ASSERT_EQ(listOff.ExecuteLine(".list_off"), 0);
            // Pumps from the setup lines are discarded, so StopAtPump counts from the run's first
            // pump.
            stopping.Pumps = 0;
            stopping.StopAtPump = c.stopAtPump;
            const TRunOutcome outcome = runner(listOff, c.lines, memory->Readers.front());
            EXPECT_TRUE(outcome.Stopped);
            EXPECT_EQ(memory->Sent.size(), c.sent);
        }
}

TEST_F(EngineTest, EmptyRunWritesOnlyTheFramingLines)
{
    // With the log disabled, the run still writes its start and elapsed-time lines. No lines means
    // zero elapsed time and a completed run.
    engine->SetLogEnabled(false);
    TScriptRun run(*engine);
    const TRunOutcome outcome = run.Run({}, "r");
    EXPECT_TRUE(outcome.Completed);
    EXPECT_EQ(outcome.LinesTotal, 0);
    EXPECT_EQ(sink.Texts(),
              (std::vector<std::string>{"Started: 05.03.2021 14-07-09.123", "Script execution time: 00-00-00.000"}));
    // Run adopts the reader name it is given even when there is nothing to run.
    EXPECT_EQ(engine->ReaderName(), "r");
}

TEST(TimeFormatTest, Layouts)
{
    EXPECT_EQ(FormatDateTime({2021, 3, 5, 14, 7, 9, 123}), "05.03.2021 14-07-09.123");
    // 25 h 2 min 3 s 4 ms shows as 01-02-03.004, so hours beyond a day are dropped. FormatDuration
    // shows no hours at all: 1 h 2 min 3 s 45 ms becomes 02-03.045.
    EXPECT_EQ(FormatElapsed(((25 * 60 + 2) * 60 + 3) * 1000LL + 4), "01-02-03.004");
    EXPECT_EQ(FormatDuration(((1 * 60 + 2) * 60 + 3) * 1000LL + 45), "02-03.045");
    // "\r\n", "\r" and "\n" each end a line. An empty line between two breaks is kept, and a final
    // break adds no empty line.
    EXPECT_EQ(SplitScriptLines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
    EXPECT_EQ(SplitScriptLines("a\n"), std::vector<std::string>{"a"});
}

std::string ReadText(const fs::path& path)
{
    // Read in binary so the transcript compares with line endings exactly as stored.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs a script from the data folder against a card that answers as a small payment application, and
/// compares the whole log with the stored transcript ("style|text" per line).
class GoldenTranscriptTest : public EngineTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(GoldenTranscriptTest, LogMatchesTranscript)
{
    const fs::path data = QUILLON_ENGINE_DATA;
    const std::string name = GetParam();
    card->AtrBytes = Hex("3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75");
    card->Answer("00A4040007A0000000031010", "6F 10 84 07 A0000000031010 A5 05 50 03 56 49 53 9000")
        .Answer("80CA9F7F00", "6C 2D")
        .Answer("80CA9F7F2D", std::string(2 * 0x2D, '4') + "9000")
        .Answer("00B2010C00", "6A 83");
    ASSERT_TRUE(engine->ListReaders());
    // A fixed clock step keeps every time in the log identical from run to run.
    clock.Step = 7;
    TScriptRun run(*engine);
    run.Run(SplitScriptLines(ReadText(data / (name + ".script"))), "Memory Reader 0");
    const std::string expected = ReadText(data / (name + ".log"));
    const fs::path produced = fs::path(QUILLON_TEST_OUTPUT) / (name + ".log.new");
    // Only on a mismatch is the produced log written to the test output folder, so it can be
    // compared with the stored transcript.
    if (sink.Transcript() != expected)
        std::ofstream(produced, std::ios::binary) << sink.Transcript();
    EXPECT_EQ(sink.Transcript(), expected) << "this run's log is in " << produced;
}

// Each name needs a name.script and a name.log in the data folder.
INSTANTIATE_TEST_SUITE_P(Scripts, GoldenTranscriptTest, ::testing::Values("select_and_read", "variables_and_errors"));

} // namespace
} // namespace quillon::test
