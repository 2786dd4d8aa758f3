// Putting variables and buffers into a line: %NAME by its value, a buffer letter (with a range) by its hex.
#include "libApduEngine.h"

#include "LineText.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace quillon {
namespace {

using linetext::TrimBlanks;

// A variable whose value names another variable is expanded in turn; a cycle would never end.
constexpr int MaxSubstitutions = 1024;

/// A decimal number of a buffer range; anything else fails the line.
int64_t RangeNumber(std::string_view text)
{
    const std::string trimmed = TrimBlanks(text);
    int64_t value = 0;
    const char* first = trimmed.data();
    const char* last = trimmed.data() + trimmed.size();
    if (first != last && *first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (trimmed.empty() || ec != std::errc() || ptr != last)
        throw std::invalid_argument("buffer range is not a number: " + trimmed);
    return value;
}

/// Hex digits of bytes first .. last (1-based, inclusive) of a buffer; only bytes that exist. Any numbers,
/// negative or huge, select a part of the buffer or nothing.
std::string_view BufferRange(std::string_view buffer, int64_t first, int64_t last)
{
    const int64_t bytes = static_cast<int64_t>((buffer.size() + 1) / 2);
    const int64_t from = std::max<int64_t>(first, 1);
    const int64_t to = std::min<int64_t>(last, bytes);
    if (to < from)
        return {};
    const size_t offset = static_cast<size_t>(2 * (from - 1));
    return buffer.substr(offset, static_cast<size_t>(2 * (to - from + 1)));
}

/// The last byte of `count` bytes from `start`; a count of 0 or less selects nothing, and a sum beyond the
/// range of the type is simply past every buffer's end.
int64_t LastOfCount(int64_t start, int64_t count)
{
    if (count <= 0)
        return std::numeric_limits<int64_t>::min();
    if (start > std::numeric_limits<int64_t>::max() - (count - 1))
        return std::numeric_limits<int64_t>::max();
    return start + (count - 1);
}

} // namespace

int TApduEngine::ExpandVariables(std::string& text)
{
    int substitutions = 0;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) {
        if (++substitutions > MaxSubstitutions) {
            const std::string name = text.substr(at, text.find(' ', at) - at);
            LogLine("Variables refer to each other without end: " + name, logstyle::ERROR);
            LogErrorBanner(errorkind::SYNTAX);
            return FailSyntax("variables refer to each other without end: " + name);
        }
        const size_t end = text.find(' ', at);
        const size_t length = (end == std::string::npos ? text.size() : end) - at;
        const std::string_view name = std::string_view(text).substr(at, length);
        const int entry = defines_.FindVariable(name);
        if (entry == 0 || defines_.Value(entry).empty()) {
            LogErrorBanner(errorkind::SYNTAX);
            return FailSyntax("variable " + std::string(name) + (entry == 0 ? " is not defined" : " has no value"));
        }
        text.replace(at, length, defines_.Value(entry));
    }
    return 0;
}

void TApduEngine::ExpandBufferReferences(std::string& text)
{
    // Most lines refer to no buffer: one pass tells, before any buffer's search.
    bool referred = false;
    for (size_t blank = text.find(' '); blank != std::string::npos && !referred; blank = text.find(' ', blank + 1)) {
        const char letter = blank + 1 < text.size() ? text[blank + 1] : '\0';
        referred = letter >= 'a' && letter <= 'z' && !buffers_[static_cast<size_t>(letter - 'a')].empty();
    }
    if (!referred)
        return;
    for (int index = 0; index < BufferCount; ++index) {
        const std::string& buffer = buffers_[static_cast<size_t>(index)];
        if (buffer.empty())
            continue;
        const char reference[2] = {' ', static_cast<char>('a' + index)};
        const std::string_view marker(reference, 2);
        size_t from = 0;
        for (size_t blank = text.find(marker, from); blank != std::string::npos; blank = text.find(marker, from)) {
            const size_t letter = blank + 1;
            if (letter + 1 < text.size() && text[letter + 1] == '(') {
                const size_t close = text.find(')', blank);
                if (close == std::string::npos)
                    throw std::invalid_argument(std::string("buffer ") + static_cast<char>('A' + index) +
                                                " range without closing parenthesis");
                const std::string_view inner = std::string_view(text).substr(letter + 2, close - letter - 2);
                // (start;count) or (first:last); anything else is the first two bytes.
                int64_t first = 1;
                int64_t last = 2;
                if (const size_t semicolon = inner.find(';'); semicolon != std::string_view::npos) {
                    first = RangeNumber(inner.substr(0, semicolon));
                    last = LastOfCount(first, RangeNumber(inner.substr(semicolon + 1)));
                }
                if (const size_t colon = inner.find(':'); colon != std::string_view::npos) {
                    first = RangeNumber(inner.substr(0, colon));
                    last = RangeNumber(inner.substr(colon + 1));
                }
                const std::string_view selected = BufferRange(buffer, first, last);
                text.replace(letter, close - letter + 1, selected);
                from = letter + selected.size();
            } else {
                text.replace(letter, 1, buffer);
                from = letter + buffer.size();
            }
        }
    }
}

} // namespace quillon
