// Status word meanings from the installed table, and the user's additions and overrides per card family.
#include "StatusWords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillon::decode {
namespace {

// Every test loads this one installed table, found through the QUILLON_DECODE_DATA definition, so
// the expected meanings below depend on that file's contents.
const std::filesystem::path TABLE = std::filesystem::path(QUILLON_DECODE_DATA) / "status-words.ini";

// One row of the parameterized suite; Name becomes the test's name suffix through the name
// generator below, so it must be unique and made of identifier characters.
struct TSwCase
{
    const char* Name;
    // SW1 is in the high byte and SW2 in the low byte, so 0x63C2 is SW1 63, SW2 C2.
    uint16_t Sw;
    const char* Expected; ///< the whole described meaning
};

// ISO/IEC 7816-4 (status bytes), GlobalPlatform Card Specification 2.3.1 (command responses), EMV 4.3 Book 3.
const TSwCase SW_CASES[] = {
    {"Success", 0x9000, "Normal processing: no further qualification (ISO 7816-4)"},
    {"TriesLeftCounted", 0x63C2, "Verification failed: 2 tries left (ISO 7816-4)"},
    {"NoTriesLeft", 0x63C0, "Verification failed: 0 tries left (ISO 7816-4)"},
    {"BytesWaiting", 0x6110, "16 bytes waiting (GET RESPONSE with Le=10) (ISO 7816-4)"},
    {"BytesWaiting256", 0x6100, "256 bytes or more waiting (GET RESPONSE with Le=00) (ISO 7816-4)"},
    {"WrongLe", 0x6C1A, "Wrong Le field: Le should be 1A (26 bytes available) (ISO 7816-4)"},
    {"NotFound", 0x6A82, "File or application not found (ISO 7816-4)"},
    {"EverySourceThatNamesIt", 0x6283,
     "Selected file deactivated (ISO 7816-4); Card life cycle state is CARD_LOCKED, on SELECT (GlobalPlatform); "
     "Application blocked, on SELECT (EMV)"},
    {"GlobalPlatformOnly", 0x6310, "More data available, on GET STATUS and GET DATA (GlobalPlatform)"},
    {"SpecificBeforeClass", 0x6581, "Memory failure (ISO 7816-4)"},
    {"ClassWhenNoCode", 0x6912, "Command not allowed (ISO 7816-4)"},
    {"Unknown", 0x9F12, "unknown status word"},
};

class StatusWordTableTest : public ::testing::TestWithParam<TSwCase>
{
};

// Each case loads its own table, so nothing carries over between cases; a failed load stops the
// case and prints the loader's message.
TEST_P(StatusWordTableTest, DescribesAsPublished)
{
    TStatusWords words;
    std::string error;
    ASSERT_TRUE(words.Load(TABLE, error)) << error;
    // The whole string is compared, so the source in parentheses and the "; " that joins several
    // sources (as for 6283) are checked too.
    EXPECT_EQ(words.Describe(GetParam().Sw), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Published, StatusWordTableTest, ::testing::ValuesIn(SW_CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

class UserStatusWordsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // The installed table is loaded before any user file, so the user's entries are tested as
        // layered over it.
        ASSERT_TRUE(words_.Load(TABLE, error)) << error;
        file_ = std::filesystem::temp_directory_path() /
                ("quillon-sw-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".ini");
    }
    void TearDown() override { std::filesystem::remove(file_); }
    // The temporary ofstream is destroyed at the end of its statement, which flushes and closes
    // the file before LoadUser reads the path.
    bool LoadUser(const std::string& text, std::string& error)
    {
        std::ofstream(file_) << text;
        return words_.LoadUser(file_.string(), error);
    }

    TStatusWords words_;
    std::filesystem::path file_;
};

TEST_F(UserStatusWordsTest, FamilyOverridesAllAndAllOverridesInstalled)
{
    std::string error;
    ASSERT_TRUE(LoadUser("[all]\n6F01 = Applet threw an exception\n9000 = Done\n"
                         "[Acme]\natr = 3B F8 13, 3B6E\n6FXX = Acme internal error {x}\n",
                         error))
        << error;
    EXPECT_EQ(words_.Describe(0x6F01), "Applet threw an exception (all)");
    EXPECT_EQ(words_.Describe(0x9000), "Done (all)");
    // Family lookup ignores case here, and the family section wins over [all]. 6FXX matches 6F01,
    // and {x} becomes the low byte in hex, 01.
    EXPECT_EQ(words_.Describe(0x6F01, "acme"), "Acme internal error 01 (Acme)");
    // An unknown family falls through to the installed table, because [all] holds no 6F00.
    EXPECT_EQ(words_.Describe(0x6F00, "Other"), "No precise diagnosis (ISO 7816-4)");
    const uint8_t jcop[] = {0x3B, 0xF8, 0x13, 0x00};
    const uint8_t other[] = {0x3B, 0x02, 0x14, 0x50};
    // 3B F8 13 00 starts with the prefix 3B F8 13 from the atr list, spaces ignored; the other ATR
    // starts with neither 3BF813 nor 3B6E, so it gets no family.
    EXPECT_EQ(words_.FamilyForAtr(jcop), "Acme");
    EXPECT_EQ(words_.FamilyForAtr(other), "");
}

TEST_F(UserStatusWordsTest, MissingFileAddsNothingAndBadKeyIsRefused)
{
    std::string error;
    // A user file that does not exist loads successfully and adds nothing.
    EXPECT_TRUE(words_.LoadUser((file_.parent_path() / "quillon-no-such-file.ini").string(), error));
    // A key of three hex digits is refused, and the error names it.
    EXPECT_FALSE(LoadUser("[all]\n6F0 = short\n", error));
    EXPECT_NE(error.find("6F0"), std::string::npos) << error;
    EXPECT_FALSE(LoadUser("[Acme]\natr = 3G\n", error));
}

} // namespace
} // namespace quillon::decode
