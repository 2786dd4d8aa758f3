// The GlobalPlatform secure-channel computations, built on the cipher primitives.
#include "ScpComputations.h"

#include "ApduForm.h"

#include <algorithm>
#include <stdexcept>

namespace quillon {

namespace {

// Start of the ISO padding used here: 80 followed by zeros, both for the triple DES cryptogram
// inputs and for SCP03 data encryption.
constexpr std::uint8_t PaddingMarker = 0x80;
// The DES block size; a triple DES CBC-MAC is the last 8-byte block of the ciphertext.
constexpr std::size_t CryptogramSize = 8;
// With the 2-byte constant and a 2-byte sequence counter, these zeros make 16 bytes, two whole DES
// blocks, which gives the 16-byte session key.
constexpr std::size_t Scp02DerivationZeros = 12;
// Eleven zero bytes, followed by the constant byte, form the 12-byte label of the SCP03 derivation
// data.
constexpr std::size_t Scp03LabelSize = 11;
constexpr std::uint8_t Scp03SeparationIndicator = 0x00;
constexpr std::uint8_t Scp03Counter = 0x01;
// These two markers tell the left and right halves of the diversification input apart, so the two
// key halves differ even though the same data feed both.
constexpr std::uint8_t DiversifyLeft = 0xF0;
constexpr std::uint8_t DiversifyRight = 0x0F;
// Hex-text pieces of the SCP01 EXTERNAL AUTHENTICATE MAC input, which is assembled as a string and
// converted once.
constexpr std::string_view ExternalAuthenticateHeader = "8482";
constexpr std::string_view ExternalAuthenticateP2Lc = "0010";
constexpr std::string_view Scp01MacPadding = "800000";
constexpr std::uint8_t ExternalAuthenticateCla = 0x84;
constexpr std::uint8_t ExternalAuthenticateIns = 0x82;
constexpr std::uint8_t ExternalAuthenticateP2 = 0x00;
// Lc 10 is 16 bytes: the 8-byte host cryptogram and the 8-byte MAC that follows it.
constexpr std::uint8_t ExternalAuthenticateLc = 0x10;

void Append(TBytes& to, const TBytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// Input shorter than a block comes back whole rather than failing.
TBytes LastBlock(const TBytes& cipherText)
{
    if (cipherText.size() < CryptogramSize)
        return cipherText;
    return TBytes(cipherText.end() - CryptogramSize, cipherText.end());
}

// TDEA-CBC(first || second || 80 00..00): the shape of every SCP01 and SCP02 cryptogram.
TBytes TdesCryptogram(const TBytes& key, const TBytes& first, const TBytes& second)
{
    // The padding is a fixed 80 plus seven zeros, not a fill to the next boundary. With two 8-byte
    // inputs this gives 24 bytes, three blocks whose last is pure padding; other lengths leave a
    // partial block.
    TBytes data = first;
    Append(data, second);
    data.push_back(PaddingMarker);
    data.resize(data.size() + CryptogramSize - 1, 0);
    // CBC with its chaining makes the last block depend on every input byte, which is why only
    // that block is kept.
    return LastBlock(TdesCbcEncrypt(data, key));
}

// Always returns exactly `count` bytes, zero-filling past the end of `bytes`. For example, a
// 6-byte input sliced from 4 for 4 gives bytes 4 and 5 followed by two zeros.
TBytes Slice(const TBytes& bytes, std::size_t from, std::size_t count)
{
    TBytes out(count, 0);
    for (std::size_t i = 0; i < count && from + i < bytes.size(); ++i)
        out[i] = bytes[from + i];
    return out;
}

} // namespace

TBytes Scp02DeriveSessionKey(const TBytes& staticKey, const TBytes& sequenceCounter, std::uint16_t constant)
{
    // The constant is written big-endian; for example, 0x0182 becomes 01 82.
    TBytes data{static_cast<std::uint8_t>(constant >> 8), static_cast<std::uint8_t>(constant & 0xFF)};
    Append(data, sequenceCounter);
    data.resize(data.size() + Scp02DerivationZeros, 0);
    // The whole ciphertext is the key, not just its last block.
    return TdesCbcEncrypt(data, staticKey);
}

TBytes Scp02CardCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData)
{
    // The card cryptogram puts the host challenge first and the host cryptogram puts the card data
    // first. Swapping the order is what makes the two values differ.
    return TdesCryptogram(sessionEnc, hostChallenge, cardData);
}

TBytes Scp02HostCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData)
{
    return TdesCryptogram(sessionEnc, cardData, hostChallenge);
}

// A counter-mode KDF run for a single iteration, so the output is at most one CMAC block (128
// bits). A request for 64 bits trims the tag to 8 bytes; a request for 128 bits keeps all 16.
TBytes Scp03Derive(const TBytes& key, std::uint8_t constant, std::uint16_t lengthBits, const TBytes& hostChallenge,
                   const TBytes& cardChallenge)
{
    TBytes data(Scp03LabelSize, 0);
    data.push_back(constant);
    data.push_back(Scp03SeparationIndicator);
    // L is big-endian in bits: 64 gives 00 40, and 128 gives 00 80.
    data.push_back(static_cast<std::uint8_t>(lengthBits >> 8));
    data.push_back(static_cast<std::uint8_t>(lengthBits & 0xFF));
    data.push_back(Scp03Counter);
    Append(data, hostChallenge);
    Append(data, cardChallenge);
    TBytes tag = AesCmac(data, key);
    // Keeps lengthBits/8 bytes, but never more than the tag holds.
    tag.resize(std::min<std::size_t>(tag.size(), lengthBits / 8));
    return tag;
}

TBytes Scp03CardCryptogram(const TBytes& sessionMac, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
    return Scp03Derive(sessionMac, Scp03ConstantCardCryptogram, Scp03CryptogramBits, hostChallenge, cardChallenge);
}

TBytes Scp03HostCryptogram(const TBytes& sessionMac, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
    return Scp03Derive(sessionMac, Scp03ConstantHostCryptogram, Scp03CryptogramBits, hostChallenge, cardChallenge);
}

TBytes Scp03ExternalAuthMac(const TBytes& chainingValue, const TBytes& sessionMac, const TBytes& hostCryptogram,
                            std::uint8_t securityLevel)
{
    TBytes data = chainingValue;
    // The security level takes the place of P1 in the EXTERNAL AUTHENTICATE header that the MAC
    // covers.
    Append(data, {ExternalAuthenticateCla, ExternalAuthenticateIns, securityLevel, ExternalAuthenticateP2,
                  ExternalAuthenticateLc});
    Append(data, hostCryptogram);
    // Returns the whole tag, because the caller needs all 16 bytes as the next chaining value.
    return AesCmac(data, sessionMac);
}

TBytes Scp01DeriveSessionKey(const TBytes& staticKey, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
    // Slice zero-fills short challenges, so the input is always 16 bytes and ECB yields a 16-byte
    // key, each half encrypted on its own.
    TBytes data = Slice(cardChallenge, 4, 4);
    Append(data, Slice(hostChallenge, 0, 4));
    Append(data, Slice(cardChallenge, 0, 4));
    Append(data, Slice(hostChallenge, 4, 4));
    return TdesEcbEncrypt(data, staticKey);
}

TBytes Scp01CardCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
    return TdesCryptogram(sessionEnc, hostChallenge, cardChallenge);
}

TBytes Scp01HostCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
    return TdesCryptogram(sessionEnc, cardChallenge, hostChallenge);
}

TBytes Scp01ExternalAuthMac(const TBytes& sessionMac, std::string_view securityLevelHex, const TBytes& hostCryptogram)
{
    // With a two-digit level, the bytes are 84 82 level 00 10, 8 cryptogram bytes, and 80 00 00:
    // 16 bytes, two whole blocks.
    std::string input(ExternalAuthenticateHeader);
    input += securityLevelHex;
    input += ExternalAuthenticateP2Lc;
    input += BytesToHex(hostCryptogram);
    input += Scp01MacPadding;
    // HexToBytes is where non-hex level digits make the call throw.
    return LastBlock(TdesCbcEncrypt(HexToBytes(input), sessionMac));
}

TBytes DiversifyCardKey(const TBytes& masterKey, const TBytes& diversificationData, std::uint8_t keyNumber)
{
    // The whole of `diversificationData` goes in twice, so a 6-byte argument gives 6+2+6+2 = 16
    // bytes, two ECB blocks.
    TBytes data = diversificationData;
    data.push_back(DiversifyLeft);
    data.push_back(keyNumber);
    Append(data, diversificationData);
    data.push_back(DiversifyRight);
    data.push_back(keyNumber);
    return TdesEcbEncrypt(data, masterKey);
}

// --- SCP03 secure messaging ----------------------------------------------------------------------

namespace {

// ORed into the class byte, so the other class bits (such as the channel number) are kept.
constexpr std::uint8_t SecureMessagingClassBit = 0x04;
constexpr std::size_t HeaderSize = 4;
constexpr std::size_t SecureMessagingMacSize = 8;
constexpr std::size_t MaxShortLc = 255;
constexpr std::uint8_t ResponseCounterMarker = 0x80;

// The ICV of command or response encryption: the counter as a 16-byte big-endian block, encrypted under S-ENC.
// Responses mark the block with 80 in its first byte, so the two directions never share an ICV.
TBytes CounterIcv(const TScp03Messaging& session, bool response)
{
    // Puts the counter big-endian in the last four bytes; for example, Counter 1 gives fifteen 00
    // bytes followed by 01.
    TBytes block(AesBlockSize, 0);
    for (std::size_t i = 0; i < sizeof session.Counter; ++i)
        block[AesBlockSize - 1 - i] = static_cast<std::uint8_t>(session.Counter >> (8 * i));
    if (response)
        block[0] = ResponseCounterMarker;
    return AesEcbEncrypt(block, session.SessionEnc);
}

bool StatusCarriesRmac(std::uint8_t sw1, std::uint8_t sw2)
{
    // Only success, 62xx warnings and 63xx warnings carry an R-MAC.
    return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x62 || sw1 == 0x63;
}

} // namespace

bool IsScp03MessagingLevel(std::uint8_t level)
{
    // These are the combinations of the level bits: C-MAC alone (01); with C-DEC (03); with R-MAC
    // (11, 13); and all four (33). Each one includes C-MAC.
    return level == 0x01 || level == 0x03 || level == 0x11 || level == 0x13 || level == 0x33;
}

TBytes Scp03WrapCommand(TScp03Messaging& session, const TBytes& command, TBytes* plainData, bool extendedAllowed)
{
    if (command.size() < HeaderSize)
        throw std::invalid_argument("command shorter than a header");
    apdu::TApduForm form;
    std::string reason;
    if (!apdu::ReadForm(command, form, reason))
        throw std::invalid_argument(reason);
    // The bytes after the length field. A short command may carry Lc data bytes plus one Le byte;
    // for example, Lc 03 with three data bytes and Le gives 4, which passes.
    const std::size_t given = command.size() - std::min(command.size(), form.LengthOffset);
    if (!form.Extended && form.Lc > 0 && (given < form.Lc || given > form.Lc + 1))
        throw std::invalid_argument("Lc does not match the command's length");
    TBytes data(command.begin() + static_cast<std::ptrdiff_t>(std::min(command.size(), form.LengthOffset)),
                command.begin() + static_cast<std::ptrdiff_t>(std::min(command.size(), form.LengthOffset + form.Lc)));
    if (plainData != nullptr)
        *plainData = data;

    std::size_t sentLength = data.size();
    // Empty data are never padded or encrypted, so a command without data only gains the MAC.
    const bool encrypt = (session.Level & Scp03LevelCdecryption) != 0 && !data.empty();
    if (encrypt)
        sentLength = (data.size() / AesBlockSize + 1) * AesBlockSize;
    // For example, 5 data bytes encrypted give 16 + 8 = 24.
    const std::size_t wrappedLc = sentLength + SecureMessagingMacSize;
    // A short command whose MAC (and padding) pushes Lc past 255 goes out in extended form when the card takes it.
    const bool extended = form.Extended || (wrappedLc > MaxShortLc && extendedAllowed);
    if (!extended && wrappedLc > MaxShortLc)
        throw std::invalid_argument("command data too long for secure messaging: Lc would be " +
                                    std::to_string(wrappedLc) + " and the card does not announce extended lengths");
    if (wrappedLc > apdu::MaxExtendedData)
        throw std::invalid_argument("command data too long for secure messaging: Lc would be " +
                                    std::to_string(wrappedLc));

    // The counter moves for every command, with or without data, so that it stays in step with the card.
    ++session.Counter;
    if (encrypt) {
        data.push_back(PaddingMarker);
        // Only the 80 marker is appended here; `sentLength` above assumes the ciphertext fills
        // whole blocks.
        data = AesCbcEncrypt(data, session.SessionEnc, CounterIcv(session, false));
    }
    // The MAC covers the header and the Lc field as sent (00 and two bytes in extended form), then the data.
    TBytes wrapped(command.begin(), command.begin() + HeaderSize);
    // The header, up to three Lc bytes, the data, the MAC and up to two Le bytes, so no
    // reallocation occurs.
    wrapped.reserve(HeaderSize + 3 + data.size() + SecureMessagingMacSize + 2);
    wrapped[0] = static_cast<std::uint8_t>(wrapped[0] | SecureMessagingClassBit);
    if (extended) {
        wrapped.push_back(0);
        wrapped.push_back(static_cast<std::uint8_t>(wrappedLc >> 8));
    }
    // In the short form this is the only Lc byte; in the extended form it is the low byte.
    wrapped.push_back(static_cast<std::uint8_t>(wrappedLc));
    Append(wrapped, data);

    TBytes macInput = session.ChainingValue;
    Append(macInput, wrapped);
    // The full 16-byte CMAC becomes the chaining value, so every later command's MAC and the
    // answer's R-MAC depend on this one.
    session.ChainingValue = AesCmac(macInput, session.SessionMac);
    wrapped.insert(wrapped.end(), session.ChainingValue.begin(),
                   session.ChainingValue.begin() + SecureMessagingMacSize);
    // The Le is placed after the MAC and is not covered by it.
    if (form.HasLe) {
        const std::size_t le = form.Le;
        if (extended) {
            // The largest answer is coded as zero, in one byte for the short form and two for the
            // extended form.
            wrapped.push_back(static_cast<std::uint8_t>(le == apdu::MaxExtendedAnswer ? 0 : le >> 8));
            wrapped.push_back(static_cast<std::uint8_t>(le == apdu::MaxExtendedAnswer ? 0 : le));
        } else {
            wrapped.push_back(static_cast<std::uint8_t>(le == apdu::MaxShortAnswer ? 0 : le));
        }
    }
    return wrapped;
}

// The session is only read: the response ICV and R-MAC use the counter and chaining value of the
// last wrapped command. This call must therefore come before the next command is wrapped.
EScp03Answer Scp03UnwrapResponse(const TScp03Messaging& session, const TBytes& answer, TBytes& plain)
{
    // Set first so that every early return leaves `plain` holding the answer as received.
    plain = answer;
    // An answer too short to hold a status word passes through as Verified.
    if (answer.size() < 2)
        return EScp03Answer::Verified;
    const std::uint8_t sw1 = answer[answer.size() - 2];
    const std::uint8_t sw2 = answer.back();
    TBytes data(answer.begin(), answer.end() - 2);
    if (!StatusCarriesRmac(sw1, sw2)) {
        // The card answers errors alone; data here could not be told apart from a forgery.
        if ((session.Level & Scp03LevelRmac) != 0 && !data.empty())
            return EScp03Answer::DataWithoutMac;
        return EScp03Answer::Verified;
    }
    if ((session.Level & Scp03LevelRmac) != 0) {
        if (data.size() < SecureMessagingMacSize)
            return EScp03Answer::MissingRmac;
        // The R-MAC is the last 8 data bytes; the CMAC covers the chaining value, the remaining
        // data, and SW1 SW2.
        const TBytes received(data.end() - SecureMessagingMacSize, data.end());
        data.resize(data.size() - SecureMessagingMacSize);
        TBytes macInput = session.ChainingValue;
        Append(macInput, data);
        macInput.push_back(sw1);
        macInput.push_back(sw2);
        const TBytes expected = AesCmac(macInput, session.SessionRmac);
        // Compares the 8 received bytes with the first 8 bytes of the 16-byte tag.
        if (!std::equal(received.begin(), received.end(), expected.begin()))
            return EScp03Answer::WrongRmac;
    }
    if ((session.Level & Scp03LevelRencryption) != 0 && !data.empty()) {
        if (data.size() % AesBlockSize != 0)
            return EScp03Answer::BadEncryption;
        // The response ICV carries the 80 marker, so it differs from the command's ICV for the
        // same counter.
        data = AesCbcDecrypt(data, session.SessionEnc, CounterIcv(session, true));
        // The padding lies within the last block: 80 and up to fifteen zeros.
        const std::size_t cipherLength = data.size();
        // Removes at most fifteen zeros, so the padding stays within the last block. For example,
        // a block ending 41 80 00 00 loses the two zeros, then the 80, leaving 41.
        while (!data.empty() && data.back() == 0x00 && cipherLength - data.size() < AesBlockSize - 1)
            data.pop_back();
        if (data.empty() || data.back() != PaddingMarker)
            return EScp03Answer::BadEncryption;
        data.pop_back();
    }
    // The status word goes back after the data, matching the form of the answer.
    data.push_back(sw1);
    data.push_back(sw2);
    plain = std::move(data);
    return EScp03Answer::Verified;
}

} // namespace quillon
