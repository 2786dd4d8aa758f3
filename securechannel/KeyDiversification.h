// Card static keys from a master key: the diversification schemes issued cards follow, for the SCP02 (triple DES)
// and SCP03 (AES) static keys, all fed by the key diversification data of INITIALIZE UPDATE.
#pragma once

#include "CipherPrimitives.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {

/// How the static keys of a card come from the master keys.
enum class EKeyDiversification
{
    None,   ///< the keys are the card's own
    EmvCps, ///< EMV CPS: triple DES of bytes 4..9 of the data, for two-key triple DES keys
    Visa2,  ///< VISA2: triple DES of bytes 0..1 and 4..7 of the data, for two-key triple DES keys
    Kdf     ///< AES-CMAC counter-mode KDF over the data, for AES-128 keys
};

/// Length of the key diversification data, the first field of the INITIALIZE UPDATE answer.
inline constexpr std::size_t KeyDiversificationDataSize = 10;
/// Key numbers that tell the static keys apart in every scheme.
inline constexpr std::uint8_t StaticKeyEnc = 0x01;
inline constexpr std::uint8_t StaticKeyMac = 0x02;
inline constexpr std::uint8_t StaticKeyDek = 0x03;

/// A scheme by the name scripts give it, case-insensitive: none (or empty), emv, visa2, kdf; nothing otherwise.
std::optional<EKeyDiversification> ParseKeyDiversification(std::string_view name);
/// The name scripts give a scheme, in capitals as logs show it.
std::string_view KeyDiversificationName(EKeyDiversification scheme);
/// Whether a scheme derives keys of the secure channel protocol 02 or 03: the triple DES schemes serve SCP02,
/// the KDF serves SCP03; none serves both.
bool KeyDiversificationFits(EKeyDiversification scheme, int protocol);

/// The card's static key `keyNumber` from a 16-byte master key and the 10-byte key diversification data.
/// None gives the master key itself. Throws std::invalid_argument when the data are not 10 bytes.
TBytes DiversifyStaticKey(EKeyDiversification scheme, const TBytes& masterKey, const TBytes& diversificationData,
                          std::uint8_t keyNumber);

} // namespace quillon
