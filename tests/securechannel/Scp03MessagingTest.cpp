// Known answers of SCP03 secure messaging: wrapped commands and unwrapped answers of published exchanges at the
// levels with a public trace, and computed ones for the levels without.
#include "ScpComputations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

TBytes B(std::string_view hex)
{
    return HexToBytes(hex);
}

// Static keys of osmocom/pysim tests/unittests/test_globalplatform.py, KEYSET_AES128 (key version 30).
const char* const StaticEnc = "000102030405060708090A0B0C0D0E0F";
const char* const StaticMac = "101112131415161718191A1B1C1D1E1F";

// The plain commands of the same file: STORE DATA asking for the EID, then the four ISO cases (GET STATUS,
// GET DATA, GET STATUS with data, GET STATUS with data and Le). Cases 1 and 2 carry no data: the encryption
// counter has to move on through them for case 3's data to encrypt as published.
const char* const PlainCommands[] = {"80E2910006BF3E035C015A00", "80F22002", "80CA006600",
                                     "80F220020A4F0212345C054F9F70C5", "80F28002024F0000"};
const char* const PlainEidAnswer = "BF3E125A10898821199000000000000000000000059000";

struct TTrace
{
    const char* Source;
    std::uint8_t Level;
    const char* HostChallenge;
    const char* InitializeUpdateAnswer;
    const char* ExternalAuthenticate;
    std::vector<const char*> Wrapped; // one per plain command
    const char* EidAnswer;            // the answer to the first command as it came, SW 9000 appended
};

const TTrace Traces[] = {
    // osmocom/pysim test_globalplatform.py, class SCP03_Test_AES128_03 (C-MAC and C-DECRYPTION).
    {"pysim AES128_03",
     0x03,
     "8E1552D0513C60F3",
     "0000000000000000000030037030760CD2C47C1DD395065FE5EAD8A9D7000001",
     "8482030010FD4721A14D9B07003C451D2F8AE6BB21",
     {"84E2910018CA9C00F6713D79BC8BAA642BDFF51C3F6A4082D3BD9AD26C00", "84F2200208C9811B11F1264CF1",
      "84CA006608E10AB60B3054798800", "84F22002184E2908BDB48B2315A55482E9E936CA122D6ECFAE7D17416E",
      "84F28002180DD10A6B6193E5340B9E77D32D5A179CD710AC2773AEFB2800"},
     "BF3E125A10898821199000000000000000000000059000"},
    // same file, class SCP03_Test_AES128_11 (C-MAC and R-MAC).
    {"pysim AES128_11",
     0x11,
     "B13E5F938FC108C4",
     "000000000000000000003003703EB51047495B249F66C484C1D2EF1948000002",
     "84821100107D5F5826A993EBC89EEA24957FA0B3CE",
     {"84E291000EBF3E035C015A558D036518A2829700", "84F220020863A63F8959827FB2", "84CA006608A0C6A4A74166F7CE00",
      "84F22002124F0212345C054F9F70C52249B50272656536", "84F280020A4F00E91443F6DCE6B8ED00"},
     "BF3E125A1089882119900000000000000000000005971BE68992DBBDFA9000"},
    // same file, class SCP03_Test_AES128_33 (all four: C-MAC, C-DECRYPTION, R-MAC, R-ENCRYPTION).
    {"pysim AES128_33",
     0x33,
     "FDF38259A1E0DE44",
     "000000000000000000003003703B1ACA81E821F219081CDC01C26B372D000003",
     "84823300108C36F96BCC00724A4E13AD591D7DA3F0",
     {"84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87F00", "84F2200208AC6A59024BED84CC",
      "84CA006608409912AD8FB7AED000", "84F22002185F3DAFC3AC14C381536A488BF44E06D056DF9D74DBD21E5A",
      "84F280021865165105BE3373347D0424D4400AF2AC393F569EC779389E00"},
     "F3BA2B1013AA6224F5E1C138D71805C569E5439B47576260B75FC021B25097CB2E68F8A0144975B99000"},
    // No published trace at levels 01 and 13 was found. These are the AES128_11 handshake authenticated at the
    // other level, computed independently with the Python `cryptography` package (AES, CMAC) from the
    // Amendment D definitions; that script reproduces every published value above.
    {"computed 01",
     0x01,
     "B13E5F938FC108C4",
     "000000000000000000003003703EB51047495B249F66C484C1D2EF1948000002",
     "84820100107D5F5826A993EBC8CEDC6DBB0146E4A0",
     {"84E291000EBF3E035C015A0676B3BFA928532A00", "84F2200208F492C8CC87DD2A90", "84CA00660816F5E100E260005B00",
      "84F22002124F0212345C054F9F70C5D553EFE1C43A4F0B", "84F280020A4F00073A3F78BE4F9AD600"},
     "BF3E125A10898821199000000000000000000000059000"},
    {"computed 13",
     0x13,
     "B13E5F938FC108C4",
     "000000000000000000003003703EB51047495B249F66C484C1D2EF1948000002",
     "84821300107D5F5826A993EBC89AEE4313FB2C2B35",
     {"84E2910018A84E19D218C3B8DF7619DD31B7F71AB67874CBB471E3923E00", "84F2200208FC3FA9C03D30131E",
      "84CA006608CC9BAC7DAC2C9BC400", "84F22002181D8580B6A2D70E0B5946CA2645B0A5BF75AE8258A0A0114D",
      "84F280021816A888759D4DDA15C4C37D0517B58D75630D19575D36089900"},
     "BF3E125A108988211990000000000000000000000545F173DE3D62A4DB9000"},
};

/// The session a host holds after the trace's EXTERNAL AUTHENTICATE, which must match the published one.
TScp03Messaging OpenSession(const TTrace& trace)
{
    const TBytes hc = B(trace.HostChallenge);
    const TBytes answer = B(trace.InitializeUpdateAnswer);
    const TBytes cc(answer.begin() + 13, answer.begin() + 21);
    TScp03Messaging session;
    session.Level = trace.Level;
    session.SessionEnc = Scp03Derive(B(StaticEnc), Scp03ConstantEnc, Scp03KeyBits, hc, cc);
    session.SessionMac = Scp03Derive(B(StaticMac), Scp03ConstantMac, Scp03KeyBits, hc, cc);
    // The R-MAC key comes from the static MAC key, not from the key-encryption key (202122...2F here).
    session.SessionRmac = Scp03Derive(B(StaticMac), Scp03ConstantRmac, Scp03KeyBits, hc, cc);
    const TBytes hostCryptogram = Scp03HostCryptogram(session.SessionMac, hc, cc);
    session.ChainingValue = Scp03ExternalAuthMac(TBytes(16, 0), session.SessionMac, hostCryptogram, trace.Level);
    EXPECT_EQ("8482" + BytesToHex({trace.Level}) + "0010" + BytesToHex(hostCryptogram) +
                  BytesToHex(session.ChainingValue).substr(0, 16),
              trace.ExternalAuthenticate)
        << trace.Source;
    return session;
}

TEST(Scp03Messaging, WrapsAndUnwrapsTheExchangesOfEachLevel)
{
    for (const TTrace& trace : Traces) {
        TScp03Messaging session = OpenSession(trace);
        for (std::size_t i = 0; i < std::size(PlainCommands); ++i) {
            TBytes plainData;
            EXPECT_EQ(BytesToHex(Scp03WrapCommand(session, B(PlainCommands[i]), &plainData)), trace.Wrapped[i])
                << trace.Source << " command " << i;
            EXPECT_EQ(session.Counter, i + 1) << trace.Source;
            if (i == 0) {
                EXPECT_EQ(BytesToHex(plainData), "BF3E035C015A") << trace.Source;
                TBytes plain;
                EXPECT_EQ(Scp03UnwrapResponse(session, B(trace.EidAnswer), plain), EScp03Answer::Verified)
                    << trace.Source;
                EXPECT_EQ(BytesToHex(plain), PlainEidAnswer) << trace.Source;
            }
        }
    }
}

TEST(Scp03Messaging, AnswersThatDoNotVerify)
{
    const TTrace& rmacTrace = Traces[1];
    const TTrace& fullTrace = Traces[2];
    auto afterEid = [](const TTrace& trace) {
        TScp03Messaging session = OpenSession(trace);
        Scp03WrapCommand(session, B(PlainCommands[0]));
        return session;
    };
    const TScp03Messaging rmac = afterEid(rmacTrace);
    const TScp03Messaging full = afterEid(fullTrace);

    // A valid R-MAC over ciphertext whose padding is wrong: only the decryption can tell.
    TBytes badCipher(16, 0x5A);
    TBytes macInput = full.ChainingValue;
    macInput.insert(macInput.end(), badCipher.begin(), badCipher.end());
    macInput.push_back(0x90);
    macInput.push_back(0x00);
    const TBytes badRmac = AesCmac(macInput, full.SessionRmac);
    const std::string badPadding = BytesToHex(badCipher) + BytesToHex(badRmac).substr(0, 16) + "9000";

    std::string spoiled = rmacTrace.EidAnswer;
    spoiled[0] = 'A';
    struct Case
    {
        const char* Name;
        const TScp03Messaging& Session;
        std::string Answer;
        EScp03Answer Verdict;
        const char* Plain;
    };
    const Case cases[] = {
        {"spoiled data", rmac, spoiled, EScp03Answer::WrongRmac, nullptr},
        {"9000 without R-MAC", rmac, "9000", EScp03Answer::MissingRmac, nullptr},
        {"6310 with data too short for an R-MAC", rmac, "0102036310", EScp03Answer::MissingRmac, nullptr},
        {"error status alone", rmac, "6A88", EScp03Answer::Verified, "6A88"},
        {"61xx alone", full, "6115", EScp03Answer::Verified, "6115"},
        {"error status with data", rmac, "01026A88", EScp03Answer::DataWithoutMac, nullptr},
        {"padding wrong", full, badPadding, EScp03Answer::BadEncryption, nullptr},
    };
    for (const auto& c : cases) {
        TBytes plain;
        EXPECT_EQ(Scp03UnwrapResponse(c.Session, B(c.Answer), plain), c.Verdict) << c.Name;
        if (c.Plain) {
            EXPECT_EQ(BytesToHex(plain), c.Plain) << c.Name;
        }
    }
}

TEST(Scp03Messaging, CommandsThatCannotBeWrapped)
{
    TScp03Messaging session = OpenSession(Traces[2]);
    const std::string fullData = "80E20000F0" + std::string(2 * 0xF0, 'A');
    const char* const cases[] = {
        "80CA00",               // shorter than a header
        "80E2000005010203",     // Lc claims more than there is
        "80E20000020102030405", // bytes beyond data and Le
        fullData.c_str(),       // 240 bytes pad to 256: past 255 before the MAC is counted
    };
    for (const char* command : cases) {
        const TScp03Messaging before = session;
        EXPECT_THROW(Scp03WrapCommand(session, B(command)), std::invalid_argument) << command;
        EXPECT_EQ(session.Counter, before.Counter) << command;
        EXPECT_EQ(session.ChainingValue, before.ChainingValue) << command;
    }
    // At a level without C-DECRYPTION the same data fit: 240 + 8 = 248.
    session.Level = 0x11;
    EXPECT_EQ(Scp03WrapCommand(session, B(fullData))[4], 0xF8);
}

} // namespace
} // namespace quillon
