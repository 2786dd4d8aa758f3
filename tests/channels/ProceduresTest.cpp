// The reserved secure-channel procedures run by the engine against an in-memory GlobalPlatform card.
#include "GpCardModel.h"
#include "KeyDiversification.h"
#include "ManualClock.h"
#include "MemoryCard.h"
#include "RecordingSink.h"
#include "SecureChannelProcedures.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace quillon::test {
namespace {

using EScp = TGpCardModel::EScp;

// Held as std::string so tests can concatenate it with APDU hex. The SCP02 and SCP03 openings send
// this challenge in INITIALIZE UPDATE, so the expected first command is known in advance.
const std::string HostChallenge(FixedHostChallenge);
// The SCP01 procedures send this challenge instead, as the SCP01 tests' first sent command shows.
const std::string Scp01HostChallenge(FixedScp01HostChallenge);

// Wires a TMemoryCard, answered by a TGpCardModel, into a TApduEngine with the secure-channel
// procedures installed. Each test starts powered on with an empty log. Tests steer the card by
// changing gp fields and read back what was sent, logged and stored.
class ProcedureTest : public ::testing::Test
{
protected:
    // Some tests also call SetUp inside their case loops to get a new engine and card for each
    // case. SetUp does not touch gp or reset sink's history beyond the final Clear, so model
    // settings from an earlier case carry over unless a case sets them again.
    void SetUp() override
    {
        auto memoryCard = std::make_unique<TMemoryCard>();
        // The raw pointer is taken before ownership moves into the engine. It stays valid only
        // while that engine lives; the next SetUp replaces both together.
        card = memoryCard.get();
        // The lambda captures this rather than a copy of gp, so every answer comes from gp as it
        // is at that moment. Tests can change the protocol, keys or T=0 flag between runs without
        // registering the handler again.
        card->Answer([this](std::span<const uint8_t> command) { return gp.Answer(command); });
        engine = std::make_unique<TApduEngine>(&sink, std::move(memoryCard));
        UseSecureChannelProcedures(*engine);
        // Asserted before front() is read on the next line, because front() on an empty reader
        // list is undefined.
        ASSERT_TRUE(engine->ListReaders());
        engine->SetReaderName(card->Readers.front());
        ASSERT_TRUE(engine->PowerOn());
        // Drops the lines logged while listing readers and powering on, so Logged and Transcript
        // checks see only what the test itself runs.
        sink.Clear();
    }

    // The engine writes the card's answer into response on every call, overwriting the last one.
    // The tests treat 0 as success and -1 as a stopped line or procedure.
    int Run(const std::string& line) { return engine->ExecuteLine(line, response); }

    // Covers every command the card has received since it was created or since the last
    // card->Sent.clear(). The expected strings below are upper-case hex with no spaces.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> hex;
        for (const auto& command : card->Sent)
            hex.push_back(BytesToHex(command));
        return hex;
    }

    // Text and style must both match. The same text logged under another style does not count,
    // which is how the tests tell an error line from a plain one.
    bool Logged(const std::string& text, int style) const
    {
        return std::find(sink.Lines.begin(), sink.Lines.end(), TLoggedLine{text, style}) != sink.Lines.end();
    }

    // Returns the sentinel "<absent>" when GetValue leaves value as it was.
    // VarsStopOnANonHexChallenge relies on this to show that a variable was never defined.
    std::string Variable(std::string_view name) const
    {
        std::string value = "<absent>";
        engine->Defines().GetValue(name, value);
        return value;
    }

    // Variables produced by the procedures hold lower-case hex, such as "f32ea3838bc148f3", while
    // BytesToHex results are compared in upper case. The cast to unsigned char keeps std::tolower
    // defined for bytes above 127.
    static std::string Lower(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // gp outlives a re-run SetUp, because only the card and engine are rebuilt.
    TGpCardModel gp;
    TRecordingSink sink;
    TMemoryCard* card = nullptr;
    std::unique_ptr<TApduEngine> engine;
    std::string response;
};

// --- The lines every procedure composes ----------------------------------------------------------

/// True when `text` equals `shape` with each '#' of the shape standing for one upper-case hex digit.
bool MatchesShape(const std::string& text, const std::string& shape)
{
    // A length difference fails at once. For example, hex16 stands for exactly 16 characters, so
    // an 8-byte cryptogram printed with spaces would not match.
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only '0'-'9' and 'A'-'F' count: a lower-case digit in the log fails a '#' position.
        const bool hexDigit = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
        // At a '#' the text needs a hex digit; anywhere else the character must be equal,
        // including spaces and the ";;" comment markers.
        if (shape[i] == '#' ? !hexDigit : shape[i] != text[i])
            return false;
    }
    return true;
}

// Compares every normal-style line a procedure logs against a shape, so reordering, adding or
// rewording a script line fails here.
TEST_F(ProcedureTest, EachProcedureRunsExactlyItsLines)
{
    // Every script line a procedure runs is logged as written (style 0): the lines themselves, their comments,
    // blanks and expected statuses are what a user reads in the log. All on a T=0 card, so the GET RESPONSE
    // lines show too; SCP01 from empty buffers I and J (all-zero static keys) and all-zero master keys.
    const std::string hex16(16, '#');
    // One procedure, the protocol the card model runs for it, and the shapes of its logged lines
    // in order.
    struct Case
    {
        const char* Call;
        EScp Scp;
        std::vector<std::string> Lines; // '#' stands for one upper-case hex digit
    };
    // The SCP02 opening shows host cryptogram and MAC as two separate 8-byte fields, while SCP03
    // and SCP01 run them together. The .vars procedures only define variables and log no APDU
    // lines.
    const Case cases[] = {
        {"open_secure_channel_scp02.cmd",
         EScp::Scp02,
         {"8050 0000 08 A0A1A2A3A4A5A6A7 00 ;;* Send the Initialize update command",
          "00C0 0000 W(2;1) (9000) ;;* Get Response", "8482 0100 10 " + hex16 + " " + hex16 + " (9000)"}},
        {"open_secure_channel_scp03.cmd",
         EScp::Scp03,
         {"8050 0000 08 A0A1A2A3A4A5A6A7 00 ;;* Send the Initialize update command",
          "00C0 0000 20 (9000) ;;* Get Response", "8482 0000 10 " + hex16 + hex16 + " (9000)"}},
        {"open_secure_channel.cmd",
         EScp::Scp03,
         {".DEFINE %KVN 00", "8050 %KVN 00 08 A0A1A2A3A4A5A6A7 ;;* Send the Initialize update command",
          "00C0 0000 W(2;1) (9000) ;;* Get Response", "8482 0000 10 " + hex16 + hex16 + " (9000)"}},
        {"open_secure_channel_t0.cmd",
         EScp::Scp01,
         {"80 50 0000 08 B0B1B2B3B4B5B6B7 (61 1C) ;;* Send the Initialize update command",
          "00 C0 00 00  1C (9000) ;;* Get Response", "84 82 0100 10" + hex16 + hex16 + " (9000)"}},
        {"open_secure_channel_t1.cmd",
         EScp::Scp01,
         {"8050 0000 08 B0B1B2B3B4B5B6B7 ;; (9000) ;;* Send the Initialize update command",
          "00C0 0000 W(2;1) (9000) ;;* Get Response", "84 82 0100 10" + hex16 + hex16 + " (9000)"}},
        {"open_secure_channel_t1_cf.cmd",
         EScp::Scp01,
         {"8050 0000 08 B0B1B2B3B4B5B6B7 ;;(9000) ;;* Send the Initialize update command",
          "00 C0 00 00  W(2;1) (9000) ;;* Get Response", "84 82 0100 10" + hex16 + hex16 + " (9000)"}},
        {"open_secure_channel_scp02.vars",
         EScp::Scp02,
         {".DEFINE %CARD_CRYPTO " + hex16, ".DEFINE %HOST_CRYPTO " + hex16, ".DEFINE %S_ENC " + hex16 + hex16,
          ".DEFINE %S_MAC " + hex16 + hex16, ".DEFINE %HOST_MAC " + hex16, ".DEFINE %HOST_MAC_2 " + hex16,
          ".DEFINE %HOST_MAC_3 " + hex16}},
        {"open_secure_channel_scp03.vars",
         EScp::Scp03,
         {".DEFINE %CARD_CRYPTO " + hex16, ".DEFINE %HOST_CRYPTO " + hex16, ".DEFINE %S_ENC " + hex16 + hex16,
          ".DEFINE %S_MAC " + hex16 + hex16, ".DEFINE %S_RMAC " + hex16 + hex16, ".DEFINE %R_MAC " + hex16 + hex16}},
    };
    for (const auto& c : cases) {
        // This gives each case its own engine and card. The engine built by the test's own SetUp
        // is simply replaced.
        SetUp();
        gp.Scp = c.Scp;
        // Set for every case, so the card answers INITIALIZE UPDATE with a more-data status and
        // the GET RESPONSE line is logged too.
        gp.T0 = true;
        // SCP01 needs the card keys set to match what the host derives, plus buffer M, which the
        // SCP01 procedures read.
        if (c.Scp == EScp::Scp01) {
            const std::string call = c.Call;
            const TBytes zero(16, 0);
            // The bytes of Kdd after its first four are the diversification input for the card
            // keys.
            const TBytes d6(gp.Kdd.begin() + 4, gp.Kdd.end());
            // Only the _cf variant derives diversified card keys from all-zero masters; the other
            // SCP01 variants use the zero keys directly.
            const bool diversified = call == "open_secure_channel_t1_cf.cmd";
            gp.Enc = diversified ? DiversifyCardKey(zero, d6, DiversifyEncKey) : zero;
            gp.Mac = diversified ? DiversifyCardKey(zero, d6, DiversifyMacKey) : zero;
            // The T=0 variant is given the three-byte buffer M that
            // Scp01T0UsesBufferMForKeyReferenceAndLevel also uses; the others take one byte.
            ASSERT_EQ(Run(call == "open_secure_channel_t0.cmd" ? ".set_buffer m 010000" : ".set_buffer m 01"), 0);
        }
        // Keeps the .set_buffer line out of the lines compared below.
        sink.Clear();
        ASSERT_EQ(Run(std::string(".call ") + c.Call), 0) << c.Call;
        std::vector<std::string> lines;
        for (const auto& line : sink.Lines)
            if (line.Style == logstyle::NORMAL_TEXT)
                lines.push_back(line.Text);
        // Exactly one normal-style line comes before the procedure's own lines; it is skipped, and
        // the rest are compared in order.
        ASSERT_EQ(lines.size(), c.Lines.size() + 1) << c.Call;
        for (std::size_t i = 0; i < c.Lines.size(); ++i)
            EXPECT_TRUE(MatchesShape(lines[i + 1], c.Lines[i])) << c.Call << ": " << lines[i + 1];
    }
}

// --- SCP02 ----------------------------------------------------------------------------------------

TEST_F(ProcedureTest, Scp02OpensWithTheDefaultKeyAndWrapsEveryLaterCommand)
{
    ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    // Without T=0 the card answers INITIALIZE UPDATE directly, so exactly two commands go out:
    // INITIALIZE UPDATE and EXTERNAL AUTHENTICATE.
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Case 1 INITIALIZE UPDATE, with Lc 08, the host challenge and Le 00.
    EXPECT_EQ(sent[0], "8050000008" + HostChallenge + "00");
    // The header reads CLA 84, INS 82, P1 01 (the default security level), P2 00, Lc 10 (16 data
    // bytes).
    EXPECT_EQ(sent[1].substr(0, 10), "8482010010");
    // The expected cryptogram is recomputed from the model's session ENC key, the host challenge
    // and the card data the model sent.
    const std::string cardCryptogram =
        BytesToHex(Scp02CardCryptogram(gp.SessionEnc, HexToBytes(HostChallenge), gp.Scp02CardData()));
    EXPECT_TRUE(Logged("Card cryptogram " + cardCryptogram + " compare OK1", logstyle::SUBHEADING));
    EXPECT_TRUE(Logged("Secure Channel opened successfully", logstyle::SUBHEADING));
    EXPECT_EQ(engine->SecurityLevel(), 1);
    // The EXTERNAL AUTHENTICATE hex is 42 digits long: a 10-digit header, a 16-digit host
    // cryptogram, then the 16-digit C-MAC. That C-MAC, from position 26 on, is what the engine
    // keeps as its chaining value.
    EXPECT_EQ(engine->MacChainingValue(), sent[1].substr(26));
    EXPECT_EQ(engine->Buffer('I'), BytesToHex(gp.SessionEnc));
    EXPECT_EQ(engine->Buffer('J'), BytesToHex(gp.SessionMac));
    // Buffer K holds the DEK session key, derived from the static KEK and the card's sequence
    // counter.
    EXPECT_EQ(engine->Buffer('K'), BytesToHex(Scp02DeriveSessionKey(gp.Kek, gp.SequenceCounter, Scp02ConstantDek)));

    // The card checks the C-MAC chain of every command that follows.
    for (const char* line : {"80F2 2002 02 4F00 (9000)", "80CA 0066 00 (9000)", "80F2 4000 (9000)",
                             "80E4 0080 0A 4F08 D0D1D2D3D4D50101 (9000)"})
        EXPECT_EQ(Run(line), 0) << line;
    // One verification per command in the list above. The opening's own EXTERNAL AUTHENTICATE is
    // not counted, as the next test's count of 1 also shows.
    EXPECT_EQ(gp.VerifiedMacs, 4);
    EXPECT_EQ(gp.MacFailures, 0);
}

// The whole log of an SCP02 opening and of one command under the channel, line for line and style for style:
// the cryptograms and MACs a user reads there are as much the product as the card's verdict. The card and host
// cryptograms and both C-MACs in the stored log were checked against a separate triple-DES computation.
TEST_F(ProcedureTest, Scp02OpeningAndOneWrappedCommandMatchTheTranscript)
{
    TManualClock clock;
    // Whatever the engine takes from the clock stays the same on every run, so the transcript can
    // be compared byte for byte.
    engine->SetClock(&clock);
    for (const char* line : {".call open_secure_channel_scp02.cmd", "80CA 0066 00 (9000)"})
        ASSERT_EQ(Run(line), 0) << line;
    // Only 80CA is counted; the opening itself adds nothing to VerifiedMacs.
    EXPECT_EQ(gp.VerifiedMacs, 1);

    const std::filesystem::path expectedFile = std::filesystem::path(QUILLON_CHANNELS_DATA) / "scp02_open.log";
    // Read in binary so line endings are compared exactly. A missing file reads as empty, and the
    // comparison then fails.
    std::ifstream in(expectedFile, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path produced = std::filesystem::path(QUILLON_TEST_OUTPUT) / "scp02_open.log.new";
    // The new log is written only on a mismatch, giving a file to diff against or to replace the
    // stored one with.
    if (sink.Transcript() != expected)
        std::ofstream(produced, std::ios::binary) << sink.Transcript();
    EXPECT_EQ(sink.Transcript(), expected) << "this run's log is in " << produced;
}

TEST_F(ProcedureTest, Scp02SecurityLevelFromTheVariable)
{
    // A %SEC_LEVEL value (or none), the P1 the EXTERNAL AUTHENTICATE must carry, and the level the
    // engine must then report.
    struct Case
    {
        const char* Define; // nullptr: %SEC_LEVEL absent
        const char* P1;
        int Level;
    };
    // "33" is read as decimal (P1 21), "$1f" as hex (P1 1F = 31). "abc" and the empty string fall
    // back to level 1, just as an absent variable does.
    const Case cases[] = {{nullptr, "01", 1}, {"0", "00", 0},   {"3", "03", 3}, {"33", "21", 33},
                          {"$1f", "1F", 31},  {"abc", "01", 1}, {"", "01", 1}};
    for (const auto& c : cases) {
        const std::string label = c.Define ? c.Define : "absent";
        // Each case starts with no variables and a new power-on, so the previous case's level and
        // variables cannot leak into it.
        engine->Defines().Clear();
        engine->PowerOff();
        ASSERT_TRUE(engine->PowerOn());
        if (c.Define)
            engine->Defines().StoreVariable("%SEC_LEVEL", c.Define);
        card->Sent.clear();
        ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0) << label;
        EXPECT_EQ(Sent().back().substr(0, 10), std::string("8482") + c.P1 + "0010") << label;
        EXPECT_EQ(engine->SecurityLevel(), c.Level) << label;
        ASSERT_EQ(Run("80F2 4000 (9000)"), 0) << label;
        // CLA 84 marks a C-MAC-wrapped command. At level 0 the GET STATUS leaves as 80F2...,
        // unwrapped.
        const bool wrapped = Sent().back().substr(0, 2) == "84";
        EXPECT_EQ(wrapped, c.Level > 0) << label;
    }
}

TEST_F(ProcedureTest, Scp02SecurityLevelOutsideOneByteStopsBeforeExternalAuthenticate)
{
    // 255 is the largest level P1 can carry; beyond it, or below 0, nothing more is sent and no state changes.
    engine->Defines().StoreVariable("%SEC_LEVEL", "255");
    // 255 is accepted and sent as P1 FF.
    ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    EXPECT_EQ(Sent().back().substr(0, 10), "8482FF0010");

    for (const char* value : {"256", "-1", "$100", "$ffffffff"}) {
        engine->PowerOff();
        ASSERT_TRUE(engine->PowerOn());
        // A known chaining value set before the run shows that a refused level leaves it as it
        // was.
        engine->SetMacChainingValue("1122334455667788");
        engine->Defines().StoreVariable("%SEC_LEVEL", value);
        card->Sent.clear();
        sink.Clear();
        EXPECT_EQ(Run(".call open_secure_channel_scp02.cmd"), -1) << value;
        // One command went out: the level is checked after INITIALIZE UPDATE and before EXTERNAL
        // AUTHENTICATE. The SCP03 level, by contrast, is refused before anything is sent.
        EXPECT_EQ(Sent().size(), 1u) << value;
        EXPECT_TRUE(
            Logged("Security level " + std::string(value) + " is not a byte value (0 to 255). STOP.", logstyle::ERROR))
            << value;
        EXPECT_EQ(engine->SecurityLevel(), 0) << value;
        EXPECT_EQ(engine->MacChainingValue(), "1122334455667788") << value;
    }
}

TEST_F(ProcedureTest, Scp02StaticKeysFallBackOneOnTheOther)
{
    const std::string enc = "00112233445566778899AABBCCDDEEFF";
    // Only %KEY_ENC: all three keys equal it.
    gp.Enc = gp.Mac = gp.Kek = HexToBytes(enc);
    // Lower case shows that key variables are accepted in either case. With %KEY_MAC and %KEY_KEK
    // absent, buffer K must come from the ENC value.
    engine->Defines().StoreVariable("%KEY_ENC", Lower(enc));
    EXPECT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    EXPECT_EQ(engine->Buffer('K'), BytesToHex(Scp02DeriveSessionKey(gp.Enc, gp.SequenceCounter, Scp02ConstantDek)));

    // A distinct MAC key from its own slot; %KEY_KEK is absent and takes %KEY_MAC's value.
    engine->PowerOff();
    ASSERT_TRUE(engine->PowerOn());
    // gp.Kek keeps the earlier ENC key, but buffer K is expected from gp.Mac. Buffer K alone shows
    // which key the engine used as KEK.
    gp.Mac = HexToBytes("101102030405060708090A0B0C0D0E0F");
    // %KEY_ENC survives the power cycle, because only the MAC slot is added here.
    engine->Defines().StoreVariable("%KEY_MAC", "101102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    EXPECT_EQ(engine->Buffer('K'), BytesToHex(Scp02DeriveSessionKey(gp.Mac, gp.SequenceCounter, Scp02ConstantDek)));
}

TEST_F(ProcedureTest, Scp02WrongKeysStopWithTheMismatchMessage)
{
    gp.Enc = gp.Mac = gp.Kek = HexToBytes("404142434445464748494A4B4C4D4E4F");
    // Preset so the test can show the failed opening leaves the chaining value as it was.
    engine->SetMacChainingValue("1122334455667788");
    EXPECT_EQ(Run(".call open_secure_channel_scp02.cmd"), -1);
    EXPECT_TRUE(Logged("Card cryptogram not verified. STOP.", logstyle::ERROR));
    // Only INITIALIZE UPDATE went out; the mismatch stops the procedure before EXTERNAL
    // AUTHENTICATE.
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(engine->SecurityLevel(), 0);
    EXPECT_EQ(engine->MacChainingValue(), "1122334455667788");
    // The new session keys stay in the buffers.
    EXPECT_EQ(engine->Buffer('I').size(), 32u);
}

TEST_F(ProcedureTest, Scp02RejectedExternalAuthenticateFailsButLeavesTheLevelSet)
{
    // The model refuses EXTERNAL AUTHENTICATE, so the card has already agreed to the cryptogram
    // but fails the last step.
    gp.RejectExternalAuthenticate = true;
    EXPECT_EQ(Run(".call open_secure_channel_scp02.cmd"), -1);
    // The refusal counts as one status error, and the procedure returns -1.
    EXPECT_EQ(engine->StatusErrors(), 1);
    EXPECT_FALSE(Logged("Secure Channel opened successfully", logstyle::SUBHEADING));
    // The level is set before the card's answer to EXTERNAL AUTHENTICATE and is not rolled back.
    EXPECT_EQ(engine->SecurityLevel(), 1);
}

TEST_F(ProcedureTest, GetResponseOnlyForABareMoreDataStatus)
{
    // T=0: 61 1C fetches the 28 bytes with the second status byte as Le.
    gp.T0 = true;
    ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    ASSERT_EQ(Sent().size(), 3u);
    // GET RESPONSE with Le 1C, that is 28 bytes.
    EXPECT_EQ(Sent()[1], "00C000001C");

    // Key diversification data that begin with byte 61 are data, not a status: no GET RESPONSE.
    gp.T0 = false;
    // With T=1 the answer starts with the Kdd, so its first byte is 61. Only a bare two-byte 61xx
    // answer is treated as more data.
    gp.Kdd = HexToBytes("61020304050607080910");
    engine->PowerOff();
    ASSERT_TRUE(engine->PowerOn());
    card->Sent.clear();
    ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    // Two commands and no 00C0: the answer was taken as data.
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1].substr(0, 4), "8482");
}

TEST_F(ProcedureTest, Scp02VarsReproduceAPublishedSession)
{
    // osmocom/pysim test_globalplatform.py SCP02_Test: static keys in buffers I and J, the card's
    // challenge and the next two commands as variables; the chain matches the published wrapped APDUs.
    engine->Buffer('I') = "100102030405060708090A0B0C0D0E0F";
    engine->Buffer('J') = "101102030405060708090A0B0C0D0E0F";
    engine->Buffer('K') = "untouched";
    for (const char* line : {".define %host_challenge 40A62C37FA6304F8", ".define %card_challenge 00016B4524ABEE7C",
                             ".define %cmd_2 84F2200208", ".define %cmd_3 84CA006608"})
        ASSERT_EQ(Run(line), 0);
    card->Sent.clear();
    ASSERT_EQ(Run(".call open_secure_channel_scp02.vars"), 0);
    // The .vars procedure computes everything host-side and sends nothing to the card.
    EXPECT_TRUE(card->Sent.empty());
    EXPECT_EQ(Variable("%CARD_CRYPTO"), "f32ea3838bc148f3");
    EXPECT_EQ(Variable("%HOST_CRYPTO"), "ba6961667737c5bc");
    EXPECT_EQ(Variable("%S_ENC"), "1ba074b31f72a6c44fe8f5d9afe4da2f");
    EXPECT_EQ(Variable("%S_MAC"), "29a69328e60494982632039ddd47a2f1");
    EXPECT_EQ(Variable("%HOST_MAC"), "ebece14c7d6a4376");
    EXPECT_EQ(Variable("%HOST_MAC_2"), "14db34fa4341dca8");
    EXPECT_EQ(Variable("%HOST_MAC_3"), "55ed7c5ff069512b");
    // The .vars procedure leaves buffer K and the security level alone, unlike the card opening.
    EXPECT_EQ(engine->Buffer('K'), "untouched");
    EXPECT_EQ(engine->SecurityLevel(), 0);

    // A filled buffer B must not take the place of the host cryptogram's leading hex digit B.
    engine->Buffer('B') = "FFFF";
    engine->Buffer('I') = "100102030405060708090A0B0C0D0E0F";
    engine->Buffer('J') = "101102030405060708090A0B0C0D0E0F";
    ASSERT_EQ(Run(".call open_secure_channel_scp02.vars"), 0);
    EXPECT_EQ(Variable("%HOST_CRYPTO"), "ba6961667737c5bc");
    engine->Buffer('B').clear();

    // An absent %cmd_3 MACs %cmd_2 again, chained on %HOST_MAC_2.
    engine->Defines().Clear();
    engine->Buffer('I') = "100102030405060708090A0B0C0D0E0F";
    engine->Buffer('J') = "101102030405060708090A0B0C0D0E0F";
    for (const char* line : {".define %host_challenge 40A62C37FA6304F8", ".define %card_challenge 00016B4524ABEE7C",
                             ".define %cmd_2 84F2200208"})
        ASSERT_EQ(Run(line), 0);
    ASSERT_EQ(Run(".call open_secure_channel_scp02.vars"), 0);
    EXPECT_EQ(Variable("%HOST_MAC_2"), "14db34fa4341dca8");
    // Recomputed directly: %cmd_2 under the session MAC key (the upper-case %S_MAC above), chained
    // on %HOST_MAC_2.
    EXPECT_EQ(Variable("%HOST_MAC_3"),
              Lower(ComputeCMac("84F2200208", "29A69328E60494982632039DDD47A2F1", "14DB34FA4341DCA8")));
}

TEST_F(ProcedureTest, Scp02VarsDefaultsAndSecondRun)
{
    // A fresh engine: zero keys, the fixed host challenge as both challenges, no commands.
    ASSERT_EQ(Run(".call open_secure_channel_scp02.vars"), 0);
    const TBytes hc = HexToBytes(HostChallenge);
    // With no %card_challenge the host challenge stands in for it, so the sequence counter is its
    // first two bytes.
    const TBytes seq(hc.begin(), hc.begin() + 2);
    const TBytes zero(16, 0);
    TBytes sEnc = Scp02DeriveSessionKey(zero, seq, Scp02ConstantEnc);
    TBytes sMac = Scp02DeriveSessionKey(zero, seq, Scp02ConstantMac);
    EXPECT_EQ(Variable("%S_ENC"), Lower(BytesToHex(sEnc)));
    // The host challenge also serves as the card data for the card cryptogram.
    EXPECT_EQ(Variable("%CARD_CRYPTO"), Lower(BytesToHex(Scp02CardCryptogram(sEnc, hc, hc))));
    // The first C-MAC covers the EXTERNAL AUTHENTICATE header plus the host cryptogram, starting
    // from a zero chaining value.
    const std::string hostMac =
        ComputeCMac("8482010010" + BytesToHex(Scp02HostCryptogram(sEnc, hc, hc)), BytesToHex(sMac), "0000000000000000");
    EXPECT_EQ(Variable("%HOST_MAC"), Lower(hostMac));
    // With no %cmd_2, the second MAC is taken over empty data and chained on the first.
    EXPECT_EQ(Variable("%HOST_MAC_2"), Lower(ComputeCMac("", BytesToHex(sMac), hostMac)));

    // The second run takes the first run's session keys as its static keys.
    ASSERT_EQ(Run(".call open_secure_channel_scp02.vars"), 0);
    EXPECT_EQ(Variable("%S_ENC"), Lower(BytesToHex(Scp02DeriveSessionKey(sEnc, seq, Scp02ConstantEnc))));
    EXPECT_EQ(Variable("%S_MAC"), Lower(BytesToHex(Scp02DeriveSessionKey(sMac, seq, Scp02ConstantMac))));
}

TEST_F(ProcedureTest, VarsStopOnANonHexChallenge)
{
    // "00zz" is stored as a variable; it fails only when a procedure reads it as hex.
    ASSERT_EQ(Run(".define %card_challenge 00zz"), 0);
    EXPECT_EQ(Run(".call open_secure_channel_scp02.vars"), -1);
    EXPECT_EQ(Run(".call open_secure_channel_scp03.vars"), -1);
    // Each .vars procedure adds one syntax error, and neither defines any output.
    EXPECT_EQ(engine->SyntaxErrors(), 2);
    EXPECT_EQ(Variable("%S_ENC"), "<absent>");
}

// --- SCP03 ----------------------------------------------------------------------------------------

TEST_F(ProcedureTest, Scp03OpensAtLevelZeroAndLeavesLaterCommandsAlone)
{
    gp.Scp = EScp::Scp03;
    // Three different keys, so that any key used in another key's place shows up as a wrong
    // cryptogram or buffer.
    gp.Enc = HexToBytes("F995D0A069335C7DF42E590317FFEA6D");
    gp.Mac = HexToBytes("58563362EC5A4541ABCD32B34B1EAE7D");
    gp.Kek = HexToBytes("0A02A6D687406DCFA09DC70B3EDB7E38");
    engine->Defines().StoreVariable("%KEY_ENC", "f995d0a069335c7df42e590317ffea6d");
    engine->Defines().StoreVariable("%KEY_MAC", "58563362ec5a4541abcd32b34b1eae7d");
    engine->Defines().StoreVariable("%KEY_KEK", "0a02a6d687406dcfa09dc70b3edb7e38");
    ASSERT_EQ(Run(".call open_secure_channel_scp03.cmd"), 0);
    // The SCP03 default level puts P1 00 into EXTERNAL AUTHENTICATE.
    EXPECT_EQ(Sent()[1].substr(0, 10), "8482000010");
    const std::string cryptogram =
        BytesToHex(Scp03CardCryptogram(gp.SessionMac, HexToBytes(HostChallenge), gp.Challenge));
    EXPECT_TRUE(Logged("Card cryptogram " + cryptogram + " compare OK", logstyle::SUBHEADING));
    EXPECT_TRUE(Logged("Secure Channel opened successfully", logstyle::SUBHEADING));
    EXPECT_EQ(engine->Buffer('J'), BytesToHex(gp.SessionMac));
    // Buffer K holds the KEK run through the same derivation with the R-MAC constant, using both
    // challenges.
    EXPECT_EQ(engine->Buffer('K'), BytesToHex(Scp03Derive(gp.Kek, Scp03ConstantRmac, Scp03KeyBits,
                                                          HexToBytes(HostChallenge), gp.Challenge)));
    EXPECT_EQ(engine->SecurityLevel(), 0);
    ASSERT_EQ(Run("80F2 4000 (9000)"), 0);
    // At level 0, later commands go out exactly as written.
    EXPECT_EQ(Sent().back(), "80F24000");
}

TEST_F(ProcedureTest, Scp03MoreDataAndMismatch)
{
    gp.Scp = EScp::Scp03;
    gp.T0 = true;
    ASSERT_EQ(Run(".call open_secure_channel_scp03.cmd"), 0);
    // Le 20: the SCP03 answer is 32 bytes, against 28 for SCP02.
    EXPECT_EQ(Sent()[1], "00C0000020");

    // Any other status is kept as the response: 61 1F has no cryptogram in it.
    card->ClearRules();
    // A fixed 611F answer replaces the model for INITIALIZE UPDATE. The procedure keeps it as the
    // response, finds no cryptogram, and the message shows an empty cryptogram between two spaces.
    card->Answer("8050*", "611F");
    sink.Clear();
    EXPECT_EQ(Run(".call open_secure_channel_scp03.cmd"), -1);
    EXPECT_TRUE(Logged("Card cryptogram  not verified. STOP.", logstyle::ERROR));

    // Wrong keys: the message names the cryptogram the card sent.
    card->ClearRules();
    // The model is reconnected, since ClearRules removed its handler along with the 611F rule.
    card->Answer([this](std::span<const uint8_t> command) { return gp.Answer(command); });
    gp.T0 = false;
    gp.Enc = gp.Mac = gp.Kek = HexToBytes("404142434445464748494A4B4C4D4E4F");
    sink.Clear();
    EXPECT_EQ(Run(".call open_secure_channel_scp03.cmd"), -1);
    // The expected text uses the cryptogram the card computed with its own keys, which differ from
    // the host's.
    const std::string sent = BytesToHex(Scp03CardCryptogram(gp.SessionMac, HexToBytes(HostChallenge), gp.Challenge));
    EXPECT_TRUE(Logged("Card cryptogram " + sent + " not verified. STOP.", logstyle::ERROR));
}

TEST_F(ProcedureTest, Scp03VarsReproduceAPublishedHandshakeAndChainRuns)
{
    // kaoh/globalplatform scp03Test.c mutual_auth with its three distinct static keys; the third key
    // comes from buffer K and the level 00 tag is computed (the trace authenticates at level 03).
    engine->Buffer('I') = "F995D0A069335C7DF42E590317FFEA6D";
    engine->Buffer('J') = "58563362EC5A4541ABCD32B34B1EAE7D";
    engine->Buffer('K') = "0A02A6D687406DCFA09DC70B3EDB7E38";
    ASSERT_EQ(Run(".define %host_challenge 9BD6BF878FB8E991"), 0);
    ASSERT_EQ(Run(".define %card_challenge 3C80C2CC87EB3A35"), 0);
    ASSERT_EQ(Run(".call open_secure_channel_scp03.vars"), 0);
    EXPECT_EQ(Variable("%CARD_CRYPTO"), "e4edba35e629c336");
    EXPECT_EQ(Variable("%HOST_CRYPTO"), "23ebfedc579d22cd");
    EXPECT_EQ(Variable("%S_ENC"), "d83ee38c9954c8078987a5e9ee6ab13c");
    EXPECT_EQ(Variable("%S_MAC"), "6ff37716e0413065e8dfd08bf1e9ec5e");
    EXPECT_EQ(Variable("%S_RMAC"), "e1358e7fc9ab6b77fe1797135b008e74");
    EXPECT_EQ(Variable("%R_MAC"), "982e524fb0e67b60d1dacd59990647d4");

    // Run again: the session keys of the first run are the static keys of the second.
    const TBytes hc = HexToBytes("9BD6BF878FB8E991"), cc = HexToBytes("3C80C2CC87EB3A35");
    ASSERT_EQ(Run(".call open_secure_channel_scp03.vars"), 0);
    EXPECT_EQ(Variable("%S_RMAC"), Lower(BytesToHex(Scp03Derive(HexToBytes("E1358E7FC9AB6B77FE1797135B008E74"),
                                                                Scp03ConstantRmac, Scp03KeyBits, hc, cc))));

    // At the level the trace authenticated with, its published MAC: kaoh scp03Test.c mutual_auth sends
    // 8482 0300 10 23EBFEDC579D22CD CDB6A25A5FF7891F.
    engine->Buffer('I') = "F995D0A069335C7DF42E590317FFEA6D";
    // Reset to the static keys, because the second run replaced them.
    engine->Buffer('J') = "58563362EC5A4541ABCD32B34B1EAE7D";
    engine->Buffer('K') = "0A02A6D687406DCFA09DC70B3EDB7E38";
    ASSERT_EQ(Run(".define %SCP03_LEVEL $03"), 0);
    ASSERT_EQ(Run(".call open_secure_channel_scp03.vars"), 0);
    // With %SCP03_LEVEL $03, the first 8 bytes of %R_MAC are the MAC the trace sent.
    EXPECT_EQ(Variable("%R_MAC").substr(0, 16), "cdb6a25a5ff7891f");
    ASSERT_EQ(Run(".define %SCP03_LEVEL $30"), 0);
    // $30 is not an allowed SCP03 level, so the run stops.
    EXPECT_EQ(Run(".call open_secure_channel_scp03.vars"), -1);
}

TEST_F(ProcedureTest, Scp03LevelAbsentEmptyOrZeroLeavesTheLogAsItWas)
{
    gp.Scp = EScp::Scp03;
    std::vector<std::vector<TLoggedLine>> transcripts;
    // An absent variable, an empty one, "0" and "$00" must all behave as no secure messaging. The
    // variable is set only from the second case on, and each later case overwrites it.
    for (const char* value : {"<absent>", "", "0", "$00"}) {
        if (std::string(value) != "<absent>")
            engine->Defines().StoreVariable("%SCP03_LEVEL", value);
        sink.Clear();
        ASSERT_EQ(Run(".call open_secure_channel_scp03.cmd"), 0) << value;
        ASSERT_EQ(Run("80CA 0066 00 (9000)"), 0) << value;
        EXPECT_EQ(Sent().back(), "80CA006600") << value;
        // Each transcript covers one opening plus one plain command, because the sink is cleared
        // at the start of each case.
        transcripts.push_back(sink.Lines);
    }
    for (const auto& transcript : transcripts)
        EXPECT_EQ(transcript, transcripts.front());
    const auto& lines = transcripts.front();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const TLoggedLine& l) { return l.Text.rfind("8482 0000 10 ", 0) == 0; }));
    // "Plain " lines appear only under SCP03 secure messaging (see
    // Scp03ExchangeSendsWrappedAndChecksSeePlain), so none may show at level 0.
    EXPECT_FALSE(
        std::any_of(lines.begin(), lines.end(), [](const TLoggedLine& l) { return l.Text.rfind("Plain ", 0) == 0; }));
}

TEST_F(ProcedureTest, Scp03LevelFromTheVariable)
{
    gp.Scp = EScp::Scp03;
    struct Case
    {
        const char* Value;
        int Level;         // -1: refused
        const char* Shown; // how the refusal names the value
    };
    // Decimal values are converted: "51" is 0x33, "19" is 0x13, "17" is 0x11. Decimal "33" is
    // 0x21, which is refused and named "$21". Values that are not numbers at all are named in
    // quotes as given; "$1FF" does not fit a byte.
    const Case cases[] = {{"$33", 0x33, nullptr}, {"51", 0x33, nullptr}, {"$01", 0x01, nullptr}, {"19", 0x13, nullptr},
                          {"$03", 0x03, nullptr}, {"17", 0x11, nullptr}, {"33", -1, "$21"},      {"$02", -1, "$02"},
                          {"$1FF", -1, "$1FF"},   {"$", -1, "\"$\""},    {"-1", -1, "\"-1\""},   {"3x", -1, "\"3x\""}};
    for (const auto& c : cases) {
        engine->Defines().StoreVariable("%SCP03_LEVEL", c.Value);
        card->Sent.clear();
        sink.Clear();
        const int result = Run(".call open_secure_channel_scp03.cmd");
        // A refused level stops the procedure before INITIALIZE UPDATE, so nothing is sent.
        if (c.Level < 0) {
            EXPECT_EQ(result, -1) << c.Value;
            EXPECT_TRUE(Sent().empty()) << c.Value;
            EXPECT_TRUE(Logged("SCP03 security level " + std::string(c.Shown) +
                                   " is not one of $01, $03, $11, $13, $33 (or 0 for none). STOP.",
                               logstyle::ERROR))
                << c.Value;
            EXPECT_EQ(engine->Scp03Level(), 0) << c.Value;
            continue;
        }
        ASSERT_EQ(result, 0) << c.Value;
        // The accepted level goes out as P1 of EXTERNAL AUTHENTICATE, for example 0x13 as 8482 13
        // 00 10.
        EXPECT_EQ(Sent()[1].substr(0, 10), "8482" + BytesToHex({static_cast<std::uint8_t>(c.Level)}) + "0010")
            << c.Value;
        EXPECT_EQ(engine->Scp03Level(), c.Level) << c.Value;
    }
}

// The session pySim's published AES128_11 and AES128_33 exchanges run in (see Scp03MessagingTest.cpp), handed to
// the engine as the procedure would after their EXTERNAL AUTHENTICATE.
TScp03Messaging PublishedSession(std::uint8_t level)
{
    // Only level 0x33 takes the second exchange's challenges; any other level takes those of the
    // 0x11 exchange.
    const bool full = level == 0x33;
    const TBytes hc = HexToBytes(full ? "FDF38259A1E0DE44" : "B13E5F938FC108C4");
    const TBytes cc = HexToBytes(full ? "3B1ACA81E821F219" : "3EB51047495B249F");
    const TBytes enc = HexToBytes("000102030405060708090A0B0C0D0E0F");
    const TBytes mac = HexToBytes("101112131415161718191A1B1C1D1E1F");
    TScp03Messaging session;
    session.Level = level;
    session.SessionEnc = Scp03Derive(enc, Scp03ConstantEnc, Scp03KeyBits, hc, cc);
    session.SessionMac = Scp03Derive(mac, Scp03ConstantMac, Scp03KeyBits, hc, cc);
    // The R-MAC session key is derived from the static MAC key with its own constant.
    session.SessionRmac = Scp03Derive(mac, Scp03ConstantRmac, Scp03KeyBits, hc, cc);
    // The MAC of EXTERNAL AUTHENTICATE, taken from a zero 16-byte chaining value, is the chaining
    // value the first wrapped command continues from.
    session.ChainingValue =
        Scp03ExternalAuthMac(TBytes(16, 0), session.SessionMac, Scp03HostCryptogram(session.SessionMac, hc, cc), level);
    return session;
}

TEST_F(ProcedureTest, Scp03ExchangeSendsWrappedAndChecksSeePlain)
{
    struct Case
    {
        std::uint8_t Level;
        const char* Wrapped;
        const char* Answer;
    };
    // osmocom/pysim tests/unittests/test_globalplatform.py: the STORE DATA asking for the EID, as sent and answered.
    const Case cases[] = {
        {0x11, "84E291000EBF3E035C015A558D036518A2829700",
         "BF3E125A1089882119900000000000000000000005971BE68992DBBDFA9000"},
        {0x33, "84E2910018267A85DFE4A98FCA6FB0527E0DFECCE4914E40401433C87F00",
         "F3BA2B1013AA6224F5E1C138D71805C569E5439B47576260B75FC021B25097CB2E68F8A0144975B99000"},
    };
    for (const auto& c : cases) {
        card->ClearRules();
        // The card returns the published wrapped answer whatever exact bytes arrive. The wrapped
        // bytes are checked separately against the published command.
        card->Answer("84E29100*", c.Answer);
        engine->SetSecurityLevel(1); // an SCP02 level still in force must not wrap a second time
        engine->BeginScp03Messaging(PublishedSession(c.Level));
        // Beginning SCP03 messaging cleared the SCP02 level set just before.
        EXPECT_EQ(engine->SecurityLevel(), 0);
        sink.Clear();
        // The square brackets expect the answer to start with BF3E 12 5A10. The expectation is
        // checked against the unwrapped answer, not the card's bytes.
        ASSERT_EQ(Run("80E2 9100 06 BF3E035C015A 00 [BF3E 12 5A10] (9000)"), 0);
        EXPECT_EQ(Sent().back(), c.Wrapped);
        // The response string holds the unwrapped data followed by 9000, with the R-MAC removed.
        EXPECT_EQ(response, "BF3E125A10898821199000000000000000000000059000");
        // Buffer R takes the plain data and buffer W the status.
        EXPECT_EQ(engine->Buffer('R'), "BF3E125A1089882119900000000000000000000005");
        EXPECT_EQ(engine->Buffer('W'), "9000");
        EXPECT_TRUE(std::any_of(sink.Lines.begin(), sink.Lines.end(), [](const TLoggedLine& l) {
            return l.Style == logstyle::HEADING && l.Text.rfind("Plain In    BF 3E 03 5C  01 5A    ", 0) == 0;
        }));
        EXPECT_TRUE(std::any_of(sink.Lines.begin(), sink.Lines.end(), [](const TLoggedLine& l) {
            return l.Style == logstyle::HEADING && l.Text.rfind("Plain Out   BF 3E 12 5A", 0) == 0;
        }));
        // The line's expectations are checked against the plain answer: a mismatch shows the plain dump in red.
        card->ClearRules();
        card->Answer("84E29100*", c.Answer);
        // The session is handed over again, so this exchange starts from the same state as the
        // first and the fixed answer fits.
        engine->BeginScp03Messaging(PublishedSession(c.Level));
        sink.Clear();
        EXPECT_EQ(Run("80E2 9100 06 BF3E035C015A 00 [BF3E 13] (9000)"), -1);
        // The failed expectation counts as one data error, and the plain answer is logged in error
        // style.
        EXPECT_EQ(engine->DataErrors(), 1);
        EXPECT_TRUE(std::any_of(sink.Lines.begin(), sink.Lines.end(), [](const TLoggedLine& l) {
            return l.Style == logstyle::ERROR && l.Text.rfind("Plain Out   BF 3E 12 5A", 0) == 0;
        }));
        // Counters are reset so the next case's DataErrors check starts from zero.
        engine->ResetErrorCounters();
    }
}

TEST_F(ProcedureTest, Scp03WrongRmacFailsTheLineAndEndsSecureMessaging)
{
    card->ClearRules();
    // SELECT runs unwrapped first, so R and W hold a known answer before SCP03 begins.
    card->Answer("00A4*", "6F009000");
    // The published answer with its R-MAC's last byte changed.
    card->Answer("84E29100*", "BF3E125A1089882119900000000000000000000005971BE68992DBBDFB9000");
    card->Answer("80CA*", "9000");
    ASSERT_EQ(Run("00A4 0400 00"), 0);
    const std::string before = engine->Buffer('R') + "/" + engine->Buffer('W');
    engine->BeginScp03Messaging(PublishedSession(0x11));
    sink.Clear();
    EXPECT_EQ(Run("80E2 9100 06 BF3E035C015A 00 (9000)"), -1);
    EXPECT_TRUE(
        Logged("R-MAC 971BE68992DBBDFB of the response not verified. Secure messaging ended.", logstyle::ERROR));
    EXPECT_TRUE(Logged("  *   Status Error      *", logstyle::ERROR));
    EXPECT_EQ(engine->StatusErrors(), 1);
    // The unverified answer is not stored; R and W still hold the SELECT's answer.
    EXPECT_EQ(engine->Buffer('R') + "/" + engine->Buffer('W'), before) << "an unverified answer is not taken";
    EXPECT_EQ(engine->Scp03Level(), 0);
    ASSERT_EQ(Run("80CA 0066 00"), 0);
    // After the failure the session is over, so later commands go out unwrapped.
    EXPECT_EQ(Sent().back(), "80CA006600");
}

TEST_F(ProcedureTest, Scp03SessionEndsWithThePowerAndWithAnotherHandshake)
{
    // The .power_off and .power_on lines each end an SCP03 session begun just before them.
    for (const char* line : {".power_off", ".power_on"}) {
        engine->BeginScp03Messaging(PublishedSession(0x33));
        ASSERT_EQ(Run(line), 0) << line;
        EXPECT_EQ(engine->Scp03Level(), 0) << line;
    }
    engine->BeginScp03Messaging(PublishedSession(0x33));
    engine->PowerOff();
    EXPECT_EQ(engine->Scp03Level(), 0);

    // An SCP02 handshake starts in plain and ends the SCP03 session.
    ASSERT_TRUE(engine->PowerOn());
    engine->BeginScp03Messaging(PublishedSession(0x33));
    card->Sent.clear();
    ASSERT_EQ(Run(".call open_secure_channel_scp02.cmd"), 0);
    // INITIALIZE UPDATE goes out unwrapped, even though SCP03 messaging was in force.
    EXPECT_EQ(Sent().front().substr(0, 4), "8050");
    EXPECT_EQ(engine->Scp03Level(), 0);
    EXPECT_EQ(engine->SecurityLevel(), 1);
}

// --- Protocol selection ---------------------------------------------------------------------------

TEST_F(ProcedureTest, ProtocolSelectionFollowsTheCardAndKeyVersion)
{
    struct Case
    {
        // A %KVN value or none, the protocol and transmission mode of the card, and the P1
        // INITIALIZE UPDATE must carry.
        const char* Kvn; // nullptr: absent
        EScp Scp;
        bool T0;
        const char* P1;
    };
    // Absent gives P1 00, and so does "ff"; "30" is sent as given, under either protocol.
    const Case cases[] = {{nullptr, EScp::Scp02, false, "00"},
                          {"ff", EScp::Scp03, false, "00"},
                          {"30", EScp::Scp02, true, "30"},
                          {"30", EScp::Scp03, true, "30"}};
    for (const auto& c : cases) {
        const std::string label = std::string(c.Kvn ? c.Kvn : "absent") + (c.Scp == EScp::Scp02 ? " scp02" : " scp03");
        engine->Defines().Clear();
        if (c.Kvn)
            engine->Defines().StoreVariable("%KVN", c.Kvn);
        gp.Scp = c.Scp;
        gp.T0 = c.T0;
        card->Sent.clear();
        sink.Clear();
        ASSERT_EQ(Run(".call open_secure_channel.cmd"), 0) << label;
        EXPECT_EQ(Sent()[0], "8050" + std::string(c.P1) + "0008" + HostChallenge) << label;
        if (c.T0) {
            // Le 1C (28 bytes) for SCP02 and 20 (32 bytes) for SCP03 show that the procedure
            // follows the card's answer length.
            EXPECT_EQ(Sent()[1], c.Scp == EScp::Scp02 ? "00C000001C" : "00C0000020") << label;
        }
        // When P1 was 00, %KVN afterwards reads "00"; otherwise it keeps the value stored.
        EXPECT_EQ(Variable("%KVN"), c.P1 == std::string("00") ? "00" : c.Kvn) << label;
        EXPECT_TRUE(Logged("Secure Channel opened successfully", logstyle::SUBHEADING)) << label;
        // SCP02 opens at its default level 1; SCP03 opens at level 0.
        EXPECT_EQ(engine->SecurityLevel(), c.Scp == EScp::Scp02 ? 1 : 0) << label;
        // Power is cycled so the next case starts with no secure channel.
        engine->PowerOff();
        ASSERT_TRUE(engine->PowerOn());
    }

    // An SCP01 card: false, and no message of the procedure's own.
    gp.Scp = EScp::Scp01;
    gp.T0 = false;
    sink.Clear();
    EXPECT_EQ(Run(".call open_secure_channel.cmd"), -1);
    // "ryptogram" matches both "Card cryptogram" and "Cryptogram", so no cryptogram message of
    // either case is allowed.
    for (const auto& line : sink.Lines)
        EXPECT_EQ(line.Text.find("ryptogram"), std::string::npos) << line.Text;
}

// --- SCP01 ----------------------------------------------------------------------------------------

TEST_F(ProcedureTest, Scp01T0UsesBufferMForKeyReferenceAndLevel)
{
    gp.Scp = EScp::Scp01;
    gp.T0 = true;
    gp.Enc = HexToBytes("404142434445464748494A4B4C4D4E4F");
    gp.Mac = HexToBytes("505152535455565758595A5B5C5D5E5F");
    // Buffer M "010000" gives the P1 01 checked below, but the engine's level stays 0.
    ASSERT_EQ(Run(".set_buffer m 010000"), 0);
    engine->Buffer('I') = "404142434445464748494A4B4C4D4E4F";
    engine->Buffer('J') = "505152535455565758595A5B5C5D5E5F";
    ASSERT_EQ(Run(".call open_secure_channel_t0.cmd"), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    // The T=0 variant sends INITIALIZE UPDATE with no Le.
    EXPECT_EQ(sent[0], "8050000008" + Scp01HostChallenge);
    EXPECT_EQ(sent[1], "00C000001C");
    EXPECT_EQ(sent[2].substr(0, 10), "8482010010");
    EXPECT_TRUE(Logged("Secure channel opened successfully", logstyle::SUBHEADING));
    EXPECT_EQ(engine->Buffer('I'), BytesToHex(gp.SessionEnc));
    EXPECT_EQ(engine->Buffer('J'), BytesToHex(gp.SessionMac));
    EXPECT_EQ(engine->SecurityLevel(), 0);

    // A T=1 card answering 90 00 at once fails the T=0 variant's expected 61 1C; buffers stay.
    gp.T0 = false;
    const std::string keptI = engine->Buffer('I');
    EXPECT_EQ(Run(".call open_secure_channel_t0.cmd"), -1);
    EXPECT_EQ(engine->Buffer('I'), keptI);
}

TEST_F(ProcedureTest, Scp01T1DerivesFromBuffersAndSecondRunFromTheSessionKeys)
{
    gp.Scp = EScp::Scp01;
    gp.Enc = gp.Mac = HexToBytes("404142434445464748494A4B4C4D4E4F");
    // Like GetResponseOnlyForABareMoreDataStatus, but for SCP01: a leading 61 in the data must not
    // trigger GET RESPONSE.
    gp.Kdd = HexToBytes("61000000000000000000"); // begins like a 61xx status
    ASSERT_EQ(Run(".set_buffer m 03"), 0);
    engine->Buffer('I') = engine->Buffer('J') = "404142434445464748494A4B4C4D4E4F";
    ASSERT_EQ(Run(".call open_secure_channel_t1.cmd"), 0);
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[0], "8050000008" + Scp01HostChallenge);
    // Buffer M "03" becomes P1 03 of EXTERNAL AUTHENTICATE.
    EXPECT_EQ(Sent()[1].substr(0, 10), "8482030010");
    ASSERT_EQ(Run("80F2 4000 (9000)"), 0);
    // Under SCP01 the next command still goes out unwrapped.
    EXPECT_EQ(Sent().back(), "80F24000");

    // Without presetting the buffers again, the second run derives from the first session's keys,
    // which the card does not hold: a cryptogram mismatch.
    const TBytes firstEnc = gp.SessionEnc;
    EXPECT_EQ(Run(".call open_secure_channel_t1.cmd"), -1);
    EXPECT_TRUE(Logged("Card cryptogram not verified. STOP.", logstyle::ERROR));
    EXPECT_EQ(engine->Buffer('I'),
              BytesToHex(Scp01DeriveSessionKey(firstEnc, HexToBytes(Scp01HostChallenge), gp.Challenge)));
}

// --- Diversified static keys ----------------------------------------------------------------------

const char* const MasterEnc = "404142434445464748494A4B4C4D4E4F";
const char* const MasterMac = "505152535455565758595A5B5C5D5E5F";
const char* const MasterKek = "606162636465666768696A6B6C6D6E6F";

TEST_F(ProcedureTest, DiversifiedStaticKeysOpenTheProtocolTheirSchemeServes)
{
    // Three different master keys, so that a key number or a key taken for another shows as a wrong session key.
    struct Case
    {
        const char* Call;
        EScp Scp;
        const char* Value;
        EKeyDiversification Scheme;
    };
    const Case cases[] = {
        {"open_secure_channel_scp02.cmd", EScp::Scp02, "emv", EKeyDiversification::EmvCps},
        {"open_secure_channel_scp02.cmd", EScp::Scp02, "VISA2", EKeyDiversification::Visa2},
        {"open_secure_channel_scp02.cmd", EScp::Scp02, "none", EKeyDiversification::None},
        {"open_secure_channel_scp03.cmd", EScp::Scp03, "kdf", EKeyDiversification::Kdf},
        {"open_secure_channel.cmd", EScp::Scp02, "visa2", EKeyDiversification::Visa2},
        {"open_secure_channel.cmd", EScp::Scp03, "Kdf", EKeyDiversification::Kdf},
    };
    // Each case gets a new engine, so keys and variables from one scheme cannot serve the next.
    for (const auto& c : cases) {
        SetUp();
        gp.Scp = c.Scp;
        gp.Kdd = HexToBytes("A1A2A3A4B1B2B3B4C1C2");
        // The card holds keys diversified from the masters and this Kdd, while the engine is given
        // only the masters. The opening succeeds only if the engine diversifies them the same way.
        gp.Enc = DiversifyStaticKey(c.Scheme, HexToBytes(MasterEnc), gp.Kdd, StaticKeyEnc);
        gp.Mac = DiversifyStaticKey(c.Scheme, HexToBytes(MasterMac), gp.Kdd, StaticKeyMac);
        gp.Kek = DiversifyStaticKey(c.Scheme, HexToBytes(MasterKek), gp.Kdd, StaticKeyDek);
        engine->Defines().StoreVariable("%KEY_ENC", MasterEnc);
        engine->Defines().StoreVariable("%KEY_MAC", MasterMac);
        engine->Defines().StoreVariable("%KEY_KEK", MasterKek);
        // Names are matched without regard to case: "emv", "VISA2" and "Kdf" all select their
        // scheme.
        engine->Defines().StoreVariable("%KEY_DIVERSIFICATION", c.Value);
        const std::string what = std::string(c.Call) + " " + c.Value;
        ASSERT_EQ(Run(std::string(".call ") + c.Call), 0) << what;
        EXPECT_TRUE(gp.Open) << what;
        const std::string told = "Static keys diversified (" + std::string(KeyDiversificationName(c.Scheme)) +
                                 ") from key diversification data A1A2A3A4B1B2B3B4C1C2";
        // "none" opens with the masters as they are and logs no diversification line.
        EXPECT_EQ(Logged(told, logstyle::SUBHEADING), c.Scheme != EKeyDiversification::None) << what;
        const TBytes hc = HexToBytes(HostChallenge);
        // Buffer K is checked against the diversified KEK, so a wrong key number or a master used
        // in another's place shows up here.
        const TBytes dekSession = c.Scp == EScp::Scp02
                                      ? Scp02DeriveSessionKey(gp.Kek, gp.SequenceCounter, Scp02ConstantDek)
                                      : Scp03Derive(gp.Kek, Scp03ConstantRmac, Scp03KeyBits, hc, gp.Challenge);
        EXPECT_EQ(engine->Buffer('K'), BytesToHex(dekSession)) << what;
    }
}

TEST_F(ProcedureTest, DiversificationThatCannotServeStopsTheOpeningWithItsReason)
{
    struct Case
    {
        const char* Call;
        EScp Scp;
        const char* Value;
        // Unknown names and schemes that cannot fit the fixed protocol stop before anything is
        // sent. The general procedure learns the protocol from INITIALIZE UPDATE, so it sends one
        // command first.
        std::size_t Sent; // commands that went out before the stop
        const char* Message;
    };
    const Case cases[] = {
        {"open_secure_channel_scp02.cmd", EScp::Scp02, "visa", 0,
         "Key diversification \"visa\" is not one of none, emv, visa2, kdf. STOP."},
        {"open_secure_channel.cmd", EScp::Scp02, "emv2", 0,
         "Key diversification \"emv2\" is not one of none, emv, visa2, kdf. STOP."},
        {"open_secure_channel_scp02.cmd", EScp::Scp02, "kdf", 0,
         "Key diversification KDF does not fit SCP02 (emv or visa2 for SCP02, kdf for SCP03). STOP."},
        {"open_secure_channel_scp03.cmd", EScp::Scp03, "EMV", 0,
         "Key diversification EMV does not fit SCP03 (emv or visa2 for SCP02, kdf for SCP03). STOP."},
        // The protocol is known only from the card's answer.
        {"open_secure_channel.cmd", EScp::Scp03, "visa2", 1,
         "Key diversification VISA2 does not fit SCP03 (emv or visa2 for SCP02, kdf for SCP03). STOP."},
    };
    for (const auto& c : cases) {
        SetUp();
        gp.Scp = c.Scp;
        engine->Defines().StoreVariable("%KEY_DIVERSIFICATION", c.Value);
        EXPECT_EQ(Run(std::string(".call ") + c.Call), -1) << c.Value;
        EXPECT_EQ(Sent().size(), c.Sent) << c.Value;
        EXPECT_FALSE(gp.Open) << c.Value;
        EXPECT_TRUE(Logged(c.Message, logstyle::ERROR)) << c.Value;
        const std::string message = c.Message;
        // LastFailure keeps the message without its trailing ". STOP.".
        EXPECT_EQ(engine->LastFailure().Text, message.substr(0, message.find(". STOP."))) << c.Value;
    }
}

TEST_F(ProcedureTest, Scp01DiversifiedKeys)
{
    struct Case
    {
        const char* Enc; // nullptr: absent
        const char* Mac;
        const char* ExpectedMasterEnc;
        const char* ExpectedMasterMac;
    };
    // %ENC alone also stands for %MAC; with neither defined, both masters are zero.
    const Case cases[] = {
        {"404142434445464748494a4b4c4d4e4f", nullptr, "404142434445464748494A4B4C4D4E4F",
         "404142434445464748494A4B4C4D4E4F"},
        {"404142434445464748494a4b4c4d4e4f", "505152535455565758595a5b5c5d5e5f", "404142434445464748494A4B4C4D4E4F",
         "505152535455565758595A5B5C5D5E5F"},
        {nullptr, nullptr, "00000000000000000000000000000000", "00000000000000000000000000000000"},
    };
    gp.Scp = EScp::Scp01;
    gp.Kdd = HexToBytes("0000AABB0102030405060A0B");
    // Cut to ten bytes: 00 00 AA BB 01 02 03 04 05 06. The bytes after the first four, 01 to 06,
    // are the diversification input.
    gp.Kdd.resize(10);
    for (const auto& c : cases) {
        engine->Defines().Clear();
        if (c.Enc)
            engine->Defines().StoreVariable("%ENC", c.Enc);
        if (c.Mac)
            engine->Defines().StoreVariable("%MAC", c.Mac);
        const TBytes d6(gp.Kdd.begin() + 4, gp.Kdd.end());
        gp.Enc = DiversifyCardKey(HexToBytes(c.ExpectedMasterEnc), d6, DiversifyEncKey);
        gp.Mac = DiversifyCardKey(HexToBytes(c.ExpectedMasterMac), d6, DiversifyMacKey);
        // Different card keys, so a master used for the wrong key fails the opening.
        ASSERT_NE(gp.Enc, gp.Mac);
        ASSERT_EQ(Run(".set_buffer m 01"), 0);
        card->Sent.clear();
        ASSERT_EQ(Run(".call open_secure_channel_t1_cf.cmd"), 0) << (c.Enc ? c.Enc : "none");
        // The chaining value is the last 16 hex digits of EXTERNAL AUTHENTICATE, after the header
        // and host cryptogram.
        EXPECT_EQ(engine->MacChainingValue(), Sent().back().substr(26));
        EXPECT_EQ(engine->SecurityLevel(), 0);
    }
}

} // namespace
} // namespace quillon::test
