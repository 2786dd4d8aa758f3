// Hex text conversions without exceptions, for callers that report bad text themselves.
#include "HexText.h"

namespace quillon {

// Accepts only ASCII hex digits; any other character, including signs and blanks, gives -1, which
// callers treat as a failure or skip earlier.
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

std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Holds the pending high nibble, or -1 when the next digit starts a byte. It survives
    // separators, so "A B" still gives the single byte AB.
    int high = -1;
    for (const char c : text) {
        // Separators may stand anywhere, also between the two digits of a byte: "0A:1b" gives 0A
        // 1B.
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
    // A leftover high nibble means an odd digit count: "ABC" gives no value.
    if (high >= 0)
        return std::nullopt;
    return out;
}

std::string HexText(std::span<const std::uint8_t> bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // The high nibble is written first; 0x3C becomes "3C".
        out.push_back(Digits[b >> 4]);
        out.push_back(Digits[b & 0x0F]);
    }
    return out;
}

} // namespace quillon
