// The security domain's content registry in-process: load, install, select, list and delete through a secure
// channel, the refusals of card content management, and GET STATUS paging.
#include "CardCrypto.h"
#include "VcardTestSupport.h"

#include <gtest/gtest.h>

using namespace quillon::vcard;
using namespace quillon::vcard::test;

namespace {

// Given to every card here as its --keys value; THost also derives both session keys from it.
const std::string K40 = "404142434445464748494A4B4C4D4E4F";
const std::string Isd = "A000000151000000";
const std::string Package = "F0515549000101";
const std::string Module = "F051554900010101";
const std::string Instance = "F051554900010102";

// One byte as two hex digits, for example 7 gives "07". The cast keeps only the low byte, so
// callers stay at or below 255.
std::string Byte(std::size_t value)
{
    return ToHex({static_cast<std::uint8_t>(value)});
}

/// A length-prefixed field of INSTALL, or a tag and its one-byte length.
std::string Lv(const std::string& hex)
{
    return Byte(hex.size() / 2) + hex;
}

/// A case 3 command: header and data in hex.
std::string Command(const std::string& header, const std::string& data)
{
    // Lv supplies Lc, so a command's data stays within 255 bytes; this is why Loads cuts files
    // into blocks of at most 200 bytes.
    return header + Lv(data);
}

/// The components of a load file: a header naming the package (version 1.0) and an applet component with its
/// modules; `filler` adds an import-like component of that many bytes, so that the file needs several blocks.
std::string LoadFile(const std::string& package, const std::vector<std::string>& modules, std::size_t filler = 0)
{
    // Fixed header bytes, then the package AID with its length.
    const std::string headerInfo = "DECAFFED"
                                   "0102"
                                   "00"
                                   "00"
                                   "01" +
                                   Lv(package);
    // The applet component holds a count byte, then each module's AID with its length and two
    // fixed bytes.
    std::string applets = Byte(modules.size());
    for (const auto& m : modules)
        applets += Lv(m) + "0010";
    // Each component is a tag, a two-byte big-endian length and its content. The applet component
    // (tag 03) appears only when there are modules.
    std::string components = "01" + ToHex(BigEndian(headerInfo.size() / 2, 2)) + headerInfo;
    if (!modules.empty())
        components += "03" + ToHex(BigEndian(applets.size() / 2, 2)) + applets;
    // The filler is made of 'A' digits, so each of its `filler` bytes is AA; filler 700 adds 703
    // bytes with its tag and length.
    if (filler)
        components += "04" + ToHex(BigEndian(filler, 2)) + std::string(filler * 2, 'A');
    const std::size_t size = components.size() / 2;
    // The whole file is wrapped in tag C4 with a BER length. Under 0x80 the length is one byte, up
    // to 0xFF it is "81" plus a byte, and beyond that "82" plus two bytes. For example, with one
    // module and filler 700 the components come to 20 + 15 + 703 = 738 bytes, giving "8202E2" and
    // a 742-byte file.
    const std::string length = size > 0xFF   ? "82" + ToHex(BigEndian(size, 2))
                               : size > 0x7F ? "81" + Byte(size)
                                             : Byte(size);
    return "C4" + length + components;
}

std::string InstallForLoad(const std::string& package)
{
    // INSTALL naming the package and the security domain Isd, with three empty trailing fields.
    return Command("80E60200", Lv(package) + Lv(Isd) +
                                   "00"
                                   "00"
                                   "00");
}

std::string InstallForInstall(const std::string& package, const std::string& module, const std::string& instance,
                              bool selectable = true)
{
    // Only P1 differs between the selectable and non-selectable forms. The data hold the package,
    // module and instance AIDs, a one-byte field of 00, the parameters C9 with empty content, and
    // an empty last field.
    return Command(selectable ? "80E60C00" : "80E60400",
                   Lv(package) + Lv(module) + Lv(instance) + "0100" + Lv("C900") + "00");
}

/// LOAD commands carrying the load file in blocks of at most `block` bytes.
std::vector<std::string> Loads(const std::string& loadFile, std::size_t block = 200)
{
    std::vector<std::string> commands;
    const std::size_t size = loadFile.size() / 2;
    // P2 numbers the blocks from 0. An empty load file yields no commands.
    for (std::size_t at = 0, n = 0; at < size; at += block, ++n) {
        // The block that reaches the end gets P1 80 and all others 00. A 742-byte file in 200-byte
        // blocks gives blocks 0 to 3, the last holding 142 bytes; a 400-byte file ends at its
        // second block.
        const bool last = at + block >= size;
        commands.push_back(Command("80E8" + std::string(last ? "80" : "00") + Byte(n),
                                   loadFile.substr(at * 2, std::min(block, size - at) * 2)));
    }
    return commands;
}

std::string GetStatus(const std::string& p1, const std::string& p2, const std::string& aid = "")
{
    // The search data are tag 4F with the given AID, which is empty unless given, and a trailing
    // Le of 00.
    return Command("80F2" + p1 + p2, "4F" + Lv(aid)) + "00";
}

// The host end of an SCP02 channel, on the card's own primitives: what a test needs to reach the registry through
// an authenticated channel, with a C-MAC on every command when the level asks for one.
class THost
{
public:
    // Runs the handshake at construction. Opened() tells whether it worked, and Send goes on from
    // the MAC of the EXTERNAL AUTHENTICATE.
    THost(TVirtualCard& card, std::uint8_t level) : card_(card), level_(level)
    {
        const TBytes hc = Hex("A0A1A2A3A4A5A6A7");
        // The answer to INITIALIZE UPDATE is read at fixed offsets: bytes 12 and 13 are the
        // sequence counter, and bytes 12 to 19 (counter and card challenge) enter the host
        // cryptogram.
        const TBytes answer = Hex(quillon::vcard::test::Send(card, "8050000008" + ToHex(hc) + "00"));
        const TBytes sequence = Slice(answer, 12, 2);
        const TBytes cardData = Slice(answer, 12, 8);
        // Each session key is the triple DES CBC encryption, under the static key, of a two-byte
        // constant, the counter and 12 zero bytes. The constant 0182 gives the encryption key and
        // 0101 the MAC key.
        const TBytes enc = TdesCbcEncrypt(Hex(K40), Concat({Hex("0182"), sequence, TBytes(12, 0)}));
        mac_ = TdesCbcEncrypt(Hex(K40), Concat({Hex("0101"), sequence, TBytes(12, 0)}));
        const TBytes hostCryptogram = TdesCbcMac(enc, Concat({cardData, hc}));
        // The security level goes in P1. Lc 0x10 covers the eight-byte cryptogram and the
        // eight-byte MAC appended below.
        const TBytes header = Concat({{0x84, 0x82, level, 0x00, 0x10}, hostCryptogram});
        // The first MAC starts from a zero ICV. chain_ keeps the result, because every wrapped
        // command that follows chains from the previous MAC.
        chain_ = RetailMac(mac_, header, TBytes(8, 0));
        // The channel counts as open only for an answer of exactly 9000.
        opened_ = quillon::vcard::test::Send(card, ToHex(Concat({header, chain_}))) == "9000";
    }

    bool Opened() const { return opened_; }

    /// Sends a command (header, Lc, data, optional Le), wrapped when the level asks for a C-MAC.
    std::string Send(const std::string& hex, bool spoilMac = false)
    {
        // At level 0 commands go out as given, and chain_ stays where the handshake left it.
        if (level_ == 0)
            return quillon::vcard::test::Send(card_, hex);
        const TBytes plain = Hex(hex);
        // Lc is byte 4 when present. A four-byte command gives lc 0 and empty data. le is the one
        // byte after the data, or empty.
        const std::size_t lc = plain.size() > 4 ? plain[4] : 0;
        const TBytes data = Slice(plain, 5, lc);
        const TBytes le = Slice(plain, 5 + lc, 1);
        // Setting 0x04 in the class marks secure messaging, and Lc grows by the eight MAC bytes.
        // For example, 80E60200 with Lc 0x10 goes out as 84E60200 with Lc 0x18.
        TBytes header{static_cast<std::uint8_t>(plain[0] | 0x04), plain[1], plain[2], plain[3],
                      static_cast<std::uint8_t>(lc + 8)};
        // The ICV is the previous MAC encrypted with single DES under the first half of the MAC
        // key. chain_ is updated before any spoiling, so the host's chain continues as if the MAC
        // had been right.
        chain_ = RetailMac(mac_, Concat({header, data}), DesEncryptBlock(Slice(mac_, 0, 8), chain_));
        TBytes mac = chain_;
        // Flips the lowest bit of the MAC's first byte, only in the copy that is sent.
        if (spoilMac)
            mac[0] ^= 0x01;
        return quillon::vcard::test::Send(card_, ToHex(Concat({header, data, mac, le})));
    }

private:
    TVirtualCard& card_;
    std::uint8_t level_;
    TBytes mac_;
    TBytes chain_;
    bool opened_ = false;
};

/// Loads a package with the given modules through `host`; every answer as the card gives it.
std::vector<std::string> LoadPackage(THost& host, const std::string& package, const std::vector<std::string>& modules,
                                     std::size_t filler = 0)
{
    // The first answer belongs to INSTALL; each LOAD block adds one more, in order.
    std::vector<std::string> answers{host.Send(InstallForLoad(package))};
    for (const auto& load : Loads(LoadFile(package, modules, filler)))
        answers.push_back(host.Send(load));
    return answers;
}

TEST(ContentRegistry, LoadInstallSelectListAndDeleteThroughAMacChannel)
{
    // The fixed card challenge makes the session keys and every MAC repeat from run to run.
    auto card = MakeCard({"--scp", "02", "--keys", K40, "--challenge", "112233445566"});
    THost host(*card, 0x01);
    ASSERT_TRUE(host.Opened());

    // Several blocks; only the last answers the confirmation byte.
    const auto loaded = LoadPackage(host, Package, {Module}, 700);
    // The 742-byte file goes out in four 200-byte blocks, and with the INSTALL that makes five
    // answers.
    ASSERT_EQ(loaded.size(), 5u);
    EXPECT_EQ(loaded.front(), "009000");
    EXPECT_EQ(loaded[1], "9000");
    EXPECT_EQ(loaded.back(), "009000");
    EXPECT_EQ(host.Send(InstallForInstall(Package, Module, Instance)), "009000");

    // The trailing entry that every listing expects: tag CC with the security domain's AID.
    const std::string sd = "CC" + Lv(Isd);
    // Each P1 lists a different kind of content: 40 gives the instance, 20 the package, and 10 the
    // package together with its module under tag 84. The second query narrows the search to AIDs
    // starting F051.
    EXPECT_EQ(host.Send(GetStatus("40", "02")),
              "E3" + Lv("4F" + Lv(Instance) + "9F700107" + "C503000000" + "C4" + Lv(Package) + sd) + "9000");
    EXPECT_EQ(host.Send(GetStatus("20", "02", "F051")),
              "E3" + Lv("4F" + Lv(Package) + "9F700101" + "CE020100" + sd) + "9000");
    EXPECT_EQ(host.Send(GetStatus("10", "02")),
              "E3" + Lv("4F" + Lv(Package) + "9F700101" + "CE020100" + "84" + Lv(Module) + sd) + "9000");

    // The instance answers SELECT, runs nothing, and outlives a power cycle.
    card->PowerOff();
    card->PowerOn();
    EXPECT_EQ(Send(*card, "00A40400" + Lv(Instance) + "00"), "6F" + Lv("84" + Lv(Instance)) + "9000");
    // The instance is now selected and runs no code, so a command addressed to it is not answered.
    EXPECT_EQ(Send(*card, "80CA006600"), "6D00");

    // The security domain must be selected again before a new channel can be opened to it.
    EXPECT_EQ(Send(*card, "00A40400" + Lv(Isd)).substr(0, 2), "6F");
    THost again(*card, 0x01);
    ASSERT_TRUE(again.Opened());
    // P2 80 deletes the package together with its instance. Afterwards neither listing finds
    // anything, and the instance can no longer be selected.
    EXPECT_EQ(again.Send(Command("80E40080", "4F" + Lv(Package))), "009000");
    EXPECT_EQ(again.Send(GetStatus("40", "02")), "6A88");
    EXPECT_EQ(again.Send(GetStatus("20", "02")), "6A88");
    EXPECT_EQ(again.Send("00A40400" + Lv(Instance) + "00"), "6A82");
}

TEST(ContentRegistry, CommandsNeedAnAuthenticatedChannelWithTheRightMac)
{
    auto card = MakeCard({"--scp", "02", "--keys", K40});
    // Without a channel, each content command gets the same refusal: INSTALL, LOAD, DELETE, and
    // GET STATUS of applications.
    for (const std::string& command : {InstallForLoad(Package), Command("80E88000", "C400"),
                                       Command("80E40000", "4F" + Lv(Package)), GetStatus("40", "02")})
        EXPECT_EQ(Send(*card, command), "6982") << command;
    // The security domain's own entry stays listed without a channel, as before.
    EXPECT_EQ(Send(*card, GetStatus("80", "02")).substr(0, 2), "E3");

    THost host(*card, 0x01);
    ASSERT_TRUE(host.Opened());
    // The spoiled MAC is refused, and Send has still advanced its chain as if the MAC had been
    // right.
    EXPECT_EQ(host.Send(InstallForLoad(Package), true), "6982");
    // The wrong MAC closed the channel: the next command, however well made, finds none.
    EXPECT_EQ(host.Send(InstallForLoad(Package)), "6982");
}

TEST(ContentRegistry, LoadCutShortByTheEndOfItsChannelLeavesNothing)
{
    auto card = MakeCard({"--scp", "02", "--keys", K40});
    // With filler 300 the file is 342 bytes, exactly two blocks of 200.
    const auto loads = Loads(LoadFile(Package, {Module}, 300));
    ASSERT_EQ(loads.size(), 2u);
    // Level 0 gives a channel without MACs, so only the handshake ties commands to a session.
    THost first(*card, 0x00);
    ASSERT_TRUE(first.Opened());
    EXPECT_EQ(first.Send(InstallForLoad(Package)), "009000");
    EXPECT_EQ(first.Send(loads[0]), "9000");
    // The second handshake replaces the first session and takes its pending load with it. The
    // second block therefore finds no load in progress, and no package is listed.
    THost second(*card, 0x00);
    ASSERT_TRUE(second.Opened());
    EXPECT_EQ(second.Send(loads[1]), "6985");
    EXPECT_EQ(second.Send(GetStatus("20", "02")), "6A88");
}

struct TStep
{
    std::string command;
    std::string answer; // a whole answer, or 4 digits for the status word alone
};

struct TRefusal
{
    const char* name;
    std::vector<TStep> steps;
};

std::vector<TStep> Installed()
{
    // The steps that leave the package and the instance installed, each with its expected answer.
    std::vector<TStep> steps{{InstallForLoad(Package), "009000"}};
    // Without filler the file is 37 bytes and goes out in one block; the address comparison still
    // picks the last block however many there are.
    const auto loads = Loads(LoadFile(Package, {Module}));
    for (const auto& load : loads)
        steps.push_back({load, &load == &loads.back() ? "009000" : "9000"});
    steps.push_back({InstallForInstall(Package, Module, Instance), "009000"});
    return steps;
}

// The first list is taken by value, so each parameter builds its own list.
std::vector<TStep> Then(std::vector<TStep> steps, const std::vector<TStep>& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

class ContentRefusals : public ::testing::TestWithParam<TRefusal>
{
};

TEST_P(ContentRefusals, CardAnswersTheStatusOfTheRule)
{
    auto card = MakeCard({"--scp", "02", "--keys", K40});
    THost host(*card, 0x00);
    ASSERT_TRUE(host.Opened());
    for (const auto& step : GetParam().steps) {
        const std::string answer = host.Send(step.command);
        // A four-digit answer compares only the status word at the end, so any data before it do
        // not matter.
        if (step.answer.size() == 4)
            EXPECT_EQ(answer.substr(answer.size() - 4), step.answer) << step.command;
        else
            EXPECT_EQ(answer, step.answer) << step.command;
    }
}

// Named in no command before the steps that use it, so the card knows no package by this AID.
const std::string OtherPackage = "F0515549000202";

// Each row runs on a fresh card over a level-0 channel, so the steps of one row do not affect
// another. In DuplicateInstance, the last two instance AIDs are ones the card already uses. In
// LoadOutOfTurn, after the misnumbered block even a correct block 0 is refused, because no load is
// pending any more. The lambda gives each row its name.
INSTANTIATE_TEST_SUITE_P(
    SecurityDomain, ContentRefusals,
    ::testing::Values(
        TRefusal{"DuplicateLoadFile", Then(Installed(), {{InstallForLoad(Package), "6A80"}})},
        TRefusal{"DuplicateInstance",
                 Then(Installed(), {{InstallForInstall(Package, Module, Instance), "6A80"},
                                    {InstallForInstall(Package, Module, Isd), "6A80"},
                                    {InstallForInstall(Package, Module, "F05155494C4C4F4E01"), "6A80"}})},
        TRefusal{"InstanceOfUnknownLoadFileOrModule",
                 Then(Installed(), {{InstallForInstall(OtherPackage, Module, "F0515549000103"), "6A88"},
                                    {InstallForInstall(Package, "F051554900019999", "F0515549000103"), "6A88"}})},
        TRefusal{"DeleteUnknownOrTheCardsOwn",
                 {{Command("80E40000", "4F" + Lv(Package)), "6A88"},
                  {Command("80E40000", "4F" + Lv(Isd)), "6985"},
                  {Command("80E40000", "4F"), "6A80"}}},
        TRefusal{"DeleteLoadFileWithInstancesNeedsRelated",
                 Then(Installed(), {{Command("80E40000", "4F" + Lv(Package)), "6985"},
                                    {Command("80E40000", "4F" + Lv(Instance)), "009000"},
                                    {Command("80E40000", "4F" + Lv(Package)), "009000"}})},
        TRefusal{"LoadOutOfTurn",
                 {{Command("80E88000", LoadFile(Package, {Module})), "6985"},
                  {InstallForLoad(Package), "009000"},
                  {Command("80E88001", LoadFile(Package, {Module})), "6A86"},
                  {Command("80E88000", LoadFile(Package, {Module})), "6985"}}},
        TRefusal{"LoadFileThatIsNoneOrNamesAnotherPackage",
                 {{InstallForLoad(Package), "009000"},
                  {Command("80E88000", "C403010203"), "6A80"},
                  {InstallForLoad(Package), "009000"},
                  {Command("80E88000", LoadFile(OtherPackage, {Module})), "6A80"},
                  {GetStatus("20", "02"), "6A88"}}},
        TRefusal{"GetStatusFormsTheRegistryDoesNotTake", Then(Installed(), {{GetStatus("40", "03"), "6A88"},
                                                                            {GetStatus("40", "00"), "6A86"},
                                                                            {GetStatus("60", "02"), "6A86"},
                                                                            {Command("80F24002", "9F7001"), "6A80"}})}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ContentRegistry, GetStatusPagesWithMoreDataUntilTheLastEntry)
{
    // --status-page 16 makes each page smaller than one entry, so each page holds one entry.
    auto card = MakeCard({"--scp", "02", "--keys", K40, "--status-page", "16"});
    THost host(*card, 0x01);
    ASSERT_TRUE(host.Opened());
    ASSERT_EQ(LoadPackage(host, Package, {Module}).back(), "009000");
    std::vector<std::string> instances;
    for (const char* last : {"A1", "A2", "A3"}) {
        // Three instances of the same module, which differ only in the last byte of the AID.
        instances.push_back("F05155490001" + std::string(last));
        ASSERT_EQ(host.Send(InstallForInstall(Package, Module, instances.back())), "009000");
    }
    // An entry is larger than the page: each page holds one, and every page but the last says more are waiting.
    const std::string first = host.Send(GetStatus("40", "02"));
    EXPECT_EQ(first.substr(first.size() - 4), "6310");
    EXPECT_NE(first.find(instances[0]), std::string::npos);
    // P2 03 asks for the next page of the listing that P2 02 began.
    const std::string second = host.Send(GetStatus("40", "03"));
    EXPECT_EQ(second.substr(second.size() - 4), "6310");
    EXPECT_NE(second.find(instances[1]), std::string::npos);
    const std::string third = host.Send(GetStatus("40", "03"));
    EXPECT_EQ(third.substr(third.size() - 4), "9000");
    EXPECT_NE(third.find(instances[2]), std::string::npos);
    // A further request after the last page finds nothing left to list.
    EXPECT_EQ(host.Send(GetStatus("40", "03")), "6A88");
    // A new first page starts over.
    EXPECT_EQ(host.Send(GetStatus("40", "02")), first);
}

} // namespace
