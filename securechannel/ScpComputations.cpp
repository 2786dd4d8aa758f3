// The GlobalPlatform secure-channel computations, built on the cipher primitives.
#include "ScpComputations.h"

#include <algorithm>

namespace quillon {

namespace {

constexpr std::uint8_t PaddingMarker = 0x80;
constexpr std::size_t CryptogramSize = 8;
constexpr std::size_t Scp02DerivationZeros = 12;
constexpr std::size_t Scp03LabelSize = 11;
constexpr std::uint8_t Scp03SeparationIndicator = 0x00;
constexpr std::uint8_t Scp03Counter = 0x01;
constexpr std::uint8_t DiversifyLeft = 0xF0;
constexpr std::uint8_t DiversifyRight = 0x0F;
constexpr std::string_view ExternalAuthenticateHeader = "8482";
constexpr std::string_view ExternalAuthenticateP2Lc = "0010";
constexpr std::string_view Scp01MacPadding = "800000";
constexpr std::uint8_t ExternalAuthenticateCla = 0x84;
constexpr std::uint8_t ExternalAuthenticateIns = 0x82;
constexpr std::uint8_t ExternalAuthenticateP2 = 0x00;
constexpr std::uint8_t ExternalAuthenticateLc = 0x10;

void Append(TBytes& to, const TBytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

TBytes LastBlock(const TBytes& cipherText)
{
    if (cipherText.size() < CryptogramSize)
        return cipherText;
    return TBytes(cipherText.end() - CryptogramSize, cipherText.end());
}

// TDEA-CBC(first || second || 80 00..00): the shape of every SCP01 and SCP02 cryptogram.
TBytes TdesCryptogram(const TBytes& key, const TBytes& first, const TBytes& second)
{
    TBytes data = first;
    Append(data, second);
    data.push_back(PaddingMarker);
    data.resize(data.size() + CryptogramSize - 1, 0);
    return LastBlock(TdesCbcEncrypt(data, key));
}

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
    TBytes data{static_cast<std::uint8_t>(constant >> 8), static_cast<std::uint8_t>(constant & 0xFF)};
    Append(data, sequenceCounter);
    data.resize(data.size() + Scp02DerivationZeros, 0);
    return TdesCbcEncrypt(data, staticKey);
}

TBytes Scp02CardCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData)
{
    return TdesCryptogram(sessionEnc, hostChallenge, cardData);
}

TBytes Scp02HostCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData)
{
    return TdesCryptogram(sessionEnc, cardData, hostChallenge);
}

TBytes Scp03Derive(const TBytes& key, std::uint8_t constant, std::uint16_t lengthBits, const TBytes& hostChallenge,
                   const TBytes& cardChallenge)
{
    TBytes data(Scp03LabelSize, 0);
    data.push_back(constant);
    data.push_back(Scp03SeparationIndicator);
    data.push_back(static_cast<std::uint8_t>(lengthBits >> 8));
    data.push_back(static_cast<std::uint8_t>(lengthBits & 0xFF));
    data.push_back(Scp03Counter);
    Append(data, hostChallenge);
    Append(data, cardChallenge);
    TBytes tag = AesCmac(data, key);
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
    Append(data, {ExternalAuthenticateCla, ExternalAuthenticateIns, securityLevel, ExternalAuthenticateP2,
                  ExternalAuthenticateLc});
    Append(data, hostCryptogram);
    return AesCmac(data, sessionMac);
}

TBytes Scp01DeriveSessionKey(const TBytes& staticKey, const TBytes& hostChallenge, const TBytes& cardChallenge)
{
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
    std::string input(ExternalAuthenticateHeader);
    input += securityLevelHex;
    input += ExternalAuthenticateP2Lc;
    input += BytesToHex(hostCryptogram);
    input += Scp01MacPadding;
    return LastBlock(TdesCbcEncrypt(HexToBytes(input), sessionMac));
}

TBytes DiversifyCardKey(const TBytes& masterKey, const TBytes& diversificationData, std::uint8_t keyNumber)
{
    TBytes data = diversificationData;
    data.push_back(DiversifyLeft);
    data.push_back(keyNumber);
    Append(data, diversificationData);
    data.push_back(DiversifyRight);
    data.push_back(keyNumber);
    return TdesEcbEncrypt(data, masterKey);
}

} // namespace quillon
