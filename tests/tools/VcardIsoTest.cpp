// The virtual card's ISO 7816-4 behaviour, driven in-process: selection, data objects, files, errors, and the
// length rules of T=1 and T=0.
#include "VcardTestSupport.h"

#include <gtest/gtest.h>

using namespace quillon::vcard;
using namespace quillon::vcard::test;

namespace {

// The FCI the card returns when the security domain is selected. It is 18 bytes long, so T=0
// announces it as 6112, and the piecewise test splits it after 32 hex digits (16 bytes) with 2
// bytes left.
const std::string kIsdFci = "6F108408A000000151000000A5049F6501FF";
// The 32 bytes the card returns when the sample application's file is read whole by short file
// identifier.
const std::string kSampleText =
    ToHex(TBytes{'Q', 'U', 'I', 'L', 'L', 'O', 'N', ' ', 'V', 'I', 'R', 'T', 'U', 'A', 'L', ' ',
                 'C', 'A', 'R', 'D', ' ', 'S', 'A', 'M', 'P', 'L', 'E', ' ', 'F', 'I', 'L', 'E'});
const std::string kSampleAnswer = kSampleText + "9000";

// One row of the T=1 table: a gtest case name, the command as hex, and the expected answer as hex.
struct TExchange
{
    const char* name;
    const char* command;
    const char* answer; // exact answer, or just a status word when `statusOnly`
    // Set where the data is not pinned by the test, as with CPLC and challenges. Only the status
    // word is then compared.
    bool statusOnly = false;
};

class IsoOnT1 : public ::testing::TestWithParam<TExchange>
{
};

TEST_P(IsoOnT1, AnswersAsExpected)
{
    // Each case gets a fresh card with the same seed, so no state carries over between rows and
    // challenge output is repeatable.
    auto card = MakeCard({"--seed", "7"});
    const TExchange& e = GetParam();
    // Steps separated by '|' run in order; only the last one is checked.
    std::string commands = e.command;
    std::string answer;
    // When no '|' is left, find returns npos. The substr length npos - start is then huge, and
    // substr clamps it to the rest of the string, so the last step is sent whole and the loop
    // ends.
    for (std::size_t start = 0;;) {
        const std::size_t bar = commands.find('|', start);
        answer = Send(*card, commands.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    // For status-only rows, the full answer is streamed on failure so the unexpected data can be
    // seen.
    if (e.statusOnly)
        EXPECT_EQ(StatusOf(answer), e.answer) << answer;
    else
        EXPECT_EQ(answer, e.answer);
}

// Each row's command is a hex APDU, optionally a '|'-separated sequence. Several rows turn on file
// 0102, which is 0x12C (300) bytes long. Reading Le 0x20 at offset 0x120 gets 6C0C, because only
// 0x0C bytes remain. Offset 0x12C is the end of the file and gets 6B00. Key information is 0x14
// bytes, so Le 0x10 gets 6C14. A failed select leaves the earlier application current, so the
// following SFI read still succeeds.
const TExchange kIsoCases[] = {
    {"SelectIsdByAid", "00A4040008A000000151000000", "6F108408A000000151000000A5049F6501FF9000"},
    {"SelectIsdByLegacyAid", "00A4040007A0000000030000", "6F0F8407A0000000030000A5049F6501FF9000"},
    {"SelectByPartialAidGivesFullName", "00A4040005A00000015100", "6F108408A000000151000000A5049F6501FF9000"},
    {"SelectWithoutFciAnswersStatusOnly", "00A4040C08A000000151000000", "9000"},
    {"SelectUnknownAidIsFileNotFound", "00A4040005A000000999", "6A82"},
    {"SelectUnknownKeepsSelection", "00A4040009F05155494C4C4F4E01|00A4040005A000000999|00B0810000",
     kSampleAnswer.c_str()},
    {"GetDataCplcHas42Bytes", "80CA9F7F00", "9000", true},
    {"GetDataCardRecognition", "80CA006600",
     "6631732F06072A864886FC6B01600C060A2A864886FC6B02020101630906072A864886FC6B03640B06092A864886FC6B0402159000"},
    {"GetDataKeyInformation", "80CA00E000", "E012C00401018010C00402018010C004030180109000"},
    {"GetDataUnknownTag", "80CA004200", "6A88"},
    {"ReadBinaryBySfi", "00A4040009F05155494C4C4F4E01|00B0810000", kSampleAnswer.c_str()},
    {"ReadBinaryWithoutCurrentFile", "00A4040009F05155494C4C4F4E01|00B0000010", "6986"},
    {"ReadBinaryNearEndOfFile", "00A4040009F05155494C4C4F4E01|00A4020C020102|00B001200C",
     "202122232425262728292A2B9000"},
    {"ReadBinaryLeBeyondEndGivesAvailableLength", "00A4040009F05155494C4C4F4E01|00A4020C020102|00B0012020", "6C0C"},
    {"ReadBinaryOffsetOutsideFile", "00A4040009F05155494C4C4F4E01|00A4020C020102|00B0012C01", "6B00"},
    {"SelectUnknownFile", "00A4040009F05155494C4C4F4E01|00A4020C020999", "6A82"},
    // READ BINARY with the offset in object 54 answers object 53, as much as Le lets through.
    {"ReadBinaryOddNamesTheFile", "00A4040009F05155494C4C4F4E01|00B10102045402012A00", "53022A2B9000"},
    {"ReadBinaryOddWithoutLeLongerThanAShortResponse", "00A4040009F05155494C4C4F4E01|00B1010203540100", "6C00"},
    {"ReadBinaryOddBadOffsetObject", "00A4040009F05155494C4C4F4E01|00B101020355010000", "6A80"},
    {"ReadBinaryInSecurityDomainIsUnknownInstruction", "00B0810000", "6D00"},
    {"UnknownInstruction", "80EE000000", "6D00"},
    {"UnknownClass", "A0A4040000", "6E00"},
    {"LogicalChannelNotSupported", "01A4040008A000000151000000", "6881"},
    {"LcDisagreesWithData", "00A4040008A0000001", "6700"},
    {"TooShortForAHeader", "00A4", "6700"},
    {"SecureMessagingWithoutSession", "84CA006608000000000000000000", "6982"},
    {"ExactLeShorterThanDataIsWrongLength", "80CA00E010", "6C14"},
    {"GetChallengeGivesLeBytes", "0084000008", "9000", true},
};

// Test names come from the name field, so each must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Card, IsoOnT1, ::testing::ValuesIn(kIsoCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Under T=0, case 4 data is not returned with the command. The card announces 0x12 bytes with 61xx
// and holds them for GET RESPONSE. A too-large Le gets 6C12 without losing them. After the exact
// Le of 0x12, nothing is pending, so a repeat gets 6985.
TEST(VirtualCardT0, ResponseDataComesThroughGetResponse)
{
    auto card = MakeCard({"--t0"});
    EXPECT_EQ(Send(*card, "00A4040008A000000151000000"), "6112");
    // Asking for more than there is gets the right length, and the data stays available.
    EXPECT_EQ(Send(*card, "00C0000020"), "6C12");
    EXPECT_EQ(Send(*card, "00C0000012"), kIsdFci + "9000");
    EXPECT_EQ(Send(*card, "00C0000012"), "6985");
}

TEST(VirtualCardT0, GetResponseInPiecesCountsDown)
{
    auto card = MakeCard({"--t0"});
    EXPECT_EQ(Send(*card, "00A4040008A000000151000000"), "6112");
    // Le 0x10 takes 16 of the 18 bytes, and 6102 says 2 remain for the next GET RESPONSE.
    EXPECT_EQ(Send(*card, "00C0000010"), kIsdFci.substr(0, 32) + "6102");
    EXPECT_EQ(Send(*card, "00C0000002"), kIsdFci.substr(32) + "9000");
}

// Under T=1, odd READ BINARY with Le 00 returns exactly 256 bytes. The object header 53 81 FD is 3
// bytes and declares 0xFD = 253 content bytes, and 3 + 253 = 256. In hex this is 512 digits plus
// the 4-digit status word.
TEST(VirtualCardT1, ReadBinaryOddWithLe00FillsOneShortResponse)
{
    auto card = MakeCard({});
    Send(*card, "00A4040009F05155494C4C4F4E01");
    const std::string answer = Send(*card, "00B101020354010000");
    EXPECT_EQ(answer.size(), 2u * 256 + 4);
    EXPECT_EQ(answer.substr(0, 10), "5381FD0001");
}

TEST(VirtualCardT0, AnswerLongerThanAShortResponseComesInPieces)
{
    auto card = MakeCard({"--t0"});
    // Selecting the sample application leaves 0x1F bytes of response pending.
    EXPECT_EQ(Send(*card, "00A4040009F05155494C4C4F4E01"), "611F");
    // 300 bytes of file 0102 in object 53 82 012C: 304 bytes, announced as 6100 (256 and more).
    EXPECT_EQ(Send(*card, "00B1010203540100"), "6100");
    // Le 00 takes the first 256 of the 304 bytes. The remaining 48 = 0x30 are announced by 6130.
    const std::string first = Send(*card, "00C0000000");
    EXPECT_EQ(first.substr(0, 12), "5382012C0001");
    EXPECT_EQ(first.substr(first.size() - 4), "6130");
    EXPECT_EQ(first.size(), 2u * 256 + 4);
    const std::string rest = Send(*card, "00C0000030");
    EXPECT_EQ(rest.size(), 2u * 0x30 + 4);
    // The last two file bytes, 2A2B, match what ReadBinaryNearEndOfFile saw at the file's end.
    EXPECT_EQ(rest.substr(rest.size() - 8), "2A2B9000");
}

// Under T=0, a case 2 command with the exact Le gets its data at once. A wrong nonzero Le gets 6C
// with the real length. Le 00 gets 61 with the length, and the data then comes through GET
// RESPONSE.
TEST(VirtualCardT0, CaseTwoLengthRules)
{
    auto card = MakeCard({"--t0"});
    const std::string keyInfo = "E012C00401018010C00402018010C00403018010";
    EXPECT_EQ(Send(*card, "80CA00E014"), keyInfo + "9000");
    EXPECT_EQ(Send(*card, "80CA00E010"), "6C14");
    EXPECT_EQ(Send(*card, "80CA00E000"), "6114");
    EXPECT_EQ(Send(*card, "00C0000014"), keyInfo + "9000");
}

// Any command other than GET RESPONSE discards the pending data, even one that fails itself.
TEST(VirtualCardT0, AnotherCommandDropsPendingData)
{
    auto card = MakeCard({"--t0"});
    EXPECT_EQ(Send(*card, "00A4040008A000000151000000"), "6112");
    EXPECT_EQ(Send(*card, "80CA004200"), "6A88");
    EXPECT_EQ(Send(*card, "00C0000012"), "6985");
}

// Error statuses are sent directly and are never announced through 61xx.
TEST(VirtualCardT0, ErrorStatusComesWithoutGetResponse)
{
    auto card = MakeCard({"--t0"});
    EXPECT_EQ(Send(*card, "00A4040005A000000999"), "6A82");
}

// Reset clears both the pending response and the selection. The 6D00 from READ BINARY shows the
// security domain is current again, as the T=1 table row does.
TEST(VirtualCardT0, PowerCycleDropsPendingDataAndSelection)
{
    auto card = MakeCard({"--t0"});
    EXPECT_EQ(Send(*card, "00A4040009F05155494C4C4F4E01"), "611F");
    card->Reset();
    EXPECT_EQ(Send(*card, "00C000001F"), "6985");
    // After reset the security domain is selected again.
    EXPECT_EQ(Send(*card, "00B0810000"), "6D00");
}

// TS is 3B. In T0, a high nibble of 8 means only TD1 follows. TD1 = 0x81 names T=1 and says TD2
// follows. The T=0 ATR has no interface bytes, so its length is TS, T0 and the historical byte
// count from T0's low nibble.
TEST(VirtualCardAtr, DefaultAtrsAnnounceOnlyTheChosenProtocol)
{
    const TBytes t1 = DefaultAtr(ETransport::T1);
    ASSERT_GE(t1.size(), 4u);
    EXPECT_EQ(t1[0], 0x3B);
    EXPECT_EQ(t1[1] & 0xF0, 0x80) << "only TD1 follows T0";
    EXPECT_EQ(t1[2], 0x81) << "TD1: T=1, TD2 follows";
    // The XOR runs from T0 through TCK itself, so a correct check byte brings the result to zero.
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < t1.size(); ++i)
        check ^= t1[i];
    EXPECT_EQ(check, 0) << "TCK";

    const TBytes t0 = DefaultAtr(ETransport::T0);
    EXPECT_EQ(t0[1] & 0xF0, 0x00) << "no interface bytes: T=0 only";
    EXPECT_EQ(t0.size(), 2u + (t0[1] & 0x0F)) << "no TCK for T=0 only";

    // A space inside the hex value is ignored, and the given ATR is used as it stands.
    auto card = MakeCard({"--atr", "3B0212 34"});
    EXPECT_EQ(ToHex(card->Atr()), "3B021234");
}

TEST(VirtualCardChallenges, SeedMakesRunsRepeatableAndFixedValueRepeats)
{
    // Two cards with the same seed give the same first challenge. A second challenge from the same
    // card differs, and another seed differs too.
    auto a = MakeCard({"--seed", "42"});
    auto b = MakeCard({"--seed", "42"});
    const std::string first = Send(*a, "0084000008");
    EXPECT_EQ(first, Send(*b, "0084000008"));
    EXPECT_NE(first, Send(*a, "0084000008"));
    EXPECT_NE(first, ToHex(MakeCard({"--seed", "43"})->Transmit(Hex("0084000008"))));

    // A fixed challenge is returned unchanged on every GET CHALLENGE.
    auto fixed = MakeCard({"--challenge", "0102030405060708"});
    EXPECT_EQ(Send(*fixed, "0084000008"), "01020304050607089000");
    EXPECT_EQ(Send(*fixed, "0084000008"), "01020304050607089000");
}

struct TBadOptions
{
    const char* name;
    std::vector<std::string> args;
};

class CardOptionErrors : public ::testing::TestWithParam<TBadOptions>
{
};

// Only that parsing reports some error text is checked, not its wording.
TEST_P(CardOptionErrors, AreReportedNotGuessed)
{
    EXPECT_FALSE(ParseCardOptions(GetParam().args).error.empty());
}

// SCP02 rejects a sequence counter of 65536, while SCP03 accepts 70000 in the next test. Four keys
// are refused, and spaces inside a key value are allowed.
const TBadOptions kBadOptions[] = {
    {"UnknownOption", {"--colour"}},
    {"MissingValue", {"--port"}},
    {"PortNotANumber", {"--port", "35964x"}},
    {"PortZero", {"--port", "0"}},
    {"AtrNotHex", {"--atr", "3BZZ"}},
    {"AtrWithoutInitialCharacter", {"--atr", "1234"}},
    {"KeyTooShort", {"--keys", "404142434445464748494A4B4C4D4E"}},
    {"FourKeys",
     {"--keys", "40414243444546474849 4A4B4C4D4E4F,40414243444546474849 4A4B4C4D4E4F,"
                "404142434445464748494A4B4C4D4E4F,404142434445464748494A4B4C4D4E4F"}},
    {"ScpFour", {"--scp", "04"}},
    {"Scp02OptionUnknown", {"--scp02-i", "1A"}},
    {"KddWrongLength", {"--kdd", "0102"}},
    {"KvnZero", {"--kvn", "00"}},
    {"SequenceTooLargeForScp02", {"--scp", "02", "--seq", "65536"}},
    {"RemoveAfterZero", {"--remove-after", "0"}},
    {"SeedAndFixedChallenge", {"--seed", "1", "--challenge", "01"}},
};

INSTANTIATE_TEST_SUITE_P(Card, CardOptionErrors, ::testing::ValuesIn(kBadOptions),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CardOptions, SlotChoosesVpcdPortAndKeysFillFromTheLeft)
{
    // With one key given, the DEK holds that key. An explicit --port given after --slot takes
    // precedence over the slot's port.
    const TParsedOptions parsed =
        ParseCardOptions({"--slot=1", "--keys", "404142434445464748494A4B4C4D4E4F", "--scp", "03", "--seq", "70000"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.port, 35964);
    EXPECT_EQ(ToHex(parsed.options.securityDomain.keyDek), "404142434445464748494A4B4C4D4E4F");
    EXPECT_EQ(parsed.options.securityDomain.sequenceCounter, 70000u);
    EXPECT_EQ(ParseCardOptions({"--slot", "1", "--port", "40000"}).options.port, 40000);
}

} // namespace

namespace {

// Selects the sample application, then selects file 0103 by identifier with P2 0C, so only a
// status word comes back.
const std::string kSelectSample = "00A4040009F05155494C4C4F4E01";
const std::string kSelectScratch = "00A4000C020103";

// Concatenates the hex byte count times. The reserve assumes two hex digits per byte.
std::string Repeat(const std::string& hexByte, std::size_t count)
{
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i)
        text += hexByte;
    return text;
}

} // namespace

// Lc 001000 carries 4096 bytes. FFFF carries 65,535 bytes and is followed by the extended Le 0000.
TEST(VirtualCardExtended, T1WritesAndReadsBackTheLargestCommandAndAnswer)
{
    auto card = MakeCard({});
    const std::string selected = Send(*card, kSelectSample);
    ASSERT_EQ(selected.substr(selected.size() - 4), "9000");
    ASSERT_EQ(Send(*card, kSelectScratch), "9000");
    // A few kilobytes, then all 65,535 data bytes an extended Lc allows (4E: Le 0000 follows).
    EXPECT_EQ(Send(*card, "00D60000001000" + Repeat("5A", 4096)), "9000");
    EXPECT_EQ(Send(*card, "00B00000001000"), Repeat("5A", 4096) + "9000");
    EXPECT_EQ(Send(*card, "00D6000000FFFF" + Repeat("A5", 65535) + "0000"), "9000");
    // Le 0000: the whole file of 65,536 bytes; a short Le 00 still reads 256.
    EXPECT_EQ(Send(*card, "00B00000000000"), Repeat("A5", 65535) + "00" + "9000");
    EXPECT_EQ(Send(*card, "00B0000000"), Repeat("A5", 256) + "9000");
    // The other files stay read-only; a write past the end changes nothing.
    EXPECT_EQ(Send(*card, "00D67FFF008002" + Repeat("11", 0x8002)), "6B00");
    EXPECT_EQ(Send(*card, "00A4000C020101"), "9000");
    // File 0101 is read-only, so writing to it gets 6985.
    EXPECT_EQ(Send(*card, "00D6000001AA"), "6985");
}

// Under T=0, extended-length forms of both a read and a write are refused with 6700.
TEST(VirtualCardExtended, T0RefusesExtendedCommandsWithWrongLength)
{
    auto card = MakeCard({"--t0"});
    Send(*card, kSelectSample);
    EXPECT_EQ(Send(*card, "00B00000000100"), "6700");
    EXPECT_EQ(Send(*card, "00D60000000003112233"), "6700");
}

TEST(VirtualCardExtended, DefaultT1AtrAnnouncesExtendedLengthsUnlessWithheld)
{
    // Compact TLV 73: card capabilities; the third byte's bits 8 and 7: command chaining, extended Lc and Le.
    EXPECT_NE(ToHex(MakeCard({})->Atr()).find("738001C0"), std::string::npos);
    // With extended lengths withheld, the capabilities object is left out, and T=0 ATRs never
    // carry it.
    EXPECT_EQ(ToHex(MakeCard({"--no-extended-atr"})->Atr()).find("73"), std::string::npos);
    EXPECT_EQ(ToHex(MakeCard({"--t0"})->Atr()).find("738001C0"), std::string::npos);
    const TBytes atr = MakeCard({})->Atr();
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    EXPECT_EQ(check, 0) << "TCK";
    // The length counts TS and T0, four interface bytes (TD1, TD2, TA3 and TB3), the historical
    // bytes from T0's low nibble, and TCK.
    EXPECT_EQ(atr.size(), 2u + 4u + (atr[1] & 0x0Fu) + 1u) << "T0, TD1, TD2, TA3, TB3, history, TCK";
}
