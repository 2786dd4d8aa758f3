// The card content procedures end to end: the engine on the real pcscd, inside SCP02 and SCP03 channels opened
// with diversified static keys, against the virtual card's own content registry on "Virtual PCD 00 01".
#include "CapBuilder.h"
#include "LocalPcsc.h"
#include "RecordingSink.h"
#include "SecureChannelProcedures.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillon::test {
namespace {

const char* const Reader = "Virtual PCD 00 01";
// The security domain lists the load file under this AID after the load, and the deletion later
// removes content by it.
const std::string PackageAid = "A0000000620301CA01";
// The applet AID is the package AID followed by the byte 01; SetUp builds the CAP file with it as
// the package's only applet.
const std::string AppletAid = "A0000000620301CA0101";
// Defined as %INSTANCE_AID before install_applet.cmd; the listing is then searched for ": "
// followed by this value.
const std::string InstanceAid = "0102030405060708";

// Builds a shell command that runs the stack script under bash, with the build dir, a state dir
// under it, the virtual card program and the probe program as environment assignments; the
// arguments are appended as they are.
std::string Stack(const std::string& arguments)
{
    return std::string("QUILLON_BUILD='") + QUILLON_BUILD_DIR + "' QUILLON_E2E_STATE='" + QUILLON_BUILD_DIR +
           "/tests/channels/content-e2e-state' QUILLON_VCARD='" + QUILLON_VCARD_PROGRAM + "' QUILLON_PROBE='" +
           QUILLON_PROBE_PROGRAM + "' bash '" + QUILLON_STACK_SCRIPT + "' " + arguments;
}

// One parameter set: Name becomes the test's name suffix and must be a valid gtest name, and Card
// follows "card-up 1 " on the script's command line.
struct TContentCase
{
    const char* Name;
    std::string Card;                 ///< options of the virtual card
    std::vector<std::string> Opening; ///< after the SELECT of the security domain
};

class ContentThroughPcscd : public ::testing::TestWithParam<TContentCase>
{
protected:
    // Runs once for the suite; any nonzero exit of pcscd-up makes every test skip in SetUp instead
    // of failing.
    static void SetUpTestSuite() { StackReady = std::system(Stack("pcscd-up").c_str()) == 0; }

    void SetUp() override
    {
        if (!StackReady)
            GTEST_SKIP() << "pcscd with the virtual readers is not available";
        // The last argument 0 keeps a QUILLON_DATA_DIR that the environment already sets.
        setenv("QUILLON_DATA_DIR", QUILLON_DECODE_DATA, 0);
        cap = std::filesystem::path(::testing::TempDir()) / "content-e2e.cap";
        // Each test writes a fresh CAP file before the script reads it through %CAP_FILE; TearDown
        // removes it again.
        const TCapBytes jar = CapFileBytes(HexToBytes(PackageAid), {HexToBytes(AppletAid)}, 3000);
        std::ofstream(cap, std::ios::binary)
            .write(reinterpret_cast<const char*>(jar.data()), static_cast<std::streamsize>(jar.size()));
    }

    void TearDown() override
    {
        // card-down runs only when card-up succeeded; being an EXPECT, a failing card-down still
        // lets the CAP file be removed.
        if (cardUp) {
            EXPECT_EQ(std::system(Stack("card-down 1").c_str()), 0);
        }
        std::filesystem::remove(cap);
    }

    /// Runs the lines; the index of the first that fails, or -1.
    int Run(TApduEngine& engine, const std::vector<std::string>& lines)
    {
        // Stops at the first negative ExecuteLine, so later lines never run; for example a failure
        // on the third line returns 2, and an empty list returns -1.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (engine.ExecuteLine(lines[i]) < 0)
                return static_cast<int>(i);
        return -1;
    }

    bool Logged(const std::string& part) const
    {
        // Matches a substring anywhere in any logged line, not a whole line.
        return std::any_of(sink.Lines.begin(), sink.Lines.end(),
                           [&](const TLoggedLine& line) { return line.Text.find(part) != std::string::npos; });
    }

    std::string Transcript() const
    {
        std::string text;
        // Each line becomes "style|text", for the failure messages only.
        for (const auto& line : sink.Lines)
            text += std::to_string(line.Style) + "|" + line.Text + "\n";
        return text;
    }

    // Static so the static SetUpTestSuite can set it; all tests of the suite share it.
    static bool StackReady;
    bool cardUp = false;
    std::filesystem::path cap;
    TRecordingSink sink;
};

bool ContentThroughPcscd::StackReady = false;

TEST_P(ContentThroughPcscd, LoadInstallListDeleteListAndADuplicateRefused)
{
    // Kept in the member so that TearDown knows whether the card has to be brought down, even when
    // the assertion below ends the test.
    cardUp = std::system(Stack("card-up 1 " + GetParam().Card).c_str()) == 0;
    ASSERT_TRUE(cardUp) << GetParam().Card;
    TApduEngine engine(&sink, std::make_unique<TLocalPcsc>());
    UseSecureChannelProcedures(engine);
    ASSERT_TRUE(engine.ListReaders());
    engine.SetReaderName(Reader);

    // The SELECT takes any status: a T=0 card keeps its FCI for a GET RESPONSE that nobody needs here.
    std::vector<std::string> lines{".power_on", "00A4040008A000000151000000"};
    // The opening lines of the case come after the SELECT and before the load; each %-variable is
    // defined before the .call that uses it.
    lines.insert(lines.end(), GetParam().Opening.begin(), GetParam().Opening.end());
    lines.insert(lines.end(),
                 {".define %CAP_FILE " + cap.string(), ".call load_cap_file.cmd",
                  ".define %INSTANCE_AID " + InstanceAid, ".call install_applet.cmd", ".call list_card_content.cmd"});
    // -1 means every line ran; otherwise the message shows the engine's last failure and the whole
    // log.
    ASSERT_EQ(Run(engine, lines), -1) << engine.LastFailure().Text << "\n" << Transcript();
    EXPECT_TRUE(Logged(": " + InstanceAid)) << "the new instance listed\n" << Transcript();
    EXPECT_TRUE(Logged(": " + PackageAid)) << "its load file listed";

    // %INSTANCE_AID is still defined, so this installs the same instance again; the card's 6A80
    // makes the line return -1 with the exact text below.
    EXPECT_EQ(engine.ExecuteLine(".call install_applet.cmd"), -1);
    EXPECT_EQ(engine.LastFailure().Text, "INSTALL [for install and make selectable] refused by the card: status 6A80, "
                                         "Incorrect parameters in the command data field (ISO 7816-4)")
        << Transcript();

    // Clearing the log keeps the earlier listing, which showed the content, from satisfying the
    // "none" checks.
    sink.Clear();
    ASSERT_EQ(Run(engine, {".define %DELETE_AID " + PackageAid, ".define %DELETE_RELATED 1", ".call delete_content.cmd",
                           ".call list_card_content.cmd"}),
              -1)
        << engine.LastFailure().Text << "\n"
        << Transcript();
    // Both lists must be empty, so deleting the package with %DELETE_RELATED 1 removed the
    // installed instance as well.
    EXPECT_TRUE(Logged("Applications and security domains: none")) << Transcript();
    EXPECT_TRUE(Logged("Load files and their modules: none")) << Transcript();
    EXPECT_TRUE(Logged("Issuer security domain:"));
    // Powers off before TearDown brings the virtual card down.
    engine.PowerOff();
}

// The card's --diversify option and the script's %KEY_DIVERSIFICATION must name the same scheme;
// "$33" is hexadecimal; Scp02Visa2 also puts the card on T=0.
const TContentCase ContentCases[] = {
    {"Scp02EmvCps",
     "--scp 02 --diversify=emv",
     {".define %KEY_DIVERSIFICATION emv", ".define %SEC_LEVEL 1", ".call open_secure_channel.cmd"}},
    {"Scp02Visa2",
     "--scp 02 --t0 --diversify=visa2",
     {".define %KEY_DIVERSIFICATION visa2", ".define %SEC_LEVEL 1", ".call open_secure_channel.cmd"}},
    {"Scp03KdfFullSecureMessaging",
     "--scp 03 --diversify=kdf",
     {".define %KEY_DIVERSIFICATION kdf", ".define %SCP03_LEVEL $33", ".call open_secure_channel.cmd"}},
};

INSTANTIATE_TEST_SUITE_P(Channels, ContentThroughPcscd, ::testing::ValuesIn(ContentCases),
                         [](const auto& i) { return std::string(i.param.Name); });

} // namespace
} // namespace quillon::test
