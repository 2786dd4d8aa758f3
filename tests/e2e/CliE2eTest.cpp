// quillon-cli through the real pcscd and the virtual card on reader slot 0. The CTest fixture starts
// pcscd and the default card; tests that need another card swap it through the harness and put the
// default card back afterwards.
#include "PcscErrorText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr const char* READER = "Virtual PCD 00 00";
constexpr const char* SLOT = "0";
// SELECT of the sample application by its AID, and READ BINARY of its first file by short identifier.
constexpr const char* SELECT_SAMPLE = "00A4 0400 09 F05155494C4C4F4E01";
constexpr const char* SAMPLE_FILE_TEXT = "QUILLON VIRTUAL CARD SAMPLE FILE";

struct TProcessResult
{
    int Status = -1;
    std::string Out;
    std::string Err;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CliE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = fs::path(QUILLON_E2E_WORK) /
               ("cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    void TearDown() override
    {
        if (cardOut_) {
            const auto r = Harness({"card-in", SLOT});
            EXPECT_EQ(r.Status, 0) << "could not put the card back: " << r.Err;
        }
        if (swappedCard_) {
            const auto r = Harness({"card-up", SLOT});
            EXPECT_EQ(r.Status, 0) << "could not put the default card back: " << r.Err;
        }
        fs::remove_all(dir_);
    }

    // Runs a program with its output in files, optionally with extra environment variables.
    TProcessResult Execute(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
    {
        return Finish(Start(argv, env, "std"));
    }

    struct TStarted
    {
        pid_t Pid = -1;
        fs::path OutPath;
        fs::path ErrPath;
    };

    // Starts a program without waiting for it; `tag` keeps its output files apart from the programs run meanwhile.
    TStarted Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& tag, int input = -1)
    {
        const fs::path outPath = dir_ / (tag + "out");
        const fs::path errPath = dir_ / (tag + "err");
        const pid_t pid = fork();
        if (pid == 0) {
            if (input >= 0 && dup2(input, STDIN_FILENO) < 0)
                _exit(127);
            for (const auto& [name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            setenv("QUILLON_BUILD", QUILLON_BUILD_DIR, 1);
            setenv("QUILLON_E2E_STATE", QUILLON_E2E_STATE_DIR, 1);
            if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr))
                _exit(127);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return {pid, outPath, errPath};
    }

    TProcessResult Finish(const TStarted& started)
    {
        int raw = 0;
        waitpid(started.Pid, &raw, 0);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(started.OutPath), ReadFile(started.ErrPath)};
    }

    // Takes the fixture's card out of slot 0; TearDown puts it back.
    void TakeCardOut()
    {
        const auto r = Harness({"card-out", SLOT});
        ASSERT_EQ(r.Status, 0) << r.Err;
        cardOut_ = true;
    }

    TProcessResult Cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {})
    {
        args.insert(args.begin(), QUILLON_CLI);
        return Execute(args, env);
    }

    TProcessResult Harness(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"bash", QUILLON_STACK_SCRIPT});
        return Execute(args);
    }

    // Replaces the fixture's card on slot 0 with one started with these options.
    void UseCard(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"card-up", SLOT});
        swappedCard_ = true;
        const auto r = Harness(options);
        ASSERT_EQ(r.Status, 0) << r.Err;
    }

    std::string Script(const std::string& name, const std::string& text)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir_;
    bool swappedCard_ = false;
    bool cardOut_ = false;
};

TEST_F(CliE2e, ListsTheVirtualReaders)
{
    const auto r = Cli({"-l"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find(std::string(READER) + "\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Virtual PCD 00 01\n"), std::string::npos) << r.Out;
}

TEST_F(CliE2e, PowerOnDumpsTheAtrAndTheRunPowersOff)
{
    UseCard({"--atr", "3B02AA55"});
    const auto r = Cli({"-r", READER, Script("on.txt", ".power_on\n")});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("\nATR         3B 02 AA 55 "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("\n.POWER_OFF\nScript execution time: "), std::string::npos) << r.Out;
}

TEST_F(CliE2e, ApduLinesCheckDataAndStatus)
{
    struct TCase
    {
        const char* Name;
        std::string Line;
        int Status;
        const char* Expected;
    };
    const TCase cases[] = {
        {"data and status match", std::string(SELECT_SAMPLE) + " [6F XX 84 09 F0] (9000)", 0, "Status      90 00"},
        {"wildcard status", "00B0 8100 00 (9X0X)", 0, "| QUILLON VIRTUAL \n            43 41 52 44"},
        {"data mismatch", std::string(SELECT_SAMPLE) + " [6F 00] (9000)", 1, "  *   Data Error        *"},
        {"status mismatch", "00B0 9F00 00 (9000)", 1, "  *   Status Error      *"},
        {"unknown instruction", "00EE 0000 00 (6D00)", 0, "Status      6D 00"},
    };
    for (const auto& c : cases) {
        const auto r =
            Cli({"-r", READER, Script("apdu.txt", ".power_on\n" + std::string(SELECT_SAMPLE) + "\n" + c.Line + "\n")});
        EXPECT_EQ(r.Status, c.Status) << c.Name << "\n" << r.Out;
        EXPECT_NE(r.Out.find(c.Expected), std::string::npos) << c.Name << "\n" << r.Out;
    }
}

TEST_F(CliE2e, T0CardAnswersThroughGetResponse)
{
    UseCard({"--t0"});
    const auto r =
        Cli({"-r", READER,
             Script("t0.txt", std::string(".power_on\n") + SELECT_SAMPLE + " (61XX)\n00C0 0000 W(2;1) (9000)\n")});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Status      61 1F"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Command     00 C0 00 00  1F"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Data Out    6F 1D 84 09"), std::string::npos) << r.Out;
}

// Through pcscd and vpcd a whole APDU is at most 65,535 bytes each way (vpcd's two-byte length): a 3E command with
// 65,528 data bytes and an answer of 65,533 data bytes and the status word are the largest that pass.
TEST_F(CliE2e, ExtendedCommandsWriteAndReadBackUpToWhatTheStackCarries)
{
    const std::string kilobytes(2 * 4096, 'C');
    const std::string largest(2 * 65528, 'D');
    const std::string script = std::string(".power_on\n") + SELECT_SAMPLE + " (9000)\n00A4 000C 02 0103 (9000)\n" +
                               "00D6 0000 00 1000 " + kilobytes + " (9000)\n" + "00B0 0000 00 1000 [" + kilobytes +
                               "] (9000)\n" + "00D6 0000 00 FFF8 " + largest + " (9000)\n" + "00B0 0000 00 FFF8 [" +
                               largest + "] (9000)\n" + "00B0 0000 00 FFFD (9000)\n";
    const auto r = Cli({"-r", READER, Script("extended.txt", script)});
    EXPECT_EQ(r.Status, 0) << r.Out.substr(0, 4000) << r.Err;
    EXPECT_NE(r.Out.find("Command     00 D6 00 00  00 FF F8 "), std::string::npos);
}

TEST_F(CliE2e, ExtendedCommandToACardThatDoesNotAnnounceItFailsWithTheReason)
{
    UseCard({"--no-extended-atr"});
    const std::string script =
        std::string(".power_on\n") + SELECT_SAMPLE + " (9000)\n00A4 000C 02 0103 (9000)\n00B0 0000 00 0100 (9000)\n";
    const auto r = Cli({"-r", READER, Script("refused.txt", script)});
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find("does not announce extended Lc and Le fields"), std::string::npos) << r.Out << r.Err;
    const auto forced = Cli({"-r", READER, Script("forced.txt", ".define %EXTENDED_LENGTH force\n" + script)});
    EXPECT_EQ(forced.Status, 0) << forced.Out << forced.Err;
}

// The card checks the C-MAC over the extended header, deciphers (SCP03 $33) and answers the data back, enciphered
// and with an R-MAC, through the test instruction 80EC; near the maximum the wrapped APDU stays under 65,535 bytes.
TEST_F(CliE2e, SecureChannelsCarryExtendedCommandsTheCardChecksAndDeciphers)
{
    struct TCase
    {
        const char* Scp;
        const char* Procedure;
        const char* Level;
        std::size_t Size;
    };
    const TCase cases[] = {
        {"02", "open_secure_channel_scp02.cmd", "%SEC_LEVEL=1", 1000},
        {"02", "open_secure_channel_scp02.cmd", "%SEC_LEVEL=1", 65000},
        {"03", "open_secure_channel_scp03.cmd", "%SCP03_LEVEL=$33", 1000},
        {"03", "open_secure_channel_scp03.cmd", "%SCP03_LEVEL=$33", 65000},
    };
    for (const TCase& c : cases) {
        UseCard({"--scp", c.Scp});
        std::string data;
        for (std::size_t i = 0; i < c.Size; ++i)
            data += "0123456789ABCDEF"[i % 16] + std::string("0123456789ABCDEF").substr((i / 16) % 16, 1);
        char lc[8];
        std::snprintf(lc, sizeof lc, "%04zX", c.Size);
        const std::string script = std::string(".power_on\n.call ") + c.Procedure + "\n80EC 0000 00 " + lc + " " +
                                   data + " 0000 [" + data + "] (9000)\n";
        const auto r = Cli({"-q", "-r", READER, "-D", c.Level, Script("sm.txt", script)});
        EXPECT_EQ(r.Status, 0) << "SCP" << c.Scp << " " << c.Size << "\n" << r.Out.substr(0, 3000) << r.Err;
    }
}

TEST_F(CliE2e, CardTakenOutStopsTheRunAtTheFailedExchange)
{
    UseCard({"--remove-after", "2"});
    const std::string select = std::string(SELECT_SAMPLE) + " (9000)\n";
    const auto r = Cli({"-r", READER, Script("gone.txt", ".power_on\n" + select + select + select + "00B0 8100 00\n")});
    EXPECT_EQ(r.Status, 1) << r.Out;
    // pcsc-lite reports a card that left mid-exchange with one of a few codes, depending on when it noticed;
    // when the driver saw the socket close before pcscd did, the transmit "succeeds" with no bytes at all.
    const std::regex failure("SCardTransmit : \\((8010[0-9A-F]{4})\\) ([^\n]*)\nHint : Disconnect and follow the "
                             "instructions\\.\n");
    std::smatch m;
    if (std::regex_search(r.Out, m, failure)) {
        const auto code = static_cast<int32_t>(std::stoul(m[1].str(), nullptr, 16));
        EXPECT_EQ(m[2].str(), PcscErrorText(code));
    } else {
        EXPECT_NE(r.Out.find("SCardTransmit : response of 0 bytes has no status word\n"), std::string::npos) << r.Out;
    }
    EXPECT_EQ(r.Out.find("00B0 8100 00"), std::string::npos) << "the run went on after the failed exchange";
    // Why line 4 failed, in the exchange's own words, then the counters.
    EXPECT_NE(r.Err.find(": line 4: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("; 1 status, 0 data, 0 syntax errors"), std::string::npos) << r.Err;
}

TEST_F(CliE2e, UnknownReaderIsASetUpError)
{
    const auto r = Cli({"-r", "No Such Reader", Script("on.txt", ".power_on\n")});
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find("reader 'No Such Reader': The specified reader name is not recognized."), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Out.find("Started: "), std::string::npos);
}

TEST_F(CliE2e, NoPcscServiceStillRunsLinesWithoutACard)
{
    const std::map<std::string, std::string> noService{{"PCSCLITE_CSOCK_NAME", (dir_ / "no-such-socket").string()}};
    const std::string serviceLine =
        "SCardEstablishContext : (8010001D) The Smart card resource manager is not running.\n";

    auto r = Cli({Script("vars.txt", ".define %A 0102\n.display %A\n")}, noService);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(serviceLine), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("01 02"), std::string::npos) << r.Out;

    // A run that needs the card fails for the service, not for the card: exit status 3, and the reason.
    const std::string reason = "quillon-cli: PC/SC service: not running at " + (dir_ / "no-such-socket").string() +
                               " (PCSCLITE_CSOCK_NAME); start pcscd there or unset the variable\n";
    r = Cli({Script("on.txt", ".power_on\n00A4 0400 00\n")}, noService);
    EXPECT_EQ(r.Status, 3) << r.Out;
    EXPECT_NE(r.Out.find(serviceLine), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find(reason), std::string::npos) << r.Err;

    r = Cli({"-l"}, noService);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, serviceLine + reason);
}

TEST_F(CliE2e, ReportAndLogOfARealRun)
{
    const std::string report = (dir_ / "run.json").string();
    const std::string log = (dir_ / "run.log").string();
    const auto r =
        Cli({"-q", "--log", log, "--report", report, "-r", "0", "-D", "%SFI=81",
             Script("rep.txt", std::string(".power_on\n") + SELECT_SAMPLE + " (9000)\n00B0 %SFI 00 00 (9000)\n")});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, ""); // quiet, and nothing failed

    EXPECT_NE(ReadFile(log).find("| QUILLON VIRTUAL \n"), std::string::npos);
    const auto json = nlohmann::json::parse(ReadFile(report));
    EXPECT_EQ(json["reader"]["name"], READER);
    const auto& lines = json["scripts"][0]["lines"];
    ASSERT_EQ(lines.size(), 3u);
    const auto& read = lines[2]["exchanges"][0];
    EXPECT_EQ(read["command"], "00B0810000");
    EXPECT_EQ(read["result"], "00000000");
    std::string expected;
    for (unsigned char c : std::string(SAMPLE_FILE_TEXT)) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", c);
        expected += pair;
    }
    EXPECT_EQ(read["response"], expected + "9000");
    EXPECT_EQ(json["summary"]["ended"], "completed");
    EXPECT_EQ(json["summary"]["exitStatus"], 0);
    EXPECT_EQ(json["summary"]["errorCount"], 0);
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

TEST_F(CliE2e, ReportOfASecureMessagingRunCarriesWrappedAndPlainBytes)
{
    UseCard({"--scp", "03"});
    const std::string report = (dir_ / "sm.json").string();
    const auto r =
        Cli({"-q", "--report", report, "-r", READER, "-D", "%SCP03_LEVEL=$33",
             Script("sm.txt", ".power_on\n.call open_secure_channel_scp03.cmd\n80F2 8002 02 4F00 00 [E3] (9000)\n")});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const auto json = nlohmann::json::parse(ReadFile(report));
    const auto& line = json["scripts"][0]["lines"][2];
    ASSERT_EQ(line["exchanges"].size(), 1u);
    // On the wire: the encrypted command and the encrypted answer with its R-MAC.
    EXPECT_EQ(line["exchanges"][0]["command"].get<std::string>().substr(0, 10), "84F2800218");
    EXPECT_EQ(line["exchanges"][0]["response"].get<std::string>().size(), 2u * (32 + 8 + 2));
    // In the line's log: the plain data both ways.
    std::string log;
    for (const auto& entry : line["log"])
        log += entry["text"].get<std::string>() + "\n";
    EXPECT_NE(log.find("\nPlain In    4F 00 "), std::string::npos) << log;
    EXPECT_NE(log.find("\nPlain Out   E3 13 4F 08 "), std::string::npos) << log;
}

// Lines piped into -i are one card session: a secure channel opened once, and the commands after it wrapped in
// the same chain, log as the same lines run as a script (the card restarted each time, so that its counters and
// challenges repeat).
TEST_F(CliE2e, InteractiveSessionFromAPipeLogsAsTheSameScript)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Card;
        std::string Lines;
    };
    const std::string selectDomain = ".power_on\n00A4 0400 08 A000000151000000 (9000)\n";
    const std::vector<TCase> cases = {
        {"SCP03 at $33",
         {"--scp", "03", "--challenge", "0102030405060708"},
         selectDomain + ".define %SCP03_LEVEL $33\n.call open_secure_channel_scp03.cmd\n"
                        "80F2 8002 02 4F00 00 [E3] (9000)\n80CA 0066 00 (9000)\n80F2 8002 02 4F00 00 [E3] (9000)\n"},
        {"SCP02 at level 1",
         {"--scp", "02", "--challenge", "0102030405060708"},
         selectDomain + ".define %SEC_LEVEL 1\n.call open_secure_channel_scp02.cmd\n80CA 0066 00 (9000)\n"
                        "80CA 0066 00 (9000)\n"},
    };
    // The start and execution-time lines carry the clock.
    const std::regex clock("(Started: |Script execution time: )[0-9.\\- ]+");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string lines = Script("lines.txt", c.Lines);
        UseCard(c.Card);
        const auto script = Cli({"-r", READER, lines});
        ASSERT_EQ(script.Status, 0) << script.Out << script.Err;
        UseCard(c.Card);
        const auto piped = Execute({"sh", "-c", "exec \"$0\" -i -r \"$1\" < \"$2\"", QUILLON_CLI, READER, lines});
        EXPECT_EQ(piped.Status, 0) << piped.Out << piped.Err;
        EXPECT_EQ(std::regex_replace(piped.Out, clock, "$1"), std::regex_replace(script.Out, clock, "$1"));
        EXPECT_NE(piped.Out.find("Secure Channel opened successfully"), std::string::npos) << piped.Out;
    }
}

// --- Replay: a run recorded at the virtual card, played back in the process and behind pcscd --------------------

struct TRecordedRun
{
    const char* Name;
    const char* Script; // a file of examples/, or the text of a script
    std::vector<std::string> CardOptions;
};

// clang-format off
const TRecordedRun RecordedRuns[] = {
    {"Plain", "basic.txt", {}},
    {"Scp02Level1", "scp02.txt", {"--scp", "02"}},
    {"Scp03At33", "scp03.txt", {"--scp", "03"}},
    {"T0WithGetResponse",
     ".power_on\n.define %AUTO_GET_RESPONSE 1\n00A4 0400 09 F05155494C4C4F4E01 [6F XX 84 09 F05155494C4C4F4E01] (9000)\n"
     "00B0 8100 00 [5155494C4C4F4E] (9000)\n", {"--t0"}},
};
// clang-format on

std::string WithoutTimes(const std::string& log)
{
    std::istringstream in(log);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Started: ", 0) != 0 && line.rfind("Script execution time: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

class ReplayE2e : public CliE2e, public ::testing::WithParamInterface<TRecordedRun>
{
};

TEST_P(ReplayE2e, ReplayedLogIsTheRecordedOneApartFromTimes)
{
    const TRecordedRun& run = GetParam();
    const std::string script = std::string(run.Script).find('\n') == std::string::npos
                                   ? (fs::path(QUILLON_EXAMPLES_DIR) / run.Script).string()
                                   : Script("run.txt", run.Script);
    const std::string report = (dir_ / "recorded.json").string();
    UseCard(run.CardOptions);
    auto r =
        Cli({"-r", READER, "--no-color", "-q", "--report", report, "--log", (dir_ / "recorded.log").string(), script});
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    const std::string recorded = WithoutTimes(ReadFile(dir_ / "recorded.log"));

    r = Cli({"--replay", report, "--no-color", "-q", "--log", (dir_ / "in-process.log").string(), script});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("replaying " + report), std::string::npos) << r.Err;
    EXPECT_EQ(WithoutTimes(ReadFile(dir_ / "in-process.log")), recorded);

    UseCard({"--replay", report});
    r = Cli({"-r", READER, "--no-color", "-q", "--log", (dir_ / "vcard.log").string(), script});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(WithoutTimes(ReadFile(dir_ / "vcard.log")), recorded);
    // Its last words, when it goes: nothing was asked that the recording lacks.
    ASSERT_EQ(Harness({"card-down", SLOT}).Status, 0);
    const std::string cardLog = ReadFile(fs::path(QUILLON_E2E_STATE_DIR) / "card-0.log");
    EXPECT_NE(cardLog.rfind("every command asked was found in the recording"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReplayE2e, ::testing::ValuesIn(RecordedRuns),
                         [](const auto& i) { return std::string(i.param.Name); });
TEST_F(CliE2e, WaitCardWithNoCardExitsThreeWithTheReason)
{
    TakeCardOut();
    const auto r = Cli({"--wait-card=2", "-r", READER, Script("w.txt", ".power_on\n")});
    EXPECT_EQ(r.Status, 3) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("no card came within 2 s"), std::string::npos) << r.Err;
}

TEST_F(CliE2e, CardInsertedDuringWaitCardIsRun)
{
    TakeCardOut();
    const auto started = Start({QUILLON_CLI, "--wait-card=10", "-r", READER,
                                Script("w.txt", ".power_on\n" + std::string(SELECT_SAMPLE) + " (9000)\n")},
                               {}, "cli");
    sleep(1);
    const auto in = Harness({"card-in", SLOT});
    ASSERT_EQ(in.Status, 0) << in.Err;
    cardOut_ = false;
    const auto r = Finish(started);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Status      90 00"), std::string::npos) << r.Out;
}

// The program on a terminal of its own, as an operator at a bench runs it: under util-linux script, which gives it a
// pseudo-terminal and passes its exit status on. What it writes to either stream arrives on standard output.
std::vector<std::string> OnTerminal(const std::vector<std::string>& argv)
{
    std::string command;
    for (const auto& arg : argv)
        command += (command.empty() ? "'" : " '") + arg + "'";
    return {"script", "-qefc", command, "/dev/null"};
}

// Waits until `folder` holds `count` files ending in `suffix` (reports appear when complete), at most 20 s.
bool WaitForFiles(const fs::path& folder, const std::string& suffix, size_t count)
{
    for (int tries = 0; tries < 400; ++tries) {
        size_t found = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            found += entry.path().string().ends_with(suffix) ? 1 : 0;
        if (found >= count)
            return true;
        usleep(50000);
    }
    return false;
}

TEST_F(CliE2e, EachCardRunsEveryInsertedCardWithItsOwnFiles)
{
    const auto started =
        Start({QUILLON_CLI, "--each-card", "--count", "3", "-r", READER, "--log", (dir_ / "logs/").string(), "--report",
               (dir_ / "reports/").string(), "--junit", (dir_ / "j.xml").string(),
               Script("e.txt", ".power_on\n" + std::string(SELECT_SAMPLE) + " (9000)\n")},
              {}, "cli");
    for (size_t card = 1; card < 3; ++card) {
        ASSERT_TRUE(WaitForFiles(dir_ / "reports", ".json", card)) << "card " << card << " did not run";
        TakeCardOut();
        const auto in = Harness({"card-in", SLOT});
        ASSERT_EQ(in.Status, 0) << in.Err;
        cardOut_ = false;
    }
    const auto r = Finish(started);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs"))
        logs.push_back(entry.path().filename().string());
    std::sort(logs.begin(), logs.end());
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("001-[0-9A-F]{10}\\.log"))) << logs[0];
    EXPECT_EQ(logs[2].substr(0, 4), "003-");
    EXPECT_TRUE(WaitForFiles(dir_ / "reports", ".json", 3));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "reports"), fs::directory_iterator()), 3);
    const std::string junit = ReadFile(dir_ / "j.xml");
    size_t cases = 0;
    for (size_t at = junit.find("<testcase"); at != std::string::npos; at = junit.find("<testcase", at + 1))
        ++cases;
    EXPECT_EQ(cases, 3u) << junit;
    // Not on a terminal: the log alone, without the operator's tally lines.
    EXPECT_EQ(r.Out.find("card 1  "), std::string::npos) << r.Out;
}

TEST_F(CliE2e, EachCardGoesOnAfterACardTakenOutMidRunAndExitsOne)
{
    UseCard({"--remove-after", "2"});
    const std::string apdu = std::string(SELECT_SAMPLE) + " (9000)\n";
    const auto started =
        Start(OnTerminal({QUILLON_CLI, "--each-card", "--count", "2", "-r", READER, "--report",
                          (dir_ / "reports/").string(), Script("e.txt", ".power_on\n" + apdu + apdu + apdu)}),
              {}, "cli");
    ASSERT_TRUE(WaitForFiles(dir_ / "reports", ".json", 1));
    const auto up = Harness({"card-up", SLOT});
    ASSERT_EQ(up.Status, 0) << up.Err;
    const auto r = Finish(started);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("card 1  "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FAILED"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("card 2  "), std::string::npos) << r.Out;
    EXPECT_TRUE(WaitForFiles(dir_ / "reports", ".json", 2));
}

// Every test through pcscd would fail while it is down, so the tests that restart it run alone, as their own CTest
// test that holds every lock of the virtual readers and says so in the environment.
#define SKIP_UNLESS_PCSCD_MAY_RESTART()                                                                                \
    do {                                                                                                               \
        if (std::getenv("QUILLON_E2E_MAY_RESTART_PCSCD") == nullptr)                                                   \
            GTEST_SKIP() << "runs only as the test e2e_pcscd_restart, which no other test through pcscd overlaps";     \
        if (!fs::exists(fs::path(QUILLON_E2E_STATE_DIR) / "pcscd.pid"))                                                \
            GTEST_SKIP() << "pcscd was not started by the harness, so it is not restarted here";                       \
    } while (false)

TEST_F(CliE2e, EachCardWaitingGoesOnAfterPcscdRestarts)
{
    SKIP_UNLESS_PCSCD_MAY_RESTART();
    TakeCardOut();
    const auto started = Start(OnTerminal({QUILLON_CLI, "--each-card", "--count", "1", "-q", "-r", READER,
                                           Script("e.txt", ".power_on\n" + std::string(SELECT_SAMPLE) + " (9000)\n")}),
                               {}, "cli");
    sleep(1);
    ASSERT_EQ(Harness({"pcscd-down"}).Status, 0);
    sleep(1);
    ASSERT_EQ(Harness({"pcscd-up"}).Status, 0);
    // The virtual card reconnects to the new pcscd by itself, still taken out until told otherwise.
    const auto in = Harness({"card-in", SLOT});
    ASSERT_EQ(in.Status, 0) << in.Err;
    cardOut_ = false;
    const auto r = Finish(started);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("card 1  "), std::string::npos) << r.Out;
    // On the terminal, standard error is among the output.
    EXPECT_NE(r.Out.find("PC/SC service lost"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("PC/SC service lost"), r.Out.rfind("PC/SC service lost")) << "said more than once:\n" << r.Out;
}

// Waits until the file holds `text` `count` times, at most 20 s.
bool WaitForText(const fs::path& file, const std::string& text, size_t count)
{
    for (int tries = 0; tries < 400; ++tries) {
        const std::string content = ReadFile(file);
        size_t found = 0;
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++found;
        if (found >= count)
            return true;
        usleep(50000);
    }
    return false;
}

size_t Occurrences(const std::string& in, const std::string& text)
{
    size_t found = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
        ++found;
    return found;
}

// The kernel's choice of a free loopback port, for the daemon's settings file; 0 when none could be had.
uint16_t FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (probe >= 0)
        close(probe);
    return port;
}

// Whether something listens on the loopback port, tried for at most 5 s.
bool Listening(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int tries = 0; tries < 100; ++tries) {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (connected)
            return true;
        usleep(50000);
    }
    return false;
}

// Children that a failed assertion would leave running, holding the e2e lock's descriptor they inherited, and the
// pipe that feeds one of them: ended on the way out.
struct TReaper
{
    std::vector<pid_t> Pids;
    int Feed = -1;
    ~TReaper()
    {
        if (Feed >= 0)
            close(Feed);
        for (const pid_t pid : Pids)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
    }
};

// An interactive session fed through a pipe: a card session, pcscd restarted between two lines, then another card
// session, which must run on a context that the new pcscd knows. Through the daemon, the daemon renews the context.
class InteractiveRestartE2e : public CliE2e, public ::testing::WithParamInterface<bool>
{
};

TEST_P(InteractiveRestartE2e, GoesOnAfterPcscdRestarts)
{
    SKIP_UNLESS_PCSCD_MAY_RESTART();
    const bool remote = GetParam();
    std::vector<std::string> args = {QUILLON_CLI, "-i", "--no-color", "-r", READER};
    TReaper reaper;
    TStarted daemon;
    if (remote) {
#ifndef QUILLON_DAEMON
        GTEST_SKIP() << "the daemon is not built";
#else
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        Script("dunmere.ini", "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=" + std::to_string(port) +
                                  "\nListenAddress=127.0.0.1\n");
        daemon = Start({QUILLON_DAEMON, "--config", (dir_ / "dunmere.ini").string(), "-v"}, {}, "daemon");
        reaper.Pids.push_back(daemon.Pid);
        ASSERT_TRUE(Listening(port)) << ReadFile(daemon.ErrPath);
        args.push_back("--remote");
        args.push_back("127.0.0.1:" + std::to_string(port));
#endif
    }
    // Neither end may stay open in the children: the program would never see the end of its input.
    int lines[2] = {-1, -1};
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    reaper.Feed = lines[1];
    const auto cli = Start(args, {}, "cli", lines[0]);
    reaper.Pids.push_back(cli.Pid);
    close(lines[0]);
    const std::string session = ".power_on\n" + std::string(SELECT_SAMPLE) + " (9000)\n.power_off\n";
    auto feed = [&](const std::string& text) {
        return write(lines[1], text.data(), text.size()) == ssize_t(text.size());
    };
    ASSERT_TRUE(feed(session));
    ASSERT_TRUE(WaitForText(cli.OutPath, "Status      90 00", 1)) << ReadFile(cli.OutPath) << ReadFile(cli.ErrPath);

    // The power-off line runs at once after the answer, and shows when the next lines' log is written.
    usleep(500000);
    ASSERT_EQ(Harness({"pcscd-down"}).Status, 0);
    ASSERT_EQ(Harness({"pcscd-up"}).Status, 0);
    // The virtual card comes back into the new pcscd by itself; card-in waits until the reader shows it.
    ASSERT_EQ(Harness({"card-in", SLOT}).Status, 0);

    ASSERT_TRUE(feed(session));
    close(lines[1]);
    reaper.Feed = -1;
    const auto r = Finish(cli);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(Occurrences(r.Out, "Status      90 00"), 2u) << r.Out << r.Err;
    if (daemon.Pid > 0) {
        kill(daemon.Pid, SIGTERM);
        const std::string said = Finish(daemon).Err;
        EXPECT_EQ(Occurrences(said, "PC/SC service restarted"), 1u) << said;
    } else {
        EXPECT_EQ(Occurrences(r.Err, "PC/SC service lost"), 1u) << r.Err;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, InteractiveRestartE2e, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "ThroughTheDaemon" : "Local"); });

} // namespace
} // namespace quillon
