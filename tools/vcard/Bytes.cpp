// Hex conversions and small byte-string helpers of the virtual card.
#include "Bytes.h"

#include "HexText.h"

#include <algorithm>
#include <stdexcept>

namespace quillon::vcard {

std::optional<TBytes> ParseHex(std::string_view text)
{
    return ParseHexText(text);
}

TBytes Hex(std::string_view text)
{
    auto bytes = ParseHex(text);
    // A bad literal is a programming error, so it throws instead of returning an empty value.
    if (!bytes)
        throw std::invalid_argument("bad hex text: " + std::string(text));
    return *bytes;
}

std::string ToHex(const TBytes& bytes)
{
    return HexText(bytes);
}

TBytes Concat(std::initializer_list<TBytes> parts)
{
    TBytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TBytes Slice(const TBytes& bytes, std::size_t offset, std::size_t count)
{
    // Clipping examples: an offset at or past the end gives an empty result, and offset 3, count
    // 10 on five bytes gives the last two bytes.
    if (offset >= bytes.size())
        return {};
    const std::size_t end = offset + std::min(count, bytes.size() - offset);
    return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

TBytes BigEndian(std::uint32_t value, std::size_t width)
{
    TBytes out(width);
    // The lowest byte goes last: 0x0102 with width 3 gives 00 01 02.
    for (std::size_t i = 0; i < width; ++i)
        out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

} // namespace quillon::vcard
