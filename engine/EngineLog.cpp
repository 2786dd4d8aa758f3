// The engine's log operations and the layout of its hex dumps.
#include "libApduEngine.h"

#include "HexTables.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace quillon {
namespace {

constexpr size_t LabelWidth = 12;
constexpr size_t CharColumn = 66; // the character column starts right after this many characters
constexpr size_t BytesPerRow = 16;
constexpr uint8_t LastHiddenCode = 0x19;

constexpr std::string_view BannerBorder = "  ***********************";
constexpr std::string_view BannerStatus = "  *   Status Error      *";
constexpr std::string_view BannerData = "  *   Data Error        *";
constexpr std::string_view BannerSyntax = "  *   Syntax Error      *";

using hextables::HexDigits;
using hextables::HexPairs;

bool IsMaskedPair(std::string_view mask, size_t index)
{
    const size_t at = 2 * index;
    return at + 1 < mask.size() && (mask[at] == 'X' || mask[at] == 'x') && (mask[at + 1] == 'X' || mask[at + 1] == 'x');
}

// The character column shows printable bytes as Latin-1 characters (UTF-8 encoded, as every log line is).
// Control codes, ESC and the C1 range among them, print as a full stop so that card data can never steer a
// terminal that shows the log.
struct alignas(4) TDumpChar // four bytes: an entry is found by a shift and read in one load
{
    uint8_t Length;
    char Text[2];
};
static_assert(sizeof(TDumpChar) == 4);

constexpr TDumpChar DumpCharOf(unsigned value)
{
    if (value <= LastHiddenCode || (value >= 0x1A && value <= 0x1F) || (value >= 0x7F && value <= 0x9F))
        return {1, {'.', 0}};
    if (value < 0x80)
        return {1, {static_cast<char>(value), 0}};
    return {2, {static_cast<char>(0xC0 | (value >> 6)), static_cast<char>(0x80 | (value & 0x3F))}};
}

// Dumps run for every exchange; tables keep the per-byte work to a copy.
constexpr auto DumpChars = [] {
    std::array<TDumpChar, 256> table{};
    for (unsigned value = 0; value < table.size(); ++value)
        table[value] = DumpCharOf(value);
    return table;
}();

// Where each byte's pair starts after the label: three characters a byte, a gap after every fourth and
// another after every eighth.
constexpr auto PairOffsets = [] {
    std::array<uint8_t, BytesPerRow + 1> table{};
    for (size_t k = 0; k < table.size(); ++k)
        table[k] = static_cast<uint8_t>(LabelWidth + 3 * k + k / 4 + k / 8);
    return table;
}();
static_assert(PairOffsets[BytesPerRow] == CharColumn);

// A full row: label, 16 pairs with their group gaps, the separator and up to two bytes a character.
constexpr size_t RowCapacity = CharColumn + 2 + 2 * BytesPerRow;

char* AppendDumpChars(char* at, const uint8_t* bytes, size_t from, size_t to, std::string_view mask)
{
    // Most dumps have no mask: their loop is a plain copy from the table.
    if (mask.empty()) {
        for (size_t j = from; j < to; ++j) {
            const TDumpChar& shown = DumpChars[bytes[j]];
            std::memcpy(at, shown.Text, 2);
            at += shown.Length;
        }
        return at;
    }
    for (size_t j = from; j < to; ++j) {
        if (IsMaskedPair(mask, j)) {
            *at++ = '.';
            continue;
        }
        const TDumpChar& shown = DumpChars[bytes[j]];
        std::memcpy(at, shown.Text, 2);
        at += shown.Length;
    }
    return at;
}

/// The hex pairs of one row's bytes on their places; the gaps between them are left as they are.
void PlacePairs(char* row, const uint8_t* bytes, size_t rowStart, size_t inRow, std::string_view mask)
{
    if (mask.empty()) {
        if (inRow == BytesPerRow) {
            // A whole row, the common case of a long dump: every place is a constant.
            for (size_t k = 0; k < BytesPerRow; ++k)
                std::memcpy(row + PairOffsets[k], HexPairs[bytes[rowStart + k]].data(), 2);
            return;
        }
        for (size_t k = 0; k < inRow; ++k)
            std::memcpy(row + PairOffsets[k], HexPairs[bytes[rowStart + k]].data(), 2);
        return;
    }
    for (size_t k = 0; k < inRow; ++k) {
        char* pair = row + PairOffsets[k];
        if (IsMaskedPair(mask, rowStart + k)) {
            pair[0] = 'X';
            pair[1] = 'X';
        } else {
            std::memcpy(pair, HexPairs[bytes[rowStart + k]].data(), 2);
        }
    }
}

bool OnlyBlanks(std::string_view text)
{
    return text.find_first_not_of(' ') == std::string_view::npos;
}

} // namespace

void TApduEngine::LogLine(std::string_view text, int style)
{
    if (!logEnabled_ && style != logstyle::ERROR)
        return;
    if (logView_ == nullptr)
        return;
    logText_.assign(text);
    SendToSink(logText_, style);
}

void TApduEngine::LogScriptLine(const std::string& line, int style)
{
    if (!logEnabled_ && style != logstyle::ERROR)
        return;
    if (logView_ == nullptr)
        return;
    SendToSink(line, style);
}

void TApduEngine::SendToSink(const std::string& text, int style)
{
    logView_->AddLine(text, style);
    if (refreshLog_)
        logView_->Refresh();
    logView_->PumpEvents();
}

void TApduEngine::LogErrorLine(std::string_view text)
{
    if (logView_ == nullptr)
        return;
    logText_.assign(text);
    logView_->AddLine(logText_, logstyle::ERROR);
    logView_->Refresh();
}

void TApduEngine::LogErrorBanner(int kind)
{
    LogLine(BannerBorder, logstyle::ERROR);
    switch (kind) {
    case errorkind::STATUS:
        LogLine(BannerStatus, logstyle::ERROR);
        break;
    case errorkind::DATA:
        LogLine(BannerData, logstyle::ERROR);
        break;
    case errorkind::SYNTAX:
        LogLine(BannerSyntax, logstyle::ERROR);
        break;
    default:
        break;
    }
    LogLine(BannerBorder, logstyle::ERROR);
}

void TApduEngine::HexDump(std::string_view label, std::span<const uint8_t> bytes, int start, int count, int style,
                          std::string_view mask)
{
    if (!logEnabled_ && style != logstyle::ERROR)
        return;
    if (logView_ == nullptr)
        return;
    const bool showChars = count > 0;
    // Only bytes that exist are shown; a range beyond the data is cut, never read.
    if (start < 1)
        start = 1;
    const size_t first = static_cast<size_t>(start - 1);
    const size_t available = first < bytes.size() ? bytes.size() - first : 0;
    const int shown = count < 0 ? 0 : static_cast<int>(std::min<size_t>(static_cast<size_t>(count), available));

    const uint8_t* data = shown > 0 ? bytes.data() + first : nullptr;
    // Built in the string the sink takes: a row is handed over without a copy, cut to its length for the sink and
    // grown back after it, which leaves everything before the character column as it was.
    dumpRow_.resize(RowCapacity);
    char* row = dumpRow_.data();
    const auto sendRow = [&](const char* rowEnd) {
        dumpRow_.resize(static_cast<size_t>(rowEnd - row));
        SendToSink(dumpRow_, style);
        dumpRow_.resize(RowCapacity);
        row = dumpRow_.data();
    };
    const size_t labelLength = std::min(label.size(), LabelWidth);
    std::copy_n(label.data(), labelLength, row);
    // Blanks once: the pairs of every row land on the same places and leave the gaps alone.
    std::memset(row + labelLength, ' ', CharColumn - labelLength);
    for (size_t rowStart = 0;; rowStart += BytesPerRow) {
        const size_t inRow = std::min<size_t>(BytesPerRow, static_cast<size_t>(shown) - rowStart);
        PlacePairs(row, data, rowStart, inRow, mask);
        char* at = row + PairOffsets[inRow];
        if (inRow == BytesPerRow) {
            at[0] = '|';
            at[1] = ' ';
            at = AppendDumpChars(at + 2, data, rowStart, rowStart + inRow, mask);
            sendRow(at);
            std::memset(row, ' ', LabelWidth);
            continue;
        }
        // The last row: partial, or empty when the bytes filled whole rows.
        if (inRow == 0 && (rowStart > 0 || OnlyBlanks(std::string_view(row, LabelWidth))))
            return;
        if (showChars) {
            // A full row before may have left its pairs here.
            std::memset(at, ' ', static_cast<size_t>(row + CharColumn - at));
            at = row + CharColumn;
            at[0] = '|';
            at[1] = ' ';
            at = AppendDumpChars(at + 2, data, rowStart, rowStart + inRow, mask);
        }
        sendRow(at);
        return;
    }
}

} // namespace quillon
