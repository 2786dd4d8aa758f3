// Script line text: normalising, comments, hex pairs, and a command's hex as bytes with the column of a fault.
#include "LineText.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::linetext {
namespace {

using hextables::HexPairs;

// Tabs as blanks and ASCII letters in lower case, one look-up a character.
constexpr auto NormalChars = [] {
    std::array<char, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c)
        table[c] = c == '\t' ? ' ' : Lower(static_cast<char>(c));
    return table;
}();

// Long lines (extended commands of tens of thousands of digits) are read eight characters at a time, in one
// machine word; a word that holds anything unusual goes through the character-by-character path.
using Word = uint64_t;
constexpr size_t WordSize = sizeof(Word);
constexpr Word Ones = 0x0101010101010101ULL;
constexpr Word Highs = 0x8080808080808080ULL;
constexpr bool WordsLittleEndian = std::endian::native == std::endian::little;
// Below this many characters a line of the usual kind (groups of a few digits between blanks) gains nothing from
// words: nearly every word holds a blank, and the test costs more than it saves.
constexpr size_t WordsFrom = 64;

Word LoadWord(const char* at)
{
    Word word;
    std::memcpy(&word, at, WordSize);
    return word;
}

/// Non-zero when any byte of `word` is `value`.
constexpr Word HasByte(Word word, uint8_t value)
{
    const Word x = word ^ (Ones * value);
    return (x - Ones) & ~x & Highs;
}

/// The high bit of each byte that lies in [low, high] (ASCII only); sums stay inside their byte.
constexpr Word InRange(Word word, uint8_t low, uint8_t high)
{
    const Word seven = word & ~Highs;
    return ~word & Highs & (seven + Ones * (0x80 - low)) & ~(seven + Ones * (0x7F - high));
}

/// ASCII capitals in lower case, every other byte as it was.
constexpr Word LowerWord(Word word)
{
    return word | (InRange(word, 'A', 'Z') >> 2);
}

static_assert(LowerWord(0x5B5A41402F7A615FULL) == 0x5B7A61402F7A615FULL);

bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

/// Tabs as blanks, runs of blanks as one (a blank before `from` counts when `lastBlank`), ASCII letters in lower
/// case; returns the end of what was written.
char* NormaliseChars(const char* from, const char* to, char* out, bool lastBlank)
{
    for (; from < to; ++from) {
        const char c = NormalChars[static_cast<unsigned char>(*from)];
        const bool blank = c == ' ';
        if (blank && lastBlank)
            continue;
        lastBlank = blank;
        *out++ = c;
    }
    return out;
}

/// As NormaliseChars, a word at a time where a word holds no blank or tab.
[[gnu::noinline]] char* NormaliseLong(const char* from, const char* to, char* out)
{
    bool lastBlank = false;
#if defined(__SSE2__)
    // Sixteen characters at a time where the machine has the registers for it; the words below take the rest.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i beforeA = _mm_set1_epi8('A' - 1);
    const __m128i afterZ = _mm_set1_epi8('Z' + 1);
    const __m128i caseBit = _mm_set1_epi8(0x20);
    while (to - from >= 16) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chars, blank), _mm_cmpeq_epi8(chars, tab))) != 0) {
            char* const blockEnd = NormaliseChars(from, from + 16, out, lastBlank);
            if (blockEnd > out)
                lastBlank = blockEnd[-1] == ' ';
            out = blockEnd;
            from += 16;
            continue;
        }
        // Signed comparisons: bytes from 0x80 up are negative and never capitals.
        const __m128i capitals = _mm_and_si128(_mm_cmpgt_epi8(chars, beforeA), _mm_cmplt_epi8(chars, afterZ));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(chars, _mm_and_si128(capitals, caseBit)));
        out += 16;
        from += 16;
        lastBlank = false;
    }
#endif
    while (static_cast<size_t>(to - from) >= WordSize) {
        Word word = LoadWord(from);
        if ((HasByte(word, ' ') | HasByte(word, '\t')) == 0) {
            word = LowerWord(word);
            std::memcpy(out, &word, WordSize);
            out += WordSize;
            lastBlank = false;
        } else {
            char* const wordEnd = NormaliseChars(from, from + WordSize, out, lastBlank);
            if (wordEnd > out)
                lastBlank = wordEnd[-1] == ' ';
            out = wordEnd;
        }
        from += WordSize;
    }
    return NormaliseChars(from, to, out, lastBlank);
}

/// RemoveBlanks for a long command, whose few blanks sit near the start: the runs between them move whole.
[[gnu::noinline]] void RemoveBlanksLong(std::string& text)
{
    char* const base = text.data();
    const char* const end = base + text.size();
    char* out = static_cast<char*>(std::memchr(base, ' ', text.size()));
    if (out == nullptr)
        return;
    for (const char* in = out; in < end;) {
        while (in < end && *in == ' ')
            ++in;
        const void* blank = std::memchr(in, ' ', static_cast<size_t>(end - in));
        const char* next = blank != nullptr ? static_cast<const char*>(blank) : end;
        std::memmove(out, in, static_cast<size_t>(next - in));
        out += next - in;
        in = next;
    }
    text.resize(static_cast<size_t>(out - base));
}

/// The characters of a line's command as the stages leave them when nothing is put in, with their columns:
/// the comment cut, the expected data taken out, the expected status cut off, blanks dropped.
struct TCommandChars
{
    std::string Text;            // in lower case
    std::vector<size_t> Columns; // 1-based, one per character
    std::vector<size_t> Groups;  // index into Text where each blank-separated group starts
};

TCommandChars CommandChars(const std::string& raw)
{
    size_t end = raw.size();
    int depth = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '(')
            ++depth;
        else if (raw[i] == ')')
            --depth;
        else if (raw[i] == ';' && depth == 0) {
            end = i;
            break;
        }
    }
    size_t skipFrom = std::string::npos;
    size_t skipTo = std::string::npos;
    if (const size_t open = raw.find('['); open < end) {
        if (const size_t close = raw.find(']', open + 1); close < end) {
            skipFrom = open;
            skipTo = close;
        }
    }
    TCommandChars chars;
    bool inGroup = false;
    for (size_t i = 0; i < end; ++i) {
        if (i >= skipFrom && i <= skipTo)
            continue;
        if (raw[i] == '(')
            break;
        if (IsBlank(raw[i])) {
            inGroup = false;
            continue;
        }
        if (!inGroup)
            chars.Groups.push_back(chars.Text.size());
        inGroup = true;
        chars.Text += Lower(raw[i]);
        chars.Columns.push_back(i + 1);
    }
    return chars;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string CharText(char c)
{
    const auto value = static_cast<unsigned char>(c);
    if (value > ' ' && value < 0x7F && c != '\'')
        return std::string("'") + c + "'";
    char text[24];
    std::snprintf(text, sizeof text, "character 0x%02X", value);
    return text;
}

} // namespace

void UpperInPlace(std::string& text)
{
    for (char& c : text)
        c = Upper(c);
}

void RemoveBlanks(std::string& text)
{
    if (text.size() >= WordsFrom)
        RemoveBlanksLong(text);
    else
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // Each line is tried against every directive; most differ in the first character.
    if (!prefix.empty() && (text.empty() || text[0] != prefix[0]))
        return false;
    return text.substr(0, prefix.size()) == prefix;
}

int PairAt(std::string_view text, size_t at)
{
    if (at + 1 >= text.size())
        return -1;
    const int hi = Nibbles[static_cast<unsigned char>(text[at])];
    const int lo = Nibbles[static_cast<unsigned char>(text[at + 1])];
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

void AssignHex(std::string& text, const uint8_t* bytes, size_t count)
{
    text.resize(2 * count);
    char* at = text.data();
    for (size_t i = 0; i < count; ++i, at += 2) {
        at[0] = HexPairs[bytes[i]][0];
        at[1] = HexPairs[bytes[i]][1];
    }
}

std::string TrimBlanks(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

void Normalise(const std::string& raw, std::string& work)
{
    size_t begin = 0;
    size_t end = raw.size();
    while (begin < end && IsBlank(raw[begin]))
        ++begin;
    while (end > begin && IsBlank(raw[end - 1]))
        --end;
    // Written in place: the result is never longer than the trimmed line.
    work.resize(end - begin);
    char* out = work.data();
    if (end - begin >= WordsFrom)
        out = NormaliseLong(raw.data() + begin, raw.data() + end, out);
    else
        out = NormaliseChars(raw.data() + begin, raw.data() + end, out, false);
    work.resize(static_cast<size_t>(out - work.data()));
}

bool IsComment(std::string_view work)
{
    return work.empty() || work[0] == ';' || work[0] == '#' || work[0] == '*' || StartsWith(work, "//");
}

void CutTrailingComment(std::string& work)
{
    if (work.find(';') == std::string::npos)
        return;
    int depth = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        if (work[i] == '(') {
            ++depth;
        } else if (work[i] == ')') {
            --depth;
        } else if (work[i] == ';' && depth == 0) {
            work.resize(i);
            return;
        }
    }
}

std::string LineLabel(int number)
{
    char text[24];
    std::snprintf(text, sizeof text, " [%.04d]", number);
    return text;
}

bool ParseCommandHex(std::string_view hex, std::vector<uint8_t>& bytes, THexFault& fault)
{
    const size_t count = hex.size() / 2;
    bytes.resize(count);
    size_t i = 0;
#if defined(__SSE2__)
    // Eight bytes from sixteen digits where the machine has the registers for it.
    const __m128i before0 = _mm_set1_epi8('0' - 1);
    const __m128i after9 = _mm_set1_epi8('9' + 1);
    const __m128i beforeA = _mm_set1_epi8('a' - 1);
    const __m128i afterF = _mm_set1_epi8('f' + 1);
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    const __m128i letterValue = _mm_set1_epi8(9); // 'a' & 0x0F is 1, and a is ten
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    for (; 2 * i + 16 <= hex.size(); i += 8) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex.data() + 2 * i));
        const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(chars, before0), _mm_cmplt_epi8(chars, after9));
        const __m128i folded = _mm_or_si128(chars, caseBit);
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(folded, beforeA), _mm_cmplt_epi8(folded, afterF));
        if (_mm_movemask_epi8(_mm_or_si128(digits, letters)) != 0xFFFF)
            break;
        const __m128i nibbles = _mm_add_epi8(_mm_and_si128(chars, lowNibble), _mm_and_si128(letters, letterValue));
        // Each 16-bit lane holds a pair, its first digit in the low byte.
        const __m128i pairs =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, lowByte), 4), _mm_srli_epi16(nibbles, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes.data() + i), _mm_packus_epi16(pairs, pairs));
    }
#endif
    if constexpr (WordsLittleEndian) {
        // Four bytes from eight digits at once; a word with anything but hex digits is left to the loop below,
        // which finds the fault.
        for (; 2 * i + WordSize <= hex.size(); i += WordSize / 2) {
            const Word word = LoadWord(hex.data() + 2 * i);
            const Word letters = InRange(word | (Ones * 0x20), 'a', 'f');
            if ((InRange(word, '0', '9') | letters) != Highs)
                break;
            const Word nibbles = (word & (Ones * 0x0F)) + (letters >> 7) * 9;
            Word pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFULL;
            pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFULL;
            pairs |= pairs >> 16;
            const auto four = static_cast<uint32_t>(pairs);
            std::memcpy(bytes.data() + i, &four, sizeof four);
        }
    }
    for (; i < count; ++i) {
        const int hi = Nibbles[static_cast<unsigned char>(hex[2 * i])];
        const int lo = Nibbles[static_cast<unsigned char>(hex[2 * i + 1])];
        if (hi < 0 || lo < 0) {
            fault = {false, hi < 0 ? 2 * i : 2 * i + 1};
            return false;
        }
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (hex.size() % 2 == 0)
        return true;
    const size_t last = hex.size() - 1;
    fault = {Nibbles[static_cast<unsigned char>(hex[last])] >= 0, last};
    return false;
}

std::string HexFaultText(const std::string& rawLine, std::string_view command, const THexFault& fault)
{
    const TCommandChars chars = CommandChars(rawLine);
    const bool mapped = SameText(chars.Text, command);
    std::string text;
    size_t column = 0;
    if (fault.Odd) {
        text = "odd number of hex digits in the command";
        // The group of digits that is one short is where the user looks; groups may pair across blanks, so it
        // is the first group of odd length.
        if (mapped) {
            for (size_t g = 0; g < chars.Groups.size() && column == 0; ++g) {
                const size_t from = chars.Groups[g];
                const size_t to = g + 1 < chars.Groups.size() ? chars.Groups[g + 1] : chars.Text.size();
                if ((to - from) % 2 != 0)
                    column = chars.Columns[from];
            }
        }
    } else if (mapped) {
        column = chars.Columns[fault.Index];
        text = CharText(rawLine[column - 1]) + " is not a hex digit";
    } else {
        text = CharText(command[fault.Index]) + " is not a hex digit";
    }
    if (column > 0)
        return text + " (column " + std::to_string(column) + ")";
    return text + " (after variables and buffers were put in)";
}

} // namespace quillon::linetext
