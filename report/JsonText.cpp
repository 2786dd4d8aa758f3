// JSON string escaping with UTF-8 checked sequence by sequence.
#include "JsonText.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace quillon {
namespace {

// Bytes copied as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    // The table is built at compile time. Control bytes, DEL, the quote, the backslash and every
    // byte of 0x80 or more are left false and go through the slower path below.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c)
        plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The UTF-8 form of U+FFFD, written in place of each byte that does not start a well-formed
// sequence.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `s` (a byte of 0x80 or more), or 0 when there is none:
// overlong forms, surrogates and code points above U+10FFFF are not well formed.
size_t SequenceLength(const unsigned char* s, size_t left)
{
    const unsigned char lead = s[0];
    size_t length = 0;
    // These bounds apply to the second byte only. They are narrowed for E0 and F0 to refuse
    // overlong forms, for ED to refuse surrogates, and for F4 to refuse points above U+10FFFF. For
    // example, ED A0 80 would be U+D800, and its A0 is above 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not well formed.
    if (left < length || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!Continuation(s[i]))
            return 0;
    return length;
}

} // namespace

void AppendJsonString(std::string& out, std::string_view text)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    out.push_back('"');
    size_t i = 0;
    while (i < size) {
        size_t plainEnd = i;
        // Runs of plain bytes are appended in one call.
        while (plainEnd < size && PLAIN[bytes[plainEnd]])
            ++plainEnd;
        out.append(text.data() + i, plainEnd - i);
        i = plainEnd;
        if (i == size)
            break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const size_t length = SequenceLength(bytes + i, size - i);
            if (length == 0) {
                out.append(REPLACEMENT);
                // Only one byte is replaced, so the next byte is examined afresh; for example, C3
                // followed by 'a' gives the replacement and then 'a'.
                ++i;
            } else {
                out.append(text.data() + i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', DIGITS[c >> 4], DIGITS[c & 0x0F]};
            out.append(escaped, sizeof escaped);
        }
        }
        ++i;
    }
    out.push_back('"');
}

void AppendJsonNumber(std::string& out, long long value)
{
    // 24 bytes hold any long long, whose longest form is the 20 characters of its minimum.
    // result.ptr marks the end of the digits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

} // namespace quillon
