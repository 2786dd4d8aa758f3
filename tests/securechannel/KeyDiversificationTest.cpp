// Known-answer tests of the static-key diversification schemes, and the scheme names scripts use.
#include "KeyDiversification.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

namespace quillon {
namespace {

const char* const K40 = "404142434445464748494A4B4C4D4E4F";
const char* const Kdd00To09 = "00010203040506070809";

struct TDiversificationCase
{
    const char* Name;
    EKeyDiversification Scheme;
    const char* Master;
    const char* Kdd;
    std::uint8_t KeyNumber;
    /// The whole key (32 digits) or, where only that was published, its key check value (6 digits).
    const char* Expected;
};

// Key check values as published: triple DES of eight zero bytes, AES of sixteen 01 bytes; the first three bytes.
std::string KeyCheckValue(EKeyDiversification scheme, const TBytes& key)
{
    const TBytes check = scheme == EKeyDiversification::Kdf ? AesEcbEncrypt(TBytes(AesBlockSize, 0x01), key)
                                                            : TdesEcbEncrypt(TBytes(DesBlockSize, 0x00), key);
    return BytesToHex(TBytes(check.begin(), check.begin() + 3));
}

const TDiversificationCase kCases[] = {
    // OpenJavaCard openjavacard-tools, src/test/java/org/openjavacard/gp/keys/GPKeySetTest.java (whole keys)
    {"EmvZeroEnc", EKeyDiversification::EmvCps, K40, "00000000000000000000", StaticKeyEnc,
     "5D9A62E01DF1FA7A93F231000F4AC272"},
    {"EmvZeroDek", EKeyDiversification::EmvCps, K40, "00000000000000000000", StaticKeyDek,
     "8BBE5457944D18DF460AF68730F570A2"},
    {"EmvCountingMac", EKeyDiversification::EmvCps, K40, "0102030405060708090A", StaticKeyMac,
     "5A9402DDABC5B9497BBECE0884929B83"},
    {"EmvCountingDek", EKeyDiversification::EmvCps, K40, "0102030405060708090A", StaticKeyDek,
     "ACB4C129B3912FB782A4EAEE043BAE95"},
    // martinpaljak/GlobalPlatformPro, tool/src/test/java/pro/javacard/gptool/TestPlaintextKeysProvider.java
    // (key check values of the keys diversified from the test key 40..4F and the data 00..09)
    {"EmvEnc", EKeyDiversification::EmvCps, K40, Kdd00To09, StaticKeyEnc, "C33013"},
    {"EmvMac", EKeyDiversification::EmvCps, K40, Kdd00To09, StaticKeyMac, "6F4CA6"},
    {"EmvDek", EKeyDiversification::EmvCps, K40, Kdd00To09, StaticKeyDek, "BB8179"},
    {"Visa2Enc", EKeyDiversification::Visa2, K40, Kdd00To09, StaticKeyEnc, "2BE598"},
    {"Visa2Mac", EKeyDiversification::Visa2, K40, Kdd00To09, StaticKeyMac, "58DA38"},
    {"Visa2Dek", EKeyDiversification::Visa2, K40, Kdd00To09, StaticKeyDek, "3C328E"},
    {"KdfEnc", EKeyDiversification::Kdf, K40, Kdd00To09, StaticKeyEnc, "E79C05"},
    {"KdfMac", EKeyDiversification::Kdf, K40, Kdd00To09, StaticKeyMac, "D1BD77"},
    {"KdfDek", EKeyDiversification::Kdf, K40, Kdd00To09, StaticKeyDek, "3FDE8C"},
};

class KeyDiversificationVectors : public ::testing::TestWithParam<TDiversificationCase>
{
};

TEST_P(KeyDiversificationVectors, DerivesThePublishedKey)
{
    const TDiversificationCase& c = GetParam();
    const TBytes key = DiversifyStaticKey(c.Scheme, HexToBytes(c.Master), HexToBytes(c.Kdd), c.KeyNumber);
    ASSERT_EQ(key.size(), 16u);
    if (std::string_view(c.Expected).size() == 6)
        EXPECT_EQ(KeyCheckValue(c.Scheme, key), c.Expected);
    else
        EXPECT_EQ(BytesToHex(key), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Published, KeyDiversificationVectors, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.Name); });

// A key check value holds three bytes of the key's image only: the whole KDF key is held against the library's CMAC
// over the block the scheme defines (counter 01, label 00 00 00 n, separator 00, the data).
TEST(KeyDiversification, KdfKeyIsOneCmacBlockOverCounterLabelAndData)
{
    const TBytes master = HexToBytes("8C72C72CF908411653018807950D82FB");
    const TBytes kdd = HexToBytes("D9B1DE5D0362DEDCE4FB");
    const int aes = register_cipher(&aes_desc);
    ASSERT_GE(aes, 0);
    for (std::uint8_t n : {StaticKeyEnc, StaticKeyMac, StaticKeyDek}) {
        TBytes block{0x01, 0x00, 0x00, 0x00, n, 0x00};
        block.insert(block.end(), kdd.begin(), kdd.end());
        TBytes tag(16);
        unsigned long tagLength = tag.size();
        ASSERT_EQ(omac_memory(aes, master.data(), master.size(), block.data(), block.size(), tag.data(), &tagLength),
                  CRYPT_OK);
        EXPECT_EQ(BytesToHex(DiversifyStaticKey(EKeyDiversification::Kdf, master, kdd, n)), BytesToHex(tag)) << int(n);
    }
}

// Likewise the whole VISA2 key, against the library's triple DES (K1, K2, K1) of the two halves the scheme builds from
// bytes 0-1 and 4-7 of the data.
TEST(KeyDiversification, Visa2KeyIsTripleDesOfTheTwoHalves)
{
    const TBytes master = HexToBytes("505152535455565758595A5B5C5D5E5F");
    const TBytes kdd = HexToBytes("D9B1DE5D0362DEDCE4FB");
    TBytes key24 = master;
    key24.insert(key24.end(), master.begin(), master.begin() + 8);
    symmetric_key schedule;
    ASSERT_EQ(des3_setup(key24.data(), static_cast<int>(key24.size()), 0, &schedule), CRYPT_OK);
    for (std::uint8_t n : {StaticKeyEnc, StaticKeyMac, StaticKeyDek}) {
        const TBytes halves{0xD9, 0xB1, 0x03, 0x62, 0xDE, 0xDC, 0xF0, n, 0xD9, 0xB1, 0x03, 0x62, 0xDE, 0xDC, 0x0F, n};
        TBytes expected(16);
        ASSERT_EQ(des3_ecb_encrypt(halves.data(), expected.data(), &schedule), CRYPT_OK);
        ASSERT_EQ(des3_ecb_encrypt(halves.data() + 8, expected.data() + 8, &schedule), CRYPT_OK);
        EXPECT_EQ(BytesToHex(DiversifyStaticKey(EKeyDiversification::Visa2, master, kdd, n)), BytesToHex(expected))
            << int(n);
    }
}

TEST(KeyDiversification, NoneKeepsTheKeyAndShortDataIsRefused)
{
    const TBytes master = HexToBytes(K40);
    EXPECT_EQ(DiversifyStaticKey(EKeyDiversification::None, master, {}, StaticKeyEnc), master);
    for (auto scheme : {EKeyDiversification::EmvCps, EKeyDiversification::Visa2, EKeyDiversification::Kdf}) {
        EXPECT_THROW(DiversifyStaticKey(scheme, master, HexToBytes("000102030405060708"), StaticKeyEnc),
                     std::invalid_argument);
        EXPECT_THROW(DiversifyStaticKey(scheme, master, HexToBytes("000102030405060708090A"), StaticKeyEnc),
                     std::invalid_argument);
    }
}

TEST(KeyDiversification, SchemeNamesAndTheProtocolsTheyServe)
{
    struct Case
    {
        const char* Text;
        std::optional<EKeyDiversification> Scheme;
        bool Scp02;
        bool Scp03;
    };
    const Case cases[] = {
        {"", EKeyDiversification::None, true, true},
        {"none", EKeyDiversification::None, true, true},
        {"EMV", EKeyDiversification::EmvCps, true, false},
        {"Visa2", EKeyDiversification::Visa2, true, false},
        {"kdf", EKeyDiversification::Kdf, false, true},
        {"KDF3", std::nullopt, false, false},
        {"visa", std::nullopt, false, false},
        {" emv", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto scheme = ParseKeyDiversification(c.Text);
        EXPECT_EQ(scheme, c.Scheme) << '"' << c.Text << '"';
        if (scheme) {
            EXPECT_EQ(KeyDiversificationFits(*scheme, 2), c.Scp02) << c.Text;
            EXPECT_EQ(KeyDiversificationFits(*scheme, 3), c.Scp03) << c.Text;
            EXPECT_EQ(ParseKeyDiversification(KeyDiversificationName(*scheme)), scheme) << c.Text;
        }
    }
}

} // namespace
} // namespace quillon
