// The card content procedures run by the engine against an in-memory card with a content registry, in plain and
// inside secure channels.
#include "CapBuilder.h"
#include "CardContentProcedures.h"
#include "ContentCardModel.h"
#include "GpCardModel.h"
#include "MemoryCard.h"
#include "RecordingSink.h"
#include "SecureChannelProcedures.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace quillon::test {
namespace {

using EScp = TGpCardModel::EScp;

// This is the package in the CAP file that SetUp writes; AppletAid is the first of its two
// modules.
const std::string PackageAid = "A00000006203010C01";
const std::string AppletAid = "A00000006203010C0101";

class CardContentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Status-word meanings and tag names from the source tables, unless the run names others.
        setenv("QUILLON_DATA_DIR", QUILLON_DECODE_DATA, 0);
        // The raw pointer is kept before ownership moves to the engine, so tests can still script
        // the card and read what was sent to it.
        auto memoryCard = std::make_unique<TMemoryCard>();
        card = memoryCard.get();
        // Every command the card receives is answered by the two models through AnswerContentCard.
        card->Answer([this](std::span<const uint8_t> command) { return Answer(command); });
        engine = std::make_unique<TApduEngine>(&sink, std::move(memoryCard));
        UseSecureChannelProcedures(*engine);
        // The reader must be listed before it can be chosen, and chosen before power-on.
        ASSERT_TRUE(engine->ListReaders());
        engine->SetReaderName(card->Readers.front());
        ASSERT_TRUE(engine->PowerOn());
        // Capitals in the name: script lines reach the procedure in lower case.
        // One file per test and process: CTest runs the cases side by side.
        capPath = std::filesystem::path(::testing::TempDir()) / ("Content-Test-" + std::to_string(::getpid()) + ".CAP");
        WriteCap(
            CapFileBytes(HexToBytes(PackageAid), {HexToBytes(AppletAid), HexToBytes("A00000006203010C0102")}, 700));
        // Clearing what setup logged means LoggedWith sees only the test's own lines.
        sink.Clear();
    }
    void TearDown() override { std::filesystem::remove(capPath); }

    std::optional<TBytes> Answer(std::span<const uint8_t> command) { return AnswerContentCard(gp, content, command); }

    // The refusal cases also use this to replace the CAP file with bytes that are no JAR, after
    // their setup lines have run.
    void WriteCap(const TBytes& jar)
    {
        std::ofstream(capPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(jar.data()), static_cast<std::streamsize>(jar.size()));
    }

    // Stops at the first line that does not return 0 and reports -1; an empty list returns 0.
    int Run(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
            if (engine->ExecuteLine(line) != 0)
                return -1;
        return 0;
    }

    // Matches a substring anywhere in any logged line.
    bool LoggedWith(const std::string& part) const
    {
        return std::any_of(sink.Lines.begin(), sink.Lines.end(),
                           [&](const TLoggedLine& l) { return l.Text.find(part) != std::string::npos; });
    }

    TGpCardModel gp;
    TContentCardModel content;
    TRecordingSink sink;
    TMemoryCard* card = nullptr;
    std::unique_ptr<TApduEngine> engine;
    std::filesystem::path capPath;
};

// Opening runs before the load, and BlockSize is the size expected for every LOAD block except the
// last.
struct TChannelCase
{
    const char* Name;
    EScp Scp;
    std::vector<std::string> Opening;
    std::size_t BlockSize;
    bool T0 = false;
};

class CardContentInChannel : public CardContentTest, public ::testing::WithParamInterface<TChannelCase>
{
};

TEST_P(CardContentInChannel, LoadInstallListDeleteAndListAgain)
{
    // The card model must know its protocol before the opening lines open a channel.
    gp.Scp = GetParam().Scp;
    // Both models switch to T=0 answers, and the card reports T=0 before the engine powers it on
    // again.
    if (GetParam().T0) {
        content.T0 = gp.T0 = true;
        card->Protocol = pcsc::PROTOCOL_T0;
        ASSERT_TRUE(engine->PowerOn());
    }
    ASSERT_EQ(Run(GetParam().Opening), 0) << engine->LastFailure().Text;
    ASSERT_EQ(Run({".define %CAP_FILE " + capPath.string(), ".call load_cap_file.cmd"}), 0)
        << engine->LastFailure().Text;

    ASSERT_EQ(content.LoadFiles.size(), 1u);
    EXPECT_EQ(BytesToHex(content.LoadFiles[0].Aid), PackageAid);
    ASSERT_EQ(content.LoadFiles[0].Modules.size(), 2u);
    // There are at least three blocks, so the middle blocks are also checked against the full
    // block size.
    const std::size_t blocks = content.BlockSizes.size();
    ASSERT_GT(blocks, 2u);
    // P2 numbers the blocks from 0, and P1 is 0x80 on the last block only, so four blocks carry 00
    // 00, 00 01, 00 02, 80 03.
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::pair<std::uint8_t, std::uint8_t> expected{i + 1 == blocks ? 0x80 : 0x00,
                                                             static_cast<std::uint8_t>(i)};
        EXPECT_EQ(content.BlockParameters[i], expected) << "block " << i;
        if (i + 1 < blocks) {
            EXPECT_EQ(content.BlockSizes[i], GetParam().BlockSize) << "block " << i;
        }
    }
    // The last block holds what remains and may be shorter.
    EXPECT_LE(content.BlockSizes.back(), GetParam().BlockSize);
    std::string loaded;
    // The load procedure leaves the first module's AID in this variable.
    engine->Defines().GetValue("%LOADED_APPLET_AID", loaded);
    EXPECT_EQ(loaded, AppletAid);

    // Install parameters 1122 arrive wrapped as C9 02 11 22: tag C9, length 2, then the bytes.
    ASSERT_EQ(Run({".define %INSTANCE_AID 0102030405", ".define %PRIVILEGES 04", ".define %INSTALL_PARAMS 1122",
                   ".call install_applet.cmd"}),
              0)
        << engine->LastFailure().Text;
    ASSERT_EQ(content.Instances.size(), 1u);
    EXPECT_EQ(BytesToHex(content.Instances[0].Aid), "0102030405");
    EXPECT_EQ(BytesToHex(content.Instances[0].Privileges), "04");
    EXPECT_EQ(BytesToHex(content.Instances[0].Parameters), "C9021122");

    content.PageEntries = 1; // every kind with more than one entry comes in pages
    sink.Clear();
    ASSERT_EQ(Run({".call list_card_content.cmd"}), 0) << engine->LastFailure().Text;
    // The model always lists its issuer security domain under this AID.
    EXPECT_TRUE(LoggedWith(": A000000151000000")) << "the issuer security domain";
    EXPECT_TRUE(LoggedWith(": 0102030405")) << "the new instance";
    EXPECT_TRUE(LoggedWith(": " + AppletAid)) << "the package's module";
    EXPECT_TRUE(LoggedWith("A00000006203010C0102"));

    // With %DELETE_RELATED 1 the package goes together with its instance; the model refuses a
    // package in use unless P2 is 0x80.
    ASSERT_EQ(Run({".define %DELETE_AID " + PackageAid, ".define %DELETE_RELATED 1", ".call delete_content.cmd"}), 0)
        << engine->LastFailure().Text;
    EXPECT_TRUE(content.LoadFiles.empty());
    EXPECT_TRUE(content.Instances.empty());
    sink.Clear();
    ASSERT_EQ(Run({".call list_card_content.cmd"}), 0) << engine->LastFailure().Text;
    EXPECT_TRUE(LoggedWith("Applications and security domains: none"));
    EXPECT_TRUE(LoggedWith("Load files and their modules: none"));
    EXPECT_EQ(engine->ErrorCount(), 0);
    // Under SCP02 the card model checks each C-MAC, so a count of 0 means every wrapped command
    // verified.
    EXPECT_EQ(gp.MacFailures, 0);
}

// Expected block sizes: 255 bytes in plain, the asked $64 = 100, and 255 - 8 = 247 once an 8-byte
// C-MAC must fit in the same command.
const TChannelCase ChannelCases[] = {
    {"Plain", EScp::Scp02, {}, 255},
    {"PlainT0", EScp::Scp02, {}, 255, true},
    {"AskedBlockSize", EScp::Scp02, {".define %LOAD_BLOCK_SIZE $64"}, 100},
    {"Scp02Cmac", EScp::Scp02, {".define %SEC_LEVEL 1", ".call open_secure_channel_scp02.cmd"}, 247},
    {"Scp02CmacT0", EScp::Scp02, {".define %SEC_LEVEL 1", ".call open_secure_channel_scp02.cmd"}, 247, true},
    {"Scp03Cmac", EScp::Scp03, {".define %SCP03_LEVEL $01", ".call open_secure_channel_scp03.cmd"}, 247},
};

INSTANTIATE_TEST_SUITE_P(Channels, CardContentInChannel, ::testing::ValuesIn(ChannelCases),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST_F(CardContentTest, BlockSizeFollowsTheWrappingOfTheChannel)
{
    // 255 is the short Lc limit with no wrapping, and level 1 takes 8 bytes of it for the C-MAC.
    EXPECT_EQ(LongestPlainData(*engine), 255u);
    engine->SetSecurityLevel(1);
    EXPECT_EQ(LongestPlainData(*engine), 247u);
    engine->SetSecurityLevel(3);
    // With command encryption the data is also padded to a block: 239 plus at least one padding
    // byte makes 240, and with the 8-byte MAC 248 fits, while 240 data bytes would pad to 248 or
    // 256 and overflow.
    EXPECT_EQ(LongestPlainData(*engine), 239u);
    TScp03Messaging session;
    session.SessionEnc = session.SessionMac = session.SessionRmac = TBytes(16, 1);
    session.ChainingValue = TBytes(16, 0);
    // Levels 0x13 and 0x33 add only response protection, so commands keep the 239 of level 0x03.
    for (const auto& [level, expected] : {std::pair{0x01, 247u}, {0x03, 239u}, {0x13, 239u}, {0x33, 239u}}) {
        session.Level = static_cast<std::uint8_t>(level);
        engine->BeginScp03Messaging(session);
        EXPECT_EQ(LongestPlainData(*engine), expected) << level;
    }
}

struct TRefusalCase
{
    const char* Name;
    std::vector<std::string> Lines; ///< the last one fails
    const char* Reason;
    bool Sent;              ///< whether the failing line reached the card
    bool BrokenJar = false; ///< the CAP file is replaced by bytes that are no JAR
};

class CardContentRefusal : public CardContentTest, public ::testing::WithParamInterface<TRefusalCase>
{
};

TEST_P(CardContentRefusal, FailsItsLineWithTheReason)
{
    const std::vector<std::string>& lines = GetParam().Lines;
    engine->Defines().StoreVariable("%CAP_FILE", capPath.string());
    // All lines except the last must succeed; they prepare variables, files and card state.
    ASSERT_EQ(Run(std::vector<std::string>(lines.begin(), lines.end() - 1)), 0) << engine->LastFailure().Text;
    // The count of commands sent so far, so that only what the failing line sent is compared with
    // Sent.
    const std::size_t sent = card->Sent.size();
    // The file is replaced only after the preceding lines ran, so they worked with the good one.
    if (GetParam().BrokenJar)
        WriteCap(TBytes(100, 0x50));
    EXPECT_EQ(engine->ExecuteLine(lines.back()), -1);
    EXPECT_NE(engine->LastFailure().Text.find(GetParam().Reason), std::string::npos) << engine->LastFailure().Text;
    EXPECT_TRUE(LoggedWith(GetParam().Reason));
    EXPECT_EQ(card->Sent.size() > sent, GetParam().Sent);
}

// A path that does not exist, for the case of an unreadable file.
const std::string DefineCap = ".define %CAP_FILE /" + std::string("nowhere/none.cap");

// Cases whose Sent is false fail on a check before any command; the last three are refused by the
// card model: a second instance with the same AID meets 6A80, an AID never loaded 6A88, and a
// package with an instance deleted without %DELETE_RELATED 6985.
const TRefusalCase RefusalCases[] = {
    {"NoCapFileVariable", {".define %CAP_FILE ;", ".call load_cap_file.cmd"}, "%CAP_FILE is not defined", false},
    {"CapFileMissing", {DefineCap, ".call load_cap_file.cmd"}, "cannot read CAP file", false},
    {"NotAJar", {".call load_cap_file.cmd"}, "not a JAR file", false, true},
    {"BlockSizeTooLarge", {".define %LOAD_BLOCK_SIZE 256", ".call load_cap_file.cmd"}, "from 1 to 255", false},
    {"PrivilegesOfTwoBytes",
     {".define %PACKAGE_AID " + PackageAid, ".define %APPLET_AID " + AppletAid, ".define %PRIVILEGES 0102",
      ".call install_applet.cmd"},
     "%PRIVILEGES 0102 is not 1 or 3 bytes",
     false},
    {"InstanceAidTooShort",
     {".define %PACKAGE_AID " + PackageAid, ".define %APPLET_AID " + AppletAid, ".define %INSTANCE_AID 01020304",
      ".call install_applet.cmd"},
     "is not an AID",
     false},
    {"NothingToDelete", {".call delete_content.cmd"}, "%DELETE_AID is not defined", false},
    {"DuplicateInstance",
     {".call load_cap_file.cmd", ".define %INSTANCE_AID 0102030405", ".call install_applet.cmd",
      ".call install_applet.cmd"},
     "INSTALL [for install and make selectable] refused by the card: status 6A80, Incorrect parameters in the "
     "command data field",
     true},
    {"DeleteUnknown",
     {".define %DELETE_AID 0102030405", ".call delete_content.cmd"},
     "DELETE refused by the card: status 6A88, Referenced data or reference data not found",
     true},
    {"DeletePackageInUse",
     {".call load_cap_file.cmd", ".call install_applet.cmd", ".define %DELETE_AID " + PackageAid,
      ".call delete_content.cmd"},
     "DELETE refused by the card: status 6985, Conditions of use not satisfied",
     true},
};

// Each instance takes the case's Name as its test name.
INSTANTIATE_TEST_SUITE_P(Lines, CardContentRefusal, ::testing::ValuesIn(RefusalCases),
                         [](const auto& i) { return std::string(i.param.Name); });

} // namespace
} // namespace quillon::test
