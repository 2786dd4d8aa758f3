// The security domain's handshakes checked against published GlobalPlatform traces, and its refusals.
#include "CardCrypto.h"
#include "VcardTestSupport.h"

#include <gtest/gtest.h>

using namespace quillon::vcard;
using namespace quillon::vcard::test;

namespace {

const std::string K40 = "404142434445464748494A4B4C4D4E4F";

struct TStep
{
    std::string command;
    std::string answer; // a whole answer, or 4 digits for the status word alone
};

struct THandshake
{
    const char* name;
    std::vector<std::string> args;
    std::vector<TStep> steps;
};

// The round trip through Hex and ToHex turns the table's spaced, grouped hex into the form in
// which the card answers.
void RunSteps(TVirtualCard& card, const std::vector<TStep>& steps)
{
    for (const auto& s : steps) {
        const std::string answer = Send(card, s.command);
        const std::string expected = ToHex(Hex(s.answer));
        if (expected.size() == 4)
            EXPECT_EQ(StatusOf(answer), expected) << "command " << s.command << " answered " << answer;
        else
            EXPECT_EQ(answer, expected) << "command " << s.command;
    }
}

class PublishedHandshake : public ::testing::TestWithParam<THandshake>
{
};

TEST_P(PublishedHandshake, CardAnswersAndAcceptsTheTrace)
{
    // One fresh card per row, and the steps run in order, so later commands rely on the session
    // that earlier ones opened.
    auto card = MakeCard(GetParam().args);
    RunSteps(*card, GetParam().steps);
}

// The options fix the key data, key version, counter and card challenge, so each answer matches
// its trace byte for byte. The spaces only group fields. In the Scp03 row the counter rises from
// 1E to 1F between the two INITIALIZE UPDATE commands.
const THandshake kHandshakes[] = {
    // kaoh/globalplatform globalplatform/src/scp02Test.c, test get_status_mac_only (SCP02 i15, C-MAC).
    // The GET STATUS after the handshake passes the C-MAC check; the card has loaded no file yet (P1 20: 6A88).
    {"Scp02MacOnly",
     {"--scp", "02", "--keys", K40, "--kdd", "000074746E6E6E626262", "--kvn", "01", "--seq", "1695", "--challenge",
      "AA2A0591E733"},
     {{"8050000008D5AD539A60CA5E7200", "000074746E6E6E626262 0102 069F AA2A0591E733 67DD78794D04315E 9000"},
      {"84820100107C799B3C771DBAE6BEF49310977617BA", "9000"},
      {"84F220020A4F00BB6E71C0EFCFCF0D00", "6A88"}}},
    // osmocom/pysim tests/unittests/test_globalplatform.py, SCP02_Test (distinct keys, four chained C-MACs).
    {"Scp02DistinctKeysChain",
     {"--scp", "02", "--keys",
      "100102030405060708090A0B0C0D0E0F,101102030405060708090A0B0C0D0E0F,102102030405060708090A0B0C0D0E0F", "--kdd",
      "00000000000000000000", "--kvn", "70", "--seq", "1", "--challenge", "6B4524ABEE7C"},
     {{"805070000840A62C37FA6304F800", "00000000000000000000 7002 0001 6B4524ABEE7C F32EA3838BC148F3 9000"},
      {"8482010010BA6961667737C5BCEBECE14C7D6A4376", "9000"},
      {"84F220020814DB34FA4341DCA8", "6A88"},
      {"84CA00660855ED7C5FF069512B00",
       "6631732F06072A864886FC6B01600C060A2A864886FC6B02020101630906072A864886FC6B03 640B06092A864886FC6B0402159000"},
      {"84F22002124F0212345C054F9F70C58FC1B380C4228AF8", "6A88"},
      {"84F280020A4F003B95F09317DE6A4E00", "E3134F08A0000001510000009F70010FC5039EFE80 9000"}}},
    // kaoh/globalplatform globalplatform/src/scp01Test.c, test get_status (OP 2.0.1).
    {"Scp01",
     {"--scp", "01", "--keys", K40, "--kdd", "0000302300000055FF00", "--kvn", "01", "--challenge", "F5571FE5ED3971F5"},
     {{"805000000810DBADDE5E94FCE100", "0000302300000055FF00 0101 F5571FE5ED3971F5 D2FFBE28469E141D 9000"},
      {"848201001010674A7E0BAE4B338A9E421D068947FE", "9000"}}},
    // kaoh/globalplatform globalplatform/src/scp01Test.c, test get_status_mac_enc (security level 03, key version FF).
    {"Scp01Level03",
     {"--scp", "01", "--keys", K40, "--kdd", "00005237000000470000", "--kvn", "FF", "--challenge", "691FF128720F01AE"},
     {{"8050000008C504EDBB64DD582900", "00005237000000470000 FF01 691FF128720F01AE B82C85804AB77640 9000"},
      {"8482030010D3C21BB2478977BDA01145D1C12BEDC5", "9000"}}},
    // kaoh/globalplatform globalplatform/src/scp03Test.c, test mutual_auth. The published EXTERNAL AUTHENTICATE
    // asks for level 03. A new INITIALIZE UPDATE may come in plain during that session; the level-00 command that
    // follows is the computed counterpart listed with the same vector.
    {"Scp03",
     {"--scp", "03", "--keys",
      "F995D0A069335C7DF42E590317FFEA6D,58563362EC5A4541ABCD32B34B1EAE7D,0A02A6D687406DCFA09DC70B3EDB7E38", "--kdd",
      "00000000000000000000", "--kvn", "30", "--seq", "30", "--challenge", "3C80C2CC87EB3A35"},
     {{"80503000089BD6BF878FB8E99100", "00000000000000000000 300310 3C80C2CC87EB3A35 E4EDBA35E629C336 00001E 9000"},
      {"848203001023EBFEDC579D22CDCDB6A25A5FF7891F", "9000"},
      {"80503000089BD6BF878FB8E99100", "00000000000000000000 300310 3C80C2CC87EB3A35 E4EDBA35E629C336 00001F 9000"},
      {"848200001023EBFEDC579D22CD982E524FB0E67B60", "9000"}}},
    // miketlk/omfgp tests/omfgp/scp03_test.py: card cryptogram for the default test key.
    {"Scp03DefaultTestKey",
     {"--scp", "03", "--keys", K40, "--kdd", "00000000000000000000", "--kvn", "30", "--seq", "1", "--challenge",
      "F8D89D88BA1287BF"},
     {{"805000000868E9C8799FF8CB4600", "00000000000000000000 300310 F8D89D88BA1287BF 9B5C9D42D5059430 000001 9000"}}},
    // martinpaljak/GlobalPlatformPro issue #98 (a real card's answer).
    {"Scp03RealCardTrace",
     {"--scp", "03", "--keys", K40, "--kdd", "00000000000000000000", "--kvn", "30", "--seq", "1", "--challenge",
      "86C8BD65FA1044EE"},
     {{"8050000008C81ED3B6B3DEF55600", "00000000000000000000 300310 86C8BD65FA1044EE CF4A8EE6E34A4321 000001 9000"}}},
};

INSTANTIATE_TEST_SUITE_P(SecurityDomain, PublishedHandshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto& i) { return std::string(i.param.name); });

// The card of the get_status_mac_only trace above, ready for its EXTERNAL AUTHENTICATE.
std::unique_ptr<TVirtualCard> Scp02CardAfterInitializeUpdate(const std::vector<std::string>& extra = {})
{
    // The extra options come after these defaults; the "other keys" case below expects its later
    // --keys to take effect.
    std::vector<std::string> args{"--scp", "02",   "--keys",      K40,           "--kdd", "000074746E6E6E626262",
                                  "--seq", "1695", "--challenge", "AA2A0591E733"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto card = MakeCard(args);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(StatusOf(Send(*card, "8050000008D5AD539A60CA5E7200")), "9000");
    return card;
}

// Session MAC key of that trace, and C-MACs computed host-side from it (independently of the card's derivation).
const TBytes kTraceSessionMac = Hex("3D19A0E1F74FFE5260157E1E150AC67E");
const std::string kTraceHostCryptogram = "7C799B3C771DBAE6";

// P1 carries the level and Lc 0x10; the MAC covers header and cryptogram from a zero ICV. At level
// 01 this reproduces the trace's EXTERNAL AUTHENTICATE exactly, ending in the MAC BEF49310977617BA
// that later commands chain from.
std::string ExternalAuthenticate(std::uint8_t level)
{
    const std::string header = "8482" + ToHex({level}) + "0010";
    return header + kTraceHostCryptogram +
           ToHex(RetailMac(kTraceSessionMac, Hex(header + kTraceHostCryptogram), TBytes(8, 0)));
}

// The caller passes the command with class 84 or 04 and an Lc that already counts the eight MAC
// bytes. The previous MAC, encrypted with single DES under the first half of the MAC key, becomes
// the ICV.
std::string Wrap(const std::string& plainWithMacLc, const std::string& chain)
{
    const TBytes icv = DesEncryptBlock(Slice(kTraceSessionMac, 0, 8), Hex(chain));
    return plainWithMacLc + ToHex(RetailMac(kTraceSessionMac, Hex(plainWithMacLc), icv));
}

TEST(SecurityDomainRefusals, HandshakeErrors)
{
    // The trace's correct EXTERNAL AUTHENTICATE, from which each case changes one thing.
    const std::string good = "84820100107C799B3C771DBAE6BEF49310977617BA";
    {
        auto card = Scp02CardAfterInitializeUpdate();
        // Only the first byte of the cryptogram differs, 7C instead of 7D.
        EXPECT_EQ(Send(*card, "84820100107D799B3C771DBAE6BEF49310977617BA"), "6982") << "wrong host cryptogram";
        // The correct command is refused too: after a failure the handshake must begin again with
        // INITIALIZE UPDATE.
        EXPECT_EQ(Send(*card, good), "6985") << "a failed handshake is used up";
    }
    {
        auto card = Scp02CardAfterInitializeUpdate();
        // Only the last MAC byte differs.
        EXPECT_EQ(Send(*card, "84820100107C799B3C771DBAE6BEF49310977617BB"), "6982") << "wrong C-MAC";
    }
    {
        // These keys differ from K40 in their last byte only.
        auto card = Scp02CardAfterInitializeUpdate({"--keys", "404142434445464748494A4B4C4D4E40"});
        EXPECT_EQ(Send(*card, good), "6982") << "the card holds other keys";
    }
    {
        auto card = Scp02CardAfterInitializeUpdate();
        // The same bytes with class 80, which lacks the secure-messaging bit.
        EXPECT_EQ(Send(*card, "80820100107C799B3C771DBAE6BEF49310977617BA"), "6982") << "no secure-messaging class";
    }
    // A card with key version 01 that has seen no INITIALIZE UPDATE.
    auto card = MakeCard({"--scp", "02", "--kvn", "01"});
    EXPECT_EQ(Send(*card, good), "6985") << "no INITIALIZE UPDATE before";
    // P1 02 asks for key version 02, but the card holds only 01.
    EXPECT_EQ(Send(*card, "8050020008D5AD539A60CA5E7200"), "6A88") << "unknown key version";
    // Lc 07, with a host challenge one byte short.
    EXPECT_EQ(Send(*card, "8050000007D5AD539A60CA5E00"), "6700") << "host challenge of 7 bytes";
    EXPECT_EQ(Send(*card, "0050000008D5AD539A60CA5E7200"), "6E00") << "interindustry class";
}

TEST(SecurityDomainScp02Session, BrokenChainClosesTheSession)
{
    auto card = Scp02CardAfterInitializeUpdate();
    ASSERT_EQ(Send(*card, ExternalAuthenticate(0x01)), "9000");
    // The header alone with Lc 08 is a GET DATA that carries only its MAC. substr(10) skips the
    // ten header digits and keeps the 16-digit MAC that the next command chains from. The Le 00 is
    // added after the MAC.
    const std::string first = Wrap("84CA00E008", "BEF49310977617BA");
    EXPECT_EQ(StatusOf(Send(*card, first + "00")), "9000");
    std::string tampered = Wrap("84CA006608", first.substr(10));
    const std::string good = tampered;
    // Toggles the last hex digit of the MAC, between 0 and 1.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(Send(*card, tampered + "00"), "6982");
    EXPECT_EQ(Send(*card, good + "00"), "6982") << "the session is closed";
    // Once the session is closed, plain commands are accepted again, as before any handshake.
    EXPECT_EQ(StatusOf(Send(*card, "80CA00E000")), "9000") << "plain commands work again";
}

TEST(SecurityDomainScp02Session, PlainCommandInsideSessionIsRefused)
{
    auto card = Scp02CardAfterInitializeUpdate();
    ASSERT_EQ(Send(*card, ExternalAuthenticate(0x01)), "9000");
    // The plain command also ends the session: the wrapped command after it, chained exactly as a
    // live session would expect, is refused as well.
    EXPECT_EQ(Send(*card, "80CA00E000"), "6982");
    EXPECT_EQ(Send(*card, Wrap("84CA00E008", "BEF49310977617BA") + "00"), "6982");
}

TEST(SecurityDomainScp02Session, LevelDecidesWhetherLaterCommandsCarryAMac)
{
    {
        auto card = Scp02CardAfterInitializeUpdate();
        // At level 00 the handshake opens a session whose commands carry no MAC, so plain commands
        // keep working.
        ASSERT_EQ(Send(*card, ExternalAuthenticate(0x00)), "9000");
        EXPECT_EQ(StatusOf(Send(*card, "80CA00E000")), "9000");
    }
    {
        // Level 21 (what a script's decimal 33 becomes): any level above 00 means C-MAC, nothing else is asked.
        auto card = Scp02CardAfterInitializeUpdate();
        const std::string ea = ExternalAuthenticate(0x21);
        ASSERT_EQ(Send(*card, ea), "9000");
        // The last 16 digits of each sent command are its MAC, which the next command chains from.
        const std::string first = Wrap("84CA00E008", ea.substr(ea.size() - 16));
        EXPECT_EQ(StatusOf(Send(*card, first + "00")), "9000");
        const std::string second = Wrap("84CA006608", first.substr(first.size() - 16));
        EXPECT_EQ(StatusOf(Send(*card, second + "00")), "9000");
    }
}

TEST(SecurityDomainScp02Session, T0GetResponseIsTransportAndNeverWrapped)
{
    auto card = MakeCard({"--t0", "--scp", "02", "--keys", K40, "--kdd", "000074746E6E6E626262", "--seq", "1695",
                          "--challenge", "AA2A0591E733"});
    // The 28 bytes are the key data, the key information, the counter, the card challenge and the
    // card cryptogram (10 + 2 + 2 + 6 + 8).
    ASSERT_EQ(Send(*card, "8050000008D5AD539A60CA5E7200"), "611C");
    ASSERT_EQ(StatusOf(Send(*card, "00C000001C")), "9000");
    ASSERT_EQ(Send(*card, ExternalAuthenticate(0x01)), "9000");

    // A plain GET RESPONSE fetches the answer and leaves the session and its chain as they were.
    const std::string first = Wrap("84CA00E008", "BEF49310977617BA");
    // Under T=0 the wrapped command is sent without Le. The card answers 61 with the waiting
    // length, which becomes the Le of GET RESPONSE.
    const std::string waiting = Send(*card, first);
    ASSERT_EQ(waiting.substr(0, 2), "61");
    EXPECT_EQ(StatusOf(Send(*card, "00C00000" + waiting.substr(2))), "9000");

    // A wrapped one is refused for its class before the session sees it: the data stay, and the chain goes on
    // from the last wrapped command.
    const std::string second = Wrap("84CA006608", first.substr(first.size() - 16));
    const std::string more = Send(*card, second);
    ASSERT_EQ(more.substr(0, 2), "61");
    // The wrapped form uses class 04 and chains from the second command; class 80 in the next
    // command is refused the same way.
    EXPECT_EQ(Send(*card, Wrap("04C0000008", second.substr(second.size() - 16))), "6E00");
    EXPECT_EQ(Send(*card, "80C00000" + more.substr(2)), "6E00");
    // The plain form still fetches the data that both refused commands left waiting.
    EXPECT_EQ(StatusOf(Send(*card, "00C00000" + more.substr(2))), "9000");
    const std::string third = Wrap("84CA00E008", second.substr(second.size() - 16));
    EXPECT_EQ(Send(*card, third).substr(0, 2), "61") << "the refused GET RESPONSE moved the chain";
}

TEST(SecurityDomainScp02Session, ReselectionEndsTheSession)
{
    auto card = Scp02CardAfterInitializeUpdate();
    ASSERT_EQ(Send(*card, ExternalAuthenticate(0x01)), "9000");
    // SELECT with class 04 and a valid MAC. Selecting the other application ends the security
    // domain's session.
    const std::string select = Wrap("04A4040011F05155494C4C4F4E01", "BEF49310977617BA");
    EXPECT_EQ(StatusOf(Send(*card, select)), "9000");
    EXPECT_EQ(StatusOf(Send(*card, "00B0810000")), "9000") << "the sample application takes plain commands";
}

TEST(SecurityDomainCounter, Scp02CountsOpenedSessionsScp03CountsChallenges)
{
    auto card = Scp02CardAfterInitializeUpdate();
    EXPECT_EQ(Send(*card, "84820100107D799B3C771DBAE6BEF49310977617BA"), "6982");
    // Offset 24 in hex is byte 12, the two-byte SCP02 counter. A failed EXTERNAL AUTHENTICATE
    // leaves it at 069F, and only a successful one moves it to 06A0.
    EXPECT_EQ(Send(*card, "8050000008D5AD539A60CA5E7200").substr(24, 4), "069F") << "a failed handshake counts not";
    ASSERT_EQ(Send(*card, ExternalAuthenticate(0x01)), "9000");
    EXPECT_EQ(Send(*card, "8050000008D5AD539A60CA5E7200").substr(24, 4), "06A0");

    auto scp03 = MakeCard({"--scp", "03", "--seq", "5"});
    // Offset 58 is byte 29, the three-byte SCP03 counter after the key data, key information,
    // challenge and cryptogram (10 + 3 + 8 + 8). Here each INITIALIZE UPDATE counts, so --seq 5
    // gives 000005, then 000006.
    EXPECT_EQ(Send(*scp03, "80500000080102030405060708").substr(58, 6), "000005");
    EXPECT_EQ(Send(*scp03, "80500000080102030405060708").substr(58, 6), "000006");
}

TEST(SecurityDomainChallenges, PseudoRandomChallengesFollowTheCounter)
{
    // SCP03 and SCP02 option 55 compute their challenges; a new counter value gives a new challenge.
    auto scp03 = MakeCard({"--scp", "03"});
    // Offset 26 is byte 13, the eight-byte SCP03 card challenge. It changes with the counter, but
    // a fresh card reproduces the first one, so the challenges are deterministic.
    const std::string a = Send(*scp03, "80500000080102030405060708").substr(26, 16);
    const std::string b = Send(*scp03, "80500000080102030405060708").substr(26, 16);
    EXPECT_NE(a, b);
    EXPECT_EQ(Send(*MakeCard({"--scp", "03"}), "80500000080102030405060708").substr(26, 16), a);

    auto scp02 = MakeCard({"--scp", "02", "--scp02-i", "55"});
    // Offset 28 is byte 14, the six-byte SCP02 challenge. No session opens between the two
    // commands, so the counter and the challenge stay the same; only a different --seq changes it.
    const std::string c = Send(*scp02, "80500000080102030405060708").substr(28, 12);
    EXPECT_EQ(Send(*scp02, "80500000080102030405060708").substr(28, 12), c) << "counter unchanged";
    EXPECT_NE(
        Send(*MakeCard({"--scp", "02", "--scp02-i", "55", "--seq", "2"}), "80500000080102030405060708").substr(28, 12),
        c);
}

TEST(SecurityDomainT0, InitializeUpdateAnswersThroughGetResponse)
{
    auto scp02 = MakeCard({"--t0", "--scp", "02", "--keys", K40, "--kdd", "000074746E6E6E626262", "--seq", "1695",
                           "--challenge", "AA2A0591E733"});
    EXPECT_EQ(Send(*scp02, "8050000008D5AD539A60CA5E7200"), "611C");
    EXPECT_EQ(Send(*scp02, "00C000001C"),
              ToHex(Hex("000074746E6E6E626262 0102 069F AA2A0591E733 67DD78794D04315E 9000")));
    EXPECT_EQ(Send(*scp02, "84820100107C799B3C771DBAE6BEF49310977617BA"), "9000");

    auto scp01 = MakeCard({"--t0", "--scp", "01"});
    // The SCP01 answer is also 28 bytes (10 + 2 + 8 + 8), and the command ends at the challenge
    // with no Le byte.
    EXPECT_EQ(Send(*scp01, "80500000080102030405060708"), "611C") << "the T=0 form sends no Le";
    auto scp03 = MakeCard({"--t0", "--scp", "03"});
    // The SCP03 answer is 0x20 = 32 bytes, because it adds the three-byte counter to the 29 bytes
    // before it.
    EXPECT_EQ(Send(*scp03, "8050000008010203040506070800"), "6120");
    EXPECT_EQ(StatusOf(Send(*scp03, "00C0000020")), "9000");
}

struct TDiversification
{
    std::string kdd;
    std::uint8_t keyNumber;
    std::string expected;
};

class EmvCpsDiversification : public ::testing::TestWithParam<TDiversification>
{
};

// OpenJavaCard/openjavacard-tools .../scp/SCPDiversificationTest.java (master key K40).
TEST_P(EmvCpsDiversification, MatchesPublishedKeys)
{
    // Key numbers 1 to 3 give the three keys that the same key data yield.
    EXPECT_EQ(ToHex(DiversifyKey(Hex(K40), Hex(GetParam().kdd), GetParam().keyNumber)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    SecurityDomain, EmvCpsDiversification,
    ::testing::Values(TDiversification{"00000000000000000000", 1, "5D9A62E01DF1FA7A93F231000F4AC272"},
                      TDiversification{"0102030405060708090A", 1, "6438A05AC377DF302423BC5E2038FB5B"},
                      TDiversification{"0102030405060708090A", 2, "5A9402DDABC5B9497BBECE0884929B83"},
                      TDiversification{"0102030405060708090A", 3, "ACB4C129B3912FB782A4EAEE043BAE95"}));

struct TSchemeVector
{
    const char* name;
    EDiversification scheme;
    std::uint8_t keyNumber;
    const char* keyCheckValue;
};

class DiversificationSchemes : public ::testing::TestWithParam<TSchemeVector>
{
};

// martinpaljak/GlobalPlatformPro tool/src/test/java/pro/javacard/gptool/TestPlaintextKeysProvider.java: key check
// values of the keys diversified from K40 and the data 00..09 (triple DES of eight zeros, AES of sixteen 01 bytes).
TEST_P(DiversificationSchemes, MatchPublishedKeyCheckValues)
{
    const TBytes key = DiversifyKey(GetParam().scheme, Hex(K40), Hex("00010203040506070809"), GetParam().keyNumber);
    const TBytes check = GetParam().scheme == EDiversification::Kdf ? AesEncryptBlock(key, TBytes(16, 0x01))
                                                                    : TdesEncryptEcb(key, TBytes(8, 0x00));
    // Only the first three bytes of the check value, six hex digits, are compared.
    EXPECT_EQ(ToHex(Slice(check, 0, 3)), GetParam().keyCheckValue);
}

INSTANTIATE_TEST_SUITE_P(SecurityDomain, DiversificationSchemes,
                         ::testing::Values(TSchemeVector{"EmvEnc", EDiversification::EmvCps, 1, "C33013"},
                                           TSchemeVector{"Visa2Enc", EDiversification::Visa2, 1, "2BE598"},
                                           TSchemeVector{"Visa2Mac", EDiversification::Visa2, 2, "58DA38"},
                                           TSchemeVector{"Visa2Dek", EDiversification::Visa2, 3, "3C328E"},
                                           TSchemeVector{"KdfEnc", EDiversification::Kdf, 1, "E79C05"},
                                           TSchemeVector{"KdfMac", EDiversification::Kdf, 2, "D1BD77"},
                                           TSchemeVector{"KdfDek", EDiversification::Kdf, 3, "3FDE8C"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SecurityDomainDiversify, CardWithMasterKeysActsAsCardWithDerivedKeysInEveryScheme)
{
    // A handshake must not tell a card given master keys from one given the keys they diversify into.
    struct Case
    {
        const char* scp;
        const char* option;
        EDiversification scheme;
    };
    const Case cases[] = {{"02", "--diversify=visa2", EDiversification::Visa2},
                          {"02", "--diversify=emv", EDiversification::EmvCps},
                          {"03", "--diversify=kdf", EDiversification::Kdf}};
    const TBytes kdd = Hex("0102030405060708090A");
    for (const auto& c : cases) {
        // The key data and the challenge are fixed, so the INITIALIZE UPDATE answers of two cards
        // can be compared byte for byte.
        const std::vector<std::string> common{"--scp", c.scp, "--kdd", ToHex(kdd), "--challenge", "112233445566"};
        auto master = common;
        master.insert(master.end(), {c.option, "--keys", K40});
        auto derived = common;
        // The three derived keys go in key-number order 1, 2, 3 as one comma-separated --keys
        // value.
        derived.insert(derived.end(), {"--keys", ToHex(DiversifyKey(c.scheme, Hex(K40), kdd, 1)) + "," +
                                                     ToHex(DiversifyKey(c.scheme, Hex(K40), kdd, 2)) + "," +
                                                     ToHex(DiversifyKey(c.scheme, Hex(K40), kdd, 3))});
        const std::string iu = "80500000080102030405060708";
        const std::string a = Send(*MakeCard(master), iu);
        EXPECT_EQ(StatusOf(a), "9000") << c.option;
        EXPECT_EQ(a, Send(*MakeCard(derived), iu)) << c.option;
        // A card without either option answers differently. Without this check, a diversify option
        // that had no effect could not be told from one that works.
        EXPECT_NE(a, Send(*MakeCard(common), iu)) << c.option;
    }
    for (const char* bad : {"--diversify=visa", "--diversify=", "--diversify=KDF3"})
        EXPECT_NE(ParseCardOptions({bad}).error, "") << bad;
}

TEST(SecurityDomainDiversify, CardWithMasterKeysActsAsCardWithDerivedKeys)
{
    // Derived keys from the vectors above; an SCP01 handshake must not tell the two cards apart.
    const std::vector<std::string> common{"--scp",           "01", "--kdd", "0102030405060708090A", "--challenge",
                                          "1122334455667788"};
    auto master = common;
    // --diversify with no scheme. The derived keys here are the EmvCpsDiversification results for
    // these key data, so for SCP01 it behaves like the EMV CPS scheme.
    master.insert(master.end(), {"--diversify", "--keys", K40});
    auto derived = common;
    derived.insert(derived.end(), {"--keys", "6438A05AC377DF302423BC5E2038FB5B,5A9402DDABC5B9497BBECE0884929B83,"
                                             "ACB4C129B3912FB782A4EAEE043BAE95"});
    const std::string iu = "80500000080102030405060708";
    const std::string a = Send(*MakeCard(master), iu);
    EXPECT_EQ(StatusOf(a), "9000");
    EXPECT_EQ(a, Send(*MakeCard(derived), iu));
    EXPECT_NE(a, Send(*MakeCard(common), iu)) << "the default keys give another cryptogram";
}

struct TPrimitive
{
    const char* name;
    // A plain function pointer; each row's captureless lambda converts to it, and the value is
    // computed only when the test runs.
    std::string (*compute)();
    const char* expected;
};

class CardCryptoKnownAnswers : public ::testing::TestWithParam<TPrimitive>
{
};

TEST_P(CardCryptoKnownAnswers, Match)
{
    EXPECT_EQ(GetParam().compute(), GetParam().expected);
}

const TPrimitive kPrimitives[] = {
    // Mbed-TLS/mbedtls tests/suites/test_suite_des.data, "OpenSSL Test Vector".
    {"Des", [] { return ToHex(DesEncryptBlock(Hex("FEDCBA9876543210"), Hex("0123456789ABCDEF"))); },
     "ED39D950FA74BCC4"},
    // Same file, "3DES-ECB 2Key Encrypt" #2.
    {"TdesEcb", [] { return ToHex(TdesEncryptEcb(Hex("FFFFFFFFFFFFFFFF3000000000000000"), Hex("FFFFFFFFFFFFFFFF"))); },
     "199E9D6DF39AA816"},
    // ICAO Doc 9303-11 App. D.3 (E_IFD), via ZeroPass/dmrtd test/des_test.dart.
    {"TdesCbc",
     [] {
         return ToHex(TdesCbcEncrypt(Hex("AB94FDECF2674FDFB9B391F85D7F76F2"),
                                     Hex("781723860C06C2264608F919887022120B795240CB7049B01C19B33E32804F0B")));
     },
     "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"},
    // ICAO Doc 9303-11 App. D.3 (M_IFD), via ZeroPass/dmrtd test/iso9797_test.dart.
    {"RetailMacWholeBlocks",
     [] {
         // A zero ICV, with input in whole eight-byte blocks.
         return ToHex(RetailMac(Hex("7962D9ECE03D1ACD4C76089DCE131543"),
                                Hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"), TBytes(8, 0)));
     },
     "5F1448EEA8AD90A7"},
    // knovichikhin/pyemv tests/test_mac.py, padding 2.
    {"RetailMacPartialBlock",
     [] {
         // An eleven-byte message, so the MAC must pad the last block.
         return ToHex(RetailMac(Hex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB"), Hex("68656C6C6F20776F726C64"), TBytes(8, 0)));
     },
     "2BC2D9EDE0CF31F6"},
    // RFC 4493 section 4 (NIST SP 800-38B App. D.1), empty message and 40-byte message.
    {"AesCmacEmpty", [] { return ToHex(AesCmac(Hex("2B7E151628AED2A6ABF7158809CF4F3C"), {})); },
     "BB1D6929E95937287FA37D129B756746"},
    {"AesCmac40",
     [] {
         return ToHex(AesCmac(Hex("2B7E151628AED2A6ABF7158809CF4F3C"),
                              Hex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411")));
     },
     "DFA66747DE9AE63030CA32611497C827"},
    // OpenJavaCard/openjavacard-tools SCP03DerivationTest.java: S-MAC for K40, HC A7F76C713F0A713D, CC
    // 31900058C1C451A2.
    {"Scp03Derivation", [] { return ToHex(Scp03Kdf(Hex(K40), 0x06, 128, Hex("A7F76C713F0A713D31900058C1C451A2"))); },
     "053DB6ABC7FDF3B63A0D965EE16B0255"},
};

INSTANTIATE_TEST_SUITE_P(SecurityDomain, CardCryptoKnownAnswers, ::testing::ValuesIn(kPrimitives),
                         [](const auto& i) { return std::string(i.param.name); });

// SCP03 secure messaging on the card side, replaying the host half of published exchanges: osmocom/pysim
// tests/unittests/test_globalplatform.py, classes SCP03_Test_AES128_11 and SCP03_Test_AES128_33 (keys 00..0F,
// 10..1F, 20..2F, key version 30). The card must accept every published wrapped command (decrypting those with
// data at level 33) and seal its own answers; those sealed answers were computed independently with the Python
// `cryptography` package from the Amendment D definitions, since the card's data differ from the source's card.
struct TScp03Replay
{
    const char* name;
    const char* challenge;
    // Pairs of a command and its expected answer, replayed in order on one card.
    std::vector<std::pair<const char*, const char*>> exchanges;
};

const TScp03Replay kScp03Replays[] = {
    {"Level11",
     "3EB51047495B249F",
     {{"8050300008B13E5F938FC108C400", "00000000000000000000 300310 3EB51047495B249F 66C484C1D2EF1948 000002 9000"},
      {"84821100107D5F5826A993EBC89EEA24957FA0B3CE", "9000"},
      // STORE DATA is not answered here and no load file is on the card: their errors come alone.
      {"84E291000EBF3E035C015A558D036518A2829700", "6D00"},
      {"84F220020863A63F8959827FB2", "6A88"},
      {"84CA006608A0C6A4A74166F7CE00",
       "6631732F06072A864886FC6B01600C060A2A864886FC6B02020201630906072A864886FC6B03640B06092A864886FC6B040310"
       "AE60189A350152F3 9000"},
      {"84F22002124F0212345C054F9F70C52249B50272656536", "6A88"},
      {"84F280020A4F00E91443F6DCE6B8ED00", "E3134F08A0000001510000009F70010FC5039EFE80 210F547281AB1782 9000"}}},
    {"Level33",
     "3B1ACA81E821F219",
     {{"8050300008FDF38259A1E0DE4400", "00000000000000000000 300310 3B1ACA81E821F219 081CDC01C26B372D 000002 9000"},
      {"84823300108C36F96BCC00724A4E13AD591D7DA3F0", "9000"},
      {"84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87F00", "6D00"},
      {"84F2200208AC6A59024BED84CC", "6A88"},
      {"84CA006608409912AD8FB7AED000",
       "D1D9862388A88EE3E7DC4E8FF4E0AF8D2507ECBBED0F325574C2A591AEE3F4394F898A5F51D7E898E6DAE1C8E5AF45F467ED98BB"
       "A5DB50064A0FBCCA5AE36109420ED952 1B722A9E 9000"},
      {"84F22002185F3DAFC3AC14C381536A488BF44E06D056DF9D74DBD21E5A", "6A88"},
      {"84F280021865165105BE3373347D0424D4400AF2AC393F569EC779389E00",
       "5C4E06220ED92654772B4BAFA904C2830A6E141C1DAFCF0DD8715126DF62ED5A451105F80A2FE5E3 9000"}}},
};

class Scp03SecureMessaging : public ::testing::TestWithParam<TScp03Replay>
{
};

TEST_P(Scp03SecureMessaging, AcceptsPublishedCommandsAndSealsItsAnswers)
{
    const TScp03Replay& replay = GetParam();
    auto card =
        MakeCard({"--scp", "03", "--keys",
                  "000102030405060708090A0B0C0D0E0F,101112131415161718191A1B1C1D1E1F,"
                  "202122232425262728292A2B2C2D2E2F",
                  "--kdd", "00000000000000000000", "--kvn", "30", "--seq", "2", "--challenge", replay.challenge});
    // The spaces in the expected answers only group fields; the round trip drops them before
    // comparing.
    for (const auto& [command, answer] : replay.exchanges)
        EXPECT_EQ(Send(*card, command), ToHex(Hex(answer))) << command;
    // A command without its C-MAC ends the session; wrapped ones are refused from then on.
    EXPECT_EQ(Send(*card, "80CA006600"), "6982");
    EXPECT_EQ(Send(*card, "84CA006608409912AD8FB7AED000"), "6982");
}

INSTANTIATE_TEST_SUITE_P(SecurityDomain, Scp03SecureMessaging, ::testing::ValuesIn(kScp03Replays),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Scp03SecureMessaging, WrongMacOrPaddingClosesTheSession)
{
    // Builds a card and opens the level-33 session of the Level33 replay; each call returns a new
    // card.
    auto open = [] {
        auto card = MakeCard({"--scp", "03", "--keys",
                              "000102030405060708090A0B0C0D0E0F,101112131415161718191A1B1C1D1E1F,"
                              "202122232425262728292A2B2C2D2E2F",
                              "--kvn", "30", "--challenge", "3B1ACA81E821F219"});
        EXPECT_EQ(StatusOf(Send(*card, "8050300008FDF38259A1E0DE4400")), "9000");
        EXPECT_EQ(Send(*card, "84823300108C36F96BCC00724A4E13AD591D7DA3F0"), "9000");
        return card;
    };
    // The published STORE DATA with one MAC bit flipped.
    auto card = open();
    // The last MAC byte is 7E instead of 7F; after this refusal even the correct command is
    // refused, because the session is closed.
    EXPECT_EQ(Send(*card, "84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87E00"), "6982");
    EXPECT_EQ(Send(*card, "84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87F00"), "6982");
    // A garbled command is what the fault option makes of the same one.
    auto garbled = MakeCard({"--scp", "03", "--keys",
                             "000102030405060708090A0B0C0D0E0F,101112131415161718191A1B1C1D1E1F,"
                             "202122232425262728292A2B2C2D2E2F",
                             "--kvn", "30", "--challenge", "3B1ACA81E821F219", "--garble-command", "3"});
    EXPECT_EQ(StatusOf(Send(*garbled, "8050300008FDF38259A1E0DE4400")), "9000");
    EXPECT_EQ(Send(*garbled, "84823300108C36F96BCC00724A4E13AD591D7DA3F0"), "9000");
    EXPECT_EQ(Send(*garbled, "84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87F00"), "6982");
}

} // namespace
