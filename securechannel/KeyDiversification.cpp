// The key diversification schemes. Both triple DES schemes encrypt one 16-byte block built from the data and the
// key number; the KDF runs the same AES-CMAC counter-mode construction as the SCP03 session keys, with the layout
// cards issued with such keys use (counter first, no length field).
#include "KeyDiversification.h"

#include "ScpComputations.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace quillon {

namespace {

constexpr std::uint8_t LeftMarker = 0xF0;
constexpr std::uint8_t RightMarker = 0x0F;
constexpr std::size_t EmvDataOffset = 4;
constexpr std::size_t EmvDataSize = 6;
constexpr std::uint8_t KdfCounter = 0x01;
constexpr std::uint8_t KdfSeparator = 0x00;
constexpr std::size_t KdfLabelZeros = 3;

// VISA2: the last two bytes of the issuer security domain's AID (bytes 0..1) and the IC serial number (4..7).
TBytes Visa2Half(const TBytes& kdd, std::uint8_t marker, std::uint8_t keyNumber)
{
    return {kdd[0], kdd[1], kdd[4], kdd[5], kdd[6], kdd[7], marker, keyNumber};
}

TBytes DiversifyVisa2(const TBytes& masterKey, const TBytes& kdd, std::uint8_t keyNumber)
{
    TBytes data = Visa2Half(kdd, LeftMarker, keyNumber);
    const TBytes right = Visa2Half(kdd, RightMarker, keyNumber);
    data.insert(data.end(), right.begin(), right.end());
    return TdesEcbEncrypt(data, masterKey);
}

TBytes DiversifyKdf(const TBytes& masterKey, const TBytes& kdd, std::uint8_t keyNumber)
{
    TBytes data{KdfCounter};
    data.insert(data.end(), KdfLabelZeros, 0x00);
    data.push_back(keyNumber);
    data.push_back(KdfSeparator);
    data.insert(data.end(), kdd.begin(), kdd.end());
    // One CMAC block is the whole of an AES-128 key.
    return AesCmac(data, masterKey);
}

} // namespace

std::optional<EKeyDiversification> ParseKeyDiversification(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.empty() || lower == "none")
        return EKeyDiversification::None;
    if (lower == "emv")
        return EKeyDiversification::EmvCps;
    if (lower == "visa2")
        return EKeyDiversification::Visa2;
    if (lower == "kdf")
        return EKeyDiversification::Kdf;
    return std::nullopt;
}

std::string_view KeyDiversificationName(EKeyDiversification scheme)
{
    switch (scheme) {
    case EKeyDiversification::EmvCps:
        return "EMV";
    case EKeyDiversification::Visa2:
        return "VISA2";
    case EKeyDiversification::Kdf:
        return "KDF";
    case EKeyDiversification::None:
        break;
    }
    return "NONE";
}

bool KeyDiversificationFits(EKeyDiversification scheme, int protocol)
{
    switch (scheme) {
    case EKeyDiversification::None:
        return true;
    case EKeyDiversification::EmvCps:
    case EKeyDiversification::Visa2:
        return protocol == 2;
    case EKeyDiversification::Kdf:
        return protocol == 3;
    }
    return false;
}

TBytes DiversifyStaticKey(EKeyDiversification scheme, const TBytes& masterKey, const TBytes& diversificationData,
                          std::uint8_t keyNumber)
{
    if (scheme == EKeyDiversification::None)
        return masterKey;
    if (diversificationData.size() != KeyDiversificationDataSize)
        throw std::invalid_argument("key diversification data must be 10 bytes, not " +
                                    std::to_string(diversificationData.size()));
    switch (scheme) {
    case EKeyDiversification::EmvCps:
        return DiversifyCardKey(masterKey,
                                TBytes(diversificationData.begin() + EmvDataOffset,
                                       diversificationData.begin() + EmvDataOffset + EmvDataSize),
                                keyNumber);
    case EKeyDiversification::Visa2:
        return DiversifyVisa2(masterKey, diversificationData, keyNumber);
    case EKeyDiversification::Kdf:
        return DiversifyKdf(masterKey, diversificationData, keyNumber);
    case EKeyDiversification::None:
        break;
    }
    return masterKey;
}

} // namespace quillon
