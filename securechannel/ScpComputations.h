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

// --- SCP03 secure messaging (Amendment D, S8 mode) -------------------------------------------------

/// Bits of an SCP03 security level.
inline constexpr std::uint8_t Scp03LevelCmac = 0x01;
inline constexpr std::uint8_t Scp03LevelCdecryption = 0x02;
inline constexpr std::uint8_t Scp03LevelRmac = 0x10;
inline constexpr std::uint8_t Scp03LevelRencryption = 0x20;

/// Whether secure messaging runs at `level`: 01, 03, 11, 13 or 33.
bool IsScp03MessagingLevel(std::uint8_t level);

/// What both ends keep while an SCP03 session wraps its commands.
struct TScp03Messaging
{
    std::uint8_t Level = 0;
    TBytes SessionEnc;
    TBytes SessionMac;
    TBytes SessionRmac;
    /// The whole 16-byte CMAC of the last command (EXTERNAL AUTHENTICATE's to begin with).
    TBytes ChainingValue;
    /// Encryption counter of the last wrapped command; the first command after authentication uses 1.
    std::uint32_t Counter = 0;
};

/// Wraps one command (header, then optionally Lc and data, then optionally Le): class byte with bit 04, data
/// padded and encrypted under S-ENC when the level asks for it, Lc covering data and MAC, the first 8 bytes of
/// the CMAC over chaining value || header || Lc || data, then the Le. Moves the counter and chaining value on.
/// `plainData`, when given, receives the data field before encryption. Throws std::invalid_argument on a
/// command that cannot be wrapped (shorter than a header, lengths that do not add up, data too long for Lc).
/// An extended command stays extended (00 and a two-byte Lc, covered by the MAC, and a two-byte Le); a short one
/// whose wrapped Lc would pass 255 becomes extended only when `extendedAllowed` (the card takes extended lengths).
TBytes Scp03WrapCommand(TScp03Messaging& session, const TBytes& command, TBytes* plainData = nullptr,
                        bool extendedAllowed = false);

/// How an answer of a wrapped command fared.
enum class EScp03Answer
{
    Verified,       ///< `plain` holds the data and the status word
    MissingRmac,    ///< a status that carries an R-MAC came without one
    WrongRmac,      ///< the R-MAC differs
    DataWithoutMac, ///< data came with a status that carries no R-MAC
    BadEncryption   ///< the encrypted data are not whole blocks or their padding is wrong
};

/// Checks and removes the R-MAC of an answer (data then SW1 SW2) and decrypts its data, as far as the level
/// asks for them. Only 9000, 62xx and 63xx carry an R-MAC; any other status comes alone.
EScp03Answer Scp03UnwrapResponse(const TScp03Messaging& session, const TBytes& answer, TBytes& plain);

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
