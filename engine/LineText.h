// The text of script lines: normalising, comments, hex pairs and the command's hex turned into bytes, with the
// column of what is wrong in the line as written. Internal to the engine.
#pragma once

#include "HexTables.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::linetext {

constexpr char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr int NibbleOf(unsigned c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Every command's digits and every response's bytes pass through these; tables keep them to a look-up.
inline constexpr auto Nibbles = [] {
    std::array<int8_t, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c)
        table[c] = static_cast<int8_t>(NibbleOf(c));
    return table;
}();

void UpperInPlace(std::string& text);
void RemoveBlanks(std::string& text);
bool StartsWith(std::string_view text, std::string_view prefix);
/// The byte of two hex digits at `at`, or -1 when either is not hex.
int PairAt(std::string_view text, size_t at);
/// Upper-case hex of `bytes`, replacing `text`.
void AssignHex(std::string& text, const uint8_t* bytes, size_t count);
std::string TrimBlanks(std::string_view text);

/// Stage 1: trimmed, tabs as blanks, runs of blanks as one, ASCII letters in lower case.
void Normalise(const std::string& raw, std::string& work);
bool IsComment(std::string_view work);
/// Stage 4: a ";" outside parentheses starts a comment.
void CutTrailingComment(std::string& work);
/// " [0012]": the label of a line of an included file.
std::string LineLabel(int number);

/// Why a command's hex did not become bytes.
struct THexFault
{
    bool Odd = false; ///< an odd number of digits; otherwise a character that is not a hex digit
    size_t Index = 0; ///< where in the hex text (the character, or the last digit when odd)
};

/// The bytes of a command's hex digits (no blanks), into `bytes`; false with `fault` when they are not pairs of
/// hex digits.
bool ParseCommandHex(std::string_view hex, std::vector<uint8_t>& bytes, THexFault& fault);

/// The reason of a command's hex fault, with the column (1-based) in the line as written when the command came
/// from the line unchanged (no variable or buffer put into it). `command` is the hex text that was parsed.
std::string HexFaultText(const std::string& rawLine, std::string_view command, const THexFault& fault);

} // namespace quillon::linetext
