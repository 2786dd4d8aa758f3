// quillon-cli decode inside one process: exit status, text and JSON for TLV, ATR and status words, the user's
// status-word file and the errors of its command line.
#include "CliApp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

// Fixture that runs RunCli inside the test process with standard output and error captured in
// memory, and points the tag tables and the user's configuration at known places so the results do
// not depend on the machine's own settings.
class DecodeCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id in the folder name keeps test binaries that run at the same time from
        // sharing one folder.
        dir_ = fs::temp_directory_path() / ("quillon-decode-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The tables of the source tree, and a user folder of the test's own.
        Set("QUILLON_DATA_DIR", QUILLON_DECODE_DATA);
        // Both variables point at the test folder, which is where UserFileGivesFamilyMeanings
        // writes its quillon/status-words.ini.
        Set("XDG_CONFIG_HOME", dir_.string());
        Set("HOME", dir_.string());
    }
    void TearDown() override
    {
        // Puts back each variable that Set changed: to the saved value, or unset when it had none
        // before.
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        // Also removes any user file that a test wrote, so the next test starts without one.
        fs::remove_all(dir_);
    }
    // Records a variable's former value before overwriting it, so TearDown can restore it; a
    // variable that was absent is saved as nullopt.
    void Set(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        // The value is copied into a std::string before setenv runs, because setenv may invalidate
        // the pointer that getenv returned.
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }

    // Prepends the program name so that the arguments form a whole command line, then runs it with
    // both streams sent to memory; out_ and err_ hold only the latest run.
    int Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "quillon-cli");
        char* outBuffer = nullptr;
        char* errBuffer = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        TCliEnvironment environment;
        environment.Out = open_memstream(&outBuffer, &outSize);
        environment.Err = open_memstream(&errBuffer, &errSize);
        const int status = RunCli(args, environment);
        // open_memstream sets its buffer and size reliably only after fflush or fclose, so the
        // streams are closed before they are read.
        std::fclose(environment.Out);
        std::fclose(environment.Err);
        // Copying by size keeps any NUL bytes in the output, and the malloc'd buffers are then
        // freed.
        out_.assign(outBuffer, outSize);
        err_.assign(errBuffer, errSize);
        std::free(outBuffer);
        std::free(errBuffer);
        return status;
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string out_;
    std::string err_;
};

// One command line, the exit status it must give, and a text that must appear in its output.
struct TCase
{
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    const char* Out; ///< a part of standard output, or of standard error for status 2
};

// Status 0 means the value was decoded, 1 means it was read but is not valid BER-TLV or a valid
// ATR, and 2 means a command-line error reported on standard error;
// ValueOverSeveralArgumentsAndLines shows that spaces, colons, line ends and several arguments are
// accepted in a value.
const TCase CASES[] = {
    {"TlvTree",
     {"decode", "6F108408A000000151000000A5049F6501FF"},
     0,
     "\n  A5 Proprietary information (BER-TLV), 4 bytes\n"
     "    9F65 Maximum length of data field in command message, 1 byte: FF = 255\n"},
    {"ValueOverSeveralArgumentsAndLines", {"decode", "6F 03\n", "84:01\r\nAA"}, 0, "  84 DF name, 1 byte: AA\n"},
    {"NotTlvExitsOne",
     {"decode", "6F2001"},
     1,
     "Not BER-TLV (tag 6F at byte 0 has length 32, beyond the 1 bytes left): 6F2001\n"},
    {"StatusWord", {"decode", "--sw", "63C1"}, 0, "63C1: Verification failed: 1 tries left (ISO 7816-4)\n"},
    {"StatusWordWithEquals", {"decode", "--sw=6A 82"}, 0, "6A82: File or application not found (ISO 7816-4)\n"},
    {"Atr", {"decode", "--atr", "3B 68 00 00 80 66 A2 06 02 01 32 0E"}, 0, "00  TC1      extra guard time N=0"},
    {"AtrWithWrongCheckByteExitsOne",
     {"decode", "--atr", "3BDB960080B1FE451F830031C064C7FC1000019000 75"},
     1,
     "Not a valid ATR: wrong check byte TCK: 75, should be 74\n"},
    {"NoValue", {"decode"}, 2, "decode: no value given"},
    {"NotHex", {"decode", "6F0G"}, 2, "decode: not hex: 6F0G"},
    {"StatusWordOfThreeBytes", {"decode", "--sw", "900000"}, 2, "--sw takes two bytes"},
    {"AtrAndStatusWord", {"decode", "--atr", "3B00", "--sw", "9000"}, 2, "--atr and --sw do not go together"},
    {"UnknownOption", {"decode", "--tree", "6F00"}, 2, "decode: unknown option --tree"},
    {"OptionWithoutValue", {"decode", "--sw"}, 2, "decode: --sw needs a value"},
};

// Adds the parameter to the fixture, so each CASES entry runs with its own fresh environment and
// folder.
class DecodeCommandCase : public DecodeCommand, public ::testing::WithParamInterface<TCase>
{
};

TEST_P(DecodeCommandCase, PrintsAndExitsAsExpected)
{
    const TCase& c = GetParam();
    // Streaming both buffers shows everything the run printed if the status is wrong.
    EXPECT_EQ(Run(c.Args), c.Status) << out_ << err_;
    // Only status 2 is checked on standard error; the other runs must also leave standard error
    // empty.
    const std::string& where = c.Status == 2 ? err_ : out_;
    EXPECT_NE(where.find(c.Out), std::string::npos) << where;
    if (c.Status != 2) {
        EXPECT_EQ(err_, "");
    }
}

// The name lambda gives each case its Name, which must be unique and made only of letters, digits
// and underscores for gtest to accept it.
INSTANTIATE_TEST_SUITE_P(Decode, DecodeCommandCase, ::testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

// Several runs share one fixture, and each Run replaces out_, so every result is parsed before the
// next run.
TEST_F(DecodeCommand, JsonOfTreeAtrAndStatusWordParses)
{
    ASSERT_EQ(Run({"decode", "--json", "E3114F08A0000001510000009F70010FC5019E"}), 0) << err_;
    const auto tree = nlohmann::json::parse(out_);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["tag"], "E3");
    EXPECT_EQ(tree[0]["children"][2]["name"], "Privileges");
    EXPECT_EQ(tree[0]["children"][2]["meaning"],
              "Security Domain, Card Lock, Card Terminate, Card Reset (Default Selected), CVM Management");

    // A value that is not BER-TLV still gives parseable JSON on exit 1, with the input under
    // "hex".
    ASSERT_EQ(Run({"decode", "--json", "6F05840100"}), 1);
    EXPECT_EQ(nlohmann::json::parse(out_)["hex"], "6F05840100");

    ASSERT_EQ(Run({"decode", "--json", "--atr", "3BDB960080B1FE451F830031C064C7FC100001900074"}), 0) << err_;
    const auto atr = nlohmann::json::parse(out_);
    EXPECT_EQ(atr["valid"], true);
    EXPECT_EQ(atr["protocols"], nlohmann::json::array({0, 1}));
    EXPECT_EQ(atr["bytes"][2]["name"], "TA1");

    // --json is given after the status word here, so options are accepted after the value as well
    // as before it.
    ASSERT_EQ(Run({"decode", "--sw", "6283", "--json"}), 0);
    const auto sw = nlohmann::json::parse(out_);
    EXPECT_EQ(sw["sw"], "6283");
    EXPECT_EQ(sw["meanings"].size(), 3u);
    EXPECT_EQ(sw["meanings"][1]["source"], "GlobalPlatform");
}

// The [all] section applies without --family, and [Acme] only with --family Acme; its 6Fxx entry
// matches 6F01 and fills {x} with 01.
TEST_F(DecodeCommand, UserFileGivesFamilyMeanings)
{
    fs::create_directories(dir_ / "quillon");
    std::ofstream(dir_ / "quillon" / "status-words.ini") << "[all]\n6F01 = Applet threw an exception\n"
                                                         << "[Acme]\n6Fxx = Acme internal error {x}\n";
    ASSERT_EQ(Run({"decode", "--sw", "6F01"}), 0);
    EXPECT_EQ(out_, "6F01: Applet threw an exception (all)\n");
    ASSERT_EQ(Run({"decode", "--sw", "6F01", "--family", "Acme"}), 0);
    EXPECT_EQ(out_, "6F01: Acme internal error 01 (Acme)\n");

    // Without an append flag the ofstream truncates, so the file now holds only the malformed
    // line, which must give exit 2 with that line in the message.
    std::ofstream(dir_ / "quillon" / "status-words.ini") << "[all]\nnot a status word = x\n";
    EXPECT_EQ(Run({"decode", "--sw", "6F01"}), 2);
    EXPECT_NE(err_.find("not a status word"), std::string::npos) << err_;
}

TEST_F(DecodeCommand, MissingTablesAreASetUpError)
{
    // A second Set points the tables at a folder that does not exist; the run must fail before
    // printing anything on standard output.
    Set("QUILLON_DATA_DIR", (dir_ / "none").string());
    EXPECT_EQ(Run({"decode", "6F00"}), 2);
    EXPECT_NE(err_.find("no tag table"), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
}

// Help is printed both for the whole program and for the decode command, each on standard output
// with exit 0.
TEST_F(DecodeCommand, HelpShowsTheDecodeCommand)
{
    ASSERT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out_.find("quillon-cli decode [--json] --atr HEX"), std::string::npos);
    ASSERT_EQ(Run({"decode", "--help"}), 0);
    EXPECT_NE(out_.find("--family NAME"), std::string::npos);
}

} // namespace
} // namespace quillon::cli
