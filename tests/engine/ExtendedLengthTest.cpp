// Extended-length lines: the forms 2E, 3E and 4E, lengths that do not match, the card's announcement and the
// largest command and answer through the in-memory card.
#include "CipherPrimitives.h"
#include "EngineFixture.h"
#include "PcscPassThrough.h"

#include <utility>

namespace quillon::test {
namespace {

// The in-memory card's default ATR announces extended Lc and Le (third capability byte E0); this one does not.
const char* const AtrWithoutExtended = "3B 8A 80 01 80 31 F8 73 F7 41 A0 82 90 00 35";

struct FormCase
{
    const char* name;
    const char* line;
    const char* sent;   // what reaches the card; empty: nothing is sent
    const char* reason; // part of the syntax reason when nothing is sent
};

// An extended length is a 00 byte followed by two length bytes. A short Lc that overstates its
// data is still sent as written.
const FormCase FormCases[] = {
    {"Case2E", "00B0 0000 00 0100", "00B00000000100", ""},
    {"Case2EAll", "00B0 0000 00 0000", "00B00000000000", ""},
    {"Case3E", "00D6 0000 00 0003 010203", "00D60000000003010203", ""},
    {"Case4E", "00D6 0000 00 0003 010203 0200", "00D600000000030102030200", ""},
    {"ShortAsToday", "00A4 0400 07 A0000000031010", "00A4040007A0000000031010", ""},
    {"ShortLcLongerThanDataAsToday", "00A4 0400 09 A0000000031010", "00A4040009A0000000031010", ""},
    {"OneLengthByte", "00B0 0000 00 01", "", "needs two bytes"},
    {"DataLongerThanLc", "00D6 0000 00 0002 010203", "", "extended Lc 2 does not match the 3 bytes"},
    {"DataShorterThanLc", "00D6 0000 00 0004 010203", "", "extended Lc 4 does not match the 3 bytes"},
    {"OneLeByte", "00D6 0000 00 0003 010203 00", "", "extended Lc 3 does not match the 4 bytes"},
    {"ZeroLcWithData", "00D6 0000 00 0000 01", "", "extended Lc 0000 is followed by 1 bytes"},
};

class LineFormTest : public EngineTest, public ::testing::WithParamInterface<FormCase>
{
};

TEST_P(LineFormTest, ExtendedFormsGoOutAsWrittenAndMismatchesAreSyntaxErrors)
{
    const FormCase& c = GetParam();
    PowerOnCard();
    card->Answer("*", "9000");
    const int result = engine->ExecuteLine(c.line, response);
    // An empty sent string means the line must fail as a syntax error, with nothing sent and the
    // reason found in LastFailure.
    if (std::string(c.sent).empty()) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(card->Sent.empty());
        EXPECT_EQ(engine->SyntaxErrors(), 1);
        EXPECT_NE(engine->LastFailure().Text.find(c.reason), std::string::npos) << engine->LastFailure().Text;
    } else {
        EXPECT_EQ(result, 0);
        ASSERT_EQ(card->Sent.size(), 1u);
        EXPECT_EQ(ToHex(card->Sent[0]), c.sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Iso7816, LineFormTest, ::testing::ValuesIn(FormCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(EngineTest, ExtendedCommandDumpsItsHeaderAndLengthThenItsDataInRows)
{
    PowerOnCard();
    card->Answer("*", "9000");
    // Lc 0011 is 17 bytes. The Command row shows the header and 00 00 11, Data In shows the first
    // 16 bytes, and the 17th byte, 10, goes on a row with a blank label.
    EXPECT_EQ(Run({"00D6 0000 00 0011 000102030405060708090A0B0C0D0E0F10"}), 0);
    ASSERT_GE(sink.Lines.size(), 4u);
    EXPECT_EQ(sink.Lines[1].Text.substr(0, 36), "Command     00 D6 00 00  00 00 11   ");
    EXPECT_EQ(sink.Lines[2].Text.rfind("Data In     00 01 02 03  04 05 06 07   08 09 0A 0B  0C 0D 0E 0F", 0), 0u)
        << sink.Lines[2].Text;
    EXPECT_EQ(sink.Lines[3].Text.substr(0, 15), "            10 ");
}

TEST_F(EngineTest, LargestCommandAndAnswerGoThroughWhole)
{
    PowerOnCard();
    // The card answers 65536 bytes of A5 plus 9000 only to a 65544-byte command (4 header bytes +
    // 3 of Lc + 65535 data bytes + 2 of Le); any other command gets 6700.
    card->Answer([](std::span<const uint8_t> command) -> std::optional<TByteVector> {
        TByteVector answer(65536, 0xA5);
        answer.push_back(0x90);
        answer.push_back(0x00);
        if (command.size() != 65544)
            answer.assign({0x67, 0x00});
        return answer;
    });
    // Le 0000 asks for 65536 bytes.
    const std::string line = "00D6 0000 00 FFFF " + std::string(2 * 65535, '3') + " 0000";
    EXPECT_EQ(engine->ExecuteLine(line, response), 0) << engine->LastFailure().Text;
    ASSERT_EQ(card->Sent.size(), 1u);
    EXPECT_EQ(card->Sent[0].size(), 65544u);
    // Two hex digits per byte.
    EXPECT_EQ(engine->Buffer('R').size(), 2u * 65536u);
    EXPECT_EQ(engine->Buffer('W'), "9000");
    // Data Out dumps every byte in rows of 16.
    const auto rows = std::count_if(sink.Lines.begin(), sink.Lines.end(),
                                    [](const TLoggedLine& l) { return l.Text.rfind("            A5 A5", 0) == 0; });
    // 65536 / 16 = 4096 rows. The first carries the "Data Out" label, so 4095 rows start with
    // twelve spaces.
    EXPECT_EQ(rows, 65536 / 16 - 1);
}

TEST_F(EngineTest, ExtendedLineToACardThatDoesNotAnnounceItFailsUnlessForced)
{
    card->AtrBytes = Hex(AtrWithoutExtended);
    PowerOnCard();
    card->Answer("*", "9000");
    // The line is refused before sending and counts as a status error.
    EXPECT_EQ(Run({"00B0 0000 00 0100"}), -1);
    EXPECT_TRUE(card->Sent.empty());
    EXPECT_NE(engine->LastFailure().Text.find("does not announce extended"), std::string::npos);
    EXPECT_EQ(engine->StatusErrors(), 1);

    // An unrecognised value of %EXTENDED_LENGTH fails with a reason naming both accepted values.
    EXPECT_EQ(Run({".define %EXTENDED_LENGTH sometimes", "00B0 0000 00 0100"}), -1);
    EXPECT_NE(engine->LastFailure().Text.find("neither auto nor force"), std::string::npos);
    EXPECT_TRUE(card->Sent.empty());

    // force sends the command despite the ATR.
    EXPECT_EQ(Run({".define %EXTENDED_LENGTH force", "00B0 0000 00 0100"}), 0);
    ASSERT_EQ(card->Sent.size(), 1u);
    EXPECT_EQ(ToHex(card->Sent[0]), "00B00000000100");
}

struct ReaderCase
{
    const char* name;
    const char* properties; // TLV properties of the reader, little-endian values
    bool takes4096;         // whether a 3E command of 4,096 data bytes goes out
    const char* reason;
};

const ReaderCase ReaderCases[] = {
    // Tag 0A: dwMaxAPDUDataSize; 0 is a reader of short APDUs only.
    {"ShortOnly", "0A0400000000", false, "the reader takes short APDUs only"},
    {"UpTo2048", "01020100 0A0400080000", false, "the reader takes at most 2048 data bytes in a command"},
    {"UpTo65536", "0A0400000100", true, ""},
    {"NoSizeGiven", "01020100", true, ""},
};

class ReaderLimitTest : public EngineTest, public ::testing::WithParamInterface<ReaderCase>
{
};

TEST_P(ReaderLimitTest, ExtendedCommandBeyondTheReaderFailsWithTheReasonAndIsNotSent)
{
    const ReaderCase& c = GetParam();
    // Tag 0A, length 04, little-endian value: 00080000 is 0x800 = 2048, and 00000100 is 0x10000 =
    // 65536.
    card->TlvProperties = Hex(c.properties);
    PowerOnCard();
    card->Answer("*", "9000");
    // Lc 1000 is 4096 data bytes.
    EXPECT_EQ(Run({"00D6 0000 00 1000 " + std::string(2 * 4096, '7')}), c.takes4096 ? 0 : -1);
    EXPECT_EQ(card->Sent.size(), c.takes4096 ? 1u : 0u);
    if (!c.takes4096) {
        EXPECT_NE(engine->LastFailure().Text.find(c.reason), std::string::npos) << engine->LastFailure().Text;
        EXPECT_EQ(engine->StatusErrors(), 1);
    }
    // Short commands never ask the reader.
    EXPECT_EQ(Run({"00D6 0000 FF " + std::string(2 * 255, '7')}), 0);
}

INSTANTIATE_TEST_SUITE_P(Properties, ReaderLimitTest, ::testing::ValuesIn(ReaderCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(EngineTest, AutoResendOfAnExtendedCommandKeepsTheExtendedForm)
{
    PowerOnCard();
    // The resend after 6C10 keeps the extended form: Le 0010, not a short 10.
    card->Answer("00B0000000FFFF", "6C10").Answer("00B00000000010", std::string(32, '1') + "9000");
    EXPECT_EQ(Run({".define %AUTO_GET_RESPONSE 1", "00B0 0000 00 FFFF (9000)"}), 0);
    ASSERT_EQ(card->Sent.size(), 2u);
    EXPECT_EQ(ToHex(card->Sent[1]), "00B00000000010");
}

} // namespace
} // namespace quillon::test

namespace quillon::test {
namespace {

TEST_F(EngineTest, CommandChainingSendsLongDataInShortPiecesAndChecksTheLastAnswer)
{
    PowerOnCard();
    // 600 data bytes are split into pieces of 255, 255 and 90 (5A). Every piece but the last has
    // class 10.
    card->Answer("10D60000FF*", "9000").Answer("00D600005A*", "CAFE 9000");
    // 1200 hex digits make 600 bytes, matching Lc 0258.
    const std::string data(2 * 600, 'E');
    EXPECT_EQ(Run({".define %COMMAND_CHAINING 1", "00D6 0000 00 0258 " + data + " 0000 [CAFE] (9000)"}), 0)
        << engine->LastFailure().Text;
    ASSERT_EQ(card->Sent.size(), 3u);
    EXPECT_EQ(ToHex(card->Sent[0]).substr(0, 10), "10D60000FF");
    EXPECT_EQ(card->Sent[0].size(), 5u + 255u);
    EXPECT_EQ(card->Sent[1].size(), 5u + 255u);
    // Only the last piece carries Le: 00 for the 65,536 bytes the line asked for.
    EXPECT_EQ(ToHex(card->Sent[2]), "00D600005A" + std::string(2 * 90, 'E') + "00");
    // Only the last piece's answer is checked against [CAFE] and (9000).
    EXPECT_EQ(engine->Buffer('R'), "CAFE");
}

TEST_F(EngineTest, CommandChainingStopsWhereTheCardBreaksTheChain)
{
    PowerOnCard();
    card->Answer("10D60000FF*", "6A80");
    EXPECT_EQ(Run({".define %COMMAND_CHAINING 1", "00D6 0000 00 0258 " + std::string(2 * 600, 'E') + " (9000)"}), -1);
    // The chain stops after the refused first piece.
    EXPECT_EQ(card->Sent.size(), 1u);
    EXPECT_NE(engine->LastFailure().Text.find("answered 6A80 to piece 1 of 3"), std::string::npos)
        << engine->LastFailure().Text;
}

TEST_F(EngineTest, CommandChainingInsideScp02KeepsEveryWrappedPieceShort)
{
    PowerOnCard();
    card->Answer("*", "9000");
    engine->Buffer('J') = "404142434445464748494A4B4C4D4E4F";
    engine->SetSecurityLevel(1);
    // Lc 0190 is 400 bytes.
    EXPECT_EQ(Run({".define %COMMAND_CHAINING 1", "80E2 0000 00 0190 " + std::string(2 * 400, '1')}), 0);
    ASSERT_EQ(card->Sent.size(), 2u);
    // 239 data bytes and the C-MAC, then the other 161 and theirs: each a short command with its own C-MAC.
    EXPECT_EQ(ToHex(card->Sent[0]).substr(0, 10), "94E20000F7");
    // Lc F7 is 239 + 8 and the second piece's A9 is 161 + 8. The first piece has class 94, the 10
    // chaining bit over 84.
    EXPECT_EQ(card->Sent[0].size(), 5u + 239u + 8u);
    EXPECT_EQ(ToHex(card->Sent[1]).substr(0, 10), "84E20000A9");
}

} // namespace
} // namespace quillon::test

namespace quillon::test {
namespace {

TEST(RemoteLimit, CommandOverTheOldFrameGoesOutWholeAndTheCardPathsNoteIsTheRefusalsReason)
{
    // A remote card path that says why a transmit failed, as the reader client does for an older service.
    class TNotingCard final : public TPcscPassThrough, public TCardNotes
    {
    public:
        explicit TNotingCard(std::unique_ptr<TPcscApi> inner) : TPcscPassThrough(std::move(inner)) {}
        // The note is returned and emptied, so each note is reported once.
        std::string TakeNote() override { return std::exchange(Note, {}); }
        std::string Note;
    };
    auto memoryCard = std::make_unique<TMemoryCard>();
    TMemoryCard* card = memoryCard.get();
    auto noting = std::make_unique<TNotingCard>(std::move(memoryCard));
    TNotingCard& path = *noting;
    TRecordingSink sink;
    TApduEngine engine(&sink, std::move(noting), true, "reader-host");
    // Lets the engine ask the card path for a note when a call fails.
    engine.SetCardNotes(&path);
    ASSERT_TRUE(engine.ListReaders());
    engine.SetReaderName(card->Readers.front());
    ASSERT_TRUE(engine.PowerOn());
    card->Answer("*", "9000");
    // 976 bytes: 7 of header and extended Lc, 969 of data.
    EXPECT_EQ(engine.ExecuteLine("00D6 0000 00 03C9 " + std::string(2 * 969, '1')), 0);
    ASSERT_EQ(card->Sent.size(), 1u);
    EXPECT_EQ(card->Sent[0].size(), 976u);

    // The next transmit fails, and the note becomes the whole failure text in place of the code's
    // message.
    card->Fail(TPcscCall::Transmit, pcsc::E_INSUFFICIENT_BUFFER);
    path.Note = "the reader service takes commands of at most 975 bytes";
    EXPECT_EQ(engine.ExecuteLine("00D6 0000 00 03C9 " + std::string(2 * 969, '1')), -1);
    EXPECT_EQ(engine.LastFailure().Text, "the reader service takes commands of at most 975 bytes");
    EXPECT_EQ(engine.StatusErrors(), 1);
}

} // namespace
} // namespace quillon::test
