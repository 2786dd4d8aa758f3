// The cases of a command APDU (ISO 7816-4), read from its bytes: where Lc, the data and Le sit, in short and in
// extended form. The engine, the secure channels and the reader checks all read a command through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillon::apdu {

inline constexpr std::size_t HeaderSize = 4;            ///< CLA INS P1 P2
inline constexpr std::size_t MaxShortData = 255;        ///< Lc of a short command
inline constexpr std::size_t MaxShortAnswer = 256;      ///< Le 00 of a short command
inline constexpr std::size_t MaxExtendedData = 65535;   ///< Lc of an extended command
inline constexpr std::size_t MaxExtendedAnswer = 65536; ///< Le 0000 of an extended command
inline constexpr std::size_t StatusWordSize = 2;
/// The longest command of each form: header, the length fields, the data and Le.
inline constexpr std::size_t MaxShortCommand = HeaderSize + 1 + MaxShortData + 1;       // 261
inline constexpr std::size_t MaxExtendedCommand = HeaderSize + 3 + MaxExtendedData + 2; // 65,544
inline constexpr std::size_t MaxExtendedResponse = MaxExtendedAnswer + StatusWordSize;  // 65,538

/// Where the parts of a command lie.
struct TApduForm
{
    bool Extended = false;
    std::size_t LengthOffset = HeaderSize; ///< where the data begins: after the header and every length field
    std::size_t Lc = 0;                    ///< as the command claims (a short line may give fewer bytes)
    bool HasLe = false;
    std::size_t Le = 0;       ///< 1..65536; 256 for a short 00 and 65536 for an extended 0000
    std::size_t LeOffset = 0; ///< where Le begins (after the 00 marker in case 2E), or the end when it has none
};

/// Reads the form of `command`. A command is extended when it has more than five bytes and its fifth is 00
/// (a short Lc is never 0). Short commands are read leniently, as written: Lc may claim more or fewer bytes than
/// follow. An extended command must be exactly one of cases 2E, 3E and 4E; otherwise false with the reason.
bool ReadForm(std::span<const std::uint8_t> command, TApduForm& form, std::string& reason);

/// Appends a command header, data and Le in the form asked for: extended when `extended`, short otherwise.
/// `le` is 0 for none; 256 (short) or 65536 (extended) is written as zeros.
void AppendCommand(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> data, bool extended, std::size_t le);

} // namespace quillon::apdu
