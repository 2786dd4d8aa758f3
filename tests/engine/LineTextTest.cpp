// Line text helpers that read long lines a word at a time: the same results as one character at a time, wherever
// a blank, a capital or a bad digit falls against the word boundaries.
#include "LineText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::linetext {
namespace {

/// Character by character, as the log and the stages expect a line: trimmed, tabs as blanks, runs of blanks as
/// one, ASCII capitals in lower case.
std::string NormalisedSlowly(const std::string& raw)
{
    const std::string trimmed = TrimBlanks(raw);
    std::string out;
    for (char c : trimmed) {
        c = c == '\t' ? ' ' : Lower(c);
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

TEST(LineTextTest, NormaliseMatchesCharacterByCharacterAtEveryOffset)
{
    // Blanks, tabs, capitals, bytes next to the letter ranges and UTF-8 (which must stay as it is), each placed at
    // every position of a long line in turn.
    const std::vector<std::string> pieces = {" ", "\t", "  \t ", "A",        "Z",    "@",    "[",
                                             "`", "{",  "\r",    "\xC3\x84", "\xC1", "\xDA", "\x7F"};
    const std::string base = "00D6 0000 00 1000 " + std::string(40, 'b') + "CAFE (9000) ; Note";
    for (const std::string& piece : pieces) {
        for (size_t at = 0; at <= base.size(); ++at) {
            std::string raw = base;
            raw.insert(at, piece);
            std::string work = "stale text from the line before";
            Normalise(raw, work);
            ASSERT_EQ(work, NormalisedSlowly(raw)) << "piece " << static_cast<int>(piece[0]) << " at " << at;
        }
    }
}

TEST(LineTextTest, RemoveBlanksDropsEveryBlankWhereverItIs)
{
    for (const std::string& text : std::vector<std::string>{"", " ", "   ", "ab", " a b ", "  ab  cd",
                                                            "0102 0304 " + std::string(50, 'e') + " 9"}) {
        std::string work = text;
        RemoveBlanks(work);
        std::string expected;
        for (char c : text)
            if (c != ' ')
                expected += c;
        EXPECT_EQ(work, expected) << '"' << text << '"';
    }
}

TEST(LineTextTest, CommandHexParsesMixedCaseDigitsAtEveryAlignment)
{
    const std::string digits = "0123456789abcdefABCDEF";
    for (size_t shift = 0; shift < 16; shift += 2) {
        const std::string hex = std::string(shift, '0') + digits + digits + "fF";
        std::vector<uint8_t> bytes;
        THexFault fault;
        ASSERT_TRUE(ParseCommandHex(hex, bytes, fault)) << shift;
        ASSERT_EQ(bytes.size(), hex.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], PairAt(hex, 2 * i)) << shift << " byte " << i;
    }
}

TEST(LineTextTest, CommandHexFaultNamesTheFirstBadCharacterWhereverItIs)
{
    // Each just outside a digit or letter range, or one of them with the high bit set.
    const std::string bad = "/:@G`g\xB0\xC1\xE1 \x80";
    const std::string good(40, 'a');
    for (const char c : bad) {
        for (size_t at = 0; at < good.size(); ++at) {
            std::string hex = good;
            hex[at] = c;
            hex[at + 5 < good.size() ? at + 5 : at] = c; // a second fault later must not be the one reported
            std::vector<uint8_t> bytes;
            THexFault fault;
            ASSERT_FALSE(ParseCommandHex(hex, bytes, fault)) << static_cast<int>(c) << " at " << at;
            EXPECT_FALSE(fault.Odd);
            EXPECT_EQ(fault.Index, at) << static_cast<int>(c);
        }
    }
    std::vector<uint8_t> bytes;
    THexFault fault;
    EXPECT_FALSE(ParseCommandHex(std::string(17, 'a'), bytes, fault));
    EXPECT_TRUE(fault.Odd);
    EXPECT_EQ(fault.Index, 16u);
}

} // namespace
} // namespace quillon::linetext
