// Line syntax: normalising, comments, continuation, directives, variables and buffer references.
#include "EngineFixture.h"

namespace quillon::test {
namespace {

TEST_F(EngineTest, BlankAndCommentLinesAreLoggedAsCommentsAndDoNothing)
{
    // Each of these is logged unchanged in the comment style, sends nothing and counts no error:
    // whitespace-only lines, empty lines, and lines starting, after blanks, with //, ;, # or *.
    for (const std::string line : {" \t  ", "", "  // x", "; note", "# hash", "* star"}) {
        sink.Clear();
        EXPECT_EQ(engine->ExecuteLine(line), 0);
        EXPECT_EQ(sink.Lines, (std::vector<TLoggedLine>{{line, logstyle::COMMENTS}})) << line;
    }
    EXPECT_TRUE(card->Sent.empty());
    EXPECT_EQ(engine->ErrorCount(), 0);
}

TEST_F(EngineTest, SlashesAfterACommandAreNoCommentAndFailTheLine)
{
    PowerOnCard();
    // After a command, "//" is not a comment. The line is logged as normal text, then fails as a
    // syntax error before anything is sent.
    EXPECT_EQ(engine->ExecuteLine("00A4 // x"), -1);
    EXPECT_EQ(sink.Lines, (std::vector<TLoggedLine>{{"00A4 // x", logstyle::NORMAL_TEXT}}));
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_TRUE(card->Sent.empty());
}

TEST_F(EngineTest, TrailingCommentIsCutButNotInsideParentheses)
{
    PowerOnCard();
    card->Answer("80CA9F7F00", "9F7F01 9000");
    // The text from ";" on is cut, so only 80CA9F7F00 is sent.
    EXPECT_EQ(Run({"80CA 9F7F 00 ; read tag"}), 0);
    ASSERT_EQ(card->Sent.size(), 1u);
    EXPECT_EQ(ToHex(card->Sent[0]), "80CA9F7F00");
    // Inside parentheses ";" is kept. Blanks are still removed, and the final "; gone" is cut.
    EXPECT_EQ(Run({".set_buffer a 01 (;) 02 ; gone"}), 0);
    EXPECT_EQ(engine->Buffer('A'), "01(;)02");
}

TEST_F(EngineTest, ContinuedLineIsLoggedPerLineAndSentOnce)
{
    PowerOnCard();
    card->Answer("00A4040007A0000000031010", "9000");
    // A trailing backslash continues the command and drops the rest of its own line. The comment
    // line between is logged on its own, and the joined command goes out once.
    EXPECT_EQ(Run({"00A4 0400 07 \\ ignored", "; between", "A0000000031010 (9000)"}), 0);
    ASSERT_GE(sink.Lines.size(), 3u);
    EXPECT_EQ(sink.Lines[0], (TLoggedLine{"00A4 0400 07 \\ ignored", logstyle::NORMAL_TEXT}));
    EXPECT_EQ(sink.Lines[1], (TLoggedLine{"; between", logstyle::COMMENTS}));
    EXPECT_EQ(sink.Lines[2], (TLoggedLine{"A0000000031010 (9000)", logstyle::NORMAL_TEXT}));
    ASSERT_EQ(card->Sent.size(), 1u);
    EXPECT_EQ(ToHex(card->Sent[0]), "00A4040007A0000000031010");
    // The pending text is cleared once the command completes.
    EXPECT_EQ(engine->PendingLine(), "");
}

TEST_F(EngineTest, PendingLineSurvivesUntilCompleted)
{
    // The pending text keeps everything before the backslash, trailing blank included. It survives
    // between separate runs until a line completes it.
    EXPECT_EQ(Run({".set_buffer b 01 \\"}), 0);
    EXPECT_EQ(engine->PendingLine(), ".set_buffer b 01 ");
    EXPECT_EQ(Run({"02"}), 0);
    EXPECT_EQ(engine->Buffer('B'), "0102");
}

TEST_F(EngineTest, DirectivesInAnyCase)
{
    // .LIST_OFF itself is logged and the line after it is not; directive names match in any case.
    EXPECT_EQ(Run({".LIST_OFF", ".set_buffer a 01"}), 0);
    EXPECT_FALSE(engine->LogEnabled());
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{".LIST_OFF"}));
    EXPECT_EQ(Run({".List_On"}), 0);
    EXPECT_TRUE(engine->LogEnabled());
}

TEST_F(EngineTest, SetBufferStoresValueWithoutBlanksAndExpectedDataIsTakenOff)
{
    const std::pair<std::string, std::string> cases[] = {
        {".set_buffer m 00 01", "0001"},
        {".set_buffer M 01 [02] 03", "0103"},
        {".set_buffer m", ""},
    };
    // m and M name the same buffer. Blanks are removed, bracketed expected data is dropped, and no
    // value empties the buffer.
    for (const auto& [line, value] : cases) {
        EXPECT_EQ(engine->ExecuteLine(line), 0) << line;
        EXPECT_EQ(engine->Buffer('M'), value) << line;
    }
}

TEST_F(EngineTest, SetBufferWithoutALetterFailsAsSyntaxError)
{
    // A digit instead of a letter, and a missing letter, each count one syntax error.
    EXPECT_EQ(Run({".set_buffer 1 00"}), -1);
    EXPECT_EQ(Run({".set_buffer"}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 2);
}

TEST_F(EngineTest, OtherDirectivesDoNothing)
{
    PowerOnCard();
    EXPECT_EQ(Run({".insert 00A4", ".foo", ".unknown %nothing_needed_here_no"}), -1); // variables expand first
    // Without the third line the same directives return 0, so the -1 above comes from its
    // undefined variable.
    EXPECT_EQ(Run({".insert 00A4", ".foo"}), 0);
    EXPECT_TRUE(card->Sent.empty());
}

TEST_F(EngineTest, PowerOffAnywhereInTheLineDisconnects)
{
    PowerOnCard();
    engine->SetSecurityLevel(1);
    // .power_off is found after another word. The card is unpowered, the security level set above
    // is left as it was, and only the line itself is logged.
    EXPECT_EQ(Run({".foo .power_off"}), 0);
    EXPECT_FALSE(engine->CardConnected());
    EXPECT_EQ(card->Dispositions.back(), pcsc::UNPOWER_CARD);
    EXPECT_EQ(engine->SecurityLevel(), 1);
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{".foo .power_off"}));
}

TEST_F(EngineTest, DurationShowsLastExchangeTime)
{
    // Before any exchange the duration shown is zero.
    EXPECT_EQ(Run({".duration"}), 0);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"APDU duration time: 00-00.000", logstyle::KEYWORDS}));
    PowerOnCard();
    card->Answer("00A4*", "9000");
    // With a clock step of 61250 ms the exchange lasts 1 min 1.250 s, shown as 01-01.250.
    clock.Step = 61250;
    EXPECT_EQ(Run({"00A4 0400", ".duration"}), 0);
    EXPECT_EQ(sink.Lines.back().Text, "APDU duration time: 01-01.250");
}

TEST_F(EngineTest, DisplayDumpsVariableUnderLabelAsWritten)
{
    // The variable is looked up without regard to case but shown under the name as written in the
    // .display line. Its value has its blanks removed and is split into bytes.
    EXPECT_EQ(Run({".define %S_MAC 0102 0304", ".display %S_mac"}), 0);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{DumpLine("%S_mac      01 02 03 04  ", "...."), logstyle::HEADING}));
    EXPECT_EQ(Run({".display 41 42"}), 0); // the parameter must be one hex group: 4 then " 4" is no pair
    sink.Clear();
    // An undefined variable counts a syntax error and logs a banner, yet the line returns 0.
    EXPECT_EQ(Run({".display %missing"}), 0);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(sink.Lines[2].Text, "  *   Syntax Error      *");
}

TEST_F(EngineTest, VariablesExpandWithoutRegardToCase)
{
    PowerOnCard();
    card->Answer("00A4040002 3F00", "9000");
    // %a is defined and %A is used. The answer is found for the expanded command, and exactly one
    // command is sent.
    EXPECT_EQ(Run({".define %a 3f00", "00A4 0400 02 %A (9000)"}), 0);
    ASSERT_EQ(card->Sent.size(), 1u);
}

TEST_F(EngineTest, VariableProblemsFailTheLineWithSyntaxBanner)
{
    PowerOnCard();
    const std::vector<std::vector<std::string>> scripts = {
        {".define %A 01", "00A4 0400 01 %A)"},     // the name runs to the blank: %A) is undefined
        {".define %E ; empty", "00A4 0400 01 %E"}, // empty value
        {"00A4 0400 [%NONE]"},                     // undefined inside expected data
    };
    int expectedErrors = 0;
    for (const auto& script : scripts) {
        sink.Clear();
        // Each script fails, adds one syntax error and ends with the asterisk banner line; none
        // sends a command.
        EXPECT_EQ(Run(script), -1);
        EXPECT_EQ(engine->SyntaxErrors(), ++expectedErrors);
        EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"  ***********************", logstyle::ERROR}));
    }
    EXPECT_TRUE(card->Sent.empty());
}

TEST_F(EngineTest, VariableCycleStopsWithOneSyntaxError)
{
    // %a and %b name each other, so expanding %a stops with one syntax error instead of looping.
    EXPECT_EQ(Run({".define %a %b", ".define %b %a", "00A4 0400 01 %a"}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(sink.Lines.back().Style, logstyle::ERROR);
    // A value that names a variable is expanded when used.
    EXPECT_EQ(Run({".define %b 01", ".define %c %b", ".set_buffer q %c"}), 0);
    EXPECT_EQ(engine->Buffer('Q'), "01");
}

TEST_F(EngineTest, BufferReferenceForms)
{
    // W holds the 2 bytes 6A 82, and positions count from 1. (2;1) takes 1 byte from byte 2,
    // giving 82, and (1:2) takes bytes 1 to 2. Ranges are clipped to the buffer: (0;2) covers only
    // byte 1, giving 6A, and (3;1) lies past the end, giving nothing. A single number, as in (2),
    // leaves the whole buffer. A letter joined to the text before it, as in 00c0w, is no
    // reference.
    engine->Buffer('W') = "6A82";
    const std::pair<std::string, std::string> cases[] = {
        {"00c0 w", "00c0 6A82"},
        {"00c0 w(2;1)", "00c0 82"},
        {"00c0 w(1:2)", "00c0 6A82"},
        {"00c0 w(2)", "00c0 6A82"},
        {"00c0 w(2;5)", "00c0 82"},
        {"00c0 w(0;2)", "00c0 6A"},
        {"00c0 w(3;1)", "00c0 "},
        {"00c0 w(1;-4)", "00c0 "},
        {"00c0w", "00c0w"},
        // Numbers at the ends of their range select what they reach and never wrap around.
        {"00c0 w(999999;5)", "00c0 "},
        {"00c0 w(9223372036854775807;5)", "00c0 "},
        {"00c0 w(2;9223372036854775807)", "00c0 82"},
        {"00c0 w(-9223372036854775808:2)", "00c0 6A82"},
        {"00c0 w(-9223372036854775808;9223372036854775807)", "00c0 "},
        {"00c0 w(2:9223372036854775807)", "00c0 82"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        engine->ExpandBufferReferences(text);
        EXPECT_EQ(text, out) << in;
    }
    // Each of these throws: a non-number, an empty length, both separators at once, and a number
    // beyond the 64-bit range.
    for (const std::string bad : {"00c0 w(x;1)", "00c0 w(1;)", "00c0 w(1:2;3)", "00c0 w(99999999999999999999;1)"}) {
        std::string text = bad;
        EXPECT_THROW(engine->ExpandBufferReferences(text), std::invalid_argument) << bad;
    }
}

TEST_F(EngineTest, BufferReferencesOnlyForFilledBuffersAndInsertedOnce)
{
    engine->Buffer('A') = "01";
    std::string text = "00 a1 c2";
    // a1 becomes 011, so a filled buffer's letter is replaced even with a digit after it. c stays
    // because buffer C is empty.
    engine->ExpandBufferReferences(text);
    EXPECT_EQ(text, "00 011 c2");
    EXPECT_EQ(Run({".set_buffer a a0", ".set_buffer b x a"}), 0);
    EXPECT_EQ(engine->Buffer('B'), "xa"); // no references in .set_buffer lines
    // Buffer A now holds a0. The inserted text is not scanned again, so 00 a becomes 00 a0 and
    // nothing longer.
    text = "00 a";
    engine->ExpandBufferReferences(text);
    EXPECT_EQ(text, "00 a0");
}

TEST_F(EngineTest, DefineCapturesBufferAndBadRangeFailsSilently)
{
    PowerOnCard();
    card->Answer("00A40400*", "9000");
    // W holds the select's response 9000; %sw is given that content, which reaches buffer S.
    EXPECT_EQ(Run({"00A4 0400 01 01", ".define %sw w", ".set_buffer s %sw"}), 0);
    EXPECT_EQ(engine->Buffer('S'), "9000");
    sink.Clear();
    // A malformed range fails the line and counts a syntax error, but only the line itself is
    // logged, with no banner.
    EXPECT_EQ(Run({"00C0 0000 W(x;1)"}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(sink.Lines.size(), 1u);
}

TEST_F(EngineTest, ReferenceToEmptyBufferStaysAndFailsTheCommand)
{
    PowerOnCard();
    // With W empty the reference stays in the text, so the command fails as a syntax error and
    // nothing is sent.
    EXPECT_EQ(Run({"00C0 0000 W(2;1)"}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_TRUE(card->Sent.empty());
}

bool Succeeds(TApduEngine& engine)
{
    // Logs one line and reports success; Fails below reports failure.
    engine.LogLine("procedure ran", logstyle::SUBHEADING);
    return true;
}

bool Fails(TApduEngine&)
{
    return false;
}

TEST_F(EngineTest, ReservedNamesDispatchThroughTheProceduresHandedToTheEngine)
{
    TProcedureSet procedures;
    // Only reserved names may be given a procedure, and the list of reserved names has
    // ReservedProcedureCount entries.
    EXPECT_THROW(procedures.Set("my.cmd", Succeeds), std::invalid_argument);
    EXPECT_EQ(TApduEngine::ReservedNames().size(), ReservedProcedureCount);

    // Without a procedure set, a reserved name fails the line as a syntax error.
    EXPECT_EQ(Run({".call open_secure_channel_t0.cmd"}), -1);
    EXPECT_EQ(engine->SyntaxErrors(), 1);
    EXPECT_EQ(sink.Lines.back().Style, logstyle::ERROR);

    engine->SetProcedures(&procedures);
    EXPECT_EQ(Run({".call open_secure_channel_t0.cmd"}), -1) << "an empty set has no procedure either";
    procedures.Set("open_secure_channel_t0.cmd", Succeeds);
    // The directive matches in any case, and the name stops at "/" and before the comment, so the
    // procedure runs and its line is logged last.
    EXPECT_EQ(Run({".CALL open_secure_channel_t0.cmd/extra ; comment"}), 0);
    EXPECT_EQ(sink.Lines.back().Text, "procedure ran");
    procedures.Set("open_secure_channel_t0.cmd", Fails);
    // A procedure returning false fails the line with a message naming it.
    EXPECT_EQ(Run({".call open_secure_channel_t0.cmd"}), -1);
    EXPECT_EQ(engine->LastFailure().Text, "open_secure_channel_t0.cmd did not open the secure channel");

    // Another engine of the process is not handed this set: it has no procedure.
    TApduEngine other(nullptr, std::make_unique<TMemoryCard>());
    EXPECT_EQ(other.ExecuteLine(".call open_secure_channel_t0.cmd"), -1);
    // Unhooked before the local set is destroyed.
    engine->SetProcedures(nullptr);
}

} // namespace
} // namespace quillon::test
