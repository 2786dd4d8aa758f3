// BER-TLV trees: named published examples shown one node a line, and malformed input left alone with a note.
#include "Tlv.h"

#include "HexText.h"

#include <gtest/gtest.h>

namespace quillon::decode {
namespace {

// Parses hex text, with spaces allowed as the cases show. A bad string records a nonfatal failure
// naming it and yields an empty vector, so the test goes on and meets the empty-input path instead
// of crashing.
std::vector<uint8_t> Bytes(std::string_view hex)
{
    const auto bytes = ParseHexText(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes.value_or(std::vector<uint8_t>{});
}

// Shared setup mixed into the gtest fixtures below through multiple inheritance; it holds only the
// loaded tag table and the output style.
class TlvFixture
{
protected:
    TlvFixture()
    {
        std::string error;
        // A failed load is recorded but does not stop construction; the names in the expectations
        // would then not match.
        loaded_ = tags_.Load(std::filesystem::path(QUILLON_DECODE_DATA) / "tags.ini", error);
        EXPECT_TRUE(loaded_) << error;
        // Points at this object's own table, so the style stays valid only while this fixture
        // lives.
        style_.Tags = &tags_;
        // Fixes the year used to place CPLC dates, which carry only a year's last digit; against
        // 2026 the digits 2 and 3 give 2022 and 2023 in the CPLC test.
        style_.ReferenceYear = 2026;
    }
    // Parses and writes in one go. The writer gets the bytes as well as the tree, since nodes are
    // given by offset and length into those bytes.
    std::string Text(std::string_view hex) const
    {
        const auto data = Bytes(hex);
        std::string out;
        WriteTlvText(out, data, ParseTlv(data), style_);
        return out;
    }

    TTagTable tags_;
    TTlvStyle style_;
    bool loaded_ = false;
};

struct TTreeCase
{
    const char* Name;
    const char* Hex;
    const char* Expected;
};

// Expected is the whole text. Each nesting level adds two spaces of indent, and each node gets one
// line with its tag, name and length; primitive values follow a colon, with their decoded form
// after =. Bytes after the last object show as padding. A constructed value that fails to parse,
// like 8405AA whose length 5 overruns the 1 byte left, stays raw with its reason while the outer
// tree still parses. The byte offset in that reason counts from the start of the input.
const TTreeCase TREE_CASES[] = {
    // GlobalPlatform Card Specification 2.3.1, SELECT response: the issuer security domain's FCI.
    {"GpFciOfIsd", "6F108408A000000151000000A5049F6501FF",
     "6F File control information (FCI template), 16 bytes\n"
     "  84 DF name, 8 bytes: A000000151000000\n"
     "  A5 Proprietary information (BER-TLV), 4 bytes\n"
     "    9F65 Maximum length of data field in command message, 1 byte: FF = 255\n"},
    // GlobalPlatform Card Specification 2.3.1, appendix H (card recognition data, GET DATA 66): a GP 2.1.1 card
    // with SCP02 i=55.
    {"GpCardRecognitionData",
     "6631732F06072A864886FC6B01600C060A2A864886FC6B02020101630906072A864886FC6B03640B06092A864886FC6B040255",
     "66 Card data, 49 bytes\n"
     "  73 Card recognition data, 47 bytes\n"
     "    06 GlobalPlatform object identifier, 7 bytes: 2A864886FC6B01 = 1.2.840.114283.1 (GlobalPlatform card "
     "recognition data)\n"
     "    60 Card management type and version, 12 bytes\n"
     "      06 Object identifier, 10 bytes: 2A864886FC6B02020101 = 1.2.840.114283.2.2.1.1 (GlobalPlatform card "
     "specification 2.1.1)\n"
     "    63 Card identification scheme, 9 bytes\n"
     "      06 Object identifier, 7 bytes: 2A864886FC6B03 = 1.2.840.114283.3 (GlobalPlatform card identification "
     "scheme)\n"
     "    64 Secure channel protocol of the security domain and its implementation options, 11 bytes\n"
     "      06 Object identifier, 9 bytes: 2A864886FC6B040255 = 1.2.840.114283.4.2.85 (SCP02, i=55)\n"},
    // GlobalPlatform Card Specification 2.3.1, GET STATUS response data (GlobalPlatform registry entries): the entries
    // of the issuer security
    // domain, an application and a load file with its module.
    {"GpGetStatusEntries",
     "E3114F08A0000001510000009F70010FC5019E"
     "E31C4F07A00000000310109F700107C503000000CC08A000000151000000"
     "E31B4F07A00000015153509F700101CE0201008408A000000151535041",
     "E3 GlobalPlatform registry entry, 17 bytes\n"
     "  4F Application or load file AID, 8 bytes: A000000151000000\n"
     "  9F70 Life cycle state, 1 byte: 0F = PERSONALIZED, or SECURED (issuer security domain)\n"
     "  C5 Privileges, 1 byte: 9E = Security Domain, Card Lock, Card Terminate, Card Reset (Default Selected), CVM "
     "Management\n"
     "E3 GlobalPlatform registry entry, 28 bytes\n"
     "  4F Application or load file AID, 7 bytes: A0000000031010\n"
     "  9F70 Life cycle state, 1 byte: 07 = SELECTABLE\n"
     "  C5 Privileges, 3 bytes: 000000 = none\n"
     "  CC Associated security domain AID, 8 bytes: A000000151000000\n"
     "E3 GlobalPlatform registry entry, 27 bytes\n"
     "  4F Application or load file AID, 7 bytes: A0000001515350\n"
     "  9F70 Life cycle state, 1 byte: 01 = LOADED\n"
     "  CE Executable load file version number, 2 bytes: 0100\n"
     "  84 Executable module AID, 8 bytes: A000000151535041\n"},
    // GlobalPlatform Card Specification 2.3.1, GET DATA of the key information template: SCP03 keys 1 to 3.
    {"GpKeyInformation", "E012C00401308810C00402308810C00403308810",
     "E0 Key information template, 18 bytes\n"
     "  C0 Key information, 4 bytes: 01308810 = key 01, version 30: AES 16 bytes\n"
     "  C0 Key information, 4 bytes: 02308810 = key 02, version 30: AES 16 bytes\n"
     "  C0 Key information, 4 bytes: 03308810 = key 03, version 30: AES 16 bytes\n"},
    // EMV 4.3 Book 1, SELECT response: the FCI of a payment application (AID A0000000031010).
    {"EmvFci", "6F2184 07A0000000031010 A516 500B5649534120435245444954 870101 9F38039F1A02",
     "6F File control information (FCI template), 33 bytes\n"
     "  84 DF name, 7 bytes: A0000000031010\n"
     "  A5 Proprietary information (BER-TLV), 22 bytes\n"
     "    50 Application label, 11 bytes: 5649534120435245444954 = \"VISA CREDIT\"\n"
     "    87 Application priority indicator, 1 byte: 01\n"
     "    9F38 Processing options data object list (PDOL), 3 bytes: 9F1A02 = 9F1A Terminal country code (2)\n"},
    // EMV 4.3 Book 3, READ RECORD: a record template with the expiry date and the PAN (a test card number).
    {"EmvRecord", "70105F2403271231 5A084761739001010010",
     "70 Response data / record template, 16 bytes\n"
     "  5F24 Application expiration date, 3 bytes: 271231 = 2027-12-31\n"
     "  5A Application primary account number (PAN), 8 bytes: 4761739001010010 = 4761739001010010\n"},
    // ISO/IEC 7816-4, file control parameters (tags 80, 82, 83, 88) of the transparent EF 2F00, with padding after.
    {"IsoFcpWithPadding", "620E8202010183022F008001208801F0 0000",
     "62 File control parameters (FCP template), 14 bytes\n"
     "  82 File descriptor, 2 bytes: 0101\n"
     "  83 File identifier, 2 bytes: 2F00\n"
     "  80 Number of data bytes in the file, 1 byte: 20 = 32\n"
     "  88 Short EF identifier, 1 byte: F0\n"
     "(2 bytes of padding)\n"},
    // A constructed value that does not parse is left as raw bytes with the reason.
    {"ConstructedNotTlvInside", "6F038405AA",
     "6F File control information (FCI template), 3 bytes: 8405AA (not TLV inside: tag 84 at byte 2 has length 5, "
     "beyond the 1 bytes left)\n"},
};

class TlvTreeTest : public TlvFixture, public ::testing::TestWithParam<TTreeCase>
{
};

TEST_P(TlvTreeTest, ShowsOneNodeALine)
{
    const std::string text = Text(GetParam().Hex);
    EXPECT_EQ(text, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Published, TlvTreeTest, ::testing::ValuesIn(TREE_CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

// Note is matched as a substring of the parser's note, so a case may check only its tail.
struct TMalformedCase
{
    const char* Name;
    const char* Hex;
    const char* Note;
};

// Worked cases: 6F05840100 claims 5 value bytes with only 3 after the header, and 1F8181818101
// keeps setting the continuation bit past 4 tag bytes. 8485 announces 5 length bytes, one more
// than the 4 accepted in the 8484 case. 848201 announces 2 length bytes with only 1 present, and
// 6F80 is the indefinite form.
const TMalformedCase MALFORMED_CASES[] = {
    {"LengthBeyondData", "6F05840100", "tag 6F at byte 0 has length 5, beyond the 3 bytes left"},
    {"TruncatedTag", "9F", "tag at byte 0 is cut short"},
    {"TruncatedTagAfterObject", "8401009F", "tag at byte 3 is cut short"},
    {"TagLongerThanFourBytes", "1F8181818101", "tag at byte 0 is longer than 4 bytes"},
    {"NoLength", "84", "tag 84 at byte 0 has no length"},
    {"IndefiniteLength", "6F80840100 0000", "tag 6F at byte 0 has an indefinite length (80)"},
    {"LengthFieldTooLong", "8485000000000100", "tag 84 at byte 0 has a length field of 5 bytes"},
    {"LengthFieldCutShort", "848201", "the length of tag 84 at byte 0 is cut short"},
    {"HugeLengthFourBytes", "8484FFFFFFFF00", "has length 4294967295, beyond the 1 bytes left"},
    {"Empty", "", "no data"},
};

class TlvMalformedTest : public TlvFixture, public ::testing::TestWithParam<TMalformedCase>
{
};

TEST_P(TlvMalformedTest, IsLeftAloneWithANote)
{
    const auto data = Bytes(GetParam().Hex);
    const TTlvTree tree = ParseTlv(data);
    // A malformed input yields no partial tree: Ok is false and no node is kept.
    EXPECT_FALSE(tree.Ok);
    EXPECT_TRUE(tree.Nodes.empty());
    EXPECT_NE(tree.Note.find(GetParam().Note), std::string::npos) << tree.Note;
    std::string text;
    WriteTlvText(text, data, tree, style_);
    // rfind from position 0 is a starts-with test: the text form of a rejected input opens with
    // this marker.
    EXPECT_EQ(text.rfind("Not BER-TLV (", 0), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Malformed, TlvMalformedTest, ::testing::ValuesIn(MALFORMED_CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

class TlvTest : public TlvFixture, public ::testing::Test
{
};

// ISO/IEC 7816-4, BER-TLV length fields: lengths of 128 and more take 81 or 82 before them.
TEST_F(TlvTest, LongFormLengthsReadTheirBytes)
{
    // 53 81 80 is a long-form length of 128, with one length byte after 81, followed by 128 value
    // bytes.
    std::vector<uint8_t> data = {0x53, 0x81, 0x80};
    data.resize(3 + 0x80, 0xAB);
    // 53 82 01 00 is a two-byte length of 256.
    data.insert(data.end(), {0x53, 0x82, 0x01, 0x00});
    data.resize(data.size() + 0x100, 0xCD);
    const TTlvTree tree = ParseTlv(data);
    ASSERT_TRUE(tree.Ok) << tree.Note;
    ASSERT_EQ(tree.Nodes.size(), 2u);
    EXPECT_EQ(tree.Nodes[0].Length, 0x80u);
    EXPECT_EQ(tree.Nodes[1].Length, 0x100u);
    // The first object takes 3 header bytes plus 128 value bytes, and the second's header takes 4
    // more, so its value starts at 135.
    EXPECT_EQ(tree.Nodes[1].ValueOffset, 3u + 0x80 + 4);
}

TEST_F(TlvTest, NestingDeeperThanTheLimitIsLeftRaw)
{
    // 40 templates inside each other: the recursion stops at its limit and says so.
    std::vector<uint8_t> data = {0x80, 0x00};
    // Each pass prepends the current size and then the tag A1, which thus ends up in front. The
    // size starts at 2, grows by 2 and is at most 80 when written, so every length fits the short
    // form.
    for (int i = 0; i < 40; ++i) {
        data.insert(data.begin(), static_cast<uint8_t>(data.size()));
        data.insert(data.begin(), 0xA1);
    }
    const TTlvTree tree = ParseTlv(data);
    // Too deep nesting is not an error: the tree stays Ok and holds exactly MAX_TLV_DEPTH nodes of
    // the 41 objects, and the last one carries the note.
    ASSERT_TRUE(tree.Ok) << tree.Note;
    ASSERT_EQ(tree.Nodes.size(), static_cast<size_t>(MAX_TLV_DEPTH));
    EXPECT_NE(tree.Nodes.back().Note.find("nested deeper"), std::string::npos);
}

TEST_F(TlvTest, CplcDatesAreDatesAgainstTheReferenceYear)
{
    // GlobalPlatform Card Specification 2.3.1, GET DATA of the CPLC (tag 9F7F): 42 bytes, dates as YDDD.
    const std::string text = Text("9F7F2A4790516747912313000530840011223300014812308500000000000000000000000000000000"
                                  "00000000");
    EXPECT_NE(text.find("\n  IC fabricator: 4790\n"), std::string::npos) << text;
    // Day 313 in 2022: January to October hold 304 days, so day 313 is 9 November.
    EXPECT_NE(text.find("\n  Operating system release date: 2313 = 2022-11-09 (day 313 of a year ending in 2)\n"),
              std::string::npos)
        << text;
    // Day 084 in 2023, not a leap year: January and February hold 59 days, so day 84 is 25 March.
    EXPECT_NE(text.find("\n  IC fabrication date: 3084 = 2023-03-25"), std::string::npos) << text;
    // A date of all zeros is reported as not set rather than converted.
    EXPECT_NE(text.find("\n  IC embedding date: 0000 = not set\n"), std::string::npos) << text;
    // A 9F7F of other than 42 bytes is named as not matching the CPLC layout.
    EXPECT_NE(Text("9F7F03010203").find("not the 42 bytes of a CPLC"), std::string::npos);
}

TEST_F(TlvTest, JsonNestsChildrenAndKeepsNotes)
{
    // The trailing 84 01 sits at byte 10, after the ten-byte 6F object, and has no value byte, so
    // the whole input is refused.
    const auto data = Bytes("6F088402AABBA5029000 8401");
    std::string json;
    WriteTlvJson(json, data, ParseTlv(data), style_);
    // A refused input becomes an object holding the hex with spaces dropped and a note that reads
    // not BER-TLV followed by the reason.
    EXPECT_EQ(json, "{\"hex\":\"6F088402AABBA50290008401\",\"note\":\"not BER-TLV: tag 84 at byte 10 has length 1, "
                    "beyond the 0 bytes left\"}");
    const auto good = Bytes("6F088402AABBA5029000");
    json.clear();
    WriteTlvJson(json, good, ParseTlv(good), style_);
    // A parsed input becomes an array of top-level nodes. Constructed nodes list their children,
    // and primitive ones carry their value in hex, which is an empty string for the zero-length
    // 90.
    EXPECT_EQ(json, "[{\"tag\":\"6F\",\"name\":\"File control information (FCI template)\",\"length\":8,\"children\":["
                    "{\"tag\":\"84\",\"name\":\"DF name\",\"length\":2,\"value\":\"AABB\"},"
                    "{\"tag\":\"A5\",\"name\":\"Proprietary information (BER-TLV)\",\"length\":2,\"children\":["
                    "{\"tag\":\"90\",\"name\":\"Issuer public key certificate\",\"length\":0,\"value\":\"\"}]}]}]");
}

} // namespace
} // namespace quillon::decode
