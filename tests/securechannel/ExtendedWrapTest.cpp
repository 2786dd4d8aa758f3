// Wrapping in extended form, checked against the same bytes computed here with the cipher library alone: the MAC
// covers the header with 00 and a two-byte Lc, the data are padded and enciphered as in short form.
#include "ScpComputations.h"
#include "SecureMessaging.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

namespace quillon {
namespace {

constexpr std::size_t DesBlock = 8;
constexpr std::size_t AesBlock = 16;

TBytes Pattern(std::size_t size)
{
    TBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Always appends 80, so data already a whole number of blocks gains a full block of padding; for
// example, 248 bytes with the AES block become 249 and then 256.
TBytes Padded(TBytes data, std::size_t block)
{
    data.push_back(0x80);
    while (data.size() % block != 0)
        data.push_back(0);
    return data;
}

// Uses only the first eight key bytes. A failed setup is recorded by EXPECT_EQ, but the test keeps
// running.
TBytes Des(std::span<const std::uint8_t> key, std::span<const std::uint8_t> block, bool encrypt)
{
    symmetric_key schedule;
    EXPECT_EQ(des_setup(key.data(), DesBlock, 0, &schedule), CRYPT_OK);
    TBytes out(DesBlock);
    if (encrypt)
        des_ecb_encrypt(block.data(), out.data(), &schedule);
    else
        des_ecb_decrypt(block.data(), out.data(), &schedule);
    return out;
}

// ISO 9797-1 MAC algorithm 3 with a zero ICV: single DES in CBC, then the last block through K2 and K1 again.
TBytes RetailMac(std::span<const std::uint8_t> key, const TBytes& message)
{
    // The key must hold at least sixteen bytes: the first eight are K1, the next eight K2.
    const TBytes data = Padded(message, DesBlock);
    TBytes state(DesBlock, 0);
    for (std::size_t at = 0; at < data.size(); at += DesBlock) {
        for (std::size_t i = 0; i < DesBlock; ++i)
            state[i] ^= data[at + i];
        state = Des(key.first(DesBlock), state, true);
    }
    // Decrypting the last CBC state under K2 and encrypting it again under K1 makes the final
    // block triple DES, as ISO 9797-1 algorithm 3 requires.
    return Des(key.first(DesBlock), Des(key.subspan(DesBlock, DesBlock), state, false), true);
}

TBytes AesCbc(const TBytes& key, const TBytes& iv, const TBytes& data)
{
    symmetric_CBC cbc;
    // find_cipher finds "aes" only after aes_desc is registered, which ExpectedScp03 does.
    EXPECT_EQ(cbc_start(find_cipher("aes"), iv.data(), key.data(), static_cast<int>(key.size()), 0, &cbc), CRYPT_OK);
    TBytes out(data.size());
    // cbc_encrypt needs a whole number of blocks, which Padded or a single counter block provides.
    EXPECT_EQ(cbc_encrypt(data.data(), out.data(), data.size(), &cbc), CRYPT_OK);
    cbc_done(&cbc);
    return out;
}

// omac_memory computes AES-CMAC; the whole 16-byte tag is returned and callers keep only its first
// eight bytes.
TBytes Cmac(const TBytes& key, const TBytes& message)
{
    TBytes out(AesBlock);
    unsigned long length = out.size();
    EXPECT_EQ(
        omac_memory(find_cipher("aes"), key.data(), key.size(), message.data(), message.size(), out.data(), &length),
        CRYPT_OK);
    return out;
}

TBytes Join(std::initializer_list<TBytes> parts)
{
    TBytes all;
    for (const TBytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Fixed session keys and chaining value; Counter keeps its default, which the tests expect to be 0
// before any wrap.
TScp03Messaging Session()
{
    TScp03Messaging session;
    session.Level = 0x33;
    session.SessionEnc = TBytes(16, 0x11);
    session.SessionMac = TBytes(16, 0x22);
    session.SessionRmac = TBytes(16, 0x33);
    session.ChainingValue = TBytes(16, 0x44);
    return session;
}

// What an SCP03 card expects for `data` with C-MAC and C-DECRYPTION: the first command of the session (counter 1),
// header 84E20000, always extended here.
TBytes ExpectedScp03(const TBytes& data, const TBytes& le)
{
    register_cipher(&aes_desc);
    const TScp03Messaging session = Session();
    // The counter is a 16-byte big-endian block whose value is 1, encrypted under the session ENC
    // key to give the ICV for the data.
    TBytes counter(AesBlock, 0);
    counter.back() = 1;
    const TBytes icv = AesCbc(session.SessionEnc, TBytes(AesBlock, 0), counter); // one block: ECB
    const TBytes enciphered = AesCbc(session.SessionEnc, icv, Padded(data, AesBlock));
    // Lc counts the ciphertext and the 8-byte MAC; for 1000 bytes, 1008 + 8 = 1016, which is 03F8.
    const std::size_t lc = enciphered.size() + 8;
    // CLA 84 marks secure messaging; the 00 byte followed by two Lc bytes is the extended form.
    const TBytes header = {
        0x84, 0xE2, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)};
    // The MAC covers the chaining value, the header and the ciphertext, but not Le.
    const TBytes mac = Cmac(session.SessionMac, Join({session.ChainingValue, header, enciphered}));
    return Join({header, enciphered, TBytes(mac.begin(), mac.begin() + 8), le});
}

TEST(ExtendedWrap, Scp03ExtendedCommandMatchesAnIndependentComputation)
{
    const TBytes data = Pattern(1000);
    TScp03Messaging session = Session();
    // 03E8 is 1000, the extended Lc of the plain data; 0000 is the extended Le.
    const TBytes command = Join({{0x80, 0xE2, 0x00, 0x00, 0x00, 0x03, 0xE8}, data, {0x00, 0x00}});
    TBytes plain;
    EXPECT_EQ(BytesToHex(Scp03WrapCommand(session, command, &plain)), BytesToHex(ExpectedScp03(data, {0x00, 0x00})));
    EXPECT_EQ(plain, data);
    // One wrapped command advances the counter from 0 to 1.
    EXPECT_EQ(session.Counter, 1u);
}

TEST(ExtendedWrap, Scp03ShortCommandGoesExtendedOnlyWhenTheCardTakesIt)
{
    // 248 bytes pad to 256: Lc would be 264.
    const TBytes data = Pattern(248);
    // F8 is 248, which pads to 256; with the MAC, Lc would be 264, beyond the short form's 255.
    const TBytes command = Join({{0x80, 0xE2, 0x00, 0x00, 0xF8}, data, {0x00}});
    TScp03Messaging refused = Session();
    // The refused wrap must leave the counter where it was.
    EXPECT_THROW(Scp03WrapCommand(refused, command), std::invalid_argument);
    EXPECT_EQ(refused.Counter, 0u);
    TScp03Messaging session = Session();
    // A short Le 00 asks for 256 bytes: 0100 in extended form.
    EXPECT_EQ(BytesToHex(Scp03WrapCommand(session, command, nullptr, true)),
              BytesToHex(ExpectedScp03(data, {0x01, 0x00})));
}

TEST(ExtendedWrap, Scp02ExtendedCMacCoversTheExtendedLc)
{
    register_cipher(&des_desc);
    const TBytes key = HexToBytes("404142434445464748494A4B4C4D4E4F");
    const TBytes data = Pattern(1000);
    TWrapContext context;
    context.Scp02MacKey = key;
    // 03F0 is 1008, the 1000 data bytes plus the 8-byte MAC. At level 1 the data stay plain and
    // the MAC covers the header with the final Lc.
    const TBytes maced = Join({{0x84, 0xE2, 0x00, 0x00, 0x00, 0x03, 0xF0}, data});
    const TBytes expected = Join({maced, RetailMac(key, maced)});
    {
        TSecureMessaging messaging;
        messaging.SetScp02Level(1);
        // A zero chain keeps the ICV zero, matching the local RetailMac, which has no ICV.
        messaging.SetScp02Chain(TBytes(DesBlock, 0));
        const TBytes command = Join({{0x80, 0xE2, 0x00, 0x00, 0x00, 0x03, 0xE8}, data});
        TBytes wrapped;
        std::string reason;
        ASSERT_EQ(messaging.Wrap(command, context, wrapped, reason), EWrap::Wrapped) << reason;
        EXPECT_EQ(BytesToHex(wrapped), BytesToHex(expected));
    }

    // A short command of 250 bytes: Lc 258 with the MAC.
    const TBytes shortData = Pattern(250);
    const TBytes shortCommand = Join({{0x80, 0xE2, 0x00, 0x00, 0xFA}, shortData});
    // 0102 is 258, the 250 data bytes plus the 8-byte MAC.
    const TBytes shortMaced = Join({{0x84, 0xE2, 0x00, 0x00, 0x00, 0x01, 0x02}, shortData});
    TSecureMessaging refusing;
    refusing.SetScp02Level(1);
    TBytes wrapped;
    std::string reason;
    // CardTakesExtended is still false here, so the command cannot grow past 255 and is refused.
    EXPECT_EQ(refusing.Wrap(shortCommand, context, wrapped, reason), EWrap::Refused);
    EXPECT_NE(reason.find("does not announce extended lengths"), std::string::npos) << reason;
    TSecureMessaging messaging;
    messaging.SetScp02Level(1);
    messaging.SetScp02Chain(TBytes(DesBlock, 0));
    // With this flag set, the same short command is wrapped in extended form.
    context.CardTakesExtended = true;
    ASSERT_EQ(messaging.Wrap(shortCommand, context, wrapped, reason), EWrap::Wrapped) << reason;
    EXPECT_EQ(BytesToHex(wrapped), BytesToHex(Join({shortMaced, RetailMac(key, shortMaced)})));
}

} // namespace
} // namespace quillon
