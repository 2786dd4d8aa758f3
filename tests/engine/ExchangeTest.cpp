// The APDU exchange: dumps, data and status checks, failures, buffer bounds, the C-MAC wrap and the automatic
// GET RESPONSE.
#include "CipherPrimitives.h"
#include "EngineFixture.h"

#include <algorithm>

namespace quillon::test {
namespace {

// A 16-byte key in hex, placed in buffer 'J' whenever a test turns on secure messaging.
const std::string SessionMacKey = "404142434445464748494A4B4C4D4E4F";

TEST_F(EngineTest, SelectWithoutStatusAcceptsAnyAndStoresResponse)
{
    PowerOnCard();
    // Answer maps a command, written in hex without spaces, to the card's reply; spaces in the
    // reply are ignored.
    card->Answer("00A4040007A0000000031010", "6F 03 84 01 41 6A 82");
    // No parenthesised status is given, so any status word is accepted and the line returns 0.
    EXPECT_EQ(Run({"00A4 0400 07 A0000000031010"}), 0);
    EXPECT_EQ(response, "6F038401416A82");
    // 'R' receives the reply without its last two bytes and 'W' receives those two status bytes,
    // while response holds the whole reply.
    EXPECT_EQ(engine->Buffer('R'), "6F03840141");
    EXPECT_EQ(engine->Buffer('W'), "6A82");
    // The line is logged as normal text, then four heading dumps. In the character column, bytes
    // below 20 and from 80 to 9F show as dots, while A0 and A4 appear as their Latin-1 characters
    // encoded in UTF-8.
    EXPECT_EQ(sink.Lines, (std::vector<TLoggedLine>{
                              {"00A4 0400 07 A0000000031010", logstyle::NORMAL_TEXT},
                              {DumpLine("Command     00 A4 04 00  07 ", ".\xC2\xA4..."), logstyle::HEADING},
                              {DumpLine("Data In     A0 00 00 00  03 10 10 ", "\xC2\xA0......"), logstyle::HEADING},
                              {DumpLine("Data Out    6F 03 84 01  41 ", "o...A"), logstyle::HEADING},
                              {DumpLine("Status      6A 82 ", "j."), logstyle::HEADING},
                          }));
}

TEST_F(EngineTest, HeaderOnlyCommandsShowDataInLabelAlone)
{
    PowerOnCard();
    card->Answer("80F24000", "9000").Answer("80CA9F7F00", "9000");
    // The case with a bare header and the case with header plus Le both log Data In and Data Out
    // with the label alone.
    for (const auto& [line, command] : {std::pair{"80F2 4000", "Command     80 F2 40 00  "},
                                        std::pair{"80CA 9F7F 00", "Command     80 CA 9F 7F  00 "}}) {
        sink.Clear();
        EXPECT_EQ(Run({line}), 0);
        ASSERT_EQ(sink.Lines.size(), 5u) << line;
        EXPECT_EQ(sink.Lines[1].Text.substr(0, std::string(command).size()), command);
        EXPECT_EQ(sink.Lines[2].Text, "Data In     ");
        EXPECT_EQ(sink.Lines[3].Text, "Data Out    ");
        EXPECT_EQ(sink.Lines[4].Text.substr(0, 12), "Status      ");
    }
    // The header-only line goes out as four bytes: no Lc or Le is added.
    EXPECT_EQ(card->Sent[0].size(), 4u);
}

struct StatusCase
{
    const char* line;
    const char* answer;
    int result;
};

TEST_F(EngineTest, StatusWordChecks)
{
    PowerOnCard();
    // X in a status wildcards a digit in either case, "(90)" is too short, an unclosed "(9000"
    // fails, and "(XXXX)" accepts anything. Square brackets compare position by position against
    // the whole reply, status included, so "[XX 9000]" meets 90 00 and fails on the second pair.
    const StatusCase cases[] = {
        {"00B0 0000 (61XX)", "6110", 0},  {"00B0 0000 (61xx)", "61FF", 0}, {"00B0 0000 (9000)", "9000", 0},
        {"00B0 0000 (9000)", "6A82", -1}, {"00B0 0000 (90)", "9000", -1},  {"00B0 0000 (9000", "9000", -1},
        {"00B0 0000 (XXXX)", "6A82", 0},  {"00B0 0000 [9000]", "9000", 0}, {"00B0 0000 [XX 9000]", "9000", -1},
    };
    for (const auto& c : cases) {
        // Earlier answers are dropped so each case's reply is the only one registered.
        card->ClearRules();
        card->Answer("00B00000", c.answer);
        EXPECT_EQ(Run({c.line}), c.result) << c.line << " / " << c.answer;
    }
}

TEST_F(EngineTest, StatusMismatchShowsLineDumpAndBannerEvenWithLoggingOff)
{
    PowerOnCard();
    card->Answer("00A4*", "6A82");
    // With listing off, a mismatch still logs the line, the status dump and the banner in error
    // style, but no Command, Data In or Data Out dump.
    EXPECT_EQ(Run({".list_off", "00A4 0400 00 (9000) ; select"}), -1);
    EXPECT_EQ(sink.Lines, (std::vector<TLoggedLine>{
                              {".list_off", logstyle::NORMAL_TEXT},
                              {"00A4 0400 00 (9000) ; select", logstyle::ERROR},
                              {DumpLine("Status      6A 82 ", "j."), logstyle::ERROR},
                              {"  ***********************", logstyle::ERROR},
                              {"  *   Status Error      *", logstyle::ERROR},
                              {"  ***********************", logstyle::ERROR},
                          }));
    EXPECT_EQ(engine->StatusErrors(), 1);
}

TEST_F(EngineTest, DataMismatchShowsExpectedWithWildcardsAndCountsWithStatus)
{
    PowerOnCard();
    card->Answer("80CA9F7F00", "6F 01 85 6A 82");
    // The data check and the status check both fail. Each is counted separately, and ErrorCount is
    // their sum.
    EXPECT_EQ(Run({"80CA 9F7F 00 [6F XX 84] (9000)"}), -1);
    EXPECT_EQ(engine->DataErrors(), 1);
    EXPECT_EQ(engine->StatusErrors(), 1);
    EXPECT_EQ(engine->ErrorCount(), 2);
    const std::vector<TLoggedLine> expectedTail = {
        {DumpLine("Data Out    6F 01 85 ", "o.."), logstyle::ERROR},
        {DumpLine("Expected    6F XX 84 ", "o.."), logstyle::ERROR},
        {"  ***********************", logstyle::ERROR},
        {"  *   Data Error        *", logstyle::ERROR},
        {"  ***********************", logstyle::ERROR},
        {"80CA 9F7F 00 [6F XX 84] (9000)", logstyle::ERROR},
    };
    // Entries 0 to 2 are the line and its Command and Data In dumps. From entry 3 come the data
    // mismatch and its banner, then the line again in error style ahead of the status failure.
    ASSERT_GE(sink.Lines.size(), 9u);
    EXPECT_EQ(std::vector<TLoggedLine>(sink.Lines.begin() + 3, sink.Lines.begin() + 9), expectedTail);
}

TEST_F(EngineTest, ExpectedDataLongerThanResponseFailsUnlessWildcards)
{
    PowerOnCard();
    card->Answer("00B00000", "01 9000");
    EXPECT_EQ(Run({"00B0 0000 [01 9000 XX XX]"}), 0);
    EXPECT_EQ(Run({"00B0 0000 [01 9000 00]"}), -1);
    EXPECT_EQ(Run({"00B0 0000 [0X]"}), -1); // a single X is compared as a character
    // The wildcard line passed, so only the other two add data errors.
    EXPECT_EQ(engine->DataErrors(), 2);
}

TEST_F(EngineTest, ExchangeFailureLogsCodeAndKeepsBuffers)
{
    PowerOnCard();
    card->Answer("00B00000", "01 9000");
    EXPECT_EQ(Run({"00B0 0000"}), 0);
    // The next Transmit returns this code instead of reaching the in-memory card.
    card->Fail(TPcscCall::Transmit, pcsc::W_REMOVED_CARD);
    sink.Clear();
    // Pre-set so the test can show that a failed exchange leaves response unchanged.
    response = "kept";
    EXPECT_EQ(Run({"00B0 0000 (9000)"}), -1);
    // Only the line, the call name with the code in hex and its text, and a hint are logged, all
    // as subheadings; no dumps appear.
    EXPECT_EQ(sink.Lines, (std::vector<TLoggedLine>{
                              {"00B0 0000 (9000)", logstyle::NORMAL_TEXT},
                              {"SCardTransmit : (80100069) The smart card has been removed, so that further "
                               "communication is not possible.",
                               logstyle::SUBHEADING},
                              {"Hint : Disconnect and follow the instructions.", logstyle::SUBHEADING},
                          }));
    // A transport failure counts as a status error, and LastResult keeps the code.
    EXPECT_EQ(engine->StatusErrors(), 1);
    EXPECT_EQ(engine->LastResult(), pcsc::W_REMOVED_CARD);
    EXPECT_EQ(response, "kept");
    // The buffers still hold the previous successful exchange.
    EXPECT_EQ(engine->Buffer('R'), "01");
    EXPECT_EQ(engine->Buffer('W'), "9000");
}

TEST_F(EngineTest, ResponseWithoutStatusWordIsAFailedExchange)
{
    PowerOnCard();
    engine->Buffer('W') = "9000";
    // An empty reply and a one-byte reply both lack a two-byte status word. Each fails, counts a
    // status error, and leaves 'W' as set.
    for (const char* answer : {"", "90"}) {
        card->ClearRules();
        card->Answer("00B00000", answer);
        EXPECT_EQ(Run({"00B0 0000"}), -1) << answer;
    }
    EXPECT_EQ(engine->StatusErrors(), 2);
    EXPECT_EQ(engine->Buffer('W'), "9000");
    EXPECT_EQ(sink.Lines.back().Style, logstyle::SUBHEADING);
}

TEST_F(EngineTest, MalformedCommandsAreSyntaxErrorsAndNothingIsSent)
{
    PowerOnCard();
    // 4 header bytes, Lc, 255 data bytes, Le and one extra byte make 262, one more than the
    // longest short APDU.
    const std::string tooLong = "00D60000FF" + std::string(2 * 255, '1') + "00" + "11"; // 262 bytes
    // The lines are: a bad hex digit, a group of odd length, a bad digit in the data, and the
    // overlong command.
    for (const std::string& line : std::vector<std::string>{"00A4 zz00", "00A4 04 0", "00A4 0400 0G", tooLong}) {
        sink.Clear();
        EXPECT_EQ(engine->ExecuteLine(line), -1) << line;
    }
    // Each malformed line counts one syntax error, and none reaches the card.
    EXPECT_EQ(engine->SyntaxErrors(), 4);
    EXPECT_TRUE(card->Sent.empty());
    // The longest short APDU still goes out.
    EXPECT_EQ(engine->ExecuteLine("00D60000FF" + std::string(2 * 255, '1') + "00"), 0);
    // 4 header bytes + Lc + 255 data bytes + Le = 261.
    EXPECT_EQ(card->Sent.at(0).size(), 261u);
}

// Text that is cut short, odd, out of range or not text at all: every line ends with 0 or -1 and reads
// nothing beyond its own strings and buffers (the sanitizer build checks the latter).
TEST_F(EngineTest, HostileLinesEndWithZeroOrMinusOne)
{
    PowerOnCard();
    card->Answer("*", "01 9000");
    // A MAC key is present so level 1 can wrap commands, and 'R' is set to a single hex digit.
    engine->Buffer('J') = SessionMacKey;
    engine->Buffer('R') = "0";
    const std::string lines[] = {
        "00A4 040",
        "00B0 0000 [0]",
        "00B0 0000 [XX XX XX 9]",
        "00B0 0000 (9",
        "00B0 0000 (900)",
        ".display 0",
        ".display %",
        ".set_buffer",
        ".set_buffer ~ 01",
        "00 r(1;5",
        "00 r(2:1) r(0;0) r(-5:-1)",
        ".define %x r(1;999999999999)",
        ".call",
        ".call /",
        std::string("00A4\0\xFF", 6),
        "%",
        "[%",
        "]([)",
        ".set_buffer a a( a(",
        "00 a(",
    };
    // Every line runs once with secure messaging off and once at level 1.
    for (const int level : {0, 1}) {
        engine->SetSecurityLevel(level);
        for (const std::string& line : lines) {
            const int result = engine->ExecuteLine(line, response);
            EXPECT_TRUE(result == 0 || result == -1) << level << ": " << line;
        }
        // These are prefixes of one header-plus-Le command, from one byte to five.
        for (const std::string line : {"80", "80CA", "80CA9F", "80CA9F7F", "80CA9F7FFF"}) {
            const int result = engine->ExecuteLine(line, response);
            EXPECT_TRUE(result == 0 || result == -1) << level << ": " << line;
        }
    }
}

struct WrapCase
{
    const char* line;
    const char* macedPart; // what the MAC is computed over and what precedes it on the wire
};

TEST_F(EngineTest, SecureChannelWrapsCommandsWithChainedCMac)
{
    PowerOnCard();
    card->Answer("*", "9000");
    engine->Buffer('J') = SessionMacKey;
    engine->SetSecurityLevel(1);
    // The chain starts from eight zero bytes.
    engine->SetMacChainingValue("0000000000000000");
    const WrapCase cases[] = {
        {"80CA 9F7F 00", "84CA9F7F08"},              // Le 00 dropped, Lc covers the MAC alone
        {"00B0 0000 10", "04B0000008"},              // header and Le: no data to count
        {"80E2 0000 03 010203", "84E200000B010203"}, // data kept, Lc + 8
        {"80E2 0000 02 0102 00", "84E200000A0102"},  // Le after the data dropped
        {"80F2 4000", "84F2400008"},                 // header alone
    };
    // Each expected MAC is computed over the maced part, using the previous MAC as the chaining
    // value, and it then becomes the engine's chaining value.
    std::string chaining = engine->MacChainingValue();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const WrapCase& c = cases[i];
        EXPECT_EQ(Run({c.line}), 0) << c.line;
        const std::string mac = ComputeCMac(c.macedPart, SessionMacKey, chaining);
        // On the wire the command is the maced part followed by its 8-byte MAC. The class has 04
        // set: 80 becomes 84 and 00 becomes 04.
        EXPECT_EQ(ToHex(card->Sent.at(i)), c.macedPart + mac) << c.line;
        EXPECT_EQ(engine->MacChainingValue(), mac);
        chaining = mac;
    }
}

TEST_F(EngineTest, ExternalAuthenticateAndLongDataAreNotWrapped)
{
    // Chaining but no extended lengths: a wrapped Lc over 255 has no form to go out in.
    card->AtrBytes = Hex("3B 8A 80 01 80 31 F8 73 F7 41 A0 82 90 00 35");
    PowerOnCard();
    card->Answer("*", "9000");
    engine->Buffer('J') = SessionMacKey;
    engine->SetSecurityLevel(1);
    // Class 84 with INS 82 goes out exactly as written, and no MAC is computed, so the chaining
    // value stays empty.
    EXPECT_EQ(Run({"8482 0100 10 00112233445566778899AABBCCDDEEFF"}), 0);
    EXPECT_EQ(ToHex(card->Sent.at(0)), "848201001000112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(engine->MacChainingValue(), "");
    // 248 data bytes plus the 8-byte MAC would give Lc 256, which has no short form. The line is a
    // syntax error and nothing is sent.
    EXPECT_EQ(Run({"80E2 0000 F8 " + std::string(2 * 248, '0')}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(card->Sent.size(), 1u);
    // 247 + 8 = 255, the largest short Lc: 5 header bytes plus 255.
    EXPECT_EQ(Run({"80E2 0000 F7 " + std::string(2 * 247, '0')}), 0);
    EXPECT_EQ(card->Sent.at(1).size(), 5u + 255u);
}

TEST_F(EngineTest, PowerOffEndsSecureMessaging)
{
    PowerOnCard();
    engine->SetSecurityLevel(1);
    engine->SetMacChainingValue("0102030405060708");
    // PowerOff logs ".POWER_OFF", drops the level to 0 and disconnects, but the chaining value
    // survives.
    engine->PowerOff();
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{".POWER_OFF", logstyle::NORMAL_TEXT}));
    EXPECT_EQ(engine->SecurityLevel(), 0);
    EXPECT_FALSE(engine->CardConnected());
    EXPECT_EQ(engine->MacChainingValue(), "0102030405060708");
}

TEST_F(EngineTest, Scp02GetResponseOnT0GoesOutPlainAndLeavesTheChain)
{
    struct TCase
    {
        uint32_t Protocol;
        const char* Line;
        const char* MacedPart; // nullptr: sent as written, the chain stays
    };
    // On T=0 a class-00 GET RESPONSE goes out as written and leaves the chain alone. A class-80
    // command, or a class-00 one on T=1, is wrapped like any other.
    const TCase cases[] = {
        {pcsc::PROTOCOL_T0, "00C0 0000 10", nullptr},
        {pcsc::PROTOCOL_T0, "80C0 0000 10", "84C0000008"}, // only class 00 is the transport's
        {pcsc::PROTOCOL_T1, "00C0 0000 10", "04C0000008"},
    };
    for (const TCase& c : cases) {
        // The protocol is set before PowerOnCard, which connects.
        card->Protocol = c.Protocol;
        card->Sent.clear();
        PowerOnCard();
        card->Answer("*", "9000");
        engine->Buffer('J') = SessionMacKey;
        engine->SetSecurityLevel(1);
        engine->SetMacChainingValue("0102030405060708");
        EXPECT_EQ(Run({c.Line}), 0) << c.Line;
        const std::string mac = c.MacedPart ? ComputeCMac(c.MacedPart, SessionMacKey, "0102030405060708") : "";
        EXPECT_EQ(ToHex(card->Sent.at(0)), c.MacedPart ? c.MacedPart + mac : "00C0000010") << c.Line;
        EXPECT_EQ(engine->MacChainingValue(), c.MacedPart ? mac : "0102030405060708") << c.Line;
    }
}

/// Commands sent, as hex.
std::vector<std::string> SentHex(const TMemoryCard& card)
{
    std::vector<std::string> sent;
    for (const auto& command : card.Sent)
        sent.push_back(ToHex(command));
    return sent;
}

TEST_F(EngineTest, AutoGetResponseIsOffUnlessTheVariableIsANonZeroNumber)
{
    struct TCase
    {
        const char* Define; // nullptr: absent
        bool On;
        int SyntaxErrors;
    };
    // Only a value that parses as a nonzero number turns the feature on, including "$"-prefixed
    // hex and a leading '+'. "on" is a syntax error and leaves it off.
    const TCase cases[] = {{nullptr, false, 0},
                           {".define %AUTO_GET_RESPONSE 0", false, 0},
                           {".define %AUTO_GET_RESPONSE $00", false, 0},
                           {".define %AUTO_GET_RESPONSE 1", true, 0},
                           {".define %AUTO_GET_RESPONSE $0a", true, 0},
                           {".define %AUTO_GET_RESPONSE +1", true, 0},
                           {".define %AUTO_GET_RESPONSE on", false, 1}};
    for (const TCase& c : cases) {
        PowerOnCard();
        // The variables and counters are reset so each case starts from the case's own define
        // alone.
        engine->Defines().Clear();
        engine->ResetErrorCounters();
        card->Sent.clear();
        card->ClearRules();
        // The command gets 6102. Only with automatic GET RESPONSE on is 00C0000002 sent, and its
        // 9000 lets the (9000) check pass.
        card->Answer("00C0000002", "0102 9000").Answer("*", "6102");
        if (c.Define)
            Run({c.Define});
        const int result = Run({"80CA 9F7F 00 (9000)"});
        const std::string label = c.Define ? c.Define : "absent";
        EXPECT_EQ(result, c.On ? 0 : -1) << label;
        EXPECT_EQ(card->Sent.size(), c.On ? 2u : 1u) << label;
        EXPECT_EQ(engine->SyntaxErrors(), c.SyntaxErrors) << label;
    }
}

TEST_F(EngineTest, AutoGetResponseJoinsThePiecesAndChecksTheWhole)
{
    PowerOnCard();
    // 6105 asks for 5 bytes, whose answer 6103 asks for 3 more, and 9000 ends the sequence.
    card->Answer("00C0000005", "0102030405 6103").Answer("00C0000003", "060708 9000").Answer("*", "6105");
    Run({".define %AUTO_GET_RESPONSE 1"});
    sink.Clear();
    EXPECT_EQ(Run({"00A4 0400 02 3F00 [01020304050607] (9000)"}), 0);
    EXPECT_EQ(SentHex(*card), (std::vector<std::string>{"00A40400023F00", "00C0000005", "00C0000003"}));
    // response holds all 8 data bytes joined, plus the final status; 'R' holds the same data
    // without it.
    EXPECT_EQ(response, "01020304050607089000");
    EXPECT_EQ(engine->Buffer('R'), "0102030405060708");
    EXPECT_EQ(engine->Buffer('W'), "9000");
    // Every exchange is logged; only the last one's answer is checked.
    std::vector<std::string> texts;
    for (const auto& line : sink.Lines) {
        // The character column and trailing spaces are cut so only labels and bytes are compared.
        const std::string text = line.Text.substr(0, line.Text.find(" |"));
        texts.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "00A4 0400 02 3F00 [01020304050607] (9000)",
                         "Command     00 A4 04 00  02",
                         "Data In     3F 00",
                         "Data Out",
                         "Status      61 05",
                         "GET RESPONSE (automatic)",
                         "Command     00 C0 00 00  05",
                         "Data In",
                         "Data Out    01 02 03 04  05",
                         "Status      61 03",
                         "GET RESPONSE (automatic)",
                         "Command     00 C0 00 00  03",
                         "Data In",
                         "Data Out    06 07 08",
                         "Status      90 00",
                     }));
}

TEST_F(EngineTest, AutoGetResponseSendsAgainWithTheLeTheCardWants)
{
    struct TCase
    {
        const char* Line;
        const char* Again; // the command sent after 6C10
    };
    // 6C10 asks for Le 10: the command is sent again with its Le replaced, or with Le appended
    // when there was none.
    const TCase cases[] = {
        {"00B0 0000 20", "00B0000010"},               // Le replaced
        {"00B0 0000", "00B0000010"},                  // Le added
        {"00CB 3FFF 02 5C00 00", "00CB3FFF025C0010"}, // Le after the data replaced
        {"00CB 3FFF 02 5C00", "00CB3FFF025C0010"},    // Le added after the data
    };
    for (const TCase& c : cases) {
        PowerOnCard();
        card->Sent.clear();
        card->ClearRules();
        // The resend matches the first rule; every other command gets 6C10.
        card->Answer(c.Again, "00112233445566778899AABBCCDDEEFF 9000").Answer("*", "6C10");
        Run({".define %AUTO_GET_RESPONSE 1"});
        EXPECT_EQ(Run({std::string(c.Line) + " (9000)"}), 0) << c.Line;
        ASSERT_EQ(card->Sent.size(), 2u) << c.Line;
        EXPECT_EQ(ToHex(card->Sent[1]), c.Again) << c.Line;
        EXPECT_EQ(engine->Buffer('R'), "00112233445566778899AABBCCDDEEFF") << c.Line;
    }
    // A card that asks again for another length is not asked a third time: its answer stands.
    card->Sent.clear();
    card->ClearRules();
    card->Answer("*", "6C10");
    // The second 6C10 is not followed, so the command goes out twice and the (9000) check fails.
    EXPECT_EQ(Run({"00B0 0000 20 (9000)"}), -1);
    EXPECT_EQ(card->Sent.size(), 2u);
    EXPECT_EQ(engine->Buffer('W'), "6C10");
}

TEST_F(EngineTest, AutoGetResponseGivesUpOnACardThatNeverEnds)
{
    PowerOnCard();
    // Every command, each GET RESPONSE included, gets 6101.
    card->Answer("*", "6101");
    Run({".define %AUTO_GET_RESPONSE 1"});
    sink.Clear();
    EXPECT_EQ(Run({"80CA 9F7F 00 (9000)"}), -1);
    // The original command plus 256 automatic GET RESPONSE commands.
    EXPECT_EQ(card->Sent.size(), 257u);
    EXPECT_EQ(engine->Buffer('W'), "6101");
    EXPECT_TRUE(std::any_of(sink.Lines.begin(), sink.Lines.end(), [](const TLoggedLine& line) {
        return line.Text == "The card still answers 61 after 256 automatic commands: the last answer stands";
    }));
}

TEST_F(EngineTest, AutoGetResponseUnderScp02OnT0FetchesInPlainAndRepeatsWrapped)
{
    card->Protocol = pcsc::PROTOCOL_T0;
    PowerOnCard();
    engine->Buffer('J') = SessionMacKey;
    engine->SetSecurityLevel(1);
    engine->SetMacChainingValue("0000000000000000");
    Run({".define %AUTO_GET_RESPONSE 1"});
    // The wrapped select: class 04, Lc 02 + 8 = 0A, then 3F00.
    const std::string select = "04A404000A3F00";
    const std::string selectMac = ComputeCMac(select, SessionMacKey, "0000000000000000");
    // The select's rule matches its prefix followed by any MAC.
    card->Answer("00C0000002", "6F00 9000").Answer(select + "*", "6102");
    EXPECT_EQ(Run({"00A4 0400 02 3F00 [6F00] (9000)"}), 0);
    // On T=0 the GET RESPONSE goes out plain, and the chain stays at the select's MAC.
    EXPECT_EQ(SentHex(*card), (std::vector<std::string>{select + selectMac, "00C0000002"}));
    EXPECT_EQ(engine->MacChainingValue(), selectMac);

    // 6Cxx: the command goes again under a new C-MAC; the Le the wrap drops makes no difference on the wire.
    card->Sent.clear();
    card->ClearRules();
    const std::string read = "04B0000008";
    const std::string firstMac = ComputeCMac(read, SessionMacKey, selectMac);
    // The resend is MACed again over the same bytes, chained on the first MAC, so the two MACs
    // differ.
    const std::string secondMac = ComputeCMac(read, SessionMacKey, firstMac);
    card->Answer(read + secondMac, "0102 9000").Answer("*", "6C02");
    EXPECT_EQ(Run({"00B0 0000 20 (9000)"}), 0);
    EXPECT_EQ(SentHex(*card), (std::vector<std::string>{read + firstMac, read + secondMac}));
    EXPECT_EQ(engine->Buffer('R'), "0102");
}

} // namespace
} // namespace quillon::test
