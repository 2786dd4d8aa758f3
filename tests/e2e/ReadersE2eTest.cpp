// quillon-cli on both virtual readers at once, through the real pcscd: logs equal to single runs, a card taken out
// of one reader, Ctrl+C, the JUnit report and the reader states. The CTest fixtures start a card on each slot; a
// test that swaps or removes one puts the default card back.
#include "SchemaCheck.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr const char* READER_0 = "Virtual PCD 00 00";
constexpr const char* READER_1 = "Virtual PCD 00 01";
// SELECT of the sample application, and READ BINARY of its first file by short identifier.
constexpr const char* SELECT_SAMPLE = "00A4 0400 09 F05155494C4C4F4E01 (9000)";
constexpr const char* READ_SAMPLE = "00B0 8100 00 (9000)";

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

// A log without the lines that carry the time of day or a duration.
std::string Timeless(const std::string& log)
{
    std::istringstream in(log);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Started: ", 0) != 0 && line.rfind("Script execution time: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

class ReadersE2e : public ::testing::Test
{
protected:
    // The second reader's card lives as long as this suite: the tests of the virtual card and of the secure
    // channels start cards of their own in that slot, and CTest keeps them apart by the slot's lock alone.
    static void SetUpTestSuite()
    {
        setenv("QUILLON_BUILD", QUILLON_BUILD_DIR, 1);
        setenv("QUILLON_E2E_STATE", QUILLON_E2E_STATE_DIR, 1);
        ASSERT_EQ(std::system("bash '" QUILLON_STACK_SCRIPT "' card-up 1"), 0) << "no card in the second reader";
    }
    static void TearDownTestSuite() { EXPECT_EQ(std::system("bash '" QUILLON_STACK_SCRIPT "' card-down 1"), 0); }

    void SetUp() override
    {
        dir_ = fs::path(QUILLON_E2E_WORK) /
               ("readers-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        if (swapped_) {
            const auto r = Harness({"card-up", "1"});
            EXPECT_EQ(r.Status, 0) << "could not put the default card back: " << r.Err;
        }
        fs::remove_all(dir_);
    }

    // Starts a program with its output in files; Wait collects it.
    pid_t Start(const std::vector<std::string>& argv)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QUILLON_BUILD", QUILLON_BUILD_DIR, 1);
            setenv("QUILLON_E2E_STATE", QUILLON_E2E_STATE_DIR, 1);
            if (!freopen((dir_ / "stdout").c_str(), "w", stdout) || !freopen((dir_ / "stderr").c_str(), "w", stderr))
                _exit(127);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }
    TProcessResult Wait(pid_t pid)
    {
        int raw = 0;
        waitpid(pid, &raw, 0);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir_ / "stdout"), ReadFile(dir_ / "stderr")};
    }
    TProcessResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUILLON_CLI);
        return Wait(Start(args));
    }
    TProcessResult Harness(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"bash", QUILLON_STACK_SCRIPT});
        return Wait(Start(args));
    }
    void SwapCard1(std::vector<std::string> command)
    {
        swapped_ = true;
        const auto r = Harness(command);
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    std::string Script(const std::string& name, const std::string& text)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir_;
    bool swapped_ = false;
};

TEST_F(ReadersE2e, TheSameScriptOnBothReadersAtOnceLogsWhatSingleRunsLog)
{
    std::string text = ".power_on\n";
    for (int i = 0; i < 50; ++i)
        text += std::string(SELECT_SAMPLE) + "\n" + READ_SAMPLE + "\n";
    const auto script = Script("both.txt", text);
    std::string single[2];
    for (int slot : {0, 1}) {
        const auto r = Cli({"-r", slot == 0 ? READER_0 : READER_1, "--log", (dir_ / "single.log").string(), script});
        ASSERT_EQ(r.Status, 0) << r.Err;
        single[slot] = Timeless(ReadFile(dir_ / "single.log"));
    }
    const auto logs = dir_ / "logs";
    const auto r = Cli({"-r", READER_0, "-r", READER_1, "--log", logs.string() + "/", script});
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(Timeless(ReadFile(logs / "Virtual_PCD_00_00.log")), single[0]);
    EXPECT_EQ(Timeless(ReadFile(logs / "Virtual_PCD_00_01.log")), single[1]);
    EXPECT_NE(r.Out.find("Virtual PCD 00 00  script 1/1  line 101 of 101  errors 0  passed\n"), std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("Virtual PCD 00 01  script 1/1  line 101 of 101  errors 0  passed\n"), std::string::npos)
        << r.Out;
}

TEST_F(ReadersE2e, SecureChannelsOpenOnBothReadersAtOnce)
{
    // Both engines derive session keys and MACs in their own threads at the same time.
    const std::string scp02 = std::string(QUILLON_EXAMPLES_DIR) + "/scp02.txt";
    const auto r = Cli({"-r", READER_0, "-r", READER_1, scp02, scp02, scp02});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
}

TEST_F(ReadersE2e, CtrlCStopsBothReadersAndFinishesEveryReport)
{
    std::string text = ".power_on\n" + std::string(SELECT_SAMPLE) + "\n";
    // Long enough that neither reader is done when the interrupt comes, at tens of microseconds a command.
    for (int i = 0; i < 200000; ++i)
        text += std::string(READ_SAMPLE) + "\n";
    const auto script = Script("long.txt", text);
    const auto reports = dir_ / "reports";
    const auto junit = dir_ / "junit.xml";
    const pid_t pid = Start(
        {QUILLON_CLI, "-r", READER_0, "-r", READER_1, "--report", reports.string(), "--junit", junit.string(), script});
    // Both readers under way: their reports exist once their runs have begun.
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        int partial = 0;
        for (const auto& entry : fs::directory_iterator(reports, ec))
            partial += entry.path().extension() == ".partial";
        if (partial == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGINT);
    const auto r = Wait(pid);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    for (const char* file : {"Virtual_PCD_00_00.json", "Virtual_PCD_00_01.json"}) {
        const auto json = nlohmann::json::parse(ReadFile(reports / file));
        EXPECT_EQ(json["summary"]["ended"], "stopped") << file;
        EXPECT_EQ(json["scripts"][0]["outcome"]["poweredOff"], true) << file;
    }
    const std::string xml = ReadFile(junit);
    EXPECT_EQ(test::SchemaErrors(junit.string(), QUILLON_JUNIT_XSD), "") << xml;
    EXPECT_NE(xml.find("<testsuites name=\"quillon-cli\" tests=\"2\" failures=\"0\" errors=\"2\""), std::string::npos)
        << xml;
}

TEST_F(ReadersE2e, JunitOfPassingFailingAndUnreachableReaders)
{
    const auto pass = Script("pass.txt", std::string(".power_on\n") + SELECT_SAMPLE + "\n");
    const auto fail = Script("fail.txt", std::string(".power_on\n") + "00B0 9F00 00 (9000)\n");
    const auto junit = dir_ / "junit.xml";
    // Port 1 on loopback: nothing listens there.
    const auto r = Cli({"-r", READER_0, "-r", READER_1, "-r", "tcp://127.0.0.1:1/Virtual PCD 00 00", "--junit",
                        junit.string(), pass, fail});
    EXPECT_EQ(r.Status, 3) << r.Out << r.Err;
    const std::string xml = ReadFile(junit);
    EXPECT_EQ(test::SchemaErrors(junit.string(), QUILLON_JUNIT_XSD), "") << xml;
    EXPECT_NE(xml.find("<testsuites name=\"quillon-cli\" tests=\"6\" failures=\"2\" errors=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(
        xml.find("<failure message=\"line 2: status 6D00, expected 9000\" type=\"failed\">line 2: 00B0 9F00 00 (9000)"),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"tcp://127.0.0.1:1/Virtual PCD 00 00\" tests=\"2\" failures=\"0\" "
                       "errors=\"1\" skipped=\"1\""),
              std::string::npos)
        << xml;
}

// The tests that swap or remove the card of slot 1 come last: a card put back can fail its first exchange.
TEST_F(ReadersE2e, ACardTakenOutFailsItsReaderWhileTheOtherCompletes)
{
    SwapCard1({"card-up", "1", "--remove-after", "3"});
    std::string text = ".power_on\n";
    for (int i = 0; i < 6; ++i)
        text += std::string(SELECT_SAMPLE) + "\n";
    const auto r = Cli({"-r", READER_0, "-r", READER_1, Script("gone.txt", text)});
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Virtual PCD 00 00  script 1/1  line 7 of 7  errors 0  passed\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Virtual PCD 00 01  script 1/1  line 5 of 7  errors 1  failed\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find("quillon-cli: Virtual PCD 00 01: " + (dir_ / "gone.txt").string() + ": line 5: "),
              std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("Virtual PCD 00 00"), std::string::npos) << r.Err;
}

TEST_F(ReadersE2e, ListVerboseShowsAnEmptySlotAndACardWithItsAtr)
{
    SwapCard1({"card-down", "1"});
    const auto r = Cli({"-l", "-v"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find(std::string(": ") + READER_0 + "\n   card present\n   ATR: 3B "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(std::string(": ") + READER_1 + "\n   empty\n"), std::string::npos) << r.Out;
    // The card found is left powered as it was: a run after the listing still works.
    const auto run = Cli({"-r", READER_0, Script("on.txt", std::string(".power_on\n") + SELECT_SAMPLE + "\n")});
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
}

} // namespace
} // namespace quillon
