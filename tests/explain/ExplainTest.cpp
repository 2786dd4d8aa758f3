// The explanation lines: each right after the line it explains, from the installed tables; none without an
// explainer or while the log is off.
#include "DecodeExplainer.h"
#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace quillon::test {
namespace {

// One parameterised case: script lines run on a card already powered on, and the log lines that
// must appear one right after another somewhere in the transcript.
struct TExplainCase
{
    // Becomes the test name suffix through the generator at INSTANTIATE_TEST_SUITE_P, so it may
    // hold only letters, digits and underscores, as gtest requires.
    const char* Name;
    std::vector<std::string> Lines;
    /// "style|text" lines that must follow each other in the log; a text ending in '*' matches as a prefix.
    std::vector<std::string> Expected;
};

// Meanings from ISO 7816-4 as the installed table words them; trees as `quillon-cli decode` writes them.
const TExplainCase kCases[] = {
    {"StatusMeaningThenTreeAfterTheStatusLine",
     {"00A4 0400 07 A0000000031010 (9000)"},
     {"1|Status      90 00*", "6|            9000: *",
      "6|            6F File control information (FCI template), 3 bytes", "6|              84 DF name, 1 byte: AA",
      "0|.POWER_OFF"}},
    {"DataThatAreNotTlvGetNoTree",
     {"80CA 0001 00 (9000)"},
     {"1|Status      90 00*", "6|            9000: *", "0|.POWER_OFF"}},
    {"AtrTakenApartAfterTheAtrLine",
     {".power_on"},
     {"1|ATR *", "6|            3B  TS       direct convention", "6|            8A  T0 *"}},
    {"StatusMismatchGivesExpectedAgainstReceivedAfterTheBanner",
     {"80CA 0042 00 (9000)"},
     {"4|Status      6A 88*", "6|            6A88: Referenced data or reference data not found (ISO 7816-4)",
      "4|  ***********************", "4|  *   Status Error      *", "4|  ***********************",
      "6|            Expected 9000: *", "6|            Received 6A88: Referenced data or reference data not found*"}},
    {"WildcardStatusHasNoMeaningOfItsOwn",
     {"80CA 0042 00 (90XX)"},
     {"4|  ***********************", "6|            Expected 90XX", "6|            Received 6A88: *"}},
    {"DataMismatchGivesTheFirstDifferingByteAfterTheBanner",
     {"00A4 0400 07 A0000000031010 [6F 04] (9000)"},
     {"4|  *   Data Error        *", "4|  ***********************",
      "6|            Reason: data byte 2: expected 04, received 03", "1|Status      90 00*"}},
    {"SyntaxBannerGetsTheEngineReason",
     {"00A4 %NOPE"},
     {"4|  *   Syntax Error      *", "4|  ***********************",
      "6|            Reason: variable %nope is not defined"}},
    {"HexFaultGetsItsReason", {"00A4 04 0G"}, {"0|00A4 04 0G", "6|            Reason: *"}},
    {"PiecesExplainEachStatusAndTheWholeTreeAtTheEnd",
     {".define %AUTO_GET_RESPONSE 1", "80CA 00FF 00 (9000)"},
     {"1|Status      61 02*", "6|            6102: *", "5|GET RESPONSE (automatic)", "1|Command     00 C0 00 00  02*",
      "1|Data In     ", "1|Data Out    84 01*", "1|Status      90 00*", "6|            9000: *",
      "6|            6F File control information (FCI template), 3 bytes", "6|              84 DF name, 1 byte: AA"}},
};

// Compares one logged line with one Expected pattern: with a trailing '*', rfind(prefix, 0) == 0
// tests only the start, so "1|Status      90 00*" matches "1|Status      90 00 ..." whatever
// follows; without it the line must be equal, and an empty pattern matches only an empty line.
bool Matches(const std::string& pattern, const std::string& line)
{
    if (!pattern.empty() && pattern.back() == '*')
        return line.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == line;
}

class ExplainLines : public EngineTest, public ::testing::WithParamInterface<TExplainCase>
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(explainer.Load(QUILLON_DECODE_DATA, "", {}, error)) << error;
        // Commands are keyed without spaces. 80CA004200 gets only the status 6A 88 for the
        // mismatch cases. 80CA00FF00 gets data 6F 03 with status 61 02, so with %AUTO_GET_RESPONSE
        // the engine sends 00C0000002 and gets 84 01 AA 9000, which completes the tree 6F 03 84 01
        // AA.
        card->Answer("00A4040007A0000000031010", "6F 03 84 01 AA 9000")
            .Answer("80CA000100", "12 34 9000")
            .Answer("80CA004200", "6A 88")
            .Answer("80CA00FF00", "6F 03 61 02")
            .Answer("00C0000002", "84 01 AA 9000");
        // The engine keeps a pointer to the member explainer, which lives as long as the fixture
        // does.
        engine->SetExplainer(&explainer);
        ASSERT_TRUE(engine->ListReaders());
        // front() needs ListReaders to have found at least one reader on the card.
        engine->SetReaderName(card->Readers.front());
    }

    // Splits the sink's transcript into lines, without their '\n', so std::search can match them
    // one by one against the "style|text" patterns.
    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::istringstream in(sink.Transcript());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TDecodeExplainer explainer;
};

TEST_P(ExplainLines, FollowTheLinesTheyExplain)
{
    const TExplainCase& c = GetParam();
    // Powering on before the case's lines lets command lines reach the card; the PowerOff after
    // them adds the ".POWER_OFF" line that some cases expect after the tree.
    engine->ExecuteLine(".power_on");
    Run(c.Lines);
    engine->PowerOff();
    const std::vector<std::string> log = Log();
    // std::search finds the first place where every Expected pattern matches consecutive log
    // lines; the predicate takes (log line, pattern) in the order std::search passes them. An
    // empty Expected would match at begin().
    const auto found =
        std::search(log.begin(), log.end(), c.Expected.begin(), c.Expected.end(),
                    [](const std::string& line, const std::string& pattern) { return Matches(pattern, line); });
    // On failure the whole transcript is printed, so the real log can be compared with the
    // patterns.
    EXPECT_NE(found, log.end()) << sink.Transcript();
}

// For example, the second case runs as
// Explain/ExplainLines.FollowTheLinesTheyExplain/DataThatAreNotTlvGetNoTree.
INSTANTIATE_TEST_SUITE_P(Explain, ExplainLines, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.Name); });

// Without an explainer and while the log is off, the log is the one it always was: no explanation line at all.
TEST_F(EngineTest, NoExplanationWithoutExplainerOrWithTheLogOff)
{
    TDecodeExplainer explainer;
    std::string error;
    ASSERT_TRUE(explainer.Load(QUILLON_DECODE_DATA, "", {}, error)) << error;
    card->Answer("80CA004200", "6A 88");
    ASSERT_TRUE(engine->ListReaders());
    engine->SetReaderName(card->Readers.front());
    // This first run has the log on and no explainer set, so it covers the "without an explainer"
    // half.
    Run({".power_on", "80CA 0042 00 (9000)"});
    engine->SetExplainer(&explainer);
    // .list_off comes first, so both the line with an expected status and the one without it run
    // with the explainer set but the log off.
    Run({".list_off", "80CA 0042 00 (9000)", "80CA 0042 00"});
    // Every recorded line is checked, the first run's included.
    for (const TLoggedLine& line : sink.Lines)
        EXPECT_NE(line.Style, logstyle::EXPLANATION) << line.Text;
    // Detaches the local explainer before it goes out of scope, so the engine keeps no pointer to
    // it.
    engine->SetExplainer(nullptr);
}

} // namespace
} // namespace quillon::test
