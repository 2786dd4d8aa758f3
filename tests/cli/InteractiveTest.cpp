// quillon-cli --interactive inside one process: lines from a stream or a scripted "terminal" against the
// in-memory card, the history file and what stays out of it.
#include "Interactive.h"
#include "BorrowedCard.h"
#include "CliApp.h"
#include "ManualClock.h"
#include "MemoryCard.h"
#include "ScpComputations.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;
using test::TBorrowedCard;
using test::TMemoryCard;

// A person at a terminal, typing the given lines one after the other.
class TTypedLines final : public TLineSource
{
public:
    // Takes the lines by value; each call to Next hands out and drops the front one, so the queue
    // shrinks to empty as the session reads.
    explicit TTypedLines(std::deque<std::string> lines) : lines_(std::move(lines)) {}
    // Every prompt is recorded before the queue is checked, so a session that reads the lines dry
    // leaves one more prompt than lines it got.
    bool Next(std::string& line, const std::string& prompt) override
    {
        Prompts.push_back(prompt);
        // An empty queue answers false, which the session takes as the end of its input, as
        // end-of-file would be for a stream.
        if (lines_.empty())
            return false;
        line = lines_.front();
        lines_.pop_front();
        return true;
    }
    // Answering true makes the session treat this source as a person at a terminal, so a failing
    // line does not end it, unlike piped lines.
    bool Typed() const override { return true; }
    // Collects every line the session hands over for history; the tests compare this list to see
    // which lines are kept, for example that an empty key press is not.
    void Remember(const std::string& line) override { Remembered.push_back(line); }

    // One entry per call to Next, in order; front() is the prompt shown before the first line.
    std::vector<std::string> Prompts;
    std::vector<std::string> Remembered;

private:
    // Lines not yet read, front first.
    std::deque<std::string> lines_;
};

// Reads the whole file as bytes into a string; if the file cannot be opened, nothing is copied and
// the result is empty.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Interactive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder name joins the process id and the test's name, so tests and concurrent test
        // processes never share a report or log file.
        dir_ = fs::temp_directory_path() / ("quillon-interactive-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // create_directories also makes any missing parents and does nothing if the folder is
        // already there.
        fs::create_directories(dir_);
        // The decoding tables of the sources: the report explains its answers.
        ::setenv("QUILLON_DATA_DIR", QUILLON_DECODE_DATA, 1);
        // The single reader's name is what the prompt later shows, "Reader A> ".
        card_.Readers = {"Reader A"};
        // Each Answer pairs a command with the card's reply; the select and this GET DATA succeed
        // with 9000.
        card_.Answer("00A4 0400 07 A0000000031010", "6F 03 84 01 AA 90 00");
        card_.Answer("80CA 9F7F 00", "9F 7F 02 12 34 90 00");
        // The "*" takes any last byte, so "80CA 0042 00" gets 6A88 and gives the tests a line that
        // fails its (9000) check.
        card_.Answer("80CA 0042 *", "6A 88");
    }
    // Removes the per-test folder with the report and log files written into it.
    void TearDown() override { fs::remove_all(dir_); }

    // Returns an environment for one run: the given output streams, the manual clock, and a reader
    // factory.
    TCliEnvironment Environment(std::FILE* out, std::FILE* err)
    {
        TCliEnvironment environment;
        environment.Out = out;
        environment.Err = err;
        environment.Clock = &clock_;
        // Each time the program asks for a reader it gets a TBorrowedCard over card_, so commands
        // from every run land on the one fixture card and its Sent, Connects and Connected records
        // are read from card_ after the run.
        environment.MakePcsc = [this](const TCliOptions&, std::string&) -> std::unique_ptr<TPcscApi> {
            return std::make_unique<TBorrowedCard>(card_);
        };
        return environment;
    }

    /// Runs `args` through the program; lines come from `input` (a stream) or, when given, from `typed`.
    int Run(std::vector<std::string> args, const std::string& input, TLineSource* typed = nullptr)
    {
        // The program name goes first, as argv[0] would, so ParseCommandLine and RunCli see the
        // usual argument layout.
        args.insert(args.begin(), "quillon-cli");
        char* outBuffer = nullptr;
        char* errBuffer = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        // open_memstream grows its buffer as the program writes; buffer and size are only final
        // once the stream is closed, which is why the fclose calls come before the assign calls
        // below.
        std::FILE* out = open_memstream(&outBuffer, &outSize);
        std::FILE* err = open_memstream(&errBuffer, &errSize);
        // The input string is only read ("r" mode), so casting away const does not lead to writes;
        // the stream reads directly from input's bytes, which outlive the run.
        std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        TCliEnvironment environment = Environment(out, err);
        int status = 0;
        // Without -i and without a typed source the arguments name a script and go through RunCli
        // as on the command line; otherwise the options are parsed here and RunInteractive is
        // called directly, so a TTypedLines can stand in for the terminal.
        if (typed == nullptr && std::find(args.begin(), args.end(), "-i") == args.end()) {
            status = RunCli(args, environment);
        } else {
            const TParseResult parsed = ParseCommandLine(args);
            // A parse error would make the options below meaningless, so it is checked as a test
            // failure.
            EXPECT_EQ(parsed.Error, "");
            // Built even when typed is given; the session then reads from typed and this stream is
            // left unread.
            TStreamLineSource stream(in);
            status = RunInteractive(parsed.Options, environment, typed != nullptr ? typed : &stream);
        }
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
        // The sizes written by open_memstream count the bytes written, so assign copies exactly
        // the output, zero bytes included.
        out_.assign(outBuffer, outSize);
        err_.assign(errBuffer, errSize);
        // The buffers were allocated by open_memstream and are released with free.
        std::free(outBuffer);
        std::free(errBuffer);
        return status;
    }

    fs::path dir_;
    TMemoryCard card_;
    test::TManualClock clock_;
    std::string out_;
    std::string err_;
};

// Piped lines are one session whose log is that of the same lines run as a script; .quit ends it.
TEST_F(Interactive, PipedLinesLogAsTheSameScriptAndQuitEndsTheSession)
{
    // Six lines, the fourth empty; the report below counts that empty line as one of the session's
    // lines.
    const std::string lines = ".power_on\n.define %P1 9F\n00A4 0400 07 A0000000031010 (9000)\n\n"
                              "80CA %P1 7F 00 [9F7F XX] (9000)\n80CA R(1;1) 7F 00 (9000)\n";
    const fs::path script = dir_ / "same.txt";
    std::ofstream(script, std::ios::binary) << lines;
    // A first run with the same lines as a script file gives the output and the number of commands
    // sent that the session must match.
    ASSERT_EQ(Run({script.string()}, ""), exitstatus::OK) << err_;
    const std::string asScript = out_;
    // Sent keeps growing across runs because the fixture card is shared, hence the doubled count
    // checked below.
    const size_t sentByScript = card_.Sent.size();

    const fs::path report = dir_ / "session.json";
    const fs::path log = dir_ / "session.log";
    // .QUIT in upper case still ends the session, so the GET DATA after it must never reach the
    // card.
    EXPECT_EQ(Run({"-i", "--report", report.string(), "--log", log.string()}, lines + ".QUIT\n80CA 9F7F 00\n"),
              exitstatus::OK)
        << err_;
    EXPECT_EQ(out_, asScript);
    EXPECT_EQ(ReadFile(log), asScript);
    // If the line after .QUIT had run, Sent would hold one more command than twice the script's
    // count.
    EXPECT_EQ(card_.Sent.size(), 2 * sentByScript) << "the line after .quit ran";
    EXPECT_FALSE(card_.Connected);
    EXPECT_EQ(err_, "");

    const auto json = nlohmann::json::parse(ReadFile(report));
    const auto& run = json["scripts"][0];
    // Six entries: the piped lines, the empty one included, and neither .QUIT nor the line after
    // it.
    ASSERT_EQ(run["lines"].size(), 6u);
    EXPECT_EQ(run["lines"][4]["text"], "80CA %P1 7F 00 [9F7F XX] (9000)");
    // The response is recorded as hex with no spaces, status bytes included.
    EXPECT_EQ(run["lines"][4]["exchanges"][0]["response"], "9F7F0212349000");
    EXPECT_TRUE(run["outcome"]["poweredOff"].get<bool>());
    EXPECT_EQ(json["summary"]["ended"], "completed");
    EXPECT_EQ(json["summary"]["exitStatus"], 0);
}

// Piped lines are not a person at a terminal: explained only when asked, and --no-explain wins when last.
TEST_F(Interactive, PipedSessionExplainsOnlyWhenAsked)
{
    const std::string lines = ".power_on\n00A4 0400 07 A0000000031010 (9000)\n";
    ASSERT_EQ(Run({"-i"}, lines), exitstatus::OK) << err_;
    // Explanations are printed as lines indented by twelve spaces; the absence of such a line
    // after a status word means nothing was explained.
    EXPECT_EQ(out_.find("            9000: "), std::string::npos) << out_;
    ASSERT_EQ(Run({"-i", "--explain"}, lines), exitstatus::OK) << err_;
    EXPECT_NE(out_.find("\n            6F File control information (FCI template), 3 bytes\n"), std::string::npos)
        << out_;
    // When both flags are given, the last one on the line decides.
    ASSERT_EQ(Run({"-i", "--explain", "--no-explain"}, lines), exitstatus::OK) << err_;
    EXPECT_EQ(out_.find("            9000: "), std::string::npos) << out_;
}

TEST_F(Interactive, PipedLinesStopAtTheFirstFailingLineAsAScriptDoes)
{
    // The second line expects 9000 but gets 6A88; as in a script the session stops there, so the
    // third line is never sent and only one command reaches the card.
    EXPECT_EQ(Run({"-i"}, ".power_on\n80CA 0042 00 (9000)\n80CA 9F7F 00\n"), exitstatus::FAILED);
    EXPECT_EQ(card_.Sent.size(), 1u);
    EXPECT_FALSE(card_.Connected);
    // On the failure the card is still powered off and the run's ending lines are printed as a
    // script run prints them.
    EXPECT_NE(out_.find("\n.POWER_OFF\nScript execution time: "), std::string::npos) << out_;
    // Piped lines are reported as coming from "standard input", with the line number of the
    // failing line and the error counts.
    EXPECT_NE(err_.find("standard input: line 2: status 6A88, expected 9000; 1 status, 0 data, 0 syntax errors"),
              std::string::npos)
        << err_;
}

// At a terminal a failing line leaves the session to the user; the prompt follows the secure channel.
TEST_F(Interactive, TypedLinesGoOnAfterAFailureAndThePromptShowsTheReader)
{
    // An empty key press, a failing line, and a line that needs %P1 from the -D option given
    // below.
    TTypedLines typed({".power_on", "", "80CA 0042 00 (9000)", "80CA %P1 7F 00 (9000)"});
    // The session goes on after the failure, yet the failure still makes the exit status FAILED.
    EXPECT_EQ(Run({"-i", "-D", "%P1=9F"}, "", &typed), exitstatus::FAILED);
    // Two commands: the failing GET DATA and the last line; .power_on adds none to Sent.
    EXPECT_EQ(card_.Sent.size(), 2u);
    // A single connection shows that the failure did not reconnect or end the session.
    EXPECT_EQ(card_.Connects, 1);
    EXPECT_FALSE(card_.Connected);
    // Everything the person typed is kept for history except the empty line.
    EXPECT_EQ(typed.Remembered,
              (std::vector<std::string>{".power_on", "80CA 0042 00 (9000)", "80CA %P1 7F 00 (9000)"}));
    EXPECT_EQ(card_.Sent.back(), test::Hex("80CA 9F7F 00")) << "the -D variable was not there";
    ASSERT_FALSE(typed.Prompts.empty());
    // The first prompt, shown before .power_on, already names the reader and shows no secure
    // channel level.
    EXPECT_EQ(typed.Prompts.front(), "Reader A> ");
    // The empty line was a key press, not a line of the session.
    EXPECT_EQ(out_.find("\n\n"), std::string::npos) << out_;
}

// A stop request (what Ctrl+C does) reaches the session's engine as it reaches a run's: the line that runs, here
// inside a .call'ed file, stops before its next line, and the card is powered off as the session ends.
TEST_F(Interactive, AStopRequestStopsTheLineThatRuns)
{
    // Any command with more than three bytes whose third byte is 01 requests a stop and adds no
    // reply of its own; of the called file's lines, only the first, "00B0 0100 00", has that byte.
    card_.Answer([](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
        if (command.size() > 3 && command[2] == 0x01)
            RequestStopOfRun();
        return std::nullopt;
    });
    // Answers every read of the called file with 9000.
    card_.Answer("00B0 *", "90 00");
    // Script lines reach the engine in lower case: the file's folder is named so.
    const fs::path folder = fs::temp_directory_path() / ("quillon-stop-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path called = folder / "three.txt";
    std::ofstream(called, std::ios::binary) << "00B0 0100 00\n00B0 0200 00\n00B0 0300 00\n";
    // Scripts name a file's folders with "\\".
    std::string name = called.string();
    // The path is written with backslashes for the .call line, while the stop message checked
    // below shows the path as the file system gives it.
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_EQ(Run({"-i"}, ".power_on\n.call " + name + "\n80CA 9F7F 00\n"), exitstatus::FAILED);
    EXPECT_EQ(card_.Sent.size(), 1u);
    EXPECT_FALSE(card_.Connected);
    EXPECT_NE(out_.find("Run stopped before line 2 of file: " + called.string()), std::string::npos) << out_;
    // In the session the stop is reported at the .call line, the second line of standard input.
    EXPECT_NE(err_.find("standard input: stopped at line 2;"), std::string::npos) << err_;
    fs::remove_all(folder);
}

TEST_F(Interactive, PromptShowsTheLevelOfTheChannelThatWrapsCommands)
{
    // The engine is given no first argument, just an in-memory card; PromptText only needs its
    // secure channel state.
    TApduEngine engine(nullptr, std::make_unique<TMemoryCard>());
    // With no secure channel the prompt is just the reader name and "> ".
    EXPECT_EQ(PromptText("Reader A", engine), "Reader A> ");
    engine.SetSecurityLevel(1);
    // A security level set this way shows as SCP02 and the level in decimal.
    EXPECT_EQ(PromptText("Reader A", engine), "Reader A SCP02 1> ");
    // An empty reader name is shown as "(no reader)".
    EXPECT_EQ(PromptText("", engine), "(no reader) SCP02 1> ");
    TScp03Messaging messaging;
    messaging.Level = 0x33;
    engine.BeginScp03Messaging(messaging);
    // An SCP03 channel's level 0x33 is shown in hex with a leading "$".
    EXPECT_EQ(PromptText("Reader A", engine), "Reader A SCP03 $33> ");
}

// A remote reader's connection needs a call every few seconds: a pipe that is slow to give its next line must
// not keep the program from making it.
TEST(InteractiveInput, WaitForASlowPipeCallsIdle)
{
    // A real pipe, so reading blocks until the writer thread writes, unlike a memory stream.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    int idles = 0;
    // The second argument is called while the source waits for input; counting its calls shows the
    // wait did not block the whole time.
    TStreamLineSource source(in, [&idles] { ++idles; });
    std::thread writer([fd = fds[1]] {
        // The 700 ms delay is what keeps the first Next waiting long enough for at least one idle
        // call.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // A CRLF-ended line and a final line with no newline; the writer then closes its end,
        // which is end of input.
        const char text[] = "00A4 0400 00\r\nlast";
        EXPECT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        ::close(fd);
    });
    std::string line;
    EXPECT_TRUE(source.Next(line, ""));
    // The "\r\n" is not part of the line returned.
    EXPECT_EQ(line, "00A4 0400 00");
    EXPECT_GE(idles, 1);
    EXPECT_TRUE(source.Next(line, ""));
    // A last line without a newline is still returned once the pipe closes.
    EXPECT_EQ(line, "last");
    // After the writer has closed the pipe there is nothing more, so Next returns false.
    EXPECT_FALSE(source.Next(line, ""));
    writer.join();
    std::fclose(in);
}

TEST(InteractiveHistory, LinesThatSetKeysAreKeyVariables)
{
    struct TCase
    {
        const char* Line;
        bool Secret;
    };
    // Key lines are .define directives in any case and spacing whose variable name holds KEY
    // anywhere; other variables, other directives, comment lines and a trailing comment that says
    // "key" do not count.
    const TCase cases[] = {
        {".define %KEY_ENC 404142434445464748494A4B4C4D4E4F", true},
        {"  .DEFINE\t%key_mac 00 ", true},
        {".define %MY_KEY_KEK 00", true},
        {".define %SEC_LEVEL 1", false},
        {".define %SCP03_LEVEL $33", false},
        {".display %KEY_ENC", false},
        {"; .define %KEY_ENC 00", false},
        {"80CA 0066 00 ; key", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetsKeyVariable(c.Line), c.Secret) << c.Line;
}

TEST(InteractiveHistory, HistoryFileIsPrivateAndHoldsNoKeys)
{
    const fs::path dir = fs::temp_directory_path() / ("quillon-history-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path file = dir / "quillon" / "cli_history";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    std::FILE* out = std::tmpfile();
    // With the umask cleared, the modes checked below are the ones the history code itself gives
    // to the folder and file.
    const mode_t previous = ::umask(0);
    {
        // The inner block ends the source's life before the file is examined; the file is read
        // only after that.
        auto source = MakeTerminalLineSource(in, out, file.string());
        source->Remember(".define %KEY_ENC 404142434445464748494A4B4C4D4E4F");
        source->Remember("00A4 0400 00");
        source->Remember(".define %SEC_LEVEL 1");
        // A line ending in a backslash goes on in the next line, so the key bytes in the following
        // line must stay out of history too.
        source->Remember(".define %KEY_MAC 4041424344454647 \\");
        source->Remember("48494A4B4C4D4E4F");
        source->Remember("80CA 0066 00");
    }
    ::umask(previous);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the owner may read and write the file, and only the owner may open its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("00A4"), std::string::npos) << text;
    EXPECT_NE(text.find("SEC_LEVEL"), std::string::npos) << text;
    // No "KEY" anywhere means both key definitions were left out, not just their values.
    EXPECT_EQ(text.find("KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("4041"), std::string::npos) << text;
    EXPECT_EQ(text.find("4849"), std::string::npos) << text;
    EXPECT_NE(text.find("80CA"), std::string::npos) << text;
    // Closes both ends of the pipe and the temporary output file before removing the folder.
    std::fclose(in);
    ::close(fds[1]);
    std::fclose(out);
    fs::remove_all(dir);
}

} // namespace
} // namespace quillon::cli
