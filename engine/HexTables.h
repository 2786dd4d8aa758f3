// Hex digit tables shared by the engine's parsing and its log: every command and every dump passes through them.
#pragma once

#include <array>

namespace quillon::hextables {

inline constexpr char HexDigits[] = "0123456789ABCDEF";

/// The two upper-case hex digits of each byte value.
inline constexpr auto HexPairs = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (unsigned value = 0; value < table.size(); ++value)
        table[value] = {HexDigits[value >> 4], HexDigits[value & 0x0F]};
    return table;
}();

} // namespace quillon::hextables
