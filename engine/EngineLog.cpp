// The engine's log operations and the layout of its hex dumps.
#include "libApduEngine.h"

#include <array>
#include <cstdio>

namespace quillon {
namespace {

constexpr size_t LabelWidth = 12;
constexpr size_t CharColumn = 66; // the character column starts right after this many characters
constexpr int BytesPerRow = 16;
constexpr uint8_t LastHiddenCode = 0x19;

constexpr std::string_view BannerBorder = "  ***********************";
constexpr std::string_view BannerStatus = "  *   Status Error      *";
constexpr std::string_view BannerData = "  *   Data Error        *";
constexpr std::string_view BannerSyntax = "  *   Syntax Error      *";

constexpr char HexDigits[] = "0123456789ABCDEF";

bool IsMaskedPair(std::string_view mask, int index)
{
    const size_t at = 2 * static_cast<size_t>(index);
    return at + 1 < mask.size() && (mask[at] == 'X' || mask[at] == 'x') && (mask[at + 1] == 'X' || mask[at + 1] == 'x');
}

// The character column shows printable bytes as Latin-1 characters (UTF-8 encoded, as every log line is).
// Control codes, ESC and the C1 range among them, print as a full stop so that card data can never steer a
// terminal that shows the log.
void AppendDumpChar(std::string& out, uint8_t value, bool masked)
{
    if (masked || value <= LastHiddenCode || (value >= 0x1A && value <= 0x1F) || (value >= 0x7F && value <= 0x9F)) {
        out += '.';
    } else if (value < 0x80) {
        out += static_cast<char>(value);
    } else {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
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
    logView_->AddLine(logText_, style);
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

    std::string& line = dumpRow_;
    line.assign(label.substr(0, LabelWidth));
    line.resize(LabelWidth, ' ');
    int rowStart = 0;
    for (int i = 1; i <= shown; ++i) {
        const uint8_t value = bytes[first + static_cast<size_t>(i - 1)];
        if (IsMaskedPair(mask, i - 1)) {
            line += "XX ";
        } else {
            line += HexDigits[value >> 4];
            line += HexDigits[value & 0x0F];
            line += ' ';
        }
        if (i % 4 == 0)
            line += ' ';
        if (i % 8 == 0)
            line += ' ';
        if (i % BytesPerRow == 0) {
            line += "| ";
            for (int j = rowStart; j < i; ++j)
                AppendDumpChar(line, bytes[first + static_cast<size_t>(j)], IsMaskedPair(mask, j));
            LogLine(line, style);
            line.assign(LabelWidth, ' ');
            rowStart = i;
        }
    }
    if (OnlyBlanks(line))
        return;
    if (showChars) {
        line.resize(CharColumn, ' ');
        line += "| ";
        for (int j = rowStart; j < shown; ++j)
            AppendDumpChar(line, bytes[first + static_cast<size_t>(j)], IsMaskedPair(mask, j));
    }
    LogLine(line, style);
}

} // namespace quillon
