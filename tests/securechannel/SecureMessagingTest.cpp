// The secure messaging object: which commands each channel wraps, SCP02's C-MAC on bytes against the hex form the
// scripts' values use, and commands refused without moving the chain or the counter.
#include "SecureMessaging.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// One fixed SCP02 MAC key for every test here. The expected C-MACs are recomputed from it.
const TBytes MacKey = HexToBytes("404142434445464748494A4B4C4D4E4F");

// Each session key and the chaining value get a different fill byte, so a key taken from the wrong
// field changes the result. A test can also see that the chaining value is still 44..44.
TScp03Messaging Session(std::uint8_t level)
{
    TScp03Messaging session;
    session.Level = level;
    session.SessionEnc = TBytes(16, 0x11);
    session.SessionMac = TBytes(16, 0x22);
    session.SessionRmac = TBytes(16, 0x33);
    session.ChainingValue = TBytes(16, 0x44);
    return session;
}

TEST(SecureMessaging, Scp02WrapsAsTheHexCMacOfTheSameCommand)
{
    struct TCase
    {
        const char* Name;
        const char* Command;
        const char* Chain;
        const char* MacedPart; // what the C-MAC covers and is appended to
    };
    // Worked cases. Case 4 "80CA9F7F02112200" turns into CLA 84 with Lc 02 + 8 = 0A, and its Le is
    // dropped. Case 2's P3 00 becomes Lc 08 with the MAC as data. Case 1 gains Lc 08 with CLA 04.
    // The stated Lc 10 is kept and raised to 18 though only 2 bytes follow. Class 8F becomes 84.
    // Both an empty and a zero chain are tried.
    const TCase cases[] = {
        {"case 4, class 80", "80CA9F7F02112200", "", "84CA9F7F0A1122"},
        {"case 2: the MAC becomes the data", "80F2400000", "0102030405060708", "84F2400008"},
        {"case 1", "00A40400", "0000000000000000", "04A4040008"},
        {"Lc claims more than given", "80E2000010AABB", "1122334455667788", "84E2000018AABB"},
        {"class with a low digit", "8FCA9F7F00", "", "84CA9F7F08"},
    };
    for (const TCase& c : cases) {
        TSecureMessaging messaging;
        messaging.SetScp02Level(1);
        messaging.SetScp02Chain(HexToBytes(c.Chain));
        TWrapContext context;
        context.Scp02MacKey = MacKey;
        TBytes wrapped;
        std::string reason;
        ASSERT_EQ(messaging.Wrap(HexToBytes(c.Command), context, wrapped, reason), EWrap::Wrapped) << c.Name;
        // The expected tag is the hex-string CMAC of the wrapped header and data, keyed with
        // MacKey and started from the case's chain.
        const std::string mac = ComputeCMac(c.MacedPart, BytesToHex(MacKey), c.Chain);
        EXPECT_EQ(BytesToHex(wrapped), std::string(c.MacedPart) + mac) << c.Name;
        // The chain moves to the MAC just appended, so the next command chains on it.
        EXPECT_EQ(BytesToHex(messaging.Scp02Chain()), mac) << c.Name;
        EXPECT_FALSE(messaging.UnwrapsAnswer()) << c.Name;
    }
}

TEST(SecureMessaging, CommandsTheChannelsLeaveAloneOrRefuse)
{
    struct TCase
    {
        const char* Name;
        std::uint8_t Scp03Level; // 0: SCP02 level 1
        bool T0;
        TBytes Command;
        EWrap Expected;
    };
    // Lc F8 with 248 data bytes. SCP02 would need Lc 248 + 8 = 256, past the 255 one byte holds,
    // and SCP03 only grows it further.
    const TBytes longData = [] {
        TBytes command = HexToBytes("80E20000F8");
        command.resize(5 + 0xF8, 0xAA);
        return command;
    }();
    // Same Lc-to-data mismatch as above ("80E2000005AABB" claims 5, gives 2). SCP02 wraps such
    // commands as given, while SCP03 refuses them. A two-byte command has no full four-byte
    // header.
    const TCase cases[] = {
        {"SCP02: EXTERNAL AUTHENTICATE carries its own MAC", 0, false, HexToBytes("848201001011223344"),
         EWrap::AsWritten},
        {"SCP02: the transport's GET RESPONSE on T=0", 0, true, HexToBytes("00C0000010"), EWrap::AsWritten},
        {"SCP02: GET RESPONSE on T=1 is the card's command", 0, false, HexToBytes("00C0000010"), EWrap::Wrapped},
        {"SCP02: shorter than a header", 0, false, HexToBytes("80CA"), EWrap::Malformed},
        {"SCP02: Lc would pass 255", 0, false, longData, EWrap::Refused},
        {"SCP03: EXTERNAL AUTHENTICATE", 0x33, false, HexToBytes("848233001011223344"), EWrap::AsWritten},
        {"SCP03: GET RESPONSE on T=0 of any class", 0x33, true, HexToBytes("84C0000010"), EWrap::AsWritten},
        {"SCP03: lengths that do not add up", 0x33, false, HexToBytes("80E2000005AABB"), EWrap::Refused},
        {"SCP03: data too long once enciphered", 0x33, false, longData, EWrap::Refused},
    };
    for (const TCase& c : cases) {
        TSecureMessaging messaging;
        // Every case, SCP03 ones included, starts from SCP02 level 1 with a known chain, so the
        // check below covers both channels.
        messaging.SetScp02Level(1);
        messaging.SetScp02Chain(HexToBytes("0102030405060708"));
        if (c.Scp03Level != 0)
            messaging.BeginScp03(Session(c.Scp03Level));
        TWrapContext context;
        context.T0 = c.T0;
        context.Scp02MacKey = MacKey;
        TBytes wrapped;
        std::string reason;
        EXPECT_EQ(messaging.Wrap(c.Command, context, wrapped, reason), c.Expected) << c.Name;
        if (c.Expected == EWrap::Wrapped)
            continue;
        // A reason is required exactly when the command is refused or malformed. A command passed
        // as written comes back with an empty reason.
        EXPECT_EQ(reason.empty(), c.Expected == EWrap::AsWritten) << c.Name << ": " << reason;
        // Nothing went out, so nothing the card checks may move.
        EXPECT_EQ(BytesToHex(messaging.Scp02Chain()), "0102030405060708") << c.Name;
        if (c.Scp03Level != 0) {
            // Counter 0 and the 44..44 chaining value show that SCP03 state did not advance for a
            // command that never went out.
            EXPECT_EQ(messaging.Scp03()->Counter, 0u) << c.Name;
            EXPECT_EQ(messaging.Scp03()->ChainingValue, TBytes(16, 0x44)) << c.Name;
        }
    }
}

TEST(SecureMessaging, Scp03WrapsLikeTheComputationAndEndsTheScp02Level)
{
    TSecureMessaging messaging;
    messaging.SetScp02Level(1);
    messaging.BeginScp03(Session(0x33));
    // Starting SCP03 drops the SCP02 level to 0, so the two channels never both wrap.
    EXPECT_EQ(messaging.Scp02Level(), 0);
    EXPECT_EQ(messaging.Scp03Level(), 0x33);

    // A second session in the same start state gives the expected wrap through the plain
    // computation, and also the data before encryption.
    TScp03Messaging independent = Session(0x33);
    const TBytes command = HexToBytes("80E2910006BF3E035C015A00");
    TBytes plain;
    const TBytes expected = Scp03WrapCommand(independent, command, &plain);
    TBytes wrapped;
    std::string reason;
    ASSERT_EQ(messaging.Wrap(command, {}, wrapped, reason), EWrap::Wrapped);
    EXPECT_EQ(wrapped, expected);
    // The object keeps the plain data of the last wrapped command, and it must match what the
    // computation reported.
    EXPECT_EQ(messaging.PlainData(), plain);
    EXPECT_TRUE(messaging.UnwrapsAnswer());

    // An error status carries no R-MAC and comes back as it is; data with it cannot be trusted.
    TBytes answer;
    // A status word alone is an error answer without an R-MAC, and Unwrap passes it back unchanged
    // and succeeds.
    EXPECT_TRUE(messaging.Unwrap(HexToBytes("6A88"), answer, reason));
    EXPECT_EQ(BytesToHex(answer), "6A88");
    EXPECT_FALSE(messaging.Unwrap(HexToBytes("01026A88"), answer, reason));
    EXPECT_EQ(reason, "Response data without an R-MAC");
    // Eight bytes before 9000 are read as an R-MAC. They do not verify under this session's key,
    // and the reason quotes them.
    EXPECT_FALSE(messaging.Unwrap(HexToBytes("00112233445566779000"), answer, reason));
    EXPECT_EQ(reason, "R-MAC 0011223344556677 of the response not verified");

    messaging.EndScp03();
    EXPECT_EQ(messaging.Scp03Level(), 0);
}

} // namespace
} // namespace quillon
