// Hex text for byte strings: two digits a byte, high nibble first, as settings, traces and tests write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Value of one hex digit (either case), or -1.
int HexDigitValue(char c);

/// Strict hex to bytes: blanks, tabs and colons are skipped; an odd digit count or another character gives no value.
std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text);

/// Upper-case hex, two digits a byte, no separators.
std::string HexText(std::span<const std::uint8_t> bytes);

} // namespace quillon
