// Known-answer tests of the SCP01, SCP02 and SCP03 computations against published handshakes.
#include "ScpComputations.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The GlobalPlatform test key 40..4F that most published traces use.
const char* const K40 = "404142434445464748494A4B4C4D4E4F";

// Hex text in, bytes out, so the vectors below stay as the hex strings their sources print.
TBytes B(std::string_view hex)
{
    return HexToBytes(hex);
}

// Results go back to hex, so each check compares two strings and a failure prints both in the same
// form as the table.
std::string Hex(const TBytes& b)
{
    return BytesToHex(b);
}

// Each case derives one SCP02 session key from a static key, a two-byte sequence counter and a
// constant, and compares it with a published value. The counters 0000, 0001, 007F and FFFF vary
// each byte of the counter and its top bit, and the constant alone decides whether the ENC, MAC or
// DEK key comes out.
TEST(Scp02, SessionKeyDerivationVectors)
{
    struct Case
    {
        const char* Source;
        const char* Key;
        const char* Seq;
        std::uint16_t Constant;
        const char* Expected;
    };
    const Case cases[] = {
        // OpenJavaCard openjavacard-tools SCP02DerivationTest.java
        {"openjavacard 0000 enc", K40, "0000", Scp02ConstantEnc, "010B0371D78377B801F2D62AFC671D95"},
        {"openjavacard 0000 mac", K40, "0000", Scp02ConstantMac, "D1C28C601652A4770D67AD82D2D2E1C4"},
        {"openjavacard 0000 dek", K40, "0000", Scp02ConstantDek, "E11987EE331B417A5D67D760692F89D4"},
        {"openjavacard 0001 enc", K40, "0001", Scp02ConstantEnc, "25C9794A1205FF244F5FA0378D2F8D59"},
        {"openjavacard 007F mac", K40, "007F", Scp02ConstantMac, "161C8AA468E658C45AE3ECA8387DFB19"},
        {"openjavacard FFFF dek", K40, "FFFF", Scp02ConstantDek, "3C750E0F60899FFC8F0D26D860AE6C95"},
        // miketlk/omfgp tests/omfgp/scp02_test.py
        {"omfgp 0007 mac", K40, "0007", Scp02ConstantMac, "7A227D376A9DBE23AB50B7DCB45B2093"},
        {"omfgp 0007 enc", K40, "0007", Scp02ConstantEnc, "A2268F71917EFE0F33CC6166E1154E27"},
        // chenpengcong/blog issue #31, worked SCP02 example
        {"blog #31 enc", "00112233445566778899AABBCCDDEEFF", "0000", Scp02ConstantEnc,
         "9EAC5B939B1D2A6643FD9D31498B4F5A"},
    };
    // EXPECT rather than ASSERT, so one wrong vector does not hide the others, and the Source
    // label names it in the failure.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Scp02DeriveSessionKey(B(c.Key), B(c.Seq), c.Constant)), c.Expected) << c.Source;
}

// Rebuilds two recorded SCP02 handshakes from their inputs: the card cryptogram the card sent,
// then the whole EXTERNAL AUTHENTICATE command the host sent, MAC included.
TEST(Scp02, HandshakeOfPublishedTraces)
{
    struct Case
    {
        const char* Source;
        const char* KeyEnc;
        const char* KeyMac;
        const char* HostChallenge;
        const char* CardData; // sequence counter and card challenge
        const char* CardCryptogram;
        const char* ExternalAuthenticate; // as sent, level 01
    };
    const Case cases[] = {
        // kaoh/globalplatform scp02Test.c, get_status_mac_only (i15)
        {"kaoh get_status_mac_only", K40, K40, "D5AD539A60CA5E72", "069FAA2A0591E733", "67DD78794D04315E",
         "84820100107C799B3C771DBAE6BEF49310977617BA"},
        // osmocom/pysim test_globalplatform.py SCP02_Test (distinct ENC and MAC keys)
        {"pysim SCP02_Test", "100102030405060708090A0B0C0D0E0F", "101102030405060708090A0B0C0D0E0F", "40A62C37FA6304F8",
         "00016B4524ABEE7C", "F32EA3838BC148F3", "8482010010BA6961667737C5BCEBECE14C7D6A4376"},
    };
    for (const auto& c : cases) {
        // The first four hex digits of CardData are the two-byte sequence counter, e.g.
        // "069FAA2A0591E733" gives 06 9F, and both session keys are derived from it.
        const TBytes seq = B(std::string_view(c.CardData).substr(0, 4));
        const TBytes sEnc = Scp02DeriveSessionKey(B(c.KeyEnc), seq, Scp02ConstantEnc);
        // The MAC session key comes from the MAC static key. In the second trace the two static
        // keys differ, so taking the key from the wrong slot would fail there.
        const TBytes sMac = Scp02DeriveSessionKey(B(c.KeyMac), seq, Scp02ConstantMac);
        EXPECT_EQ(Hex(Scp02CardCryptogram(sEnc, B(c.HostChallenge), B(c.CardData))), c.CardCryptogram) << c.Source;
        const std::string hostCryptogram = Hex(Scp02HostCryptogram(sEnc, B(c.HostChallenge), B(c.CardData)));
        // CLA 84, INS 82, P1 01 for the level, P2 00, then Lc 10: 16 data bytes, the 8-byte host
        // cryptogram plus the 8-byte C-MAC appended after it.
        const std::string header = "8482010010" + hostCryptogram;
        // The C-MAC is computed on the hex form over header and cryptogram, with a chaining value
        // of eight zero bytes, and appended. The joined string must equal the recorded command
        // byte for byte.
        EXPECT_EQ(header + ComputeCMac(header, Hex(sMac), "0000000000000000"), c.ExternalAuthenticate) << c.Source;
    }
    // chenpengcong/blog issue #31: card cryptogram with static key 00..FF and SEQ 0000.
    EXPECT_EQ(
        Hex(Scp02CardCryptogram(B("9EAC5B939B1D2A6643FD9D31498B4F5A"), B("1234567891234567"), B("0000B17EECA5CEB9"))),
        "0D4AC851271C3C0D");
}

// Derives the ENC, MAC and R-MAC session keys of two published SCP03 handshakes from one static
// key. The cryptograms are then checked against the MAC session key.
TEST(Scp03, DerivationVectors)
{
    struct Case
    {
        const char* Source;
        const char* Key; // ENC = MAC = KEK
        const char* HostChallenge;
        const char* CardChallenge;
        const char* Enc;
        const char* Mac;
        const char* Rmac;
    };
    const Case cases[] = {
        // miketlk/omfgp tests/omfgp/scp03_test.py
        {"omfgp", K40, "68E9C8799FF8CB46", "F8D89D88BA1287BF", "3C64070C595D1D72BDEE692DA99B7AE4",
         "6E8468B74A707842E3D3696F338D2657", "FDD1D7C84750994815D0082734C31D88"},
        // OpenJavaCard openjavacard-tools SCP03DerivationTest.java
        {"openjavacard", K40, "A7F76C713F0A713D", "31900058C1C451A2", "258A78866F41482BEF482DC8CA976CCD",
         "053DB6ABC7FDF3B63A0D965EE16B0255", "EDA0B4F2EC0345BFC50F3BC59CFEF936"},
    };
    for (const auto& c : cases) {
        // Only the derivation constant changes between the three calls below. Key, length and both
        // challenges are the same.
        const TBytes hc = B(c.HostChallenge), cc = B(c.CardChallenge);
        EXPECT_EQ(Hex(Scp03Derive(B(c.Key), Scp03ConstantEnc, Scp03KeyBits, hc, cc)), c.Enc) << c.Source;
        EXPECT_EQ(Hex(Scp03Derive(B(c.Key), Scp03ConstantMac, Scp03KeyBits, hc, cc)), c.Mac) << c.Source;
        EXPECT_EQ(Hex(Scp03Derive(B(c.Key), Scp03ConstantRmac, Scp03KeyBits, hc, cc)), c.Rmac) << c.Source;
    }
    // omfgp: the cryptograms of the same handshake.
    const TBytes sMac = B("6E8468B74A707842E3D3696F338D2657");
    // Card and host cryptogram take the same key and challenges yet must give different 8-byte
    // values, so exchanging the two functions fails one of these checks.
    EXPECT_EQ(Hex(Scp03CardCryptogram(sMac, B("68E9C8799FF8CB46"), B("F8D89D88BA1287BF"))), "9B5C9D42D5059430");
    EXPECT_EQ(Hex(Scp03HostCryptogram(sMac, B("68E9C8799FF8CB46"), B("F8D89D88BA1287BF"))), "F3C7624565B5894F");
    // GlobalPlatformPro issue #98, a real card's handshake.
    const TBytes gpMac =
        Scp03Derive(B(K40), Scp03ConstantMac, Scp03KeyBits, B("C81ED3B6B3DEF556"), B("86C8BD65FA1044EE"));
    // The session key is checked before the cryptograms, so a failure shows whether derivation or
    // the cryptogram step went wrong.
    EXPECT_EQ(Hex(gpMac), "9BAB6C2C1EFEAC6E4F3B214ABABAC3B1");
    EXPECT_EQ(Hex(Scp03CardCryptogram(gpMac, B("C81ED3B6B3DEF556"), B("86C8BD65FA1044EE"))), "CF4A8EE6E34A4321");
    EXPECT_EQ(Hex(Scp03HostCryptogram(gpMac, B("C81ED3B6B3DEF556"), B("86C8BD65FA1044EE"))), "DC79BEA879C62D44");
}

TEST(Scp03, HandshakesWithDistinctKeys)
{
    // kaoh/globalplatform scp03Test.c mutual_auth: ENC, MAC and KEK all differ, so a key taken from the
    // wrong slot shows. The third session key comes from the KEK with constant 07 (value computed).
    const TBytes enc = B("F995D0A069335C7DF42E590317FFEA6D"), mac = B("58563362EC5A4541ABCD32B34B1EAE7D"),
                 kek = B("0A02A6D687406DCFA09DC70B3EDB7E38");
    const TBytes hc = B("9BD6BF878FB8E991"), cc = B("3C80C2CC87EB3A35");
    // Only the ENC static key yields this value. Deriving from the MAC key or the KEK would not.
    EXPECT_EQ(Hex(Scp03Derive(enc, Scp03ConstantEnc, Scp03KeyBits, hc, cc)), "D83EE38C9954C8078987A5E9EE6AB13C");
    const TBytes sMac = Scp03Derive(mac, Scp03ConstantMac, Scp03KeyBits, hc, cc);
    EXPECT_EQ(Hex(sMac), "6FF37716E0413065E8DFD08BF1E9EC5E");
    EXPECT_EQ(Hex(Scp03Derive(kek, Scp03ConstantRmac, Scp03KeyBits, hc, cc)), "E1358E7FC9AB6B77FE1797135B008E74");
    EXPECT_EQ(Hex(Scp03CardCryptogram(sMac, hc, cc)), "E4EDBA35E629C336");
    const TBytes hcr = Scp03HostCryptogram(sMac, hc, cc);
    EXPECT_EQ(Hex(hcr), "23EBFEDC579D22CD");
    // Sixteen zero bytes serve as the MAC chaining value before EXTERNAL AUTHENTICATE, the first
    // command of the session.
    const TBytes zero(16, 0);
    // Published EXTERNAL AUTHENTICATE at level 03, and the level 00 tag the procedures send (computed).
    EXPECT_EQ(Hex(Scp03ExternalAuthMac(zero, sMac, hcr, 0x03)), "CDB6A25A5FF7891F9145D129780D3A3A");
    // Without a level argument the function uses its default. The tag differs from the level 03
    // one above, so the level byte enters the MAC.
    EXPECT_EQ(Hex(Scp03ExternalAuthMac(zero, sMac, hcr)), "982E524FB0E67B60D1DACD59990647D4");

    // osmocom/pysim SCP03_Test_AES128_11: the published C-MACs of the following commands chain on the
    // full EXTERNAL AUTHENTICATE tag.
    const TBytes sMac11 = Scp03Derive(B("101112131415161718191A1B1C1D1E1F"), Scp03ConstantMac, Scp03KeyBits,
                                      B("B13E5F938FC108C4"), B("3EB51047495B249F"));
    EXPECT_EQ(Hex(sMac11), "8B2635556E987A6B84F43D9FFC197D3F");
    const TBytes hcr11 = Scp03HostCryptogram(sMac11, B("B13E5F938FC108C4"), B("3EB51047495B249F"));
    EXPECT_EQ(Hex(hcr11), "7D5F5826A993EBC8");
    // The chain starts as the full 16-byte tag of EXTERNAL AUTHENTICATE, not the 8 bytes sent on
    // the wire.
    TBytes chain = Scp03ExternalAuthMac(zero, sMac11, hcr11, 0x11);
    EXPECT_EQ(Hex(chain), "9EEA24957FA0B3CED4D746A63EBBAF32");
    // Each pair holds a command as sent, with CLA 84 and an Lc that counts the MAC, and the first
    // 8 bytes of its C-MAC. For example, 0E = 14 = six data bytes (BF3E035C015A) + 8 MAC bytes.
    const char* next[][2] = {{"84E291000EBF3E035C015A", "558D036518A28297"},
                             {"84F2200208", "63A63F8959827FB2"},
                             {"84CA006608", "A0C6A4A74166F7CE"}};
    for (const auto& step : next) {
        TBytes input = chain;
        const TBytes cmd = B(step[0]);
        input.insert(input.end(), cmd.begin(), cmd.end());
        // The full 16-byte AES-CMAC of the previous chain followed by the command becomes the next
        // chain. Only its first 16 hex digits, 8 bytes, are compared with the trace.
        chain = AesCmac(input, sMac11);
        EXPECT_EQ(Hex(chain).substr(0, 16), step[1]);
    }
}

// Rebuilds two recorded SCP01 handshakes at security levels 01 and 03, from the session key to the
// sent EXTERNAL AUTHENTICATE.
TEST(Scp01, HandshakeOfPublishedTraces)
{
    // kaoh/globalplatform scp01Test.c, keys 40..4F without diversification.
    struct Case
    {
        const char* Source;
        const char* HostChallenge;
        const char* CardChallenge;
        const char* CardCryptogram;
        const char* Level;
        const char* ExternalAuthenticate;
    };
    const Case cases[] = {
        {"kaoh get_status", "10DBADDE5E94FCE1", "F5571FE5ED3971F5", "D2FFBE28469E141D", "01",
         "848201001010674A7E0BAE4B338A9E421D068947FE"},
        {"kaoh get_status_mac_enc", "C504EDBB64DD5829", "691FF128720F01AE", "B82C85804AB77640", "03",
         "8482030010D3C21BB2478977BDA01145D1C12BEDC5"},
    };
    for (const auto& c : cases) {
        const TBytes hc = B(c.HostChallenge), cc = B(c.CardChallenge);
        // Both challenges enter the SCP01 session key, so each case derives its own.
        const TBytes sEnc = Scp01DeriveSessionKey(B(K40), hc, cc);
        EXPECT_EQ(Hex(Scp01CardCryptogram(sEnc, hc, cc)), c.CardCryptogram) << c.Source;
        const TBytes hcr = Scp01HostCryptogram(sEnc, hc, cc);
        // The level is passed as its hex text, "01" or "03", and the key is derived afresh from
        // the same inputs as sEnc.
        const TBytes mac = Scp01ExternalAuthMac(Scp01DeriveSessionKey(B(K40), hc, cc), c.Level, hcr);
        // Assembles CLA 84, INS 82, the level as P1, P2 00 and Lc 10. For "03" that gives
        // "8482030010", followed by the cryptogram and the MAC.
        EXPECT_EQ("8482" + std::string(c.Level) + "0010" + Hex(hcr) + Hex(mac), c.ExternalAuthenticate) << c.Source;
    }
    EXPECT_EQ(Hex(Scp01DeriveSessionKey(B(K40), B("10DBADDE5E94FCE1"), B("F5571FE5ED3971F5"))),
              "467DF9302F7A14E83D4C33918B5E20B2");
    // "0g" is not hex, so building the MAC must throw TConversionError rather than produce a
    // value.
    EXPECT_THROW(Scp01ExternalAuthMac(B(K40), "0g", B("0000000000000000")), TConversionError);
}

TEST(Scp01, EmvCpsDiversification)
{
    // OpenJavaCard openjavacard-tools SCPDiversificationTest.java; D6 = bytes 4..9 of the 10-byte data.
    struct Case
    {
        const char* D6;
        std::uint8_t KeyNumber;
        const char* Expected;
    };
    const Case cases[] = {
        {"000000000000", DiversifyEncKey, "5D9A62E01DF1FA7A93F231000F4AC272"},
        {"000000000000", DiversifyMacKey, "13179F2220FC6BCE5E740387EB78DB5C"},
        {"05060708090A", DiversifyEncKey, "6438A05AC377DF302423BC5E2038FB5B"},
        {"05060708090A", DiversifyMacKey, "5A9402DDABC5B9497BBECE0884929B83"},
        {"05060708090A", 0x03, "ACB4C129B3912FB782A4EAEE043BAE95"},
    };
    // Each case diversifies the 40..4F key with the six bytes and a key number. Both zero and
    // non-zero D6 are covered, and key number 0x03 as well as the two named ones.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(DiversifyCardKey(B(K40), B(c.D6), c.KeyNumber)), c.Expected) << c.D6 << " " << int(c.KeyNumber);
}

} // namespace
} // namespace quillon
