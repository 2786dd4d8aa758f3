// quillon-cli gp against an in-memory card with a content registry: the lines it prints are those it runs, and a
// command line it cannot act on sends nothing.
#include "BorrowedCard.h"
#include "CapBuilder.h"
#include "CliApp.h"
#include "ContentCardModel.h"
#include "MemoryCard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

// The CAP file is built from these AIDs, and they are checked in the card's registry after
// install, list and delete.
const std::string PackageAid = "A00000006203010C01";
const std::string AppletAid = "A00000006203010C0101";

// Writes a generated CAP file, sets up an in-memory card whose replies come from the GP and
// content models, and gives RunCli a PC/SC factory over that card; the models and the card live as
// long as the fixture, so state left by one run is seen by the next.
class GpCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("QUILLON_DATA_DIR", QUILLON_DECODE_DATA, 1);
        dir_ = fs::temp_directory_path() / ("quillon-gp-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        cap_ = dir_ / "Wallet.cap";
        const test::TCapBytes jar = test::CapFileBytes(HexToBytes(PackageAid), {HexToBytes(AppletAid)}, 600);
        // Binary mode writes the JAR bytes unchanged.
        std::ofstream(cap_, std::ios::binary)
            .write(reinterpret_cast<const char*>(jar.data()), static_cast<std::streamsize>(jar.size()));
        card_.Readers = {"Reader A"};
        card_.Answer(
            [this](std::span<const uint8_t> command) { return test::AnswerContentCard(gp_, content_, command); });
    }
    void TearDown() override { fs::remove_all(dir_); }

    int Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"quillon-cli", "gp"});
        // Level also goes back to 0, so neither the open state nor the level of an earlier run
        // carries over.
        gp_.Open = false; // each run powers the card on afresh
        gp_.Level = 0;
        char* outBuffer = nullptr;
        char* errBuffer = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        TCliEnvironment environment;
        environment.Out = open_memstream(&outBuffer, &outSize);
        environment.Err = open_memstream(&errBuffer, &errSize);
        // Each run gets a fresh TBorrowedCard wrapping card_, so every command a run sends is
        // recorded in card_.Sent; the options and the error string are ignored.
        environment.MakePcsc = [this](const TCliOptions&, std::string&) -> std::unique_ptr<TPcscApi> {
            return std::make_unique<test::TBorrowedCard>(card_);
        };
        const int status = RunCli(args, environment);
        std::fclose(environment.Out);
        std::fclose(environment.Err);
        out_.assign(outBuffer, outSize);
        err_.assign(errBuffer, errSize);
        std::free(outBuffer);
        std::free(errBuffer);
        return status;
    }

    bool OutHas(const std::string& text) const { return out_.find(text) != std::string::npos; }

    fs::path dir_;
    fs::path cap_;
    test::TGpCardModel gp_;
    test::TContentCardModel content_;
    test::TMemoryCard card_;
    std::string out_;
    std::string err_;
};

// The four runs depend on each other in order: install fills the registry, list shows it, delete
// empties it, and the second delete finds nothing.
TEST_F(GpCommand, InstallListAndDeleteInsideTheChannelThePrintedLinesOpen)
{
    ASSERT_EQ(Run({"-D", "SEC_LEVEL=1", "--install", cap_.string()}), exitstatus::OK) << err_ << out_;
    EXPECT_TRUE(OutHas("; quillon-cli gp runs these lines:\n.power_on\n.define %AUTO_GET_RESPONSE 1\n"
                       "00A4040008A000000151000000 (9000)\n"
                       ".call open_secure_channel.cmd\n.define %CAP_FILE " +
                       cap_.string() + "\n.call load_cap_file.cmd\n.call install_applet.cmd\n"))
        << out_;
    ASSERT_EQ(content_.Instances.size(), 1u);
    EXPECT_EQ(BytesToHex(content_.Instances[0].Aid), AppletAid);
    // More than three verified MACs shows that the commands after the channel opened carried a MAC
    // the model checked.
    EXPECT_GT(gp_.VerifiedMacs, 3) << "every command went out under the C-MAC";

    ASSERT_EQ(Run({"-D", "SEC_LEVEL=1", "--list"}), exitstatus::OK) << err_ << out_;
    EXPECT_TRUE(OutHas(".call list_card_content.cmd\n"));
    EXPECT_TRUE(OutHas(": " + AppletAid));

    // With DELETE_RELATED=1, deleting the package also removes the applet instance made from it.
    ASSERT_EQ(Run({"-D", "DELETE_RELATED=1", "--delete", PackageAid}), exitstatus::OK) << err_ << out_;
    EXPECT_TRUE(OutHas(".define %DELETE_AID " + PackageAid + "\n.call delete_content.cmd\n"));
    EXPECT_TRUE(content_.LoadFiles.empty());
    EXPECT_TRUE(content_.Instances.empty());

    // The card's refusal gives FAILED, not SETUP, and its reason is printed on standard output.
    ASSERT_EQ(Run({"--delete", PackageAid}), exitstatus::FAILED) << err_ << out_;
    EXPECT_TRUE(OutHas("DELETE refused by the card: status 6A88, Referenced data or reference data not found")) << out_;
}

struct TUsageCase
{
    const char* Name;
    std::vector<std::string> Args;
    const char* Error;
};

// Each command line must be rejected with exit SETUP before anything is sent to the card.
const TUsageCase UsageCases[] = {
    {"NoVerb", {"-r", "0"}, "gp needs one of --list, --install FILE.cap or --delete AID"},
    {"TwoVerbs", {"--list", "--delete", PackageAid}, "gp needs one of"},
    {"DeleteWithoutAid", {"--delete"}, "gp --delete needs a value"},
    {"ShortAid", {"--delete=01020304"}, "needs an AID of 5 to 16 bytes of hex, got '01020304'"},
    {"BadIsd", {"--list", "--isd", "zz"}, "gp --isd needs an AID"},
    {"NotACapFile", {"--install", "NOT_A_CAP"}, "notes.cap: not a JAR file"},
    {"WithAScript", {"--list", "script.txt"}, "gp runs its own lines"},
};

class GpCommandUsage : public GpCommand, public ::testing::WithParamInterface<TUsageCase>
{
};

TEST_P(GpCommandUsage, ExitsTwoWithTheReasonAndSendsNothing)
{
    std::vector<std::string> args = GetParam().Args;
    // NOT_A_CAP stands for the path of a text file named .cap, which is known only once dir_ is
    // set, so it is replaced in the arguments here.
    std::ofstream(dir_ / "notes.cap") << "text, not a JAR\n";
    std::replace(args.begin(), args.end(), std::string("NOT_A_CAP"), (dir_ / "notes.cap").string());
    EXPECT_EQ(Run(args), exitstatus::SETUP);
    EXPECT_NE(err_.find(GetParam().Error), std::string::npos) << err_;
    // An empty Sent list shows that the rejection came before any command reached the card.
    EXPECT_TRUE(card_.Sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, GpCommandUsage, ::testing::ValuesIn(UsageCases),
                         [](const auto& i) { return std::string(i.param.Name); });

} // namespace
} // namespace quillon::cli
