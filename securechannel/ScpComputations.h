// Session keys, cryptograms and authentication MACs of the GlobalPlatform secure channels SCP01, SCP02
// and SCP03, as plain functions on bytes, apart from any card or script plumbing.
#pragma once

#include "CipherPrimitives.h"

#include <cstdint>
#include <string_view>

namespace quillon {

// --- SCP02 (two-key triple DES) -------------------------------------------------------------------

/// Derivation constants of the SCP02 session keys.
inline constexpr std::uint16_t Scp02ConstantEnc = 0x0182;
inline constexpr std::uint16_t Scp02ConstantMac = 0x0101;
inline constexpr std::uint16_t Scp02ConstantDek = 0x0181;

/// TDEA-CBC of constant || sequence counter || 12 zero bytes under the static key: 16 bytes.
TBytes Scp02DeriveSessionKey(const TBytes& staticKey, const TBytes& sequenceCounter, std::uint16_t constant);
/// Last block of TDEA-CBC(host challenge || card data || 80 00..00) under S-ENC. The card data are the
/// sequence counter and the card challenge, 8 bytes.
TBytes Scp02CardCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData);
/// Last block of TDEA-CBC(card data || host challenge || 80 00..00) under S-ENC.
TBytes Scp02HostCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardData);

// --- SCP03 (AES-128, CMAC-based key derivation) ---------------------------------------------------

/// Derivation constants of the SCP03 keys and cryptograms.
inline constexpr std::uint8_t Scp03ConstantCardCryptogram = 0x00;
inline constexpr std::uint8_t Scp03ConstantHostCryptogram = 0x01;
inline constexpr std::uint8_t Scp03ConstantEnc = 0x04;
inline constexpr std::uint8_t Scp03ConstantMac = 0x06;
inline constexpr std::uint8_t Scp03ConstantRmac = 0x07;
/// Output lengths in bits.
inline constexpr std::uint16_t Scp03KeyBits = 128;
inline constexpr std::uint16_t Scp03CryptogramBits = 64;

/// First lengthBits/8 bytes of AES-CMAC over 11 zero bytes || constant || 00 || L (2 bytes) || 01 ||
/// host challenge || card challenge.
TBytes Scp03Derive(const TBytes& key, std::uint8_t constant, std::uint16_t lengthBits, const TBytes& hostChallenge,
                   const TBytes& cardChallenge);
/// 8 bytes, derived from S-MAC with constant 00.
TBytes Scp03CardCryptogram(const TBytes& sessionMac, const TBytes& hostChallenge, const TBytes& cardChallenge);
/// 8 bytes, derived from S-MAC with constant 01.
TBytes Scp03HostCryptogram(const TBytes& sessionMac, const TBytes& hostChallenge, const TBytes& cardChallenge);
/// Full 16-byte AES-CMAC of chaining value || 84 82 level 00 10 || host cryptogram under S-MAC. The first
/// 8 bytes are the C-MAC sent with EXTERNAL AUTHENTICATE, the whole tag chains to the next command.
/// The procedures always authenticate at security level 00.
TBytes Scp03ExternalAuthMac(const TBytes& chainingValue, const TBytes& sessionMac, const TBytes& hostCryptogram,
                            std::uint8_t securityLevel = 0);

// --- SCP01 (two-key triple DES) -------------------------------------------------------------------

/// Key numbers of the diversified ENC and MAC keys.
inline constexpr std::uint8_t DiversifyEncKey = 0x01;
inline constexpr std::uint8_t DiversifyMacKey = 0x02;

/// TDEA-ECB of CC[4..7] || HC[0..3] || CC[0..3] || HC[4..7] under the static key: 16 bytes.
TBytes Scp01DeriveSessionKey(const TBytes& staticKey, const TBytes& hostChallenge, const TBytes& cardChallenge);
/// Last block of TDEA-CBC(host challenge || card challenge || 80 00..00) under S-ENC.
TBytes Scp01CardCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardChallenge);
/// Last block of TDEA-CBC(card challenge || host challenge || 80 00..00) under S-ENC.
TBytes Scp01HostCryptogram(const TBytes& sessionEnc, const TBytes& hostChallenge, const TBytes& cardChallenge);
/// Full TDEA CBC-MAC (zero IV) of "8482" + level digits + "0010" + host cryptogram + "800000" under S-MAC;
/// the level is given as the hex digits the script wrote. Throws TConversionError on non-hex level digits.
TBytes Scp01ExternalAuthMac(const TBytes& sessionMac, std::string_view securityLevelHex, const TBytes& hostCryptogram);
/// Card static key from a master key: TDEA-ECB(D6 || F0 || n || D6 || 0F || n), D6 being six bytes of the
/// card's key diversification data (its bytes 4 to 9).
TBytes DiversifyCardKey(const TBytes& masterKey, const TBytes& diversificationData, std::uint8_t keyNumber);

} // namespace quillon
