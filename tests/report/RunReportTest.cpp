// The streaming run report read back by an independent parser: its strings, the order of its keys, the
// closing of runs that end early, and the temporary file that only takes the target's name at the end.
#include "RunReport.h"
#include "JsonText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lists an object's keys in document order. ordered_json keeps them as parsed, whereas plain json
// sorts them, so the key-order checks depend on this type.
std::vector<std::string> Keys(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

TEST(JsonText, StringsParseBackToTheirTextWithMalformedUtf8Replaced)
{
    // U+FFFD in UTF-8: what each malformed byte must come back as.
    const std::string R = "\xEF\xBF\xBD";
    const struct
    {
        std::string In;
        std::string Out;
    } cases[] = {
        {"plain text", "plain text"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {std::string("\b\f\n\r\t\x01\x1F\x7F", 8), std::string("\b\f\n\r\t\x01\x1F\x7F", 8)},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // 2, 3 and 4 bytes
        {"\xE9t\xE9", R + "t" + R},                                                       // Latin-1 bytes
        {"\xC0\xAF", R + R},                                                              // overlong slash
        {"\xE0\x80\xAF", R + R + R},                                                      // overlong, three bytes
        {"\xED\xA0\x80", R + R + R},                                                      // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                                              // above U+10FFFF
        {"\xE2\x82", R + R},                                                              // cut short at the end
        {"\xE2\x82x", R + R + "x"},                                                       // cut short before ASCII
        {"\x80\xBF\xFE\xFF", R + R + R + R}, // stray continuation and never-valid bytes
    };
    for (const auto& c : cases) {
        std::string out;
        // Appends the text as a quoted JSON string, which must parse back to Out. Invalid bytes
        // are replaced one for one, e.g. the overlong C0 AF gives two U+FFFD, and the x after the
        // cut E2 82 survives.
        AppendJsonString(out, c.In);
        json parsed;
        // ASSERT stops the loop at the first output that fails to parse and prints it.
        ASSERT_NO_THROW(parsed = json::parse(out)) << out;
        EXPECT_EQ(parsed.get<std::string>(), c.Out) << out;
    }
}

TEST(JsonText, EveryByteStringGivesValidJson)
{
    // 768 bytes in three passes, each byte being (b * (1, 3 or 5) + 0, 1 or 2) & 0xFF; for example
    // round 1 with b 100 gives 301 & 0xFF = 45. An odd multiplier makes each pass a permutation of
    // all 256 values, so every byte occurs three times, next to different neighbours.
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<char>((b * (round * 2 + 1) + round) & 0xFF));
    // 40-byte windows every 7 bytes; substr clamps at the end, so the last window, starting at
    // 763, holds 5 bytes. json::accept returns false instead of throwing.
    for (size_t start = 0; start < all.size(); start += 7) {
        std::string out;
        AppendJsonString(out, std::string_view(all).substr(start, 40));
        EXPECT_TRUE(json::accept(out)) << start;
    }
}

class RunReportFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("quillon-report-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // Each test writes its report to run.json in its own folder.
        target_ = dir_ / "run.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names of every file in the folder, used to see whether a temporary file sits beside the
    // target. directory_iterator order is unspecified, so callers compare a single name or a
    // count.
    std::vector<fs::path> Files() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir_))
            files.push_back(entry.path().filename());
        return files;
    }

    fs::path dir_;
    fs::path target_;
};

// A script of three lines whose third fails, as the run sequence drives the report.
void FailingRun(TRunReport& report)
{
    report.BeginScript("a.txt");
    // Logged before any BeginLine, this goes to the script's own log, as checked further down.
    report.AddLog("Started: 05.03.2021 14-07-09.123", 3);
    report.BeginLine(1, ".power_on", {});
    report.AddLog(".power_on", 0);
    report.AddLog("3B 00", 1);
    report.BeginLine(2, "00A4 0400 00 (9000)", {});
    report.AddLog("00A4 0400 00 (9000)", 0);
    report.AddExchange("00A4040000", "9000", 0, 12);
    report.BeginLine(3, "80CA 0042 00 (9000)", {});
    report.AddLog("80CA 0042 00 (9000)", 0);
    // The failed transmit has an empty response; 0x80100069 is above INT32_MAX, hence the cast,
    // and the report writes it back as the hex text "80100069".
    report.AddExchange("80CA004200", "", static_cast<int32_t>(0x80100069), 5);
    report.EndLine(-1, {1, 0, 0}, "SCardTransmit : (80100069) The smart card has been removed");
    report.AddLog(".POWER_OFF", 0);
    report.AddLog("Script execution time: 00-00-00.010", 3);
    report.EndScript({TRunEnded::Failed, 4, 3, 3, {1, 0, 0}, true, 10});
}

TEST_F(RunReportFile, RecordsKeepTheirReadingOrderAndTheClosingLinesGoToTheScript)
{
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", true, "127.0.0.1"}, error)) << error;
        FailingRun(report);
        // Summary values for the run: ended, reason and exit status 1.
        ASSERT_TRUE(report.Finish({TRunEnded::Failed, "a.txt: line 3 failed", 1}, error)) << error;
    }
    // After Finish the folder holds run.json alone.
    EXPECT_EQ(Files(), std::vector<fs::path>{"run.json"}); // the temporary file took the target's name
    const auto doc = ordered_json::parse(ReadFile(target_));
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"program", "reader", "scripts", "summary"}));
    EXPECT_EQ(doc["program"], "quillon-test");
    // The reader given to Begin comes back as name, remote and host.
    EXPECT_EQ(doc["reader"], (ordered_json{{"name", "Reader A"}, {"remote", true}, {"host", "127.0.0.1"}}));

    const auto& script = doc["scripts"][0];
    EXPECT_EQ(Keys(script), (std::vector<std::string>{"file", "lines", "log", "outcome"}));
    ASSERT_EQ(script["lines"].size(), 3u);
    const auto& failed = script["lines"][2];
    // Each line record repeats its file and line number; reason is present only on a failed line,
    // as the next checks show.
    EXPECT_EQ(Keys(failed),
              (std::vector<std::string>{"file", "line", "text", "result", "reason", "exchanges", "errors", "log"}));
    EXPECT_EQ(failed["reason"], "SCardTransmit : (80100069) The smart card has been removed");
    EXPECT_FALSE(script["lines"][1].contains("reason")) << "a line that passed has none";
    EXPECT_EQ(failed["file"], "a.txt");
    EXPECT_EQ(failed["line"], 3);
    EXPECT_EQ(failed["result"], -1);
    // The {1, 0, 0} given to EndLine comes back as status, data and syntax counts.
    EXPECT_EQ(failed["errors"], (ordered_json{{"status", 1}, {"data", 0}, {"syntax", 0}}));
    // The failed exchange has no response key, its result as eight hex digits, and timeUs from the
    // last argument of AddExchange.
    EXPECT_EQ(failed["exchanges"], ordered_json::parse(R"([{"command":"80CA004200","result":"80100069","timeUs":5}])"));
    EXPECT_EQ(failed["log"], ordered_json::parse(R"j([{"style":0,"text":"80CA 0042 00 (9000)"}])j"));
    EXPECT_EQ(script["lines"][1]["exchanges"][0]["response"], "9000");
    EXPECT_EQ(script["lines"][0]["log"].size(), 2u);
    const auto scriptLog = ordered_json::parse(R"([{"style":3,"text":"Started: 05.03.2021 14-07-09.123"},
        {"style":0,"text":".POWER_OFF"},{"style":3,"text":"Script execution time: 00-00-00.010"}])");
    EXPECT_EQ(script["log"], scriptLog);
    EXPECT_EQ(script["outcome"]["ended"], "failed");
    EXPECT_EQ(script["outcome"]["stoppedAtLine"], 3);

    const auto& summary = doc["summary"];
    EXPECT_EQ(Keys(summary)[0], "ended");
    EXPECT_EQ(summary["ended"], "failed");
    EXPECT_EQ(summary["reason"], "a.txt: line 3 failed");
    EXPECT_EQ(summary["exitStatus"], 1);
    EXPECT_EQ(summary["linesRun"], 3);
    EXPECT_EQ(summary["completed"], false);
    EXPECT_EQ(summary["errorCount"], 1);
}

TEST_F(RunReportFile, TheTargetIsReplacedOnlyWhenTheReportIsFinished)
{
    // A previous report already stands at the target.
    std::ofstream(target_) << "the previous report";
    TRunReport report("quillon-test");
    std::string error;
    ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
    report.BeginScript("a.txt");
    // 20000 lines outgrow what the report holds in memory, so part of it is written to disk before
    // Finish.
    for (int i = 1; i <= 20000; ++i)
        report.BeginLine(i, ".display 0102030405060708", {}); // more than one block reaches the disk
    EXPECT_EQ(ReadFile(target_), "the previous report");
    // The old target plus the report's temporary file.
    ASSERT_EQ(Files().size(), 2u);
    report.EndScript({TRunEnded::Completed, 20000, 20000, 0, {}, false, 1});
    ASSERT_TRUE(report.Finish({TRunEnded::Completed, "", 0}, error)) << error;
    EXPECT_EQ(json::parse(ReadFile(target_))["scripts"][0]["lines"].size(), 20000u);
    // Finish leaves only the target, now holding the new report.
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(RunReportFile, ARunThatEndsEarlyStillLeavesAValidDocument)
{
    // Stopped in the middle of a line: the open line and script are closed with what is known.
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
        report.BeginScript("a.txt");
        report.BeginLine(1, "00A4 0400 00", {});
        report.AddExchange("00A4040000", "9000", 0, 12);
        // Finish is called with a line and a script still open; they are closed with line result
        // -1 and stoppedAtLine 1, and the exchange already recorded is kept.
        ASSERT_TRUE(report.Finish({TRunEnded::Stopped, "stopped by the user", 130}, error)) << error;
    }
    auto doc = json::parse(ReadFile(target_));
    EXPECT_EQ(doc["summary"]["ended"], "stopped");
    EXPECT_EQ(doc["scripts"][0]["outcome"]["ended"], "stopped");
    EXPECT_EQ(doc["scripts"][0]["outcome"]["stoppedAtLine"], 1);
    EXPECT_EQ(doc["scripts"][0]["lines"][0]["result"], -1);
    EXPECT_EQ(doc["scripts"][0]["lines"][0]["exchanges"].size(), 1u);

    // Stopped before line 3: line 2 ran whole, and the run's closing lines belong to the script.
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
        report.BeginScript("a.txt");
        report.AddLog("Started: 05.03.2021 14-07-09.123", 3);
        report.BeginLine(1, ".power_on", {});
        report.BeginLine(2, "00A4 0400 00", {});
        report.AddLog("00A4 0400 00", 0);
        report.EndLine(0, {});
        report.AddLog("Run stopped before line 3 of 4", 3);
        report.AddLog(".POWER_OFF", 0);
        report.AddLog("Script execution time: 00-00-00.010", 3);
        report.EndScript({TRunEnded::Stopped, 4, 2, 3, {}, true, 10});
        ASSERT_TRUE(report.Finish({TRunEnded::Stopped, "stopped at line 3", 130}, error)) << error;
    }
    doc = json::parse(ReadFile(target_));
    const auto& stopped = doc["scripts"][0];
    EXPECT_EQ(stopped["lines"][1]["result"], 0);
    EXPECT_EQ(stopped["lines"][1]["log"].size(), 1u);
    // Four script log entries: Started, the stop notice, .POWER_OFF and the execution time.
    EXPECT_EQ(stopped["log"].size(), 4u);
    EXPECT_EQ(stopped["log"][1]["text"], "Run stopped before line 3 of 4");
    EXPECT_EQ(stopped["outcome"]["ended"], "stopped");

    // Never finished (an exception unwound the caller): closed as an error run, with no exit status.
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
        report.BeginScript("a.txt");
        // The report is destroyed without Finish, so the summary must read "error" and carry no
        // exitStatus.
        report.BeginLine(1, ".power_on", {});
    }
    doc = json::parse(ReadFile(target_));
    EXPECT_EQ(doc["summary"]["ended"], "error");
    EXPECT_FALSE(doc["summary"].contains("exitStatus"));
    EXPECT_EQ(doc["scripts"][0]["lines"].size(), 1u);

    // Ended before any script began.
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"", false, ""}, error)) << error;
        // Finishing before any BeginScript gives an empty scripts array and a script count of 0.
        ASSERT_TRUE(report.Finish({TRunEnded::Error, "no reader", 2}, error)) << error;
    }
    doc = json::parse(ReadFile(target_));
    EXPECT_TRUE(doc["scripts"].empty());
    EXPECT_EQ(doc["summary"]["scripts"], 0);
}

TEST_F(RunReportFile, ALineLongerThanItsMemoryKeepsEveryExchangeInOrder)
{
    // A .call of a long file is one line of the calling script.
    const int count = static_cast<int>(TRunReport::LineMemoryLimit / 60) + 1000;
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
        report.BeginScript("a.txt");
        report.BeginLine(1, ".call long.txt", {});
        for (int i = 0; i < count; ++i) {
            // The response text and timeUs are the index, so positions in the output can be
            // checked against the order of the calls.
            report.AddExchange("00B0000000", std::to_string(i), 0, i);
            report.AddLog(std::to_string(i), 1);
        }
        report.EndScript({TRunEnded::Completed, 1, 1, 0, {}, false, 1});
        ASSERT_TRUE(report.Finish({TRunEnded::Completed, "", 0}, error)) << error;
    }
    const auto doc = json::parse(ReadFile(target_));
    const auto& line = doc["scripts"][0]["lines"][0];
    ASSERT_EQ(line["exchanges"].size(), static_cast<size_t>(count));
    ASSERT_EQ(line["log"].size(), static_cast<size_t>(count));
    // A stride of 997 samples the whole range, across the part that outgrew memory as well as the
    // rest.
    for (int i = 0; i < count; i += 997) {
        EXPECT_EQ(line["exchanges"][static_cast<size_t>(i)]["timeUs"], i);
        EXPECT_EQ(line["log"][static_cast<size_t>(i)]["text"], std::to_string(i));
    }
    // The last log entry shows that the tail was written too.
    EXPECT_EQ(line["log"].back()["text"], std::to_string(count - 1));
}

TEST_F(RunReportFile, ATargetThroughALinkReplacesTheLinkedFileAndAMissingFolderIsRefused)
{
    fs::create_directories(dir_ / "kept");
    std::ofstream(dir_ / "kept" / "real.json") << "old";
    // A relative link, resolved against the folder that holds target_.
    fs::create_symlink("kept/real.json", target_);
    {
        TRunReport report("quillon-test");
        std::string error;
        ASSERT_TRUE(report.Begin(target_.string(), {"Reader A", false, ""}, error)) << error;
        ASSERT_TRUE(report.Finish({TRunEnded::Completed, "", 0}, error)) << error;
    }
    // The link stays a link, and the report is written to the file it points at.
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(json::parse(ReadFile(dir_ / "kept" / "real.json"))["summary"]["ended"], "completed");

    TRunReport report("quillon-test");
    std::string error;
    // The parent folder "absent" does not exist, so Begin fails and its error names the path.
    EXPECT_FALSE(report.Begin((dir_ / "absent" / "run.json").string(), {"Reader A", false, ""}, error));
    EXPECT_NE(error.find("absent/run.json"), std::string::npos) << error;
    // After a failed Begin, Finish also fails.
    EXPECT_FALSE(report.Finish({TRunEnded::Completed, "", 0}, error));
}

} // namespace
} // namespace quillon
