// The secure-channel procedures end to end: the engine on the real pcscd, talking to the virtual card
// on reader slot "Virtual PCD 00 01", whose security domain implements the card side on its own.
#include "LocalPcsc.h"
#include "RecordingSink.h"
#include "SecureChannelProcedures.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quillon::test {
namespace {

const char* const Reader = "Virtual PCD 00 01";
const char* const OtherKey = "404142434445464748494A4B4C4D4E4F";
// The static keys of a published SCP03 trace (kaoh/globalplatform scp03Test.c): ENC, MAC and KEK all differ.
const char* const KeyA = "F995D0A069335C7DF42E590317FFEA6D";
const char* const KeyB = "58563362EC5A4541ABCD32B34B1EAE7D";
const char* const KeyC = "0A02A6D687406DCFA09DC70B3EDB7E38";

std::string Stack(const std::string& arguments)
{
    return std::string("QUILLON_BUILD='") + QUILLON_BUILD_DIR + "' QUILLON_E2E_STATE='" + QUILLON_BUILD_DIR +
           "/tests/securechannel/e2e-state' QUILLON_VCARD='" + QUILLON_VCARD_PROGRAM + "' QUILLON_PROBE='" +
           QUILLON_PROBE_PROGRAM + "' bash '" + QUILLON_STACK_SCRIPT + "' " + arguments;
}

// One script run against a freshly started virtual card.
struct TRun
{
    int FailedLine = -1; // index of the line that returned -1, or -1 when all ran
    TRecordingSink Sink;
    std::vector<std::string> Commands; // command dumps, "Command" lines, in order
    int32_t SecurityLevel = 0;
    int Scp03Level = 0;
    int StatusErrors = 0;
    std::string BufferR;

    bool Logged(const std::string& text, int style) const
    {
        return std::find(Sink.Lines.begin(), Sink.Lines.end(), TLoggedLine{text, style}) != Sink.Lines.end();
    }
    /// The whole log, for the message of a failed expectation.
    std::string Transcript() const
    {
        std::string text;
        for (const auto& line : Sink.Lines)
            text += std::to_string(line.Style) + "|" + line.Text + "\n";
        return text;
    }
    bool LoggedStartingWith(const std::string& prefix) const
    {
        return std::any_of(Sink.Lines.begin(), Sink.Lines.end(),
                           [&](const TLoggedLine& line) { return line.Text.rfind(prefix, 0) == 0; });
    }
};

class ProceduresThroughPcscd : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StackReady = std::system(Stack("pcscd-up").c_str()) == 0; }

    void SetUp() override
    {
        if (!StackReady)
            GTEST_SKIP() << "pcscd with the virtual readers is not available";
    }

    void TearDown() override
    {
        if (CardUp)
            CardDown();
        CardUp = false;
    }

    static void CardDown() { EXPECT_EQ(std::system(Stack("card-down 1").c_str()), 0); }

    TRun RunScript(const std::string& cardOptions, const std::vector<std::string>& lines)
    {
        TRun run;
        if (CardUp)
            CardDown();
        CardUp = std::system(Stack("card-up 1 " + cardOptions).c_str()) == 0;
        EXPECT_TRUE(CardUp) << cardOptions;
        if (!CardUp)
            return run;
        TApduEngine engine(&run.Sink, std::make_unique<TLocalPcsc>());
        UseSecureChannelProcedures(engine);
        EXPECT_TRUE(engine.ListReaders());
        engine.SetReaderName(Reader);
        std::vector<std::string> all{".power_on"};
        all.insert(all.end(), lines.begin(), lines.end());
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (engine.ExecuteLine(all[i]) < 0) {
                run.FailedLine = static_cast<int>(i) - 1;
                break;
            }
        }
        run.SecurityLevel = engine.SecurityLevel();
        run.Scp03Level = engine.Scp03Level();
        run.StatusErrors = engine.StatusErrors();
        run.BufferR = engine.Buffer('R');
        engine.PowerOff();
        for (const auto& line : run.Sink.Lines)
            if (line.Text.rfind("Command     ", 0) == 0)
                run.Commands.push_back(line.Text.substr(12, 15));
        return run;
    }

    static bool StackReady;
    bool CardUp = false;
};

bool ProceduresThroughPcscd::StackReady = false;

TEST_F(ProceduresThroughPcscd, EveryReservedNameOpensItsChannelOnT0AndT1)
{
    struct Case
    {
        std::string Card;
        std::vector<std::string> Lines;
        const char* Verdict;
    };
    const std::string scp01Keys = ".set_buffer i 6B19D2E7305CA58F91E6072B5D3C8FA4";
    const std::string scp01Mac = ".set_buffer j 6B19D2E7305CA58F91E6072B5D3C8FA4";
    const std::string distinctKeys = std::string(KeyA) + "," + KeyB + "," + KeyC;
    const Case cases[] = {
        {"--scp 02 --t1", {".call open_secure_channel_scp02.cmd"}, "Secure Channel opened successfully"},
        {"--scp 02 --t0", {".call open_secure_channel_scp02.cmd"}, "Secure Channel opened successfully"},
        {"--scp 03 --t1", {".call open_secure_channel_scp03.cmd"}, "Secure Channel opened successfully"},
        {"--scp 03 --t0", {".call open_secure_channel_scp03.cmd"}, "Secure Channel opened successfully"},
        {"--scp 02 --t0", {".call open_secure_channel.cmd"}, "Secure Channel opened successfully"},
        {"--scp 03 --t1", {".call open_secure_channel.cmd"}, "Secure Channel opened successfully"},
        // Three different static keys: each must come from its own variable.
        {"--scp 02 --t1 --keys " + distinctKeys,
         {".define %KEY_ENC " + std::string(KeyA), ".define %KEY_MAC " + std::string(KeyB),
          ".define %KEY_KEK " + std::string(KeyC), ".call open_secure_channel_scp02.cmd", "80CA 0066 00 (9000)"},
         "Secure Channel opened successfully"},
        {"--scp 03 --t0 --keys " + distinctKeys,
         {".define %KEY_ENC " + std::string(KeyA), ".define %KEY_MAC " + std::string(KeyB),
          ".define %KEY_KEK " + std::string(KeyC), ".call open_secure_channel_scp03.cmd"},
         "Secure Channel opened successfully"},
        // A fresh engine's buffers I and J are empty: SCP01 then derives from all-zero static keys.
        {"--scp 01 --t1 --keys 00000000000000000000000000000000",
         {".set_buffer m 01", ".call open_secure_channel_t1.cmd"},
         "Secure channel opened successfully"},
        {"--scp 01 --t0",
         {".set_buffer m 010000", scp01Keys, scp01Mac, ".call open_secure_channel_t0.cmd"},
         "Secure channel opened successfully"},
        {"--scp 01 --t1",
         {".set_buffer m 01", scp01Keys, scp01Mac, ".call open_secure_channel_t1.cmd"},
         "Secure channel opened successfully"},
        {"--scp 01 --t0",
         {".set_buffer m 03", scp01Keys, scp01Mac, ".call open_secure_channel_t1.cmd"},
         "Secure channel opened successfully"},
        {"--scp 01 --t1 --diversify --keys 404142434445464748494A4B4C4D4E4F",
         {".set_buffer m 01", ".define %ENC 404142434445464748494A4B4C4D4E4F", ".call open_secure_channel_t1_cf.cmd"},
         "Secure channel opened successfully"},
        {"--scp 01 --t0 --diversify --keys 404142434445464748494A4B4C4D4E4F",
         {".set_buffer m 01", ".define %ENC 404142434445464748494A4B4C4D4E4F", ".call open_secure_channel_t1_cf.cmd"},
         "Secure channel opened successfully"},
    };
    for (const auto& c : cases) {
        const TRun run = RunScript(c.Card, c.Lines);
        EXPECT_EQ(run.FailedLine, -1) << c.Card << " " << c.Lines.back();
        EXPECT_TRUE(run.Logged(c.Verdict, logstyle::SUBHEADING)) << c.Card << " " << c.Lines.back();
    }
}

TEST_F(ProceduresThroughPcscd, DiversifiedStaticKeysOpenScp02AndScp03Channels)
{
    // The card derives its keys from the master keys on its own; the script names the scheme. Three different
    // master keys, so that each static key must come from its own master key and key number.
    struct Case
    {
        std::string Card;
        const char* Scheme;
        std::vector<std::string> Lines;
        bool Opens;
    };
    const std::string masters = std::string(" --keys ") + KeyA + "," + KeyB + "," + KeyC;
    const std::vector<std::string> keys{".define %KEY_ENC " + std::string(KeyA),
                                        ".define %KEY_MAC " + std::string(KeyB),
                                        ".define %KEY_KEK " + std::string(KeyC)};
    const Case cases[] = {
        {"--scp 02 --t1 --diversify" + masters,
         "emv",
         {".call open_secure_channel_scp02.cmd", "80CA 0066 00 (9000)"},
         true},
        // On T=0 the card data would come with 61xx: the opening alone.
        {"--scp 02 --t0 --diversify=visa2" + masters, "VISA2", {".call open_secure_channel.cmd"}, true},
        {"--scp 03 --t1 --diversify=kdf" + masters,
         "kdf",
         {".define %SCP03_LEVEL $33", ".call open_secure_channel_scp03.cmd", "80CA 0066 00 (9000)"},
         true},
        {"--scp 03 --t0 --diversify=kdf --kdd 00010203040506070809" + masters,
         "kdf",
         {".call open_secure_channel.cmd"},
         true},
        // The other triple DES scheme gives other keys: the card's cryptogram tells.
        {"--scp 02 --t1 --diversify=visa2" + masters, "emv", {".call open_secure_channel_scp02.cmd"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = keys;
        lines.push_back(".define %KEY_DIVERSIFICATION " + std::string(c.Scheme));
        lines.insert(lines.end(), c.Lines.begin(), c.Lines.end());
        const TRun run = RunScript(c.Card, lines);
        if (c.Opens) {
            EXPECT_EQ(run.FailedLine, -1) << c.Card << "\n" << run.Transcript();
            EXPECT_TRUE(run.Logged("Secure Channel opened successfully", logstyle::SUBHEADING)) << c.Card;
        } else {
            EXPECT_EQ(run.FailedLine, static_cast<int>(lines.size()) - 1) << c.Card;
            EXPECT_TRUE(run.Logged("Card cryptogram not verified. STOP.", logstyle::ERROR)) << c.Card;
        }
        EXPECT_TRUE(run.LoggedStartingWith("Static keys diversified (")) << c.Card;
    }
}

TEST_F(ProceduresThroughPcscd, WrongStaticKeysStopTheRunWithTheMismatchMessage)
{
    struct Case
    {
        std::string Card;
        std::vector<std::string> Lines;
        std::string Message;
    };
    const std::string keys = std::string("--keys ") + OtherKey;
    const Case cases[] = {
        {"--scp 02 " + keys,
         {".call open_secure_channel_scp02.cmd", "80CA 0066 00"},
         "Card cryptogram not verified. STOP."},
        {"--scp 03 " + keys, {".call open_secure_channel_scp03.cmd", "80CA 0066 00"}, "Card cryptogram "},
        {"--scp 01 " + keys,
         {".set_buffer m 01", ".set_buffer i 6B19D2E7305CA58F91E6072B5D3C8FA4",
          ".set_buffer j 6B19D2E7305CA58F91E6072B5D3C8FA4", ".call open_secure_channel_t1.cmd", "80CA 0066 00"},
         "Card cryptogram not verified. STOP."},
    };
    for (const auto& c : cases) {
        const TRun run = RunScript(c.Card, c.Lines);
        EXPECT_EQ(run.FailedLine, static_cast<int>(c.Lines.size()) - 2) << c.Card;
        EXPECT_TRUE(run.LoggedStartingWith(c.Message)) << c.Card;
        EXPECT_EQ(run.Commands.size(), 1u) << c.Card; // INITIALIZE UPDATE only; nothing after the failure
    }
}

TEST_F(ProceduresThroughPcscd, RejectedExternalAuthenticateFails)
{
    // The right ENC key passes the card cryptogram; a wrong MAC key makes the card refuse the host.
    const TRun run =
        RunScript("--scp 02", {std::string(".define %KEY_MAC ") + OtherKey, ".call open_secure_channel_scp02.cmd"});
    EXPECT_EQ(run.FailedLine, 1);
    EXPECT_TRUE(run.LoggedStartingWith("Card cryptogram "));
    EXPECT_FALSE(run.Logged("Secure Channel opened successfully", logstyle::SUBHEADING));
    EXPECT_EQ(run.Commands.size(), 2u);
}

TEST_F(ProceduresThroughPcscd, Scp02SecurityLevelsAndTheCmacChain)
{
    struct Case
    {
        const char* Define; // nullptr: absent
        const char* ExternalAuthenticate;
        bool Wrapped;
    };
    const Case cases[] = {{nullptr, "84 82 01 00  10", true},
                          {".define %SEC_LEVEL 0", "84 82 00 00  10", false},
                          {".define %SEC_LEVEL 3", "84 82 03 00  10", true},
                          {".define %SEC_LEVEL 33", "84 82 21 00  10", true}};
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        if (c.Define)
            lines.push_back(c.Define);
        lines.push_back(".call open_secure_channel_scp02.cmd");
        // Several commands: the card checks each C-MAC against the chain and closes the session on a wrong one.
        for (int i = 0; i < 4; ++i)
            lines.push_back("80CA 0066 00 (9000)");
        const std::string label = c.Define ? c.Define : "absent";
        const TRun run = RunScript("--scp 02 --scp02-i 15", lines);
        EXPECT_EQ(run.FailedLine, -1) << label;
        ASSERT_EQ(run.Commands.size(), 6u) << label;
        EXPECT_EQ(run.Commands[1], c.ExternalAuthenticate) << label;
        for (std::size_t i = 2; i < run.Commands.size(); ++i)
            EXPECT_EQ(run.Commands[i].substr(0, 2), c.Wrapped ? "84" : "80") << label;
    }
}

TEST_F(ProceduresThroughPcscd, Scp02OnT0FetchesResponseDataWithAPlainGetResponse)
{
    // GET RESPONSE belongs to the T=0 transport: it goes out as written, and the card checks the next wrapped
    // command against the chain that GET RESPONSE left alone.
    const TRun run = RunScript("--scp 02 --t0", {".call open_secure_channel_scp02.cmd", "80F2 8002 02 4F00 00 (61XX)",
                                                 "00C0 0000 W(2;1) [E3 XX 4F 08 A000000151000000] (9000)",
                                                 "80CA 0066 00 (61XX)", "00C0 0000 W(2;1) [66] (9000)",
                                                 "00A4 0400 08 A000000151000000 (61XX)", "00C0 0000 W(2;1) (9000)"});
    EXPECT_EQ(run.FailedLine, -1) << run.Transcript();
    ASSERT_EQ(run.Commands.size(), 9u);
    EXPECT_EQ(run.Commands[3], "84 F2 80 02  0A");
    EXPECT_EQ(run.Commands[4], "00 C0 00 00  15");
    EXPECT_EQ(run.Commands[5], "84 CA 00 66  08");
    EXPECT_EQ(run.Commands[6].substr(0, 14), "00 C0 00 00  3");
    EXPECT_EQ(run.Commands[8], "00 C0 00 00  12");
    EXPECT_EQ(run.BufferR, "6F108408A000000151000000A5049F6501FF");
    EXPECT_EQ(run.SecurityLevel, 1);
}

/// The log from the line that starts with `first` on, without the lines that only a T=0 card causes: for every
/// GET RESPONSE that fetches data, the answer 61xx (empty data, status) and the GET RESPONSE's own line and
/// command dumps.
std::vector<TLoggedLine> WithoutT0Exchanges(const TRun& run, const std::string& first)
{
    const auto& lines = run.Sink.Lines;
    std::size_t from = 0;
    while (from < lines.size() && lines[from].Text != first)
        ++from;
    std::vector<bool> drop(lines.size(), false);
    for (std::size_t i = from + 2; i + 2 < lines.size(); ++i) {
        const bool fetch =
            lines[i].Text == "GET RESPONSE (automatic)" || lines[i].Text == "00C0 0000 W(2;1) (9000) ;;* Get Response";
        if (fetch)
            for (std::size_t j = i - 2; j <= i + 2; ++j)
                drop[j] = true;
    }
    std::vector<TLoggedLine> kept;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (!drop[i])
            kept.push_back(lines[i]);
    return kept;
}

TEST_F(ProceduresThroughPcscd, AutoGetResponseGivesTheSameLogOnT0AndT1)
{
    // Fixed challenges, so that both cards give the same cryptograms and C-MACs.
    const std::string card = "--scp 02 --challenge 0102030405060708 ";
    const std::vector<std::string> lines{".define %AUTO_GET_RESPONSE 1",
                                         "80CA 00E0 10 [E0 12] (9000)",
                                         ".call open_secure_channel_scp02.cmd",
                                         "80F2 8002 02 4F00 00 [E3 XX 4F 08 A000000151000000] (9000)",
                                         "80CA 0066 00 [66] (9000)",
                                         "80CA 00E0 00 [E0 12] (9000)",
                                         "00A4 0400 08 A000000151000000 [6F 10 84 08] (9000)"};
    const TRun t1 = RunScript(card + "--t1", lines);
    const TRun t0 = RunScript(card + "--t0", lines);
    EXPECT_EQ(t1.FailedLine, -1) << t1.Transcript();
    EXPECT_EQ(t0.FailedLine, -1) << t0.Transcript();
    // 6C14 answers the wrong Le on both protocols; the opening fetches its own answer; the wrapped commands' answers
    // come through plain GET RESPONSEs.
    EXPECT_EQ(std::count(t0.Commands.begin(), t0.Commands.end(), "00 C0 00 00  1C"), 1) << t0.Transcript();
    EXPECT_EQ(std::count_if(t0.Commands.begin(), t0.Commands.end(),
                            [](const std::string& c) { return c.rfind("00 C0", 0) == 0; }),
              5);
    EXPECT_EQ(std::count(t1.Commands.begin(), t1.Commands.end(), "80 CA 00 E0  14"), 1) << t1.Transcript();
    EXPECT_EQ(std::count(t0.Commands.begin(), t0.Commands.end(), "80 CA 00 E0  14"), 1) << t0.Transcript();
    EXPECT_EQ(WithoutT0Exchanges(t0, lines[0]), WithoutT0Exchanges(t1, lines[0])) << t0.Transcript() << t1.Transcript();
}

TEST_F(ProceduresThroughPcscd, AutoGetResponseFetchesALongAnswerInTwoPieces)
{
    const TRun run = RunScript("--t0", {".define %AUTO_GET_RESPONSE $01", "00A4 0400 09 F05155494C4C4F4E01 [6F] (9000)",
                                        "00B1 0102 03 540100 [5382012C 00010203] (9000)"});
    EXPECT_EQ(run.FailedLine, -1) << run.Transcript();
    ASSERT_EQ(run.Commands.size(), 5u);
    EXPECT_EQ(run.Commands[3], "00 C0 00 00  00");
    EXPECT_EQ(run.Commands[4], "00 C0 00 00  30");
    ASSERT_EQ(run.BufferR.size(), 2u * 304);
    EXPECT_EQ(run.BufferR.substr(2 * 300), "28292A2B");
}

TEST_F(ProceduresThroughPcscd, T0OpeningsAreTheSameWithAutoGetResponse)
{
    struct Case
    {
        std::string Card;
        std::vector<std::string> Lines;
    };
    const std::string challenge = " --challenge 0102030405060708";
    const std::string scp01Keys = ".set_buffer i 6B19D2E7305CA58F91E6072B5D3C8FA4";
    const std::string scp01Mac = ".set_buffer j 6B19D2E7305CA58F91E6072B5D3C8FA4";
    const Case cases[] = {
        {"--scp 02 --t0" + challenge, {".call open_secure_channel_scp02.cmd"}},
        {"--scp 02 --t0" + challenge, {".call open_secure_channel.cmd"}},
        {"--scp 03 --t0", {".call open_secure_channel_scp03.cmd"}},
        {"--scp 01 --t0" + challenge,
         {".set_buffer m 010000", scp01Keys, scp01Mac, ".call open_secure_channel_t0.cmd"}},
        {"--scp 01 --t0" + challenge, {".set_buffer m 01", scp01Keys, scp01Mac, ".call open_secure_channel_t1.cmd"}},
        {"--scp 01 --t0 --diversify --keys 404142434445464748494A4B4C4D4E4F" + challenge,
         {".set_buffer m 01", ".define %ENC 404142434445464748494A4B4C4D4E4F", ".call open_secure_channel_t1_cf.cmd"}},
    };
    const std::string on = ".define %AUTO_GET_RESPONSE 1";
    for (const auto& c : cases) {
        std::vector<std::string> lines{on};
        lines.insert(lines.end(), c.Lines.begin(), c.Lines.end());
        const TRun with = RunScript(c.Card, lines);
        const TRun without = RunScript(c.Card, c.Lines);
        EXPECT_EQ(with.FailedLine, -1) << c.Card << "\n" << with.Transcript();
        std::vector<TLoggedLine> withLog = with.Sink.Lines;
        const auto defined = std::find(withLog.begin(), withLog.end(), TLoggedLine{on, logstyle::NORMAL_TEXT});
        // A card that did not come up leaves no log at all; erasing past the end would crash the whole binary.
        if (defined != withLog.end())
            withLog.erase(defined);
        EXPECT_EQ(withLog, without.Sink.Lines) << c.Card << "\n" << with.Transcript();
    }
}

TEST_F(ProceduresThroughPcscd, ProtocolSelectionTakesTheKeyVersion)
{
    struct Case
    {
        const char* Card;
        const char* Define;
        const char* InitializeUpdate;
    };
    const Case cases[] = {{"--scp 02", nullptr, "80 50 00 00  08"},
                          {"--scp 03", ".define %KVN ff", "80 50 00 00  08"},
                          {"--scp 02 --kvn 30", ".define %KVN 30", "80 50 30 00  08"},
                          {"--scp 03 --kvn 30", ".define %KVN 30", "80 50 30 00  08"}};
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        if (c.Define)
            lines.push_back(c.Define);
        lines.push_back(".call open_secure_channel.cmd");
        const TRun run = RunScript(c.Card, lines);
        EXPECT_EQ(run.FailedLine, -1) << c.Card;
        ASSERT_FALSE(run.Commands.empty());
        EXPECT_EQ(run.Commands[0], c.InitializeUpdate) << c.Card;
    }
    // An SCP01 card is not one the selection continues with.
    const TRun scp01 = RunScript("--scp 01", {".call open_secure_channel.cmd"});
    EXPECT_EQ(scp01.FailedLine, 0);
    EXPECT_EQ(scp01.Commands.size(), 1u);
}

// Lines of a command whose answer has data: on T=0 the data come through a GET RESPONSE, which is never wrapped.
void AddExchange(std::vector<std::string>& lines, bool t0, const std::string& command, const std::string& expected)
{
    if (t0) {
        lines.push_back(command + " (61XX)");
        lines.push_back("00C0 0000 W(2;1) " + expected + " (9000)");
    } else {
        lines.push_back(command + " " + expected + " (9000)");
    }
}

const char* const Scp03Levels[] = {"01", "03", "11", "13", "33"};

TEST_F(ProceduresThroughPcscd, Scp03SecureMessagingAtEveryLevelOnT0AndT1)
{
    for (const bool t0 : {false, true}) {
        for (const char* level : Scp03Levels) {
            const std::string label = std::string(t0 ? "T=0" : "T=1") + " level " + level;
            std::vector<std::string> lines{".define %SCP03_LEVEL $" + std::string(level),
                                           ".call open_secure_channel_scp03.cmd"};
            // With data and an answer with data (GET STATUS of the security domain), then without data (GET DATA),
            // then 16 bytes of data, which padding makes two blocks, answered by an error status alone.
            AddExchange(lines, t0, "80F2 8002 02 4F00 00", "[E3 XX 4F 08 A000000151000000]");
            AddExchange(lines, t0, "80CA 0066 00", "[66]");
            lines.push_back("80F2 8002 10 4F0E A000000151000000000000000000 00 (6A88)");
            AddExchange(lines, t0, "80F2 8000 02 4F00 00", "[08 A000000151000000 0F 9E]");
            AddExchange(lines, t0, "80CA 00E0 00", "[E0]");
            const TRun run = RunScript(t0 ? "--scp 03 --t0" : "--scp 03 --t1", lines);
            EXPECT_EQ(run.FailedLine, -1) << label << "\n" << run.Transcript();
            EXPECT_EQ(run.Scp03Level, std::stoi(level, nullptr, 16)) << label;
            ASSERT_GE(run.Commands.size(), 3u) << label;
            EXPECT_EQ(run.Commands[t0 ? 2 : 1], "84 82 " + std::string(level) + " 00  10") << label;
            int getResponses = 0;
            for (std::size_t i = t0 ? 3 : 2; i < run.Commands.size(); ++i) {
                if (run.Commands[i].rfind("00 C0", 0) == 0)
                    ++getResponses;
                else
                    EXPECT_EQ(run.Commands[i].substr(0, 2), "84") << label << " command " << i;
            }
            EXPECT_EQ(getResponses, t0 ? 4 : 0) << label;
            EXPECT_TRUE(run.LoggedStartingWith("Plain In    4F 0E A0 00  00 01 51 00   00 00 00 00  00 00 00 00   | "))
                << label;
            EXPECT_TRUE(run.LoggedStartingWith("Plain Out   E3 ")) << label;
        }
    }
}

TEST_F(ProceduresThroughPcscd, Scp03SpoiledMacsOnEitherSide)
{
    for (const bool t0 : {false, true}) {
        const std::string card = t0 ? "--scp 03 --t0" : "--scp 03 --t1";
        // Commands the card counts before the first wrapped one: INITIALIZE UPDATE (and its GET RESPONSE), EXTERNAL
        // AUTHENTICATE.
        const int firstWrapped = t0 ? 4 : 3;
        for (const char* level : Scp03Levels) {
            const std::string label = std::string(t0 ? "T=0" : "T=1") + " level " + level;
            const std::string define = ".define %SCP03_LEVEL $" + std::string(level);
            // The card refuses a command whose C-MAC does not verify and ends its session: a later wrapped command
            // is refused too, while the host keeps wrapping.
            const TRun cardSide = RunScript(
                card + " --garble-command " + std::to_string(firstWrapped),
                {define, ".call open_secure_channel_scp03.cmd", "80CA 0066 00 (6982)", "80F2 8002 02 4F00 00 (6982)"});
            EXPECT_EQ(cardSide.FailedLine, -1) << label;
            EXPECT_EQ(cardSide.Scp03Level, std::stoi(level, nullptr, 16)) << label;

            if ((std::stoi(level, nullptr, 16) & 0x10) == 0)
                continue;
            // An answer spoiled on the way back fails its R-MAC: the line fails with a counted error, and secure
            // messaging ends.
            std::vector<std::string> lines{define, ".call open_secure_channel_scp03.cmd"};
            AddExchange(lines, t0, "80CA 0066 00", "[66]");
            const TRun hostSide =
                RunScript(card + " --garble-response " + std::to_string(firstWrapped + (t0 ? 1 : 0)), lines);
            EXPECT_EQ(hostSide.FailedLine, static_cast<int>(lines.size()) - 1) << label;
            EXPECT_TRUE(hostSide.LoggedStartingWith("R-MAC ")) << label;
            EXPECT_TRUE(hostSide.Logged("  *   Status Error      *", logstyle::ERROR)) << label;
            EXPECT_EQ(hostSide.StatusErrors, 1) << label;
            EXPECT_EQ(hostSide.Scp03Level, 0) << label;
        }
    }
}

TEST_F(ProceduresThroughPcscd, Scp03LevelThatSecureMessagingCannotRunAtIsNeverSent)
{
    // 33 without "$" is decimal: $21.
    const TRun run = RunScript("--scp 03", {".define %SCP03_LEVEL 33", ".call open_secure_channel_scp03.cmd"});
    EXPECT_EQ(run.FailedLine, 1);
    EXPECT_TRUE(run.Logged("SCP03 security level $21 is not one of $01, $03, $11, $13, $33 (or 0 for none). STOP.",
                           logstyle::ERROR));
    EXPECT_TRUE(run.Commands.empty());
}

} // namespace
} // namespace quillon::test
