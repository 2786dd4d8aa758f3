// Field codec and frame check: lengths, short and malformed input, the frame size limits.
#include "WireCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quillon {
namespace {

// Builds a byte string from integers, each narrowed to a char, so cases can spell zero bytes and
// values up to 0xFF that a plain string literal would cut short or need escapes for.
std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

// The length goes first as four little-endian bytes: 0x0102 bytes of 'x' start 02 01 00 00, and an
// empty field is just four zeros.
TEST(EncodeField, PrefixesLittleEndianLength)
{
    EXPECT_EQ(EncodeField(""), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(EncodeField(Bytes({0x41, 0, 0x42, 0, 0})), Bytes({5, 0, 0, 0, 0x41, 0, 0x42, 0, 0}));
    EXPECT_EQ(EncodeField(std::string(0x0102, 'x')).substr(0, 4), Bytes({0x02, 0x01, 0, 0}));
}

struct TTakeCase
{
    const char* Name;
    std::string Buffer;
    std::string Field;
    std::string Rest;
};

// Fewer than four bytes are consumed with nothing returned; a declared length past the end is
// clipped to what remains, so 9 over three bytes yields those three; a length with the top bit set
// empties the whole buffer and returns nothing.
const TTakeCase TAKE_CASES[] = {
    {"Empty", "", "", ""},
    {"OneByte", Bytes({5}), "", ""},
    {"TwoBytes", Bytes({5, 0}), "", ""},
    {"ThreeBytes", Bytes({5, 0, 0}), "", ""},
    {"EmptyField", Bytes({0, 0, 0, 0}), "", ""},
    {"EmptyFieldThenMore", Bytes({0, 0, 0, 0, 1, 0, 0, 0, 7}), "", Bytes({1, 0, 0, 0, 7})},
    {"ExactField", Bytes({2, 0, 0, 0, 0x90, 0x00}), Bytes({0x90, 0x00}), ""},
    {"FieldThenMore", Bytes({1, 0, 0, 0, 0x3B, 9, 9}), Bytes({0x3B}), Bytes({9, 9})},
    {"DeclaredBeyondEnd", Bytes({9, 0, 0, 0, 1, 2, 3}), Bytes({1, 2, 3}), ""},
    {"HugeDeclaredLength", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 1}), Bytes({1}), ""},
    {"NegativeLength", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}), "", ""},
    {"MostNegativeLength", Bytes({0, 0, 0, 0x80, 1}), "", ""},
};

class TakeFieldTest : public ::testing::TestWithParam<TTakeCase>
{
};

// Each case goes through both the string and the string_view overload, which must agree on both
// the field and the rest.
TEST_P(TakeFieldTest, TakesFieldAndLeavesRest)
{
    const TTakeCase& c = GetParam();
    std::string buffer = c.Buffer;
    EXPECT_EQ(TakeField(buffer), c.Field);
    EXPECT_EQ(buffer, c.Rest);

    std::string_view view = c.Buffer;
    EXPECT_EQ(TakeField(view), c.Field);
    EXPECT_EQ(std::string(view), c.Rest);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeFieldTest, ::testing::ValuesIn(TAKE_CASES),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// The view declares 9 bytes but holds only one after the length, so the field is that single byte,
// pointing into storage at offset 4 and not reaching the sixth byte outside the view.
TEST(TakeField, ViewResultStaysInsideBuffer)
{
    const std::string storage = Bytes({9, 0, 0, 0, 1, 2});
    std::string_view view = std::string_view(storage).substr(0, 5); // the last byte is outside the view
    const std::string_view field = TakeField(view);
    EXPECT_EQ(field.size(), 1u);
    EXPECT_EQ(field.data(), storage.data() + 4);
}

// Well-formed means a declared length of exactly four with all four bytes present; otherwise the
// call returns false yet still overwrites the 0xDEADBEEF start, with the little-endian bytes it
// found (34 12 gives 0x1234) or with 0.
TEST(TakeU32, ReadsOnlyFourByteFieldsAsWellFormed)
{
    struct TCase
    {
        std::string Buffer;
        bool WellFormed;
        uint32_t Value;
    };
    const TCase cases[] = {
        {Bytes({4, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}), true, 0x12345678},
        {Bytes({4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), true, 0xFFFFFFFF},
        {Bytes({2, 0, 0, 0, 0x34, 0x12}), false, 0x1234},
        {Bytes({4, 0, 0, 0, 0x34, 0x12}), false, 0x1234}, // cut short by the end of the payload
        {Bytes({5, 0, 0, 0, 1, 0, 0, 0, 9}), false, 1},
        {Bytes({0, 0, 0, 0}), false, 0},
        {"", false, 0},
        {Bytes({0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}), false, 0},
    };
    for (const TCase& c : cases) {
        std::string_view view = c.Buffer;
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(TakeU32(view, value), c.WellFormed) << ::testing::PrintToString(c.Buffer);
        EXPECT_EQ(value, c.Value) << ::testing::PrintToString(c.Buffer);
    }
    // The same four-byte field read as signed: FD FF FF FF is -3 in two's complement.
    const std::string minusThree = Bytes({4, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF});
    std::string_view negative = minusThree;
    int32_t result = 0;
    EXPECT_TRUE(TakeI32(negative, result));
    EXPECT_EQ(result, -3);
}

// The value's raw bytes must come back unchanged through the string; the checks below then try
// sources shorter and longer than the target.
TEST(BytesToString, CopiesValueBytesAndStringToBytesStaysInsideSource)
{
    const uint32_t value = 0x01020304;
    const std::string bytes = BytesToString(&value, sizeof value);
    ASSERT_EQ(bytes.size(), 4u);
    uint32_t back = 0;
    StringToBytes(&back, sizeof back, bytes);
    EXPECT_EQ(back, value);

    // A source shorter than the target fills the rest with zeros instead of reading past it.
    unsigned char target[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    StringToBytes(target, sizeof target, Bytes({0x11, 0x22}));
    const unsigned char expected[4] = {0x11, 0x22, 0, 0};
    EXPECT_EQ(std::memcmp(target, expected, 4), 0);

    // A longer source copies only `count` bytes.
    unsigned char small[2] = {};
    StringToBytes(small, sizeof small, Bytes({1, 2, 3, 4}));
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[1], 2);
}

// Under four bytes nothing is known; once the length is read, size is header plus payload, 2+4=6,
// even before the payload has all arrived, and a trailing byte such as 0x55 stays outside the
// frame. A negative length is Malformed, while 0x7FFFFFFF is TooLarge from its header alone.
TEST(CheckFrame, ReportsEachStateOfAStream)
{
    size_t size = 0;
    EXPECT_EQ(CheckFrame("", 1024, size), TFrameStatus::NeedMore);
    EXPECT_EQ(CheckFrame(Bytes({2, 0, 0}), 1024, size), TFrameStatus::NeedMore);
    EXPECT_EQ(CheckFrame(Bytes({2, 0, 0, 0, 0x90}), 1024, size), TFrameStatus::NeedMore);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(CheckFrame(Bytes({2, 0, 0, 0, 0x90, 0x00, 0x55}), 1024, size), TFrameStatus::Complete);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(FramePayload(Bytes({2, 0, 0, 0, 0x90, 0x00, 0x55}), size), Bytes({0x90, 0x00}));
    EXPECT_EQ(CheckFrame(Bytes({0, 0, 0, 0}), 1024, size), TFrameStatus::Complete);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(CheckFrame(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 1024, size), TFrameStatus::Malformed);
    EXPECT_EQ(CheckFrame(Bytes({0xFF, 0xFF, 0xFF, 0x7F}), 1024, size), TFrameStatus::TooLarge);
}

// The limit counts the four length bytes too: 1020 payload bytes make a 1024-byte frame that fits,
// 1021 make 1025 and are refused, and 5116 fill a 5120 limit exactly.
TEST(CheckFrame, LimitsCountTheLengthBytes)
{
    size_t size = 0;
    std::string frame = EncodeField(std::string(1020, 'a'));
    EXPECT_EQ(CheckFrame(frame, 1024, size), TFrameStatus::Complete);
    frame = EncodeField(std::string(1021, 'a'));
    EXPECT_EQ(CheckFrame(frame, 1024, size), TFrameStatus::TooLarge);
    frame = EncodeField(std::string(5116, 'a'));
    EXPECT_EQ(CheckFrame(frame, 5120, size), TFrameStatus::Complete);
    EXPECT_EQ(size, 5120u);
}

} // namespace
} // namespace quillon
