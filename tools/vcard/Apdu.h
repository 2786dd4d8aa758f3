// Command and response APDUs as the card sees them, with the status words it answers.
#pragma once

#include "Bytes.h"

#include <cstdint>
#include <optional>

namespace quillon::vcard {

/// Status words the card answers.
namespace sw {
constexpr std::uint16_t OK = 0x9000;
constexpr std::uint16_t BYTES_AVAILABLE = 0x6100; ///< low byte: how many bytes GET RESPONSE can fetch
constexpr std::uint16_t WRONG_LENGTH = 0x6700;
constexpr std::uint16_t CHANNEL_NOT_SUPPORTED = 0x6881;
constexpr std::uint16_t SM_NOT_SUPPORTED = 0x6882;
constexpr std::uint16_t SECURITY_STATUS = 0x6982;
constexpr std::uint16_t CONDITIONS_OF_USE = 0x6985;
constexpr std::uint16_t NO_CURRENT_EF = 0x6986;
constexpr std::uint16_t WRONG_DATA = 0x6A80;
constexpr std::uint16_t FILE_NOT_FOUND = 0x6A82;
constexpr std::uint16_t WRONG_P1P2 = 0x6A86;
constexpr std::uint16_t DATA_NOT_FOUND = 0x6A88;
constexpr std::uint16_t OFFSET_OUTSIDE = 0x6B00;
constexpr std::uint16_t WRONG_LE = 0x6C00; ///< low byte: the length the card has
constexpr std::uint16_t INS_NOT_SUPPORTED = 0x6D00;
constexpr std::uint16_t CLA_NOT_SUPPORTED = 0x6E00;
constexpr std::uint16_t NO_PRECISE_DIAGNOSIS = 0x6F00;
} // namespace sw

/// Class-byte bits of the first interindustry and the proprietary classes.
constexpr std::uint8_t CLA_SECURE_MESSAGING = 0x04;
constexpr std::uint8_t CLA_CHANNEL_MASK = 0x03;

/// One command APDU, short or extended, split into its fields.
struct TCommandApdu
{
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    TBytes data;
    /// Ne: absent for cases 1 and 3; 1..256 (short) or 1..65536 (extended) otherwise.
    std::optional<std::uint32_t> le;
    bool extended = false;

    /// The header and Lc as they arrived (what a C-MAC covers), without data and Le.
    TBytes HeaderWithLc() const;
    /// Le byte 00 (or 0000 extended): "as much as you have".
    bool LeIsMaximum() const { return le && *le == (extended ? 65536u : 256u); }
};

/// Splits raw command bytes into their fields (ISO 7816-3 cases 1 to 4, short and extended);
/// nullopt when the lengths do not add up.
std::optional<TCommandApdu> ParseCommand(const TBytes& raw);

/// A response: data and the status word.
struct TResponse
{
    TBytes data;
    std::uint16_t sw = sw::OK;

    static TResponse Status(std::uint16_t status) { return TResponse{{}, status}; }
    static TResponse Ok(TBytes bytes) { return TResponse{std::move(bytes), sw::OK}; }
    /// Data followed by SW1 SW2, as it goes back to the reader.
    TBytes Serialise() const;
};

} // namespace quillon::vcard
