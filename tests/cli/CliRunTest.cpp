// quillon-cli end to end inside one process: the program against an in-memory card, checked by its exit
// status, its output, its log file and its JSON report.
#include "BorrowedCard.h"
#include "CliApp.h"
#include "ManualClock.h"
#include "MemoryCard.h"
#include "PcscPassThrough.h"
#include "RunPlan.h"
#include "SchemaCheck.h"
#include "SecureChannelProcedures.h"
#include "TerminalSink.h"
#include "TestWireServer.h"
#include "WireMessages.h"
#include "lib_RemoteReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;
using test::TBorrowedCard;
using test::TMemoryCard;
using test::TPcscCall;

// Reads the file in binary mode, so line endings are compared exactly as written.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the whole program in-process. Each test gets a private temp directory and an in-memory card
// with two readers and fixed answers. Run captures standard output and standard error into out_
// and err_. Fields set before Run choose the clock, the known ATR lists and the card path.
class CliRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel test processes and individual tests out
        // of each other's directories.
        dir_ = fs::temp_directory_path() / ("quillon-cli-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The decoding tables of the sources: the report explains its answers.
        ::setenv("QUILLON_DATA_DIR", QUILLON_DECODE_DATA, 1);
        card_.Readers = {"Reader A", "Reader B"};
        // Each rule pairs a command pattern with the card's answer. The "*" in the third rule
        // matches any remaining bytes, so "80CA 0042 00" gets 6A 88.
        card_.Answer("00A4 0400 07 A0000000031010", "6F 03 84 01 AA 90 00");
        card_.Answer("80CA 9F7F 00", "9F 7F 02 12 34 90 00");
        card_.Answer("80CA 0042 *", "6A 88");
    }
    // remove_all also removes logs, reports and collections that a test left inside the directory.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes in binary so that tests can give CRLF or lone-CR line endings and have them kept.
    fs::path Script(const std::string& name, const std::string& text)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Picks the card path in this order: factory_ first, then the borrowed memory card. When
    // neither applies, MakePcsc stays unset and the program uses its own PC/SC or remote client.
    int Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "quillon-cli");
        char* outBuffer = nullptr;
        char* errBuffer = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        // open_memstream only fixes the buffer pointer and size at fflush or fclose, which is why
        // they are read after the fclose calls.
        std::FILE* out = open_memstream(&outBuffer, &outSize);
        std::FILE* err = open_memstream(&errBuffer, &errSize);
        TCliEnvironment environment;
        environment.Out = out;
        environment.Err = err;
        environment.Clock = clockOverride_ != nullptr ? clockOverride_ : &clock_;
        environment.KnownAtrLists = knownAtrLists_;
        if (factory_)
            environment.MakePcsc = [this](const TCliOptions& options, std::string&) { return factory_(options); };
        else if (memoryCard_)
            environment.MakePcsc = [this](const TCliOptions&, std::string&) -> std::unique_ptr<TPcscApi> {
                // Every run wraps the same card_, so Sent, Connects and the other records add up
                // across several Run calls in one test. That is why some tests clear Sent between
                // runs.
                return std::make_unique<TBorrowedCard>(card_);
            };
        const int status = RunCli(args, environment);
        std::fclose(out);
        std::fclose(err);
        out_.assign(outBuffer, outSize);
        err_.assign(errBuffer, errSize);
        // open_memstream buffers are allocated with malloc and must be released with free.
        std::free(outBuffer);
        std::free(errBuffer);
        return status;
    }

    bool OutHas(const std::string& text) const { return out_.find(text) != std::string::npos; }

    fs::path dir_;
    bool memoryCard_ = true; // false: the program's own card path (local PC/SC or the remote client)
    // When set, makes every card path instead (several readers need one each, as threads share none).
    std::function<std::unique_ptr<TPcscApi>(const TCliOptions&)> factory_;
    // Null means the fixture's manual clock clock_ is used.
    TClock* clockOverride_ = nullptr;
    // Unset leaves the program's default ATR lists in place; an empty vector gives it none.
    std::optional<std::vector<fs::path>> knownAtrLists_;
    TMemoryCard card_;
    test::TManualClock clock_;
    std::string out_;
    std::string err_;
};

// With no -r the first listed reader is used. .power_on sends no APDU, so the two commands are the
// SELECT and the GET DATA. The card is disconnected after the run, and nothing goes to standard
// error.
TEST_F(CliRun, PassingScriptExitsZeroAndPowersTheCardOff)
{
    const auto script =
        Script("ok.txt", ".power_on\n00A4 0400 07 A0000000031010 (9000)\n80CA 9F7F 00 [9F7F XX] (9000)\n");
    EXPECT_EQ(Run({script.string()}), exitstatus::OK) << err_;
    EXPECT_EQ(card_.LastConnectReader, "Reader A"); // the first reader listed
    EXPECT_EQ(card_.Sent.size(), 2u);
    EXPECT_FALSE(card_.Connected);
    EXPECT_TRUE(OutHas("Started: 05.03.2021 14-07-09.123"));
    EXPECT_TRUE(OutHas("Script execution time: "));
    EXPECT_EQ(err_, "");
}

TEST_F(CliRun, AStopRequestEndsTheRunBeforeTheNextLineWithItsClosingSteps)
{
    // What SIGINT does: the request arrives while the card answers the second command.
    card_.Answer([](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
        // command[2] is the third byte of the APDU, P1. The size check keeps the index in range.
        if (command.size() > 3 && command[2] == 0x02)
            RequestStopOfRun();
        return std::nullopt;
    });
    const auto script = Script("long.txt", ".power_on\n00B0 0100 00\n00B0 0200 00\n00B0 0300 00\n00B0 0400 00\n");
    const auto report = dir_ / "run.json";
    EXPECT_EQ(Run({"--report", report.string(), script.string()}), exitstatus::FAILED) << err_;
    EXPECT_EQ(card_.Sent.size(), 2u);
    EXPECT_FALSE(card_.Connected);
    EXPECT_TRUE(OutHas("Run stopped before line 4 of 5"));
    EXPECT_TRUE(OutHas("Script execution time: "));
    const auto json = nlohmann::json::parse(ReadFile(report));
    EXPECT_EQ(json["summary"]["ended"], "stopped") << json.dump();
    // The next run starts afresh.
    card_.Sent.clear();
    // The stop request does not carry over to the next run. This run stops at the same place only
    // because the responder asks again.
    EXPECT_EQ(Run({script.string()}), exitstatus::FAILED); // the responder stops it again at the same place
    EXPECT_EQ(card_.Sent.size(), 2u);
}

TEST_F(CliRun, FailingLineStopsTheRunAndTheLaterScripts)
{
    const auto first = Script("bad.txt", ".power_on\n80CA 0042 00 (9000)\n80CA 9F7F 00 (9000)\n");
    const auto second = Script("never.txt", ".power_on\n80CA 9F7F 00 (9000)\n");
    EXPECT_EQ(Run({first.string(), second.string()}), exitstatus::FAILED);
    ASSERT_EQ(card_.Sent.size(), 1u); // neither line 3 nor the second script ran
    EXPECT_TRUE(OutHas("Status Error"));
    EXPECT_EQ(card_.Connects, 1);
    EXPECT_NE(err_.find("bad.txt: line 2: status 6A88, expected 9000; 1 status, 0 data, 0 syntax errors"),
              std::string::npos)
        << err_;
}

TEST_F(CliRun, CountedErrorWithoutFailedLineStillExitsOne)
{
    // A missing .call file counts a syntax error but the line itself returns 0.
    const auto script = Script("call.txt", ".call " + (dir_ / "missing.cmd").string() + "\n");
    // Exit status 1 comes from the counted error alone, since no line failed.
    EXPECT_EQ(Run({script.string()}), exitstatus::FAILED);
}

// Each case must exit SETUP before any connect. The cases are a missing script, an unknown reader,
// an unknown option, a log or report path that cannot be opened, and a TLS CA file that does not
// exist.
TEST_F(CliRun, SetUpErrorsExitTwoAndTouchNoCard)
{
    const auto script = Script("ok.txt", ".power_on\n");
    // The absent second script is found before the first, readable script runs.
    EXPECT_EQ(Run({script.string(), (dir_ / "absent.txt").string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("cannot read script " + (dir_ / "absent.txt").string()), std::string::npos) << err_;
    EXPECT_EQ(card_.Connects, 0);

    EXPECT_EQ(Run({"-r", "Reader Z", script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("reader 'Reader Z': The specified reader name is not recognized."), std::string::npos) << err_;
    // The unknown-reader message lists the known readers with their indexes.
    EXPECT_NE(err_.find("1: Reader B"), std::string::npos) << err_;
    EXPECT_EQ(card_.Connects, 0);

    EXPECT_EQ(Run({"--bogus", script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("unknown option '--bogus'"), std::string::npos);

    // Neither a log nor a report that cannot be written is found out only after the run.
    fs::create_directories(dir_ / "folder");
    // One path has a parent directory that does not exist, and the other is a directory, so
    // neither can be opened as a file.
    for (const fs::path& unwritable : {dir_ / "no-such-dir" / "x", dir_ / "folder"}) {
        EXPECT_EQ(Run({"--log", unwritable.string(), script.string()}), exitstatus::SETUP);
        EXPECT_NE(err_.find("cannot open the log file " + unwritable.string()), std::string::npos) << err_;
        EXPECT_EQ(Run({"--report", unwritable.string(), script.string()}), exitstatus::SETUP);
        EXPECT_NE(err_.find("cannot write the report " + unwritable.string()), std::string::npos) << err_;
    }
    EXPECT_EQ(card_.Connects, 0);
    // The check leaves no file behind when a later set-up step fails.
    const fs::path report = dir_ / "report.json";
    // The report path passes its check, but the unknown reader then fails set-up. The file created
    // by the check must be gone.
    EXPECT_EQ(Run({"--report", report.string(), "-r", "Reader Z", script.string()}), exitstatus::SETUP);
    EXPECT_FALSE(fs::exists(report));

    // A TLS file of this machine that cannot be used is a set-up mistake, found before any connection.
    memoryCard_ = false;
    const fs::path ca = dir_ / "no-ca.pem";
    // Port 1 on loopback is never contacted, because the missing CA file is found first.
    EXPECT_EQ(Run({"--remote", "tls://127.0.0.1:1", "--tls-ca", ca.string(), script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("TLS: CA file " + ca.string()), std::string::npos) << err_;
}

// QUILLON_DEFAULT_STATIC_KEY must be 32 hex digits. A bad value fails set-up and leaves the
// process-wide key unchanged, and a good one becomes the key. The key outlives the run, so the
// test restores it at the end.
TEST_F(CliRun, DefaultStaticKeyComesFromTheEnvironmentAndIsChecked)
{
    const auto script = Script("insert.txt", ".insert\n");
    // Saved so that later tests in this process see the key they would have had.
    const std::string before = DefaultStaticKey();

    ::setenv("QUILLON_DEFAULT_STATIC_KEY", "0011", 1);
    EXPECT_EQ(Run({script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("QUILLON_DEFAULT_STATIC_KEY: expected 32 hex digits"), std::string::npos) << err_;
    EXPECT_EQ(DefaultStaticKey(), before);

    ::setenv("QUILLON_DEFAULT_STATIC_KEY", "404142434445464748494a4b4c4d4e4f", 1);
    EXPECT_EQ(Run({script.string()}), exitstatus::OK) << err_;
    // Either letter case passes, since the test does not fix how the key is stored.
    EXPECT_TRUE(DefaultStaticKey() == "404142434445464748494A4B4C4D4E4F" ||
                DefaultStaticKey() == "404142434445464748494a4b4c4d4e4f")
        << DefaultStaticKey();

    ::unsetenv("QUILLON_DEFAULT_STATIC_KEY");
    SetDefaultStaticKey(before);
}

TEST_F(CliRun, ReaderByNameOrIndex)
{
    const auto script = Script("on.txt", ".power_on\n");
    // A numeric selector counts from 0, so "1" is the second reader, Reader B.
    EXPECT_EQ(Run({"-r", "1", script.string()}), exitstatus::OK);
    EXPECT_EQ(card_.LastConnectReader, "Reader B");
    EXPECT_EQ(Run({"--reader=Reader B", script.string()}), exitstatus::OK);
    EXPECT_EQ(card_.LastConnectReader, "Reader B");
}

TEST_F(CliRun, ListReadersPrintsOneNameALine)
{
    EXPECT_EQ(Run({"-l"}), exitstatus::OK);
    // Without -v the list is names alone, one per line, with no indexes.
    EXPECT_EQ(out_, "Reader A\nReader B\n");
}

TEST_F(CliRun, DefinesSurviveTheRunsClearAndStayOutOfTheLog)
{
    // The script's own .define would be cleared by a second run; -D values are set again for every run.
    const auto script = Script("def.txt", ".power_on\n80CA %TAG 00 (9000)\n");
    // Two runs of the same script. Sent[1] is the second run's command, so %TAG was set again
    // after the first run's clear. The %SECRET value never shows in the output.
    EXPECT_EQ(Run({"-D", "%TAG=9f7f", "-D", "%SECRET=0011223344556677", script.string(), script.string()}),
              exitstatus::OK)
        << out_;
    ASSERT_EQ(card_.Sent.size(), 2u);
    EXPECT_EQ(test::ToHex(card_.Sent[1]), "80CA9F7F00");
    EXPECT_FALSE(OutHas("0011223344556677"));
}

// The defines file allows lines starting with '#' or ';', blank lines, CRLF, names without '%' and
// spaces around '=' and inside values. "tag2 = 9F 7F" therefore defines %TAG2. The -D "%TAG=9f7f"
// overrides the file's "%TAG=0000", so both commands go out as 80CA9F7F00.
TEST_F(CliRun, DefinesFileSetsVariablesAndTheCommandLineWinsOverIt)
{
    const auto script = Script("def.txt", ".power_on\n80CA %TAG 00 (9000)\n80CA %TAG2 00 (9000)\n");
    const auto file = Script("keys.txt", "# keys of the test card\n\n%TAG=0000\n ; another comment\r\n"
                                         "tag2 = 9F 7F\r\n%SECRET=0011223344556677");
    // The file must be readable by its owner only, or it is refused, as the next test shows.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Run({"--defines", file.string(), "-D", "%TAG=9f7f", script.string()}), exitstatus::OK) << err_;
    ASSERT_EQ(card_.Sent.size(), 2u);
    EXPECT_EQ(test::ToHex(card_.Sent[0]), "80CA9F7F00");
    EXPECT_EQ(test::ToHex(card_.Sent[1]), "80CA9F7F00");
    EXPECT_FALSE(OutHas("0011223344556677"));
}

// A defines file is refused with SETUP in each of these cases: group or others may read it, a line
// lacks '=', a value is empty, the file does not exist, or the path is not a regular file.
// Messages give the file and, for content errors, the line number. No card is connected.
TEST_F(CliRun, DefinesFileThatOthersMayReadOrThatIsMalformedIsRefusedBeforeAnyCardWork)
{
    const auto script = Script("on.txt", ".power_on\n");
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    struct TCase
    {
        const char* Name;
        const char* Text; // nullptr: no such file
        fs::perms Mode;
        const char* Message;
    };
    const TCase cases[] = {
        {"world.txt", "%K=00\n", owner | fs::perms::others_read, "other users may read or change it (mode 0604)"},
        {"group.txt", "%K=00\n", owner | fs::perms::group_read, "other users may read or change it (mode 0640)"},
        {"noequals.txt", "%A=01\n404142\n", owner, "noequals.txt:2 needs %NAME=VALUE"},
        {"empty.txt", "%A=\n", owner, "empty.txt:1: empty value for %A"},
        {"absent.txt", nullptr, owner, "absent.txt: No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir_ / c.Name;
        if (c.Text != nullptr) {
            Script(c.Name, c.Text);
            // The mode is set after writing, because Script creates the file with the process's
            // default permissions.
            fs::permissions(file, c.Mode);
        }
        EXPECT_EQ(Run({"--defines", file.string(), script.string()}), exitstatus::SETUP) << c.Name;
        EXPECT_NE(err_.find(c.Message), std::string::npos) << c.Name << ": " << err_;
    }
    fs::create_directories(dir_ / "folder");
    // The directory is owner-only, so it passes the mode check and the refusal must come from its
    // type.
    fs::permissions(dir_ / "folder", fs::perms::owner_all);
    EXPECT_EQ(Run({"--defines", (dir_ / "folder").string(), script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("not a regular file"), std::string::npos) << err_;
    EXPECT_EQ(card_.Connects, 0);
}

// With -q, standard output gets only the error box, while the log file gets every line. The log
// file holds no ESC byte, so it carries no colour codes.
TEST_F(CliRun, QuietShowsOnlyErrorLinesWhileTheLogFileGetsAll)
{
    const auto script = Script("bad.txt", ".power_on\n80CA 0042 00 (9000)\n");
    const auto log = dir_ / "run.log";
    EXPECT_EQ(Run({"-q", "--log", log.string(), script.string()}), exitstatus::FAILED);
    EXPECT_FALSE(OutHas("Started: "));
    EXPECT_TRUE(OutHas("  *   Status Error      *"));
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("Started: "), std::string::npos);
    EXPECT_NE(logged.find("  *   Status Error      *"), std::string::npos);
    EXPECT_EQ(logged.find('\033'), std::string::npos);
}

TEST_F(CliRun, NoServiceStillRunsLinesThatNeedNoCard)
{
    // The resource manager cannot be reached, yet lines that need no card still run and the
    // failure shows in the log.
    card_.Fail(TPcscCall::EstablishContext, pcsc::E_NO_SERVICE, -1);
    const auto vars = Script("vars.txt", ".define %A 0102\n.display %A\n");
    EXPECT_EQ(Run({vars.string()}), exitstatus::OK) << out_;
    EXPECT_TRUE(OutHas("SCardEstablishContext : (8010001D) The Smart card resource manager is not running."));
    EXPECT_TRUE(OutHas("01 02"));

    const auto on = Script("on.txt", ".power_on\n");
    // A script that needs the card ends with the SERVICE status instead.
    EXPECT_EQ(Run({on.string()}), exitstatus::SERVICE);
}

// A stand-in reader service on loopback; `state` answers the state query after a connect.
std::optional<std::string> ReaderService(const std::string& payload, const std::string& atr)
{
    // Every reply is wrapped in EncodeField before it is returned to the test server.
    auto reply = [](const std::string& p) { return std::optional<std::string>(EncodeField(p)); };
    switch (RequestOperation(payload)) {
    case TWireOperation::EstablishContext:
        return reply(Encode(TEstablishContextReply{0, 7}));
    case TWireOperation::ListReaders:
        // The length is given explicitly because the literal holds NUL bytes: the name ends with
        // one NUL and the list with a second, and a constructor from a C string would stop at the
        // first.
        return reply(Encode(TListReadersReply{0, std::string("Net Reader\0\0", 12)}));
    case TWireOperation::ReleaseContext:
        return reply(Encode(TReleaseContextReply{0}));
    case TWireOperation::Connect:
        return reply(Encode(TConnectReply{0, 0x10000, pcsc::PROTOCOL_T1}));
    case TWireOperation::Disconnect:
        return reply(Encode(TDisconnectReply{0}));
    case TWireOperation::State:
        // The ATR is a parameter, so a test can make the state reply carry an answer to reset of
        // any length.
        return reply(Encode(TStateReply{0, 6, pcsc::PROTOCOL_T1, atr}));
    default:
        // Any other operation, transmits included, is answered with 90 00.
        return reply(Encode(TTransmitReply{0, std::string("\x90\x00", 2)}));
    }
}

// Four ways the reader service can fail: nothing listening, closing without a reply, a truncated
// reply and an oversized reply. Each power-on exits SERVICE. Standard error names the failed line
// first and then each reason for the service, while the log keeps only codes. With -l the run
// exits SETUP and standard output stays empty.
TEST_F(CliRun, AnUnreachableReaderServiceIsNamedOnStandardErrorAndExitsThree)
{
    memoryCard_ = false;
    const auto on = Script("on.txt", ".power_on\n");
    const std::string listingFailed =
        "SCardEstablishContext : Failed to connect to remote service (127.0.0.1) (FFFFFFFF)";
    uint16_t closedPort = 0;
    {
        test::TTestWireServer gone([](const std::string&) { return std::nullopt; });
        closedPort = gone.Port();
    }
    const struct
    {
        const char* Name;
        test::TTestWireServer::THandler Handler; // empty: nothing listens on the port
        std::vector<std::string> Reasons;
    } cases[] = {
        {"refused", {}, {"connection refused", "unreachable; next attempt only 10 s after a failed one"}},
        {"closed",
         [](const std::string&) { return std::optional<std::string>(); },
         {"connection closed by the service"}},
        {"incomplete",
         [](const std::string&) {
             // The frame is cut to its first 10 bytes, so the client gets less than the length it
             // announces.
             return std::optional<std::string>(EncodeField(std::string(100, 'x')).substr(0, 10));
         },
         {"incomplete reply"}},
        {"too long",
         [](const std::string&) {
             // A payload of MAX_LONG_REPLY_FRAME bytes plus its field header goes over the limit
             // the client accepts.
             return std::optional<std::string>(EncodeField(std::string(wire::MAX_LONG_REPLY_FRAME, 'x')));
         },
         {"reply longer than " + std::to_string(wire::MAX_LONG_REPLY_FRAME) + " bytes"}},
    };
    for (const auto& c : cases) {
        std::optional<test::TTestWireServer> server;
        if (c.Handler)
            server.emplace(c.Handler);
        const std::string port = std::to_string(server ? server->Port() : closedPort);
        EXPECT_EQ(Run({"--no-color", "--remote", "127.0.0.1:" + port, on.string()}), exitstatus::SERVICE) << c.Name;
        // The failed power-on's own code and text, then the service's reasons.
        const std::string firstLine = err_.substr(0, err_.find('\n') + 1);
        // rfind with position 0 returns 0 only when the line starts with the given prefix.
        EXPECT_EQ(firstLine.rfind("quillon-cli: " + on.string() + ": line 1: the card could not be powered on: (", 0),
                  0u)
            << c.Name << err_;
        EXPECT_TRUE(firstLine.ends_with("; 1 status, 0 data, 0 syntax errors\n")) << c.Name << err_;
        std::string expected;
        for (const auto& reason : c.Reasons)
            expected += "quillon-cli: reader service 127.0.0.1:" + port + ": " + reason + "\n";
        // After the first line, standard error holds exactly the service reasons and nothing else.
        EXPECT_EQ(err_.substr(firstLine.size()), expected) << c.Name;
        // The log is as it always was: the failure codes, not the reasons.
        EXPECT_TRUE(OutHas(listingFailed)) << c.Name << out_;
        EXPECT_FALSE(OutHas("reader service")) << c.Name;

        // Asked for the list: names only on standard output, so nothing there; the failure on standard error.
        EXPECT_EQ(Run({"--no-color", "--remote", "127.0.0.1:" + port, "-l"}), exitstatus::SETUP) << c.Name;
        EXPECT_EQ(out_, "") << c.Name;
        EXPECT_EQ(err_, listingFailed + "\nquillon-cli: reader service 127.0.0.1:" + port + ": " + c.Reasons[0] + "\n")
            << c.Name;
    }
}

// PCSCLITE_CSOCK_NAME points the PC/SC client at a socket path in the temp directory where nothing
// listens. All three runs finish before the variable is unset, so the checks that follow cannot
// leave it set for later tests.
TEST_F(CliRun, AStoppedPcscServiceIsNamedOnStandardErrorAndExitsThree)
{
    memoryCard_ = false;
    const std::string socket = (dir_ / "no-pcscd.comm").string();
    ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    const auto on = Script("on.txt", ".power_on\n");
    // "ZZ" fails for its own sake and not because of the service, so this script exits FAILED
    // rather than SERVICE.
    const auto vars = Script("vars.txt", ".define %A 01\nZZ\n");
    const std::string reason = "quillon-cli: PC/SC service: not running at " + socket +
                               " (PCSCLITE_CSOCK_NAME); start pcscd there or unset the variable\n";
    const int onStatus = Run({"--no-color", on.string()});
    const std::string onErr = err_;
    const int listStatus = Run({"--no-color", "-l"});
    const std::string listOut = out_;
    const std::string listErr = err_;
    // A line that fails for itself, not for the service, is still a failed script.
    const int varsStatus = Run({"--no-color", vars.string()});
    ::unsetenv("PCSCLITE_CSOCK_NAME");

    EXPECT_EQ(onStatus, exitstatus::SERVICE);
    // After the failed context, the power-on reports the invalid-handle code, and then the hint
    // naming the socket and the variable.
    EXPECT_EQ(onErr, "quillon-cli: " + on.string() +
                         ": line 1: the card could not be powered on: (80100003) The supplied handle was invalid.; 1 "
                         "status, 0 data, 0 syntax errors\n" +
                         reason);
    EXPECT_EQ(listStatus, exitstatus::SETUP);
    EXPECT_EQ(listOut, "");
    // The listing message comes before the service hint, and nothing goes to standard output.
    EXPECT_EQ(listErr, "SCardEstablishContext : (8010001D) The Smart card resource manager is not running.\n" + reason);
    EXPECT_EQ(varsStatus, exitstatus::FAILED);
}

// The connect works but the state query fails. The program says the card was connected,
// disconnects it, and logs neither an ATR nor a power-off. The same holds through the remote
// client when the service returns a 34-byte ATR.
TEST_F(CliRun, AFailedStateQueryAfterConnectIsSaidAndTheCardDisconnected)
{
    card_.Fail(TPcscCall::State, pcsc::E_INSUFFICIENT_BUFFER);
    const auto on = Script("on.txt", ".power_on\n");
    EXPECT_EQ(Run({"--no-color", on.string()}), exitstatus::FAILED);
    EXPECT_FALSE(card_.Connected);
    EXPECT_EQ(err_,
              "quillon-cli: " + on.string() +
                  ": line 1: the card could not be powered on: (80100008) The data buffer to receive returned data "
                  "is too small for the returned data.; 0 status, 0 data, 0 syntax errors\n"
                  "quillon-cli: reader 'Reader A': the card was connected but its state could not be read: (80100008) "
                  "The data buffer to receive returned data is too small for the returned data.\n");
    EXPECT_FALSE(OutHas("ATR"));
    EXPECT_FALSE(OutHas(".POWER_OFF"));

    // Through the remote client: an answer to reset longer than 33 bytes.
    memoryCard_ = false;
    test::TTestWireServer server(
        [](const std::string& payload) { return ReaderService(payload, std::string(34, 'A')); });
    EXPECT_EQ(Run({"--no-color", "--remote", "127.0.0.1:" + server.PortText(), on.string()}), exitstatus::FAILED);
    std::vector<TWireOperation> operations;
    // Each recorded frame starts with a length prefix of wire::LENGTH_SIZE bytes. Frames no longer
    // than the prefix hold no operation and are skipped.
    for (const auto& frame : server.Frames())
        if (frame.size() > wire::LENGTH_SIZE)
            operations.push_back(RequestOperation(frame.substr(wire::LENGTH_SIZE)));
    const auto state = std::find(operations.begin(), operations.end(), TWireOperation::State);
    ASSERT_NE(state, operations.end());
    ASSERT_NE(state + 1, operations.end());
    // The operation sent right after the failed state query must be the disconnect.
    EXPECT_EQ(state[1], TWireOperation::Disconnect);
    EXPECT_NE(err_.find("reader 'Net Reader': the card was connected but its state could not be read: (80100008)"),
              std::string::npos)
        << err_;
}

TEST_F(CliRun, OlderReaderServiceRefusingALongCommandFailsTheLineWithWhatItTakes)
{
    memoryCard_ = false;
    // An older service reads request frames of 1,024 bytes at most; the card announces extended lengths.
    test::TTestWireServer older(
        [](const std::string& payload) {
            return ReaderService(payload,
                                 std::string("\x3B\x8A\x80\x01\x80\x31\xF8\x73\xF7\x41\xE0\x82\x90\x00\x75", 15));
        },
        0, wire::MAX_REQUEST_FRAME);
    // std::string(2 * N, '1') spells N data bytes in hex digits, matching the lengths 03C8 (968)
    // and 03C9 (969) written before them.
    const auto script = Script("long.txt", ".power_on\n00D6 0000 00 03C8 " + std::string(2 * 968, '1') +
                                               " (9000)\n00D6 0000 00 03C9 " + std::string(2 * 969, '1') + " (9000)\n");
    EXPECT_EQ(Run({"--no-color", "--remote", "127.0.0.1:" + older.PortText(), script.string()}), exitstatus::FAILED);
    EXPECT_NE(err_.find("line 3: the reader service takes commands of at most 975 bytes"), std::string::npos) << err_;
    EXPECT_TRUE(OutHas("the reader service takes commands of at most 975 bytes")) << out_;
    // A refused length is reported as a limit of the service, so no hint to disconnect appears.
    EXPECT_FALSE(OutHas("Hint : Disconnect")) << out_;
}

// The longest command and answer, on a line that fails: the JSON report holds both whole, and the JUnit file the
// line's whole text in its failure and every row of the dumps in its output.
TEST_F(CliRun, ReportAndJunitCarryTheLongestCommandAndAnswerWhole)
{
    // 65,535 data bytes and 65,536 answer bytes, written as hex digits, two per byte.
    const std::string data(2 * 65535, 'A');
    const std::string answer(2 * 65536, '5');
    card_.Answer("*", answer + "9000");
    // "00 FFFF" is the extended length of 65,535 and "0000" the extended Le. The card answers 9000
    // where the line expects 6A82, so the line fails.
    const std::string line = "80EC 0000 00 FFFF " + data + " 0000 (6A82)";
    const auto script = Script("longest.txt", ".power_on\n" + line + "\n");
    const auto report = dir_ / "report.json";
    const auto junit = dir_ / "junit.xml";
    EXPECT_EQ(Run({"--report", report.string(), "--junit", junit.string(), script.string()}), exitstatus::FAILED)
        << err_;

    const auto json = nlohmann::json::parse(ReadFile(report));
    const auto& exchanges = json["scripts"][0]["lines"][1]["exchanges"];
    ASSERT_EQ(exchanges.size(), 1u);
    // The report stores the command as contiguous hex without the spaces of the script line.
    EXPECT_EQ(exchanges[0]["command"], "80EC000000FFFF" + data + "0000");
    EXPECT_EQ(exchanges[0]["response"], answer + "9000");

    const std::string xml = ReadFile(junit);
    // SchemaErrors returns an empty string when the file conforms to the JUnit schema.
    EXPECT_EQ(test::SchemaErrors(junit.string(), QUILLON_JUNIT_XSD), "") << xml.substr(0, 2000);
    EXPECT_NE(xml.find("type=\"failed\">line 2: " + line + "\n"), std::string::npos);
    // Every row of the output: 65,536 answer bytes in rows of 16, and 65,535 command bytes (the last row has 15).
    std::istringstream out(xml.substr(xml.find("<system-out>")));
    size_t answerRows = 0, commandRows = 0;
    for (std::string row; std::getline(out, row);) {
        answerRows += row.find("55 55") != std::string::npos;
        commandRows += row.find("AA AA") != std::string::npos;
    }
    // 65,536 bytes of 0x55 at 16 per row give 65,536 / 16 = 4,096 rows.
    EXPECT_EQ(answerRows, 4096u);
    // 65,535 bytes of 0xAA give 4,095 full rows and one row of 15, so 4,096 rows.
    EXPECT_EQ(commandRows, 4096u);
}

// The report has one entry for each line that ran, comments included. Each exchange carries the
// command, the response, the result code, the time, a meaning and a TLV tree. Error counts are
// kept per line, and the summary says how the run ended.
TEST_F(CliRun, ReportHasEveryLineItsExchangesAndASummary)
{
    const auto script = Script("rep.txt", "; a comment\n.power_on\n00A4 0400 07 A0000000031010 (9000)\n"
                                          "80CA 0042 00 (9000)\n80CA 9F7F 00\n");
    const auto report = dir_ / "report.json";
    EXPECT_EQ(Run({"--report", report.string(), script.string()}), exitstatus::FAILED);
    const auto json = nlohmann::json::parse(ReadFile(report));

    ASSERT_EQ(json["scripts"].size(), 1u);
    const auto& s = json["scripts"][0];
    const auto& lines = s["lines"];
    ASSERT_EQ(lines.size(), 4u); // the fifth line never ran
    EXPECT_EQ(lines[0]["text"], "; a comment");
    EXPECT_EQ(lines[0]["line"], 1);
    EXPECT_EQ(lines[0]["file"], script.string());
    EXPECT_TRUE(lines[1]["exchanges"].empty()); // power-on exchanges no APDU

    const auto& select = lines[2];
    EXPECT_EQ(select["result"], 0);
    ASSERT_EQ(select["exchanges"].size(), 1u);
    EXPECT_EQ(select["exchanges"][0]["command"], "00A4040007A0000000031010");
    EXPECT_EQ(select["exchanges"][0]["response"], "6F038401AA9000");
    EXPECT_EQ(select["exchanges"][0]["result"], "00000000");
    // Only the type of timeUs is checked, because timings vary between runs.
    EXPECT_TRUE(select["exchanges"][0]["timeUs"].is_number());
    // The report explains every answer, without --explain too.
    EXPECT_NE(select["exchanges"][0]["meaning"].get<std::string>().find("ISO 7816-4"), std::string::npos);
    EXPECT_EQ(select["exchanges"][0]["tlv"][0]["tag"], "6F");
    EXPECT_EQ(select["exchanges"][0]["tlv"][0]["children"][0]["tag"], "84");
    EXPECT_EQ(select["errors"], (nlohmann::json{{"status", 0}, {"data", 0}, {"syntax", 0}}));

    const auto& failed = lines[3];
    EXPECT_EQ(failed["line"], 4);
    // A failed line gets result -1, while a passing line gets 0.
    EXPECT_EQ(failed["result"], -1);
    EXPECT_EQ(failed["errors"]["status"], 1);
    EXPECT_EQ(failed["exchanges"][0]["response"], "6A88");
    EXPECT_FALSE(failed["exchanges"][0].contains("tlv")); // no data, no tree
    // The run's closing lines belong to the script, not to the line that failed.
    const auto closing = s["log"].back()["text"].get<std::string>();
    EXPECT_EQ(closing.rfind("Script execution time: ", 0), 0u) << s["log"].dump();
    for (const auto& entry : failed["log"])
        EXPECT_EQ(entry["text"].get<std::string>().find("Script execution time"), std::string::npos);

    EXPECT_EQ(s["outcome"]["stoppedAtLine"], 4);
    EXPECT_EQ(s["outcome"]["ended"], "failed");
    EXPECT_EQ(json["summary"]["ended"], "failed");
    EXPECT_EQ(json["summary"]["exitStatus"], 1);
    EXPECT_EQ(json["summary"]["errorCount"], 1);
    EXPECT_EQ(json["summary"]["completed"], false);
    EXPECT_EQ(json["reader"]["name"], "Reader A");
}

// The explanation lines follow the lines they explain; the log without --explain stays as it was.
TEST_F(CliRun, ExplainWritesTheMeaningsIntoTheLogAsTheTranscriptHas)
{
    const fs::path data = QUILLON_CLI_DATA;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> oldConfig = config != nullptr ? std::optional<std::string>(config) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1); // no user status words
    const auto script = Script("explain.txt", ReadFile(data / "explain.script"));
    const auto log = dir_ / "explain.log";
    knownAtrLists_ = std::vector<fs::path>{}; // the transcript must not depend on what this machine installed
    EXPECT_EQ(Run({"--explain", "--log", log.string(), script.string()}), exitstatus::FAILED) << err_;
    const std::string expected = ReadFile(data / "explain.log");
    const fs::path produced = fs::path(QUILLON_TEST_OUTPUT) / "explain.log.new";
    // The produced log is written next to the test output only on a mismatch, ready to compare
    // with or to take as the new transcript.
    if (ReadFile(log) != expected)
        std::ofstream(produced, std::ios::binary) << ReadFile(log);
    EXPECT_EQ(ReadFile(log), expected) << "this run's log is in " << produced;

    EXPECT_EQ(Run({"--log", log.string(), script.string()}), exitstatus::FAILED) << err_;
    EXPECT_EQ(ReadFile(log).find("6A88: "), std::string::npos);
    // XDG_CONFIG_HOME is restored to its earlier value, or removed if it was unset, so that later
    // tests see the environment they started with.
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", oldConfig->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// A transmit that fails with the removed-card code is recorded with that code as eight hex digits
// and without a response field.
TEST_F(CliRun, ReportRecordsAFailedExchangeWithItsCode)
{
    card_.Fail(TPcscCall::Transmit, pcsc::W_REMOVED_CARD);
    const auto script = Script("gone.txt", ".power_on\n80CA 9F7F 00 (9000)\n");
    const auto report = dir_ / "report.json";
    EXPECT_EQ(Run({"--report", report.string(), script.string()}), exitstatus::FAILED);
    EXPECT_TRUE(OutHas("SCardTransmit : (80100069)"));
    const auto json = nlohmann::json::parse(ReadFile(report));
    const auto& exchange = json["scripts"][0]["lines"][1]["exchanges"][0];
    EXPECT_EQ(exchange["result"], "80100069");
    EXPECT_FALSE(exchange.contains("response"));
}

// A counted error lets its script run to the end but keeps the next script from running. A failed
// line stops at once. In both cases the run exits 1, and the summary gives the first message as
// its reason. A counted error in the last script still ends "completed".
TEST_F(CliRun, ReportSummarySaysHowTheRunEnded)
{
    const auto ok = Script("ok.txt", ".power_on\n00A4 0400 07 A0000000031010 (9000)\n").string();
    const auto counted = Script("counted.txt", ".display %UNDEFINED\n").string(); // counted, the line goes on
    const auto failing =
        Script("failing.txt", ".power_on\n80CA 0042 00 (9000)\n00A4 0400 07 A0000000031010\n").string();
    const struct
    {
        std::vector<std::string> Scripts;
        int Status;
        std::string Ended;
        size_t ScriptsRun;
        std::string Reason;
    } cases[] = {
        {{ok, ok}, exitstatus::OK, "completed", 2, ""},
        // Every line ran, but the errors it counted keep the next script from running.
        {{counted, ok},
         exitstatus::FAILED,
         "failed",
         1,
         counted + ": line 1: variable %undefined is not defined; 0 status, 0 data, 1 syntax errors"},
        {{ok, counted},
         exitstatus::FAILED,
         "completed",
         2,
         counted + ": line 1: variable %undefined is not defined; 0 status, 0 data, 1 syntax errors"},
        {{failing, ok},
         exitstatus::FAILED,
         "failed",
         1,
         failing + ": line 2: status 6A88, expected 9000; 1 status, 0 data, 0 syntax errors"},
    };
    const auto report = dir_ / "report.json";
    for (const auto& c : cases) {
        std::vector<std::string> args{"--report", report.string()};
        args.insert(args.end(), c.Scripts.begin(), c.Scripts.end());
        EXPECT_EQ(Run(args), c.Status) << err_;
        const auto json = nlohmann::json::parse(ReadFile(report));
        const auto& summary = json["summary"];
        EXPECT_EQ(summary["ended"], c.Ended) << summary.dump();
        EXPECT_EQ(summary["exitStatus"], c.Status);
        EXPECT_EQ(summary["completed"], c.Ended == "completed");
        // value("reason", "") yields "" when the summary has no reason field, which is the case
        // for a clean run.
        EXPECT_EQ(summary.value("reason", ""), c.Reason);
        EXPECT_EQ(json["scripts"].size(), c.ScriptsRun);
        // Only a script whose line failed ends "failed" in its own outcome. A script with counted
        // errors still ends "completed" there.
        const bool lineFailed = c.Scripts[0] == failing;
        EXPECT_EQ(json["scripts"].back()["outcome"]["ended"], lineFailed ? "failed" : "completed");
    }
}

// An import creates the collection and adds record 1, and the listing shows "number TAB path".
// --run-record accepts the stored path as well as the number. --export writes CRLF line endings,
// and "-" sends the export to standard output instead of a file. An unknown record or a missing
// import file fails set-up without card work.
TEST_F(CliRun, CollectionImportListRunAndExport)
{
    const std::string collection = (dir_ / "scripts.rss").string();
    const auto script = Script("sel.txt", ".power_on\n00A4 0400 07 A0000000031010 (9000)\n");
    EXPECT_EQ(Run({"--collection", collection, "--import", script.string()}), exitstatus::OK) << err_;
    EXPECT_EQ(out_, "Added record 1: " + script.string() + "\n");
    EXPECT_EQ(Run({"--collection", collection, "--list-records"}), exitstatus::OK);
    EXPECT_EQ(out_, "1\t" + script.string() + "\n");

    // By comment as well as by number.
    EXPECT_EQ(Run({"--collection", collection, "--run-record", script.string()}), exitstatus::OK) << err_;
    ASSERT_EQ(card_.Sent.size(), 1u);
    EXPECT_EQ(test::ToHex(card_.Sent[0]), "00A4040007A0000000031010");

    const auto exported = dir_ / "out.txt";
    EXPECT_EQ(Run({"--collection", collection, "--export", "1", exported.string()}), exitstatus::OK) << err_;
    // The script was written with LF and comes back with CRLF.
    EXPECT_EQ(ReadFile(exported), ".power_on\r\n00A4 0400 07 A0000000031010 (9000)\r\n");
    EXPECT_EQ(Run({"--collection", collection, "--export", "1", "-"}), exitstatus::OK) << err_;
    EXPECT_EQ(out_, ".power_on\r\n00A4 0400 07 A0000000031010 (9000)\r\n");
    // The check uses the working directory, where an export to "-" would have created a file named
    // "-".
    EXPECT_FALSE(fs::exists("-"));

    EXPECT_EQ(Run({"--collection", collection, "--run-record", "7"}), exitstatus::SETUP);
    EXPECT_NE(err_.find("no record '7'"), std::string::npos);
    EXPECT_EQ(Run({"--collection", collection, "--import", (dir_ / "absent.txt").string()}), exitstatus::SETUP);
    EXPECT_EQ(card_.Sent.size(), 1u);
}

TEST_F(CliRun, ListingWritesControlCharactersOfCommentsOut)
{
    const std::string collection = (dir_ / "scripts.rss").string();
    const auto script = Script("a\tb\nc\x1b[31m.txt", "80CA 9F7F 00\n");
    ASSERT_EQ(Run({"--collection", collection, "--import", script.string()}), exitstatus::OK) << err_;
    ASSERT_EQ(Run({"--collection", collection, "--list-records"}), exitstatus::OK);
    // Tab, newline and ESC in the stored path are listed as \t, \n and \x1B, so the listing stays
    // one record per line.
    EXPECT_EQ(out_, "1\t" + (dir_ / "a\\tb\\nc\\x1B[31m.txt").string() + "\n");
    // The record is still found by its comment as stored.
    EXPECT_EQ(Run({"--collection", collection, "--run-record", script.string()}), exitstatus::OK) << err_;
}

// Only an import may create the collection. Re-importing a path replaces its record and keeps the
// record's number. An export onto the collection is refused, even when its path is written another
// way. A damaged file or a wrong pass phrase fails every verb, and the file is left byte for byte
// as it was.
TEST_F(CliRun, CollectionImportReplacesByPathAndAnUnreadableCollectionIsNeverSavedOver)
{
    const std::string collection = (dir_ / "scripts.rss").string();
    // Only an import may start a collection; the other verbs name the missing file.
    for (const auto& verb : std::vector<std::vector<std::string>>{{"--list-records"}, {"--run-record", "1"}}) {
        std::vector<std::string> args{"--collection", collection};
        args.insert(args.end(), verb.begin(), verb.end());
        EXPECT_EQ(Run(args), exitstatus::SETUP) << verb[0];
        EXPECT_NE(err_.find("no collection file " + collection), std::string::npos) << err_;
    }
    EXPECT_FALSE(fs::exists(collection));

    const auto first = Script("a.txt", "00A4 0400 07 A0000000031010\n");
    const auto second = Script("b.txt", "80CA 9F7F 00\n");
    ASSERT_EQ(Run({"--collection", collection, "--import", first.string()}), exitstatus::OK) << err_;
    ASSERT_EQ(Run({"--collection", collection, "--import", second.string()}), exitstatus::OK) << err_;
    Script("a.txt", "80CA 9F7F 00\r80CA 9F7F 00");
    ASSERT_EQ(Run({"--collection", collection, "--import", first.string()}), exitstatus::OK) << err_;
    EXPECT_EQ(out_, "Replaced record 1: " + first.string() + "\n");
    ASSERT_EQ(Run({"--collection", collection, "--list-records"}), exitstatus::OK);
    EXPECT_EQ(out_, "1\t" + first.string() + "\n2\t" + second.string() + "\n");
    ASSERT_EQ(Run({"--collection", collection, "--run-record", "1"}), exitstatus::OK) << err_;
    EXPECT_EQ(card_.Sent.size(), 2u);

    // The export never lands on the collection itself, also when named another way.
    EXPECT_EQ(Run({"--collection", collection, "--export", "1", (dir_ / "." / "scripts.rss").string()}),
              exitstatus::SETUP);
    EXPECT_NE(err_.find("collection file itself"), std::string::npos) << err_;

    // Damaged, or under another pass phrase: every verb fails with a reason, and the import saves nothing.
    const std::string good = ReadFile(collection);
    std::string damaged = good;
    // XOR with 0x01 flips the lowest bit of byte 20, which needs a collection file longer than 20
    // bytes.
    damaged[20] = static_cast<char>(damaged[20] ^ 0x01);
    struct TCase
    {
        std::string bytes;
        const char* passPhrase;
        const char* reason;
    };
    const TCase cases[] = {
        {damaged, nullptr, "integrity check failed"},
        {good, "not the phrase it was written with", "another pass phrase"},
    };
    for (const auto& c : cases) {
        std::ofstream(collection, std::ios::binary | std::ios::trunc) << c.bytes;
        if (c.passPhrase != nullptr)
            ::setenv("QUILLON_COLLECTION_PASSPHRASE", c.passPhrase, 1);
        EXPECT_EQ(Run({"--collection", collection, "--import", second.string()}), exitstatus::SETUP);
        EXPECT_NE(err_.find("cannot load the collection " + collection + ": "), std::string::npos) << err_;
        EXPECT_NE(err_.find(c.reason), std::string::npos) << err_;
        EXPECT_EQ(Run({"--collection", collection, "--list-records"}), exitstatus::SETUP);
        EXPECT_EQ(out_, "");
        ::unsetenv("QUILLON_COLLECTION_PASSPHRASE");
        // The failed import must not have written anything over the file.
        EXPECT_EQ(ReadFile(collection), c.bytes);
    }
}

// A clock that several reader threads may read at once: nothing in it changes.
class TFrozenClock final : public TClock
{
public:
    // Every call returns the same date, time and milliseconds, so readers running on several
    // threads all read equal values.
    TDateTime Now() override { return {2021, 3, 5, 14, 7, 9, 123}; }
    int64_t TickMs() override { return 0; }
};

// A card path whose readers hold what the test says: a card (the memory card), no card, a card another program
// holds, a mute card.
class TSlots final : public TPcscPassThrough
{
public:
    TSlots(std::unique_ptr<TPcscApi> card, std::map<std::string, int32_t> connectCodes)
        : TPcscPassThrough(std::move(card)), codes_(std::move(connectCodes))
    {
    }
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override
    {
        // A reader named in codes_ returns its fixed code without reaching the card, while every
        // other reader passes through to the wrapped card.
        if (const auto code = codes_.find(reader); code != codes_.end())
            return code->second;
        return TPcscPassThrough::Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }

private:
    std::map<std::string, int32_t> codes_;
};

// The connect results used for a busy reader and a mute card in slots_.
constexpr int32_t SHARING_VIOLATION = static_cast<int32_t>(0x8010000Bu);
constexpr int32_t UNRESPONSIVE_CARD = static_cast<int32_t>(0x80100066u);

// Several readers, each with a card of its own, as a lab has them.
class CliReaders : public CliRun
{
protected:
    // The frozen clock replaces the manual one because reader threads read it at once. Every card
    // path the program asks for gets a fresh memory card, or the real remote client when a remote
    // host is set.
    void SetUp() override
    {
        CliRun::SetUp();
        clockOverride_ = &frozen_;
        factory_ = [this](const TCliOptions& options) -> std::unique_ptr<TPcscApi> {
            if (options.RemoteHost)
                return std::make_unique<TRemoteReaders>(*options.RemoteHost, std::to_string(options.RemotePort));
            // A deque keeps earlier elements in place on emplace_back, so each TBorrowedCard keeps
            // referring to a live card while more paths are made.
            TMemoryCard& card = cards_.emplace_back();
            card.Readers = readers_;
            if (prepare_)
                prepare_(card);
            card.Answer("00B0 *", "90 00");
            // TSlots wraps the card so that readers listed in slots_ answer their fixed connect
            // code instead.
            return std::make_unique<TSlots>(std::make_unique<TBorrowedCard>(card), slots_);
        };
    }

    std::vector<std::string> readers_{"Reader A", "Reader B"};
    std::map<std::string, int32_t> slots_;
    std::function<void(TMemoryCard&)> prepare_;
    std::deque<TMemoryCard> cards_;
    TFrozenClock frozen_;
};

// Runs the script once per reader alone, then on both readers in one run. Each per-reader log must
// equal the log of the single run. A log path ending in '/' and a report directory get one file
// per reader, named from the reader.
TEST_F(CliReaders, TheSameScriptOnTwoReadersGivesEachTheLogOfASingleRun)
{
    const auto script = Script("read.txt", ".power_on\n00B0 0100 00 (9000)\n00B0 0200 00 (9000)\n.duration\n");
    std::map<std::string, std::string> single;
    for (const std::string reader : {"Reader A", "Reader B"}) {
        const auto log = dir_ / "single.log";
        // Both single runs write the same log path, so each log is read right after its run.
        ASSERT_EQ(Run({"--log", log.string(), "-r", reader, script.string()}), exitstatus::OK) << err_;
        single[reader] = ReadFile(log);
        EXPECT_NE(single[reader].find("Script execution time"), std::string::npos);
    }
    const auto logs = dir_ / "logs";
    const auto reports = dir_ / "reports";
    ASSERT_EQ(
        Run({"-r", "Reader A", "-r", "1", "--log", logs.string() + "/", "--report", reports.string(), script.string()}),
        exitstatus::OK)
        << err_;
    EXPECT_EQ(ReadFile(logs / "Reader_A.log"), single["Reader A"]);
    EXPECT_EQ(ReadFile(logs / "Reader_B.log"), single["Reader B"]);
    for (const std::string reader : {"Reader A", "Reader B"}) {
        const auto json =
            nlohmann::json::parse(ReadFile(reports / (reader.substr(0, 6) + "_" + reader.back() + ".json")));
        EXPECT_EQ(json["reader"]["name"], reader);
        EXPECT_EQ(json["summary"]["ended"], "completed");
    }
    // Without a terminal: no log on standard output, a summary row per reader and the files.
    EXPECT_FALSE(OutHas("Started: "));
    // With more than one reader, standard output gets one summary row per reader instead of the
    // log.
    EXPECT_TRUE(OutHas("Reader A  script 1/1  line 4 of 4  errors 0  passed\n")) << out_;
    EXPECT_TRUE(OutHas("Reader B  script 1/1  line 4 of 4  errors 0  passed\n")) << out_;
    EXPECT_TRUE(OutHas("Logs:\n  " + (logs / "Reader_A.log").string() + "\n  " + (logs / "Reader_B.log").string()))
        << out_;
    EXPECT_EQ(err_, "");
}

TEST_F(CliReaders, ACardTakenOutFailsItsReaderAloneAndTheRunExitsOne)
{
    prepare_ = [](TMemoryCard& card) {
        // The card is captured by reference, and each card path has its own card, so
        // LastConnectReader tells which reader this card serves.
        card.Answer([&card](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
            if (card.LastConnectReader == "Reader B" && command.size() > 3 && command[2] == 0x02) {
                card.CardPresent = false;
                card.Fail(TPcscCall::Transmit, pcsc::W_REMOVED_CARD, -1);
            }
            return std::nullopt;
        });
    };
    const auto script = Script("read.txt", ".power_on\n00B0 0100 00\n00B0 0200 00\n00B0 0300 00\n00B0 0400 00\n");
    EXPECT_EQ(Run({"-r", "Reader A", "-r", "Reader B", script.string()}), exitstatus::FAILED) << err_;
    EXPECT_TRUE(OutHas("Reader A  script 1/1  line 5 of 5  errors 0  passed")) << out_;
    EXPECT_TRUE(OutHas("Reader B  script 1/1  line 4 of 5  errors 1  failed")) << out_;
    EXPECT_NE(err_.find("quillon-cli: Reader B: " + script.string() + ": line 4: SCardTransmit : (80100069) "),
              std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("Reader A"), std::string::npos) << err_;
}

TEST_F(CliReaders, AStopRequestStopsEveryReaderBeforeItsNextLineAndFinishesEveryReport)
{
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    auto waitFor = [](const std::atomic<bool>& flag) {
        // The wait is capped at 500 polls of 10 ms, so a broken run fails the test instead of
        // hanging it.
        for (int i = 0; !flag && i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Both readers are mid-run when the stop comes: A asks for it in its second command once B holds its first.
    prepare_ = [&](TMemoryCard& card) {
        card.Answer([&](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
            if (card.LastConnectReader == "Reader A" && command.size() > 3 && command[2] == 0x02) {
                waitFor(started);
                RequestStopOfRun(); // what SIGINT does
                stopped = true;
            }
            // Every command on B passes here. Only the first one waits, because no command follows
            // once the stop is in effect.
            if (card.LastConnectReader == "Reader B") {
                started = true;
                waitFor(stopped);
            }
            return std::nullopt;
        });
    };
    const auto script = Script("long.txt", ".power_on\n00B0 0100 00\n00B0 0200 00\n00B0 0300 00\n00B0 0400 00\n");
    const auto reports = dir_ / "reports";
    const auto junit = dir_ / "junit.xml";
    EXPECT_EQ(Run({"-r", "0", "-r", "1", "--report", reports.string(), "--junit", junit.string(), script.string(),
                   script.string()}),
              exitstatus::FAILED)
        << err_;
    for (const auto& card : cards_)
        EXPECT_FALSE(card.Connected) << card.LastConnectReader;
    for (const char* file : {"Reader_A.json", "Reader_B.json"})
        EXPECT_EQ(nlohmann::json::parse(ReadFile(reports / file))["summary"]["ended"], "stopped") << file;
    EXPECT_TRUE(OutHas("line 3 of 5  errors 0  stopped")) << out_; // A: before line 4
    EXPECT_TRUE(OutHas("line 2 of 5  errors 0  stopped")) << out_; // B: before line 3
    const std::string xml = ReadFile(junit);
    EXPECT_EQ(test::SchemaErrors(junit.string(), QUILLON_JUNIT_XSD), "") << xml;
    EXPECT_NE(xml.find("<error message=\"stopped at line 4\" type=\"stopped\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"stopped at line 3\" type=\"stopped\"/>"), std::string::npos) << xml;
    // The second script is reported as skipped, because the stop came before it.
    EXPECT_NE(xml.find("<skipped message=\"not run: the run was stopped\"/>"), std::string::npos) << xml;
}

// The files of every reader are checked before any run; a set-up step that fails after the check leaves none of
// them behind, not even empty.
TEST_F(CliReaders, ASetUpErrorBeforeTheRunsLeavesNoEmptyLogsOrReportsBehind)
{
    int made = 0;
    // A copy of the fixture's factory, which the counting factory below calls for every path but
    // the third.
    auto cards = factory_;
    // The first path lists the readers for the plan; the third is reader B's own.
    factory_ = [&](const TCliOptions& options) { return ++made == 3 ? nullptr : cards(options); };
    const auto script = Script("read.txt", ".power_on\n00B0 0100 00 (9000)\n");
    const auto logs = dir_ / "logs";
    const auto reports = dir_ / "reports";
    EXPECT_EQ(Run({"-r", "Reader A", "-r", "Reader B", "--log", logs.string(), "--report", reports.string(),
                   script.string()}),
              exitstatus::SETUP);
    // Exactly three paths were asked for, and set-up stopped at the one that failed.
    EXPECT_EQ(made, 3);
    for (const auto& card : cards_)
        EXPECT_EQ(card.Connects, 0);
    // The directories exist but are empty, so the files made for the check were removed again.
    EXPECT_TRUE(fs::is_empty(logs));
    EXPECT_TRUE(fs::is_empty(reports));
}

// Reader A passes pass.txt and fails fail.txt. The remote reader sits on a port where nothing
// listens, so its first script is an error and its second is skipped. The totals come to 4 tests,
// 1 failure and 1 error, and the run exits SERVICE.
TEST_F(CliReaders, JunitHasASuitePerReaderWithPassingFailingAndUnreachableCases)
{
    uint16_t closedPort = 0;
    {
        test::TTestWireServer gone([](const std::string&) { return std::nullopt; });
        closedPort = gone.Port();
    }
    const auto pass = Script("pass.txt", ".power_on\n00B0 0100 00 (9000)\n");
    const auto fail = Script("fail.txt", ".power_on\n00B0 0100 00 (6A82)\n00B0 0200 00 (9000)\n");
    const auto junit = dir_ / "junit.xml";
    // The remote reader's whole address also serves as its suite name.
    const std::string remote = "tcp://127.0.0.1:" + std::to_string(closedPort) + "/Net Reader";
    EXPECT_EQ(Run({"-r", "Reader A", "-r", remote, "--junit", junit.string(), pass.string(), fail.string()}),
              exitstatus::SERVICE)
        << err_;
    const std::string xml = ReadFile(junit);
    EXPECT_EQ(test::SchemaErrors(junit.string(), QUILLON_JUNIT_XSD), "") << xml;
    EXPECT_NE(xml.find("<testsuites name=\"quillon-cli\" tests=\"4\" failures=\"1\" errors=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"Reader A\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"0\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"" + pass.string() + "\" classname=\"Reader A\""), std::string::npos) << xml;
    EXPECT_NE(
        xml.find(
            "<failure message=\"line 2: status 9000, expected 6A82\" type=\"failed\">line 2: 00B0 0100 00 (6A82)\n"),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"" + remote + "\" tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error message=\"reader service out of reach: reader service 127.0.0.1:" +
                       std::to_string(closedPort) + ": connection refused"),
              std::string::npos)
        << xml;
    EXPECT_TRUE(OutHas("service out of reach")) << out_;
}

TEST_F(CliReaders, ListVerboseShowsEachReadersStateAndItsCardsAtr)
{
    readers_ = {"Reader A", "Empty Slot", "Busy", "Mute"};
    slots_ = {{"Empty Slot", pcsc::E_NO_SMARTCARD}, {"Busy", SHARING_VIOLATION}, {"Mute", UNRESPONSIVE_CARD}};
    // With -v, each reader is connected to learn its state, and the connect codes from slots_
    // become their texts. The card found in Reader A is shown with its ATR and released with
    // LEAVE_CARD, so it is not reset.
    EXPECT_EQ(Run({"-l", "-v"}), exitstatus::OK) << err_;
    EXPECT_EQ(out_, "0: Reader A\n   card present\n   ATR: 3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75\n"
                    "1: Empty Slot\n   empty\n2: Busy\n   card in use by another program\n3: Mute\n   mute card\n");
    // cards_.back() is the path made for this listing.
    EXPECT_FALSE(cards_.back().Connected); // the card found was left as it was
    EXPECT_EQ(cards_.back().Dispositions, std::vector<uint32_t>{pcsc::LEAVE_CARD});
    EXPECT_EQ(Run({"-l"}), exitstatus::OK);
    EXPECT_EQ(out_, "Reader A\nEmpty Slot\nBusy\nMute\n");
}

TEST_F(CliReaders, AllReadersTakesEveryReaderThatHoldsACard)
{
    readers_ = {"Reader A", "Empty Slot", "Reader C"};
    slots_ = {{"Empty Slot", pcsc::E_NO_SMARTCARD}};
    const auto script = Script("on.txt", ".power_on\n");
    // Readers whose connect reports no card are left out, and the rest each run the script.
    EXPECT_EQ(Run({"--all-readers", script.string()}), exitstatus::OK) << err_;
    EXPECT_TRUE(OutHas("Reader A  script 1/1")) << out_;
    EXPECT_TRUE(OutHas("Reader C  script 1/1")) << out_;
    EXPECT_FALSE(OutHas("Empty Slot")) << out_;

    slots_ = {
        {"Reader A", pcsc::E_NO_SMARTCARD}, {"Empty Slot", pcsc::E_NO_SMARTCARD}, {"Reader C", pcsc::E_NO_SMARTCARD}};
    // When no reader holds a card, --all-readers fails set-up with its own message.
    EXPECT_EQ(Run({"--all-readers", script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("no reader holds a card"), std::string::npos) << err_;
}

TEST(ReaderFileNames, AreSafeFromTheReadersName)
{
    // These four cases fix the mapping. Spaces become '_', and a run such as "://" collapses to
    // one '_'. The two leading dots are dropped, so "../../etc/passwd" gives "_.._etc_passwd". A
    // name of dots only leaves nothing and becomes "reader".
    EXPECT_EQ(SafeFileName("Virtual PCD 00 00"), "Virtual_PCD_00_00");
    EXPECT_EQ(SafeFileName("tcp://lab-2:2007/ACS ACR/38U"), "tcp_lab-2_2007_ACS_ACR_38U");
    EXPECT_EQ(SafeFileName("../../etc/passwd"), "_.._etc_passwd");
    EXPECT_EQ(SafeFileName("..."), "reader");
}

TEST(TerminalSink, ColoursStylesOnlyWhenAskedAndQuietKeepsErrors)
{
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        // With the arguments (true, true) the plain line is dropped, and the error line is written
        // wrapped in its colour code and the reset sequence.
        TTerminalSink sink(out, true, true);
        sink.AddLine("plain", logstyle::NORMAL_TEXT);
        sink.AddLine("bad", logstyle::ERROR);
    }
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_EQ(text, std::string(StyleColour(logstyle::ERROR)) + "bad\033[0m\n");
    EXPECT_FALSE(WantColour(stdout, true));
}

// The sink gathers lines instead of writing each one. A PumpEvents call before
// ProgressFlushInterval has passed writes nothing, and one after it writes every gathered line.
TEST(TerminalSink, GatheredLinesReachAPipeDuringALongRun)
{
    const fs::path path = fs::temp_directory_path() / ("quillon-sink-" + std::to_string(::getpid()) + ".log");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
        TTerminalSink sink(out, false, false);
        sink.AddLine("first", logstyle::NORMAL_TEXT);
        sink.PumpEvents();
        EXPECT_EQ(ReadFile(path), "");
        // The 50 ms margin keeps timer granularity from leaving the interval just short.
        std::this_thread::sleep_for(ProgressFlushInterval + std::chrono::milliseconds(50));
        sink.AddLine("second", logstyle::NORMAL_TEXT);
        sink.PumpEvents();
        EXPECT_EQ(ReadFile(path), "first\nsecond\n");
    }
    std::fclose(out);
    fs::remove(path);
}

// --- Replay of a recorded run ------------------------------------------------------------------

// The recorded script: a power-on, a T=0 answer fetched by the automatic GET RESPONSE, and three more commands.
constexpr const char* RecordedScript = ".power_on\n.define %AUTO_GET_RESPONSE 1\n"
                                       "00A4 0400 07 A0000000031010 [6F 03] (9000)\n"
                                       "80CA 9F7F 00 [9F7F] (9000)\n80CA 0042 00 (6A88)\n80CA 0066 00 (9000)\n";

struct TReplayCase
{
    const char* Name;
    const char* Script;               // what is replayed against the recording
    std::vector<std::string> Options; // besides --replay
    bool CutShort;                    // the recording ends before the fourth command
    int Status;
    int FailedLine;     // 0: no line fails
    const char* Reason; // the failed line's reason
};

// Drops the start stamp and the timing line, the only lines expected to differ between a recording
// and its replay.
std::string WithoutTimes(const std::string& log)
{
    std::istringstream in(log);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Started: ", 0) != 0 && line.rfind("Script execution time: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// clang-format off
const TReplayCase ReplayCases[] = {
    {"SameScriptGivesTheSameLog", RecordedScript, {}, false, exitstatus::OK, 0, ""},
    {"ChangedLineFailsWithTheRecordedCommandAgainstTheSentOne",
     ".power_on\n.define %AUTO_GET_RESPONSE 1\n00A4 0400 07 A0000000031010 [6F 03] (9000)\n"
     "80CA 9F7E 00 (XXXX)\n80CA 0042 00 (6A88)\n80CA 0066 00 (9000)\n",
     {}, false, exitstatus::FAILED, 4, "the recording has 80CA9F7F00 here, the script sent 80CA9F7E00"},
    {"SwappedLinesFailInStrictOrder",
     ".power_on\n.define %AUTO_GET_RESPONSE 1\n00A4 0400 07 A0000000031010 [6F 03] (9000)\n"
     "80CA 0042 00 (6A88)\n80CA 9F7F 00 [9F7F] (9000)\n80CA 0066 00 (9000)\n",
     {}, false, exitstatus::FAILED, 4, "the recording has 80CA9F7F00 here, the script sent 80CA004200"},
    {"SwappedLinesPassInLooseOrder",
     ".power_on\n.define %AUTO_GET_RESPONSE 1\n00A4 0400 07 A0000000031010 [6F 03] (9000)\n"
     "80CA 0042 00 (6A88)\n80CA 9F7F 00 [9F7F] (9000)\n80CA 0066 00 (9000)\n",
     {"--replay-loose"}, false, exitstatus::OK, 0, ""},
    {"ACommandNotRecordedFailsInLooseOrder",
     ".power_on\n80CA 0067 00 (9000)\n", {"--replay-loose"}, false, exitstatus::FAILED, 2,
     "the recording has no unused 80CA006700"},
    {"ARecordingCutShortFailsWhereItEnds", RecordedScript, {}, true, exitstatus::FAILED, 5,
     "the recording ends here"},
};
// clang-format on

class CliReplay : public CliRun, public ::testing::WithParamInterface<TReplayCase>
{
};

TEST_P(CliReplay, AnswersFromTheRecording)
{
    const TReplayCase& c = GetParam();
    // T=0 style: the data of the SELECT comes with a GET RESPONSE that the engine sends by itself.
    card_.ClearRules();
    // "61 05" makes the engine send GET RESPONSE by itself, and the next rule answers it with Le
    // 05.
    card_.Answer("00A4 0400 07 A0000000031010", "61 05");
    card_.Answer("00C0 0000 05", "6F 03 84 01 AA 90 00");
    card_.Answer("80CA 9F7F 00", "9F 7F 02 12 34 90 00");
    card_.Answer("80CA 0042 *", "6A 88");
    card_.Answer("80CA 0066 00", "66 00 90 00");
    const auto recorded = dir_ / "recorded.json";
    const auto recordedLog = dir_ / "recorded.log";
    ASSERT_EQ(Run({"--report", recorded.string(), "--log", recordedLog.string(),
                   Script("recorded.txt", RecordedScript).string()}),
              exitstatus::OK)
        << out_;
    const auto json = nlohmann::json::parse(ReadFile(recorded));
    const auto& lines = json["scripts"][0]["lines"];
    EXPECT_EQ(lines[0]["powerOn"][0]["atr"], "3B8A80018031F873F741E0829000"
                                             "75");
    // The SELECT line holds two exchanges, its own and the automatic GET RESPONSE, and only the
    // second carries "automatic".
    EXPECT_EQ(lines[2]["exchanges"].size(), 2u);
    EXPECT_EQ(lines[2]["exchanges"][1]["automatic"], true);
    EXPECT_FALSE(lines[2]["exchanges"][0].contains("automatic"));
    if (c.CutShort) {
        // As a killed run leaves it: the document stops in the middle of the fourth command's line.
        const std::string whole = ReadFile(recorded);
        std::ofstream(recorded, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.find("80CA0042"));
    }

    std::vector<std::string> args = {"--replay", recorded.string()};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    const auto replayed = dir_ / "replayed.json";
    const auto replayedLog = dir_ / "replayed.log";
    args.insert(args.end(), {"--report", replayed.string(), "--log", replayedLog.string(),
                             Script("replayed.txt", c.Script).string()});
    // Any command that reached the card would find no rule, so each answer must come from the
    // recording.
    card_.ClearRules(); // the card is never asked
    EXPECT_EQ(Run(args), c.Status) << out_ << err_;
    // Standard error names the recording being replayed.
    EXPECT_NE(err_.find("replaying " + recorded.string()), std::string::npos) << err_;
    if (c.FailedLine == 0) {
        // Logs are compared only when the replayed script is the recorded one, and then with their
        // time lines removed.
        if (std::string(c.Script) == RecordedScript) {
            EXPECT_EQ(WithoutTimes(ReadFile(replayedLog)), WithoutTimes(ReadFile(recordedLog)));
        }
        return;
    }
    const auto result = nlohmann::json::parse(ReadFile(replayed));
    const auto& failed = result["scripts"][0]["lines"].back();
    EXPECT_EQ(failed["line"], c.FailedLine);
    EXPECT_EQ(failed["reason"], c.Reason);
    // A line refused by the replay is recorded with the answer "6F00".
    EXPECT_EQ(failed["exchanges"].back()["response"], "6F00");
}

// The name callback gives each instance the case's Name, so failures show which recording case
// broke.
INSTANTIATE_TEST_SUITE_P(Recordings, CliReplay, ::testing::ValuesIn(ReplayCases),
                         [](const auto& i) { return std::string(i.param.Name); });

// --replay-loose needs --replay. A replay cannot be combined with --remote or with a remote
// reader. A recording that cannot be read fails set-up with its own message.
TEST_F(CliRun, ReplayOptionsThatCannotGoTogetherAreRefused)
{
    const auto script = Script("s.txt", ".power_on\n");
    EXPECT_EQ(Run({"--replay-loose", script.string()}), exitstatus::SETUP);
    EXPECT_EQ(Run({"--replay", "r.json", "--remote", "host", script.string()}), exitstatus::SETUP);
    EXPECT_EQ(Run({"--replay", "r.json", "-r", "tcp://host/0", script.string()}), exitstatus::SETUP);
    EXPECT_EQ(Run({"--replay", (dir_ / "missing.json").string(), script.string()}), exitstatus::SETUP);
    EXPECT_NE(err_.find("cannot read the recording"), std::string::npos) << err_;
}

} // namespace
} // namespace quillon::cli
