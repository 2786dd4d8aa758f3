// Byte strings and hex text for the virtual card: option values, traces and tests speak hex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::vcard {

using TBytes = std::vector<std::uint8_t>;

/// Strict hex to bytes: blanks are skipped; an odd digit count or another character gives no value.
std::optional<TBytes> ParseHex(std::string_view text);

/// Hex to bytes for literals the program itself writes; throws std::invalid_argument on bad text.
TBytes Hex(std::string_view text);

/// Upper-case hex, two digits a byte, no separators.
std::string ToHex(const TBytes& bytes);

/// The concatenation of byte strings.
TBytes Concat(std::initializer_list<TBytes> parts);

/// A copy of bytes [offset, offset + count) of `bytes`, clipped to its end.
TBytes Slice(const TBytes& bytes, std::size_t offset, std::size_t count);

/// Big-endian bytes of the lowest `width` bytes of `value`.
TBytes BigEndian(std::uint32_t value, std::size_t width);

} // namespace quillon::vcard
