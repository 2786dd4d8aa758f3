// ATRs taken apart: real ATRs from pcsc-tools' list of known ATRs, with the names that list gives them.
#include "Atr.h"

#include "HexText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillon::decode {
namespace {

// The fixed place where the known-ATR list is installed; the look-up part of each case is skipped
// when it is missing.
const std::filesystem::path PCSC_TOOLS_LIST = "/usr/share/pcsc/smartcard_list.txt";

struct TAtrCase
{
    const char* Name;
    const char* Hex;
    bool Ok;
    // The protocols the ATR offers, in the order they are decoded.
    std::vector<int> Protocols;
    std::vector<std::pair<const char*, const char*>> Bytes; ///< a byte's name and the start of its meaning
    const char* Note;                                       ///< the start of the note, when not Ok
    const char* KnownName;                                  ///< a description the list gives, empty for none
};

// ATRs as pcsc-tools' smartcard_list.txt lists them (the name is the list's), and two spoilt ones.
const TAtrCase ATR_CASES[] = {
    {"OberthurCosmoT0AndT1Ta1Is96",
     "3B DB 96 00 80 B1 FE 45 1F 83 00 31 C0 64 C7 FC 10 00 01 90 00 74",
     true,
     {0, 1},
     {{"TA1", "Fi=512, Di=32: 16 clock cycles per bit"},
      {"TC1", "extra guard time N=0: 12 ETU"},
      {"TA3", "T=1 IFSC: the card takes blocks of 254 bytes"},
      {"TB3", "T=1 block waiting time BWI=4, character waiting time CWI=5"},
      {"TA4", "clock stop in state H; classes A (5 V), B (3 V)"},
      {"Status", "life cycle: creation state"},
      {"TCK", "check byte, correct"}},
     "",
     "Oberthur Cosmo (eID)"},
    {"GemClubT0Only",
     "3B 68 00 00 80 66 A2 06 02 01 32 0E",
     true,
     {0},
     {{"T0", "8 historical bytes; follow: TB1, TC1"}, {"Tag", "compact TLV: tag 6 (pre-issuing data), 6 bytes"}},
     "",
     "Gemplus GemClub 1K"},
    {"OptelioCardServiceAndStatus",
     "3B 6E 00 00 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00",
     true,
     {0},
     {{"Data", "card service data: application selection by full DF name; EF.DIR and EF.ATR/INFO by READ RECORD(S)"},
      {"Status", "status 9000: normal processing (SW1)"}},
     "",
     "Optelio Cards (D72 R4 WR)"},
    {"JcopT1Only",
     "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7",
     true,
     {1},
     {{"TA1", "Fi=372, Di=4: 93 clock cycles per bit"}, {"Category", "proprietary historical bytes"}},
     "",
     "NXP JCOP v2.4.x (see hist bytes for more info)"},
    {"MifareThroughPcscPart3",
     "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A",
     true,
     {0, 1},
     {{"Standard", "ISO 14443 A, part 3"}, {"Card", "card name 0001: MIFARE Classic 1K"}},
     "",
     "MIFARE Classic 1K (as per PCSC std part3)"},
    {"YubikeyExtendedLengths",
     "3B 8D 80 01 80 73 C0 21 C0 57 59 75 62 69 4B 65 79 F9",
     true,
     {0, 1},
     {{"Data", "selection methods: DF selection by full DF name, by partial DF name"},
      {"Data", "command chaining; extended Lc and Le fields; no logical channels"},
      {"Data", "card issuer's data 'Y'"}},
     "",
     "Yubikey 5 NFC (via NFC) (Other)"},
    {"ECpfCapabilitiesAndLogicalChannels",
     "3B 68 00 00 00 73 C8 40 12 00 90 00",
     true,
     {0},
     {{"Category", "compact TLV objects, then a status indicator of 3 bytes"},
      {"Data", "data coding: EFs of BER-TLV structure not supported; write functions: write OR"},
      {"Data", "no command chaining; no extended Lc and Le fields; logical channels assigned by the card, 3 channels"},
      {"Status", "life cycle: no information given"}},
     "",
     "Brazilian \"e-CPF\" card"},
    {"NoInterfaceBytes",
     "3B 02 14 50",
     true,
     {0},
     {{"T0", "2 historical bytes; no interface bytes"}},
     "",
     "Schlumberger Multiflex 3k"},
    {"WrongTck",
     "3B DB 96 00 80 B1 FE 45 1F 83 00 31 C0 64 C7 FC 10 00 01 90 00 75",
     false,
     {0, 1},
     {{"TCK", "check byte, WRONG: should be 74"}},
     "wrong check byte TCK: 75, should be 74",
     ""},
    {"MissingTck",
     "3B DB 96 00 80 B1 FE 45 1F 83 00 31 C0 64 C7 FC 10 00 01 90 00",
     false,
     {0, 1},
     {},
     "the ATR offers a protocol other than T=0 but has no check byte TCK",
     ""},
    {"CutShortInInterfaceBytes", "3B DB 96 00", false, {}, {}, "the ATR ends where TD1 should be", ""},
    {"CutShortInHistoricalBytes",
     "3B 68 00 00 80 66",
     false,
     {0},
     {},
     "T0 announces 8 historical bytes, 2 are left",
     ""},
    {"NotAnInitialCharacter", "3A 00", false, {}, {{"TS", "not an initial character"}}, "TS must be 3B or 3F", ""},
};

class AtrTableTest : public ::testing::TestWithParam<TAtrCase>
{
};

TEST_P(AtrTableTest, TakesTheAtrApart)
{
    const TAtrCase& c = GetParam();
    // value() throws if the hex text cannot be parsed, so a mistyped case fails the test.
    const auto bytes = ParseHexText(c.Hex).value();
    const TAtr atr = DecodeAtr(bytes);
    EXPECT_EQ(atr.Ok, c.Ok) << atr.Note;
    EXPECT_EQ(atr.Protocols, c.Protocols);
    // rfind(…, 0) == 0 tests that the note starts with the expected text; an empty expected note
    // matches any note.
    EXPECT_EQ(atr.Note.rfind(c.Note, 0), 0u) << atr.Note;
    // Each expected name and meaning needs some decoded byte with that name whose meaning starts
    // with the text; a name such as "Data" may be listed several times, each checked on its own.
    for (const auto& [name, meaning] : c.Bytes) {
        const bool found = std::any_of(atr.Bytes.begin(), atr.Bytes.end(), [&](const TAtrByte& b) {
            return b.Name == name && b.Meaning.rfind(meaning, 0) == 0;
        });
        EXPECT_TRUE(found) << name << ": " << meaning;
    }
    // Every byte up to where the decoding stopped is shown once, in order.
    for (size_t i = 0; i < atr.Bytes.size(); ++i)
        EXPECT_EQ(atr.Bytes[i].Offset, i);
    // Cases with no known name, the spoilt ATRs among them, end here without a look-up.
    if (*c.KnownName == '\0')
        return;
    if (!std::filesystem::exists(PCSC_TOOLS_LIST))
        GTEST_SKIP() << "pcsc-tools' list of known ATRs is not installed";
    bool listFound = false;
    // listFound tells whether any of the given files could be read.
    const auto names = LookUpKnownAtr(bytes, {PCSC_TOOLS_LIST}, listFound);
    EXPECT_TRUE(listFound);
    // The expected name only has to be among the names found, not the only one.
    EXPECT_NE(std::find(names.begin(), names.end(), c.KnownName), names.end()) << c.KnownName;
}

INSTANTIATE_TEST_SUITE_P(KnownAtrs, AtrTableTest, ::testing::ValuesIn(ATR_CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(KnownAtrListTest, PatternsMatchWholeAtrsAndEveryMatchingEntryCounts)
{
    // A list in the same layout: an ATR line, its descriptions on tab-indented lines below it, and
    // empty lines between entries.
    const auto list = std::filesystem::temp_directory_path() / "quillon-known-atrs.txt";
    std::ofstream(list) << "# comment\n"
                        << "3B 02 14 50\n\tExact card\n\thttp://example.org\n\n"
                        << "3B 02 1[0-5] ..\n\tAny of a family\n\n"
                        << "3B 02 14\n\tA prefix is no match\n";
    bool listFound = false;
    // The first file does not exist; the second is read, so listFound is true. The exact entry
    // gives both its description lines, the pattern with a range and wildcards matches too, and
    // the shorter prefix entry does not.
    const auto names =
        LookUpKnownAtr(ParseHexText("3B021450").value(), {list.parent_path() / "quillon-none.txt", list}, listFound);
    // The file is removed here, so the second look-up below finds no list at all.
    std::filesystem::remove(list);
    EXPECT_TRUE(listFound);
    EXPECT_EQ(names, (std::vector<std::string>{"Exact card", "http://example.org", "Any of a family"}));
    const auto none = LookUpKnownAtr(ParseHexText("3B021450").value(), {list}, listFound);
    // With no readable list, listFound is false and no names come back.
    EXPECT_FALSE(listFound);
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace quillon::decode
