// Known-answer and edge-case tests of the hex conversions, block ciphers and MACs.
#include "CipherPrimitives.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <numeric>

namespace quillon {
namespace {

std::string Hex(const TBytes& b)
{
    return BytesToHex(b);
}

TBytes B(std::string_view hex)
{
    return HexToBytes(hex);
}

TEST(HexConversion, HexByteAtIsLenient)
{
    struct Case
    {
        std::string_view Text;
        std::size_t Index;
        int Expected;
    };
    const Case cases[] = {
        {"4041", 1, 0x40}, {"4041", 2, 0x41}, {"4041", 3, 0}, // beyond the end
        {"4G41", 1, 0},    {"4G41", 2, 0x41},                 // invalid pair, the next still read
        {"404", 2, 4},     {"40G", 2, 0},                     // lone last digit
        {"abCD", 2, 0xCD}, {"abCD", 1, 0xAB},                 // either case
        {"", 1, 0},        {"40", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexByteAt(c.Text, c.Index), c.Expected) << c.Text << " @" << c.Index;
}

TEST(HexConversion, HexToBytesIsStrictAndKeepsAnOddLastDigit)
{
    EXPECT_EQ(HexToBytes("ABC"), (TBytes{0xAB, 0x0C}));
    EXPECT_EQ(HexToBytes("a0ff"), (TBytes{0xA0, 0xFF}));
    EXPECT_TRUE(HexToBytes("").empty());
    for (std::string_view bad : {"4G", "G", "00 11", "0x12", "123z"})
        EXPECT_THROW(HexToBytes(bad), TConversionError) << bad;
}

TEST(HexConversion, BytesToHexIsUpperCaseAndRoundTrips)
{
    TBytes all(256);
    std::iota(all.begin(), all.end(), 0);
    const std::string hex = BytesToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "FEFF");
    EXPECT_EQ(HexToBytes(hex), all);
}

TEST(HexConversion, KeysAreReadToTheirExactSize)
{
    // 30 digits: the missing last byte is zero; 40 digits: only the first 32 count.
    EXPECT_EQ(Hex(HexKey("404142434445464748494A4B4C4D4E", 16)), "404142434445464748494A4B4C4D4E00");
    EXPECT_EQ(Hex(HexKey("404142434445464748494A4B4C4D4E4FFFFFFFFF", 16)), "404142434445464748494A4B4C4D4E4F");
    EXPECT_EQ(Hex(HexKey("40zz42", 3)), "400042");
}

TEST(ByteOperations, XorZeroExtendsTheShorter)
{
    EXPECT_EQ(Hex(XorBytes(B("FF00"), B("0F0F0F"))), "F00F0F");
    EXPECT_EQ(Hex(XorBytes(B("0F0F0F"), B("FF00"))), "F00F0F");
    EXPECT_TRUE(XorBytes({}, {}).empty());
}

TEST(ByteOperations, ShiftLeftCarriesAcrossBytesAndDropsTheTopBit)
{
    EXPECT_EQ(Hex(ShiftLeftBits(B("80FF01"), 1)), "01FE02");
    EXPECT_EQ(Hex(ShiftLeftBits(B("80FF01"), 9)), "FE0200");
    EXPECT_EQ(Hex(ShiftLeftBits(B("80FF01"), 24)), "000000");
    // NIST SP 800-38B App. D.1 subkeys: K1 = L << 1 (top bit clear), K2 = (K1 << 1) XOR Rb.
    EXPECT_EQ(Hex(ShiftLeftBits(B("7DF76B0C1AB899B33E42F047B91B546F"), 1)), "FBEED618357133667C85E08F7236A8DE");
}

struct TCipherCase
{
    const char* Source;
    TBytes (*Op)(const TBytes&, const TBytes&);
    const char* Key;
    const char* Input;
    const char* Expected;
};

TEST(BlockCiphers, PublishedVectors)
{
    const TCipherCase cases[] = {
        // OpenSSL DES test vectors as carried in Mbed TLS tests/suites/test_suite_des.data.
        {"DES #1", DesEcbEncrypt, "0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"DES #2", DesEcbEncrypt, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
        {"DES #3", DesEcbEncrypt, "3000000000000000", "1000000000000001", "958E6E627A05557B"},
        {"DES #5", DesEcbEncrypt, "0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
        {"DES #8", DesEcbEncrypt, "FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
        {"DES #9", DesEcbEncrypt, "7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
        {"DES #28", DesEcbEncrypt, "0101010101010101", "0123456789ABCDEF", "617B3A0CE8F07100"},
        // Mbed TLS "3DES-ECB 2Key Encrypt" #1 and #2.
        {"TDEA #1", TdesEcbEncrypt, "0000000000000000FFFFFFFFFFFFFFFF", "0000000000000000", "9295B59BB384736E"},
        {"TDEA #2", TdesEcbEncrypt, "FFFFFFFFFFFFFFFF3000000000000000", "FFFFFFFFFFFFFFFF", "199E9D6DF39AA816"},
        // ICAO Doc 9303 Part 11 App. D.3 and D.4 (TDEA CBC, zero IV).
        {"ICAO D.3 E_IFD", TdesCbcEncrypt, "AB94FDECF2674FDFB9B391F85D7F76F2",
         "781723860C06C2264608F919887022120B795240CB7049B01C19B33E32804F0B",
         "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"},
        {"ICAO D.3 E_IC", TdesCbcEncrypt, "AB94FDECF2674FDFB9B391F85D7F76F2",
         "4608F91988702212781723860C06C2260B4F80323EB3191CB04970CB4052790B",
         "46B9342A41396CD7386BF5803104D7CEDC122B9132139BAF2EEDC94EE178534F"},
        {"ICAO D.4.1", TdesCbcEncrypt, "979EC13B1CBFE9DCD01AB0FED307EAE5", "011E800000000000", "6375432908C044F6"},
        {"ICAO D.4.3", TdesCbcEncrypt, "979EC13B1CBFE9DCD01AB0FED307EAE5",
         "04303130365F36063034303030305C026175800000000000", "FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A"},
        // FIPS 197 App. B and App. C.1.
        {"FIPS 197 B", AesEcbEncrypt, "2B7E151628AED2A6ABF7158809CF4F3C", "3243F6A8885A308D313198A2E0370734",
         "3925841D02DC09FBDC118597196A0B32"},
        {"FIPS 197 C.1", AesEcbEncrypt, "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "69C4E0D86A7B0430D8CDB78070B4C55A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.Op(B(c.Input), B(c.Key))), c.Expected) << c.Source;
}

TEST(BlockCiphers, PartialBlocksAreZeroPadded)
{
    const TBytes des = B("0123456789ABCDEF");
    EXPECT_TRUE(DesEcbEncrypt({}, des).empty());
    EXPECT_TRUE(TdesCbcEncrypt({}, B("00112233445566778899AABBCCDDEEFF")).empty());
    // 17 bytes give 24: the last block is the 17th byte and seven zeros.
    const TBytes key = B("979EC13B1CBFE9DCD01AB0FED307EAE5");
    const TBytes seventeen = B("0102030405060708090A0B0C0D0E0F1011");
    const TBytes cbc = TdesCbcEncrypt(seventeen, key);
    ASSERT_EQ(cbc.size(), 24u);
    TBytes explicitPad = seventeen;
    explicitPad.resize(24, 0);
    EXPECT_EQ(cbc, TdesCbcEncrypt(explicitPad, key));
    EXPECT_EQ(AesEcbEncrypt(B("00"), B("000102030405060708090A0B0C0D0E0F")).size(), 16u);
    EXPECT_EQ(DesEcbEncrypt(B("11111111111111"), B("0123456789ABCDEF")),
              DesEcbEncrypt(B("1111111111111100"), B("0123456789ABCDEF")));
}

TEST(AesCmacTest, NistSp800_38BExamples)
{
    // NIST SP 800-38B App. D.1 (= RFC 4493 section 4), AES-128.
    const TBytes key = B("2B7E151628AED2A6ABF7158809CF4F3C");
    const std::string m64 = "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
                            "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
    EXPECT_EQ(Hex(AesCmac({}, key)), "BB1D6929E95937287FA37D129B756746");                   // padded, K2
    EXPECT_EQ(Hex(AesCmac(B(m64.substr(0, 32)), key)), "070A16B46B4D4144F79BDD9DD04A287C"); // complete, K1
    EXPECT_EQ(Hex(AesCmac(B(m64.substr(0, 80)), key)), "DFA66747DE9AE63030CA32611497C827");
    EXPECT_EQ(Hex(AesCmac(B(m64), key)), "51F0BEBF7E3B9D92FC49741779363CFE");
}

TEST(AesCmacTest, AgreesWithTheLibraryCmacOnEveryLengthAroundTheBlockEdges)
{
    // Lengths 0..48 cover the empty, complete and padded cases of one to three blocks, 17 bytes included.
    ASSERT_NE(register_cipher(&aes_desc), -1);
    const int aes = find_cipher("aes");
    const TBytes key = B("000102030405060708090A0B0C0D0E0F");
    TBytes bytes(48);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (std::size_t len = 0; len <= bytes.size(); ++len) {
        unsigned char tag[16];
        unsigned long tagLen = sizeof(tag);
        // The library wants a non-null pointer even for the empty message.
        ASSERT_EQ(omac_memory(aes, key.data(), 16, bytes.data(), len, tag, &tagLen), CRYPT_OK);
        const TBytes message(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(AesCmac(message, key), TBytes(tag, tag + 16)) << "length " << len;
    }
}

TEST(RetailMacTest, Iso9797Alg3Vectors)
{
    struct Case
    {
        const char* Source;
        const char* Key;
        const char* Message;
        const char* Mac;
    };
    const Case cases[] = {
        // ICAO Doc 9303 Part 11 App. D.3 and D.4 (32-byte messages gain a whole padding block).
        {"ICAO D.3 M_IFD", "7962D9ECE03D1ACD4C76089DCE131543",
         "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2", "5F1448EEA8AD90A7"},
        {"ICAO D.3 M_IC", "7962D9ECE03D1ACD4C76089DCE131543",
         "46B9342A41396CD7386BF5803104D7CEDC122B9132139BAF2EEDC94EE178534F", "2F2D235D074D7449"},
        {"ICAO D.4.1 command", "F1CB1F1FB5ADF208806B89DC579DC1F8",
         "887022120C06C2270CA4020C800000008709016375432908C044F6", "BF8B92D635FF24F8"},
        {"ICAO D.4.1 response", "F1CB1F1FB5ADF208806B89DC579DC1F8", "887022120C06C22899029000", "FA855A5D4C50A8ED"},
        {"ICAO D.4.3 response", "F1CB1F1FB5ADF208806B89DC579DC1F8",
         "887022120C06C22C871901FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A99029000", "C8B2787EAEA07D74"},
        // pyemv tests/test_mac.py, padding method 2: ASCII "hello world".
        {"pyemv", "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB", "68656C6C6F20776F726C64", "2BC2D9EDE0CF31F6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(RetailMac(B(c.Message), B(c.Key), "")), c.Mac) << c.Source;
}

TEST(RetailMacTest, BlockCountFollowsThePadding)
{
    const TBytes key = B("404142434445464748494A4B4C4D4E4F");
    const TBytes k1 = B("4041424344454647");
    // 5 bytes: a single padded block, triple DES only.
    EXPECT_EQ(RetailMac(B("0102030405"), key, ""), TdesEcbEncrypt(B("0102030405800000"), key));
    // 8 bytes: the message block through single DES, then a whole padding block through triple DES.
    const TBytes h = DesEcbEncrypt(B("0102030405060708"), k1);
    EXPECT_EQ(RetailMac(B("0102030405060708"), key, ""), TdesEcbEncrypt(XorBytes(h, B("8000000000000000")), key));
}

TEST(RetailMacTest, IcvCountsOnlyAtSixteenDigits)
{
    const TBytes key = B("404142434445464748494A4B4C4D4E4F");
    const TBytes msg = B("0102030405");
    const TBytes zero = RetailMac(msg, key, "");
    EXPECT_EQ(RetailMac(msg, key, "0000000000000000"), zero);
    EXPECT_EQ(RetailMac(msg, key, "11"), zero);
    EXPECT_EQ(RetailMac(msg, key, "111111111111111111"), zero);
    // A 16-digit ICV is XORed into the first block.
    EXPECT_EQ(RetailMac(msg, key, "0102030405000000"), RetailMac(B("0000000000"), key, ""));
}

TEST(ComputeCMacTest, Scp02Chains)
{
    // kaoh/globalplatform scp02Test.c get_status_mac_only: S-MAC derived from the 40..4F test key.
    const std::string smac = "3D19A0E1F74FFE5260157E1E150AC67E";
    const std::string first = ComputeCMac("84820100107C799B3C771DBAE6", smac, "0000000000000000");
    EXPECT_EQ(first, "BEF49310977617BA");
    EXPECT_EQ(ComputeCMac("84F220020A4F00", smac, first), "BB6E71C0EFCFCF0D");

    // openjavacard-tools SCP02WrapperTest.java: a chain of eight commands, key 40..4F used directly.
    const char* chain[][2] = {
        {"142000300D0102030405", "FB4034E025786AB1"},
        {"142000300D0102030405", "0A3BEBCF697D0829"},
        {"14200030100102030405060708", "1BEBEAE51E869DAC"},
        {"14200030100102030405060708", "40F75851A11470C5"},
        {"1420003014010203040506070801020304", "E651F07B2BDDCCC0"},
        {"1420003014010203040506070801020304", "B4744D06CF32CE36"},
        {"142000301801020304050607080102030405060708", "A3EFC1F8DF5C4660"},
        {"142000301801020304050607080102030405060708", "F590535E9EC765CD"},
    };
    std::string icv = "0000000000000000";
    for (const auto& step : chain) {
        icv = ComputeCMac(step[0], "404142434445464748494a4b4c4d4e4f", icv);
        EXPECT_EQ(icv, step[1]);
    }
}

TEST(ComputeCMacTest, OnlyTheLiteralZeroChainingValueStaysUnencrypted)
{
    const std::string key = "404142434445464748494A4B4C4D4E4F";
    const TBytes cmd = B("84F2200208");
    const std::string zeroIcv = BytesToHex(RetailMac(cmd, B(key), ""));
    EXPECT_EQ(ComputeCMac("84F2200208", key, "0000000000000000"), zeroIcv);
    EXPECT_EQ(ComputeCMac("84F2200208", key, ""), zeroIcv);
    const std::string encrypted = BytesToHex(DesEcbEncrypt(B("0000000000000001"), B("4041424344454647")));
    EXPECT_EQ(ComputeCMac("84F2200208", key, "0000000000000001"), BytesToHex(RetailMac(cmd, B(key), encrypted)));
    EXPECT_NE(ComputeCMac("84F2200208", key, "0000000000000001"), zeroIcv);
    // A short key reads its missing bytes as zero, so it MACs like the zero-extended key.
    EXPECT_EQ(ComputeCMac("84F2200208", "4041424344454647", ""),
              ComputeCMac("84F2200208", "40414243444546470000000000000000", ""));
}

TEST(ComputeCMacTest, NonHexCommandOrChainingValueRaises)
{
    EXPECT_THROW(ComputeCMac("84F22g0208", "404142434445464748494A4B4C4D4E4F", ""), TConversionError);
    EXPECT_THROW(ComputeCMac("84F2200208", "404142434445464748494A4B4C4D4E4F", "zz00000000000000"), TConversionError);
}

} // namespace
} // namespace quillon
