// Hex conversions and small byte-string helpers of the virtual card.
#include "Bytes.h"

#include <algorithm>
#include <stdexcept>

namespace quillon::vcard {

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<TBytes> ParseHex(std::string_view text)
{
    TBytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':')
            continue;
        const int v = HexDigitValue(c);
        if (v < 0)
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

TBytes Hex(std::string_view text)
{
    auto bytes = ParseHex(text);
    if (!bytes)
        throw std::invalid_argument("bad hex text: " + std::string(text));
    return *bytes;
}

std::string ToHex(const TBytes& bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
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
    if (offset >= bytes.size())
        return {};
    const std::size_t end = offset + std::min(count, bytes.size() - offset);
    return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

TBytes BigEndian(std::uint32_t value, std::size_t width)
{
    TBytes out(width);
    for (std::size_t i = 0; i < width; ++i)
        out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

} // namespace quillon::vcard
