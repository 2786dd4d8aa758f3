// Log operations: styles and switches, the error banner and the hex-dump layout.
#include "EngineFixture.h"

namespace quillon::test {
namespace {

// The name field becomes the test's name and bytes is hex text. Start is 1-based, so
// StartInsideBytes with start 5 picks the fifth and sixth bytes, 90 00. In the mask, XX hides a
// byte in both columns.
struct DumpCase
{
    const char* name;
    std::string label;
    std::string bytes;
    int start;
    int count;
    std::string mask;
    std::vector<std::string> lines;
};

// The label is cut or padded to 12 characters: "ATR of this card" becomes "ATR of this " and "x"
// gets eleven blanks. A second row starts with 12 blanks. An empty label with no bytes writes no
// line, but a non-empty label is written alone.
const DumpCase DumpCases[] = {
    {"NoBytesLabelAlone", "Data In     ", "", 1, 0, "", {"Data In     "}},
    {"NoBytesNoLabelWritesNothing", "", "", 1, 0, "", {}},
    {"FiveBytes", "Data In     ", "4142434445", 1, 5, "", {DumpLine("Data In     41 42 43 44  45 ", "ABCDE")}},
    {"SixteenBytesOneLine",
     "Data Out    ",
     "000102030405060708090A0B0C0D0E0F",
     1,
     16,
     "",
     {"Data Out    00 01 02 03  04 05 06 07   08 09 0A 0B  0C 0D 0E 0F   | ................"}},
    {"TwentyBytesTwoLines",
     "Data Out    ",
     "3031323334353637383941424344454647484950",
     1,
     20,
     "",
     {"Data Out    30 31 32 33  34 35 36 37   38 39 41 42  43 44 45 46   | 0123456789ABCDEF",
      DumpLine("            47 48 49 50  ", "GHIP")}},
    {"MaskShowsXXAndDot", "Expected    ", "C000", 1, 2, "C0XX", {DumpLine("Expected    C0 XX ", "\xC3\x80.")}},
    {"StartInsideBytes", "Status      ", "6F0190009000", 5, 2, "", {DumpLine("Status      90 00 ", "..")}},
    {"LongLabelCut", "ATR of this card", "3B", 1, 1, "", {DumpLine("ATR of this 3B ", ";")}},
    {"ShortLabelPadded", "x", "41", 1, 1, "", {DumpLine("x           41 ", "A")}},
    // Control codes never reach the log as such; bytes above 0x9F show as Latin-1 characters.
    {"ControlAndHighBytes",
     "",
     "191A1B7F80E9",
     1,
     6,
     "",
     {DumpLine("            19 1A 1B 7F  80 E9 ", ".....\xC3\xA9")}},
    {"CountBeyondBytesShowsOnlyThoseThatExist", "Data In     ", "41", 1, 4, "", {DumpLine("Data In     41 ", "A")}},
};

// Runs WritesExactLayout once for each entry of DumpCases.
class HexDumpTest : public EngineTest, public ::testing::WithParamInterface<DumpCase>
{
};

TEST_P(HexDumpTest, WritesExactLayout)
{
    const DumpCase& c = GetParam();
    const TByteVector bytes = Hex(c.bytes);
    // The style passed in must come back on every line of the dump, continuation rows included.
    engine->HexDump(c.label, bytes, c.start, c.count, logstyle::HEADING, c.mask);
    EXPECT_EQ(sink.Texts(), c.lines);
    for (const auto& line : sink.Lines)
        EXPECT_EQ(line.Style, logstyle::HEADING);
}

// Uses each case's name field as the test name, so a failure names its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, HexDumpTest, ::testing::ValuesIn(DumpCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Worked: a 12-character label, then groups of 13, 14, 13 and 14 characters. Each group is four
// "XX " entries plus one or two separating blanks. Then come "| " and 16 text characters: 12 + 54
// + 2 + 16 = 84.
TEST_F(EngineTest, FullDumpRowIsEightyFourCharacters)
{
    const TByteVector bytes(16, 0x41);
    engine->HexDump("Data Out    ", bytes, 1, 16, logstyle::HEADING);
    ASSERT_EQ(sink.Lines.size(), 1u);
    EXPECT_EQ(sink.Lines[0].Text.size(), 84u);
}

// Only the three known kinds get a middle line. Kind 7 is unknown and yields just the two borders.
TEST_F(EngineTest, ErrorBannersHaveTheirMiddleLine)
{
    const std::string border = "  ***********************";
    const std::pair<int, std::vector<std::string>> cases[] = {
        {errorkind::STATUS, {border, "  *   Status Error      *", border}},
        {errorkind::DATA, {border, "  *   Data Error        *", border}},
        {errorkind::SYNTAX, {border, "  *   Syntax Error      *", border}},
        {7, {border, border}},
    };
    // The sink is cleared for each kind, so each banner is compared on its own.
    for (const auto& [kind, lines] : cases) {
        sink.Clear();
        engine->LogErrorBanner(kind);
        EXPECT_EQ(sink.Texts(), lines) << "kind " << kind;
        for (const auto& line : sink.Lines)
            EXPECT_EQ(line.Style, logstyle::ERROR);
    }
}

TEST_F(EngineTest, LoggingOffLetsOnlyErrorStyleThrough)
{
    engine->SetLogEnabled(false);
    for (int style = 0; style < logstyle::COUNT; ++style)
        engine->LogLine("line " + std::to_string(style), style);
    engine->HexDump("Data Out    ", Hex("41"), 1, 1, logstyle::HEADING);
    engine->HexDump("Status      ", Hex("6A82"), 1, 2, logstyle::ERROR);
    ASSERT_EQ(sink.Lines.size(), 2u);
    EXPECT_EQ(sink.Lines[0], (TLoggedLine{"line 4", logstyle::ERROR}));
    EXPECT_EQ(sink.Lines[1].Text.substr(0, 18), "Status      6A 82 ");
}

// With refresh on, a normal line counts one refresh and one pump. With it off, a line counts only
// a pump. An error line still refreshes even with logging off, and adds no pump.
TEST_F(EngineTest, RefreshFollowsRefreshLogButErrorLineAlwaysRefreshes)
{
    engine->LogLine("a", logstyle::NORMAL_TEXT);
    EXPECT_EQ(sink.Refreshes, 1);
    EXPECT_EQ(sink.Pumps, 1);
    engine->SetRefreshLog(false);
    engine->LogLine("b", logstyle::NORMAL_TEXT);
    EXPECT_EQ(sink.Refreshes, 1);
    EXPECT_EQ(sink.Pumps, 2);
    engine->SetLogEnabled(false);
    engine->LogErrorLine("c");
    EXPECT_EQ(sink.Refreshes, 2);
    EXPECT_EQ(sink.Pumps, 2);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"c", logstyle::ERROR}));
}

// The reference is taken before ownership moves into the engine, so the test can still read what
// was sent. The .power_on line sends nothing, so only the two commands are counted. Only the
// second, whose status does not match, counts as a status error.
TEST(EngineWithoutSink, RunsLinesAndLogsNothing)
{
    auto card = std::make_unique<TMemoryCard>();
    card->Answer("00A4 0400 07 A0000000031010", "6F00 9000");
    TMemoryCard& memoryCard = *card;
    TApduEngine engine(nullptr, std::move(card));
    ASSERT_TRUE(engine.ListReaders());
    engine.SetReaderName("Memory Reader 0");
    EXPECT_EQ(engine.ExecuteLine(".power_on"), 0);
    EXPECT_EQ(engine.ExecuteLine("00A4 0400 07 A0000000031010 (9000)"), 0);
    EXPECT_EQ(engine.ExecuteLine("00A4 0400 07 A0000000031010 (6A82)"), -1);
    engine.LogErrorBanner(errorkind::DATA);
    EXPECT_EQ(memoryCard.Sent.size(), 2u);
    EXPECT_EQ(engine.StatusErrors(), 1);
}

} // namespace
} // namespace quillon::test
