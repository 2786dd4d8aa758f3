// The collection file's cipher and digest: published vectors for the primitives, then the chaining and the tail.
#include "CollectionCipher.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::FromHex;
using test::ToHex;

// The message is a std::string instead of a char pointer, so the million-byte case can be built
// with the repeat constructor.
struct TDigestCase
{
    const char* name;
    std::string message;
    const char* digest;
};

// RIPEMD-160 authors' published examples (Dobbertin, Bosselaers, Preneel, "RIPEMD-160: A Strengthened Version
// of RIPEMD", test vectors of the reference page).
const TDigestCase kRipemdCases[] = {
    {"Empty", "", "9C1185A5C5E9FC54612808977EE8F548B2258D31"},
    {"A", "a", "0BDC9D2D256B3EE9DAAE347BE6F4DC835A467FFE"},
    {"Abc", "abc", "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC"},
    {"MessageDigest", "message digest", "5D0689EF49D2FAE572B881B123A85FFA21595F36"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "F71C27109C692C1B56BBDCEB5B9D2865B3708DBC"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "12A053384A9C0C88E405A06C27DCF49ADA62EB2B"},
    {"Alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "B0E20B6E3116640286ED3A87A5713079B21F5189"},
    {"EightTimesDigits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "9B752E45573D4B39F4DBD3323CAB82BF63326BFB"},
    {"MillionA", std::string(1000000, 'a'), "52783243C1697BDBE16D37F97F68F08325DC1528"},
};

class DigestHexTest : public ::testing::TestWithParam<TDigestCase>
{
};

TEST_P(DigestHexTest, MatchesPublishedDigestInUpperCaseHex)
{
    // The expected digests are upper-case hex, so DigestHex must produce upper case to match.
    EXPECT_EQ(DigestHex(GetParam().message), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Ripemd160, DigestHexTest, ::testing::ValuesIn(kRipemdCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct TBlockCase
{
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

// Keys are 16, 24, 32 and 20 bytes long, and every block is 16 bytes. The 20-byte key of both
// Key160PassPhrase cases is the default collection key checked at 588, so these vectors cover the
// key the collection uses by default.
const TBlockCase kRc6Cases[] = {
    // Rivest, Robshaw, Sidney, Yin, "The RC6 Block Cipher" (1998), appendix: test vectors for RC6-32/20/b.
    {"Paper128Zero", "00000000000000000000000000000000", "00000000000000000000000000000000",
     "8FC3A53656B1F778C129DF4E9848A41E"},
    {"Paper128", "0123456789ABCDEF0112233445566778", "02132435465768798A9BACBDCEDFE0F1",
     "524E192F4715C6231F51F6367EA43F18"},
    {"Paper192Zero", "000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "6CD61BCB190B30384E8A3F168690AE82"},
    {"Paper192", "0123456789ABCDEF0112233445566778899AABBCCDDEEFF0", "02132435465768798A9BACBDCEDFE0F1",
     "688329D019E505041E52E92AF95291D4"},
    {"Paper256", "0123456789ABCDEF0112233445566778899AABBCCDDEEFF01032547698BADCFE", "02132435465768798A9BACBDCEDFE0F1",
     "C8241816F0D7E48920AD16A1674E5D48"},
    // draft-krovetz-rc6-rc5-vectors-00, RC6-32/20/16.
    {"Krovetz128", "000102030405060708090A0B0C0D0E0F", "000102030405060708090A0B0C0D0E0F",
     "3A96F9C7F6755CFE46F00E3DCD5D2A3C"},
    // No vector is published for 160-bit keys; these were computed by two independent implementations that
    // agree. They show the 20-byte key is scheduled as it is, not padded to 24.
    {"Key160PassPhrase", "6EE59424C672BF0A3D1E0361591542D9941A2A2C", "00000000000000000000000000000000",
     "567D8D667927D875A2EA95DEE05E3922"},
    {"Key160PassPhraseData", "6EE59424C672BF0A3D1E0361591542D9941A2A2C", "02132435465768798A9BACBDCEDFE0F1",
     "7811319A17069D25D67C35EC1D7AEFEC"},
    {"Key160Zero", "0000000000000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F",
     "4304860830DC5781442871CA40534F1C"},
    {"Key160Counting", "000102030405060708090A0B0C0D0E0F10111213", "02132435465768798A9BACBDCEDFE0F1",
     "23A4FAAD8EC28D318680952E0D47253C"},
};

class Rc6Test : public ::testing::TestWithParam<TBlockCase>
{
};

TEST_P(Rc6Test, EncryptsBlockToPublishedCiphertext)
{
    const auto& c = GetParam();
    // ToHex output is compared with upper-case strings, so it must emit upper case.
    EXPECT_EQ(ToHex(Rc6EncryptBlock(FromHex(c.key), FromHex(c.plain))), c.cipher);
}

INSTANTIATE_TEST_SUITE_P(Rc6, Rc6Test, ::testing::ValuesIn(kRc6Cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CollectionKeyTest, IsSha1OfPassPhraseBytes)
{
    // FIPS 180-2, appendix A.1: SHA-1("abc").
    EXPECT_EQ(ToHex(CollectionKey("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // These 20 bytes are the key of the Key160PassPhrase vectors, which ties the file's default
    // key to a checked cipher result.
    EXPECT_EQ(ToHex(CollectionKey(DefaultCollectionPassPhrase)), "6EE59424C672BF0A3D1E0361591542D9941A2A2C");
}

// Byte i holds i, wrapping past 255 through the char cast. For example, n = 5 gives 00 01 02 03
// 04; the lengths in this file stop at 100, so nothing wraps.
std::string Counting(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i);
    return s;
}

// The expected ciphertext of Counting(length) under the default pass phrase.
struct TStreamCase
{
    const char* name;
    std::size_t length;
    const char* cipher;
};

// Computed from the file layout with LibTomCrypt's CBC mode and cross-checked with an independent RC6.
const TStreamCase kStreamCases[] = {
    {"TailOnly", 5, "0173530326"},
    {"OneBlock", 16, "EC938665F9DF2F09FA0E5123EC5AADE4"},
    {"BlockAndOneByte", 17, "EC938665F9DF2F09FA0E5123EC5AADE412"},
    {"TwoBlocks", 32, "EC938665F9DF2F09FA0E5123EC5AADE4AA2F235D89F2A35D286808522384D011"},
    {"SixBlocksAndFourBytes", 100,
     "EC938665F9DF2F09FA0E5123EC5AADE4AA2F235D89F2A35D286808522384D0111B56AEF0E07D5B18072205BEDA36C25B"
     "1BC53E9A6F361E8AFBE2BE2CD3643413F5AD3CC538F2556DB2945A3EB6C245FEF31B4330C9F43E1D4BE623D97551175C"
     "DDAF6FDA"},
};

class StreamTest : public ::testing::TestWithParam<TStreamCase>
{
};

TEST_P(StreamTest, EnciphersToSameLengthAndDeciphersBack)
{
    const auto& c = GetParam();
    const std::string plain = Counting(c.length);
    std::string cipher;
    // The pass phrase argument is left out, so this uses the default phrase.
    EncipherStream(plain, cipher);
    // No padding: ciphertext is exactly as long as the plaintext, tail included.
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_EQ(ToHex(cipher), c.cipher);

    std::string back;
    DecipherStream(cipher, back);
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(CollectionStream, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(StreamTest, EveryLengthAroundBlockBoundariesRoundTrips)
{
    // From 0 to 50 covers the empty input, lengths shorter than a block, the exact multiples 16,
    // 32 and 48, and every length in between.
    for (std::size_t n = 0; n <= 50; ++n) {
        const std::string plain = Counting(n);
        std::string cipher;
        std::string back;
        EncipherStream(plain, cipher, "another phrase");
        DecipherStream(cipher, back, "another phrase");
        // ASSERT stops at the first wrong length, before the comparison below runs on mismatched
        // sizes.
        ASSERT_EQ(cipher.size(), n);
        EXPECT_EQ(back, plain) << n << " bytes";
    }
}

TEST(StreamTest, AnotherPassPhraseGivesOtherCipherAndGarbageBack)
{
    const std::string plain = Counting(40);
    std::string mine;
    std::string theirs;
    EncipherStream(plain, mine);
    EncipherStream(plain, theirs, "QZ73WEMBS");
    EXPECT_NE(mine, theirs);

    std::string back;
    // Deciphered with the default phrase, the wrong ciphertext is not rejected: it comes back the
    // same length but with different bytes.
    DecipherStream(theirs, back);
    EXPECT_EQ(back.size(), plain.size());
    EXPECT_NE(back, plain);
}

} // namespace
} // namespace quillon
