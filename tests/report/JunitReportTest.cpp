// The JUnit XML report checked against the schema CI reporters follow: every kind of test case, text that XML
// cannot carry as it stands, and a document that ends early.
#include "JunitReport.h"
#include "SchemaCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so that Has sees exactly the bytes the report wrote; a
// missing file gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class JunitReport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder is per process and per test, so concurrent runs never share a junit.xml.
        dir_ = fs::temp_directory_path() / ("quillon-junit-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // remove_all also takes any temporary file left beside the report.
    void TearDown() override { fs::remove_all(dir_); }
    // Finds a fragment anywhere in the document; the structure itself is checked by the schema in
    // Load.
    bool Has(const std::string& text) const { return doc_.find(text) != std::string::npos; }
    void Load()
    {
        // SchemaErrors returns an empty string for a valid document; otherwise the whole document
        // is printed with its errors.
        doc_ = ReadFile(dir_ / "junit.xml");
        EXPECT_EQ(test::SchemaErrors((dir_ / "junit.xml").string(), QUILLON_JUNIT_XSD), "") << doc_;
    }

    fs::path dir_;
    std::string doc_;
};

TEST_F(JunitReport, EveryKindOfCaseIsValidAndCounted)
{
    TJunitReport report("quillon-cli");
    std::string error;
    ASSERT_TRUE(report.Begin((dir_ / "junit.xml").string(), error)) << error;
    auto& a = report.AddSuite("Reader A", "2021-03-05T14:07:09");
    // A reader name holding "://" and ":" must come through unchanged as the classname of b's
    // cases.
    auto& b = report.AddSuite("tcp://lab-2:2007/Net Reader", "2021-03-05T14:07:09");

    a.BeginScript("pass.txt");
    a.AddLog("Started: 05.03.2021 14-07-09.123", 3);
    a.BeginLine(1, ".power_on", {});
    a.AddLog("ATR ...", 1);
    // The time 1234 is written as time="1.234", so it counts milliseconds.
    a.EndScript({TJunitVerdict::Passed, {}, 0, 1234}, {});

    a.BeginScript("fail.txt");
    a.BeginLine(1, ".power_on", {});
    a.BeginLine(2, "80CA 9F7F 00 [9F7F 01] (9000)", {});
    a.AddLog("Data Error", 4);
    a.BeginLine(3, "80CA 0042 00 (9000)", {0, 1, 0}); // line 2 counted a data error and went on
    a.AddLog("Status Error <6A88>", 4);
    a.EndScript({TJunitVerdict::Failed, {}, 3, 20}, {1, 1, 0});
    a.SkipScript("later.txt", "not run: an earlier script failed");

    b.BeginScript("stop.txt");
    b.BeginLine(1, ".power_on", {});
    // A Stopped verdict is written as an <error> of type "stopped" carrying its message, and is
    // counted under errors rather than failures.
    b.EndScript({TJunitVerdict::Stopped, "stopped at line 2", 2, 5}, {});
    b.SkipScript("later.txt", "not run: the run was stopped");
    ASSERT_TRUE(report.Finish(error)) << error;

    Load();
    // tests="5" is A's three cases (pass, fail, skipped) plus b's two; failures="1" comes from
    // fail.txt and errors="1" from stop.txt. The top time is Reader A's 1234 + 20 ms; b's 5 ms is
    // not added to it.
    EXPECT_TRUE(Has("<testsuites name=\"quillon-cli\" tests=\"5\" failures=\"1\" errors=\"1\" time=\"1.254\">"));
    EXPECT_TRUE(
        Has("<testsuite name=\"Reader A\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" time=\"1.254\""));
    EXPECT_TRUE(Has("<testcase name=\"pass.txt\" classname=\"Reader A\" time=\"1.234\">\n<system-out>Started: "));
    // The first failing line is the message; the text holds every failing line with its log lines.
    EXPECT_TRUE(Has("<failure message=\"line 2: 80CA 9F7F 00 [9F7F 01] (9000)\" type=\"failed\">line 2: 80CA 9F7F 00 "
                    "[9F7F 01] (9000)\n    Data Error\nline 3: 80CA 0042 00 (9000)\n    Status Error &lt;6A88&gt;\n"
                    "</failure>"))
        << doc_;
    EXPECT_TRUE(Has("<error message=\"stopped at line 2\" type=\"stopped\"/>"));
    EXPECT_TRUE(Has("<skipped message=\"not run: the run was stopped\"/>"));
    EXPECT_TRUE(Has("classname=\"tcp://lab-2:2007/Net Reader\""));
    // After Finish no "junit.xml.<pid>.partial" file may remain beside the target.
    EXPECT_FALSE(fs::exists(dir_ / ("junit.xml." + std::to_string(::getpid()) + ".partial")));
}

TEST_F(JunitReport, TextXmlCannotCarryIsEscapedOrReplaced)
{
    TJunitReport report("quillon-cli");
    std::string error;
    ASSERT_TRUE(report.Begin((dir_ / "junit.xml").string(), error)) << error;
    auto& suite = report.AddSuite("Reader \"<&>\"", "2021-03-05T14:07:09");
    // The control byte 01 and the byte FF, which is never valid UTF-8, each become U+FFFD (EF BF
    // BD) in the name attribute.
    suite.BeginScript("odd\x01name\xFF.txt");
    // This text holds a CDATA end marker and an ESC control byte; only the schema check in Load
    // covers it.
    suite.BeginLine(1, "00A4 ]]> \x1B[31m", {});
    // Expected output: each Latin-1 E9 becomes one U+FFFD, the cut sequence E2 82 becomes two, EF
    // BF BF (U+FFFF, which XML does not allow) becomes three, and CR is written as &#13; so that
    // XML line-end handling keeps it.
    suite.AddLog("Latin-1 \xE9t\xE9, cut \xE2\x82, \xEF\xBF\xBF, CR\r", 0);
    suite.EndScript({TJunitVerdict::Failed, {}, 1, 0}, {1, 0, 0});
    ASSERT_TRUE(report.Finish(error)) << error;
    Load();
    EXPECT_TRUE(Has("Latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD, cut \xEF\xBF\xBD\xEF\xBF\xBD, "
                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD, CR&#13;"));
    EXPECT_TRUE(Has("name=\"odd\xEF\xBF\xBDname\xEF\xBF\xBD.txt\" classname=\"Reader &quot;&lt;&amp;&gt;&quot;\""));
}

// With a reason passed to EndLine, the failure message uses the reason instead of the line text,
// while the failure text still starts with the line itself.
TEST_F(JunitReport, TheFailureMessageSaysWhyTheLineFailed)
{
    TJunitReport report("quillon-cli");
    std::string error;
    ASSERT_TRUE(report.Begin((dir_ / "junit.xml").string(), error)) << error;
    auto& suite = report.AddSuite("Reader A", "2021-03-05T14:07:09");
    suite.BeginScript("why.txt");
    suite.BeginLine(1, ".power_on", {});
    suite.EndLine(0, {});
    suite.BeginLine(2, "00A4 040 (9000)", {});
    suite.EndLine(-1, {0, 0, 1}, "odd number of hex digits in the command (column 6)");
    suite.AddLog("Script execution time: 00-00-00.010", 3);
    suite.EndScript({TJunitVerdict::Failed, {}, 2, 10}, {0, 0, 1});
    ASSERT_TRUE(report.Finish(error)) << error;
    Load();
    EXPECT_TRUE(Has("<failure message=\"line 2: odd number of hex digits in the command (column 6)\" type=\"failed\">"
                    "line 2: 00A4 040 (9000)\n"));
}

// Leaving the inner block destroys the report without Finish; the target must still hold a
// schema-valid document whose open case is an error.
TEST_F(JunitReport, AReportNeverFinishedIsPutInPlaceWithTheOpenCaseAsAnError)
{
    {
        TJunitReport report("quillon-cli");
        std::string error;
        ASSERT_TRUE(report.Begin((dir_ / "junit.xml").string(), error)) << error;
        auto& suite = report.AddSuite("Reader A", "2021-03-05T14:07:09");
        suite.BeginScript("cut.txt");
        suite.BeginLine(7, "00B0 0000 00", {});
    }
    Load();
    EXPECT_TRUE(Has("<error message=\"the run ended inside the script\" type=\"error\"/>"));
}

TEST_F(JunitReport, AnUnwritableTargetIsSaidAtBegin)
{
    TJunitReport report("quillon-cli");
    std::string error;
    // The "missing" folder is never created, so Begin must fail at once and name the problem in
    // error.
    EXPECT_FALSE(report.Begin((dir_ / "missing" / "junit.xml").string(), error));
    EXPECT_NE(error.find("cannot write the JUnit report"), std::string::npos) << error;
}

} // namespace
} // namespace quillon
