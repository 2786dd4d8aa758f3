// The colour table of the window.
#include "Theme.h"

#include "libApduEngine.h"

#include <array>

namespace quillon::ui::theme {
namespace {

struct TPair
{
    QRgb Light;
    QRgb Dark;
};

// Indexed by TColour. The light column keeps the colours the window always had (navy runs, red failures,
// grey labels); the dark one is lightened until it reads on a dark background.
constexpr std::array<TPair, 18> Table = {{
    {0x808080, 0xA8A8A8}, // Muted
    {0x000080, 0x8FB4FF}, // RunOk
    {0xFF0000, 0xFF6B6B}, // RunFailed
    {0x0000FF, 0x6CA6FF}, // Link
    {0x0000FF, 0x6CA6FF}, // LogHeading
    {0x000080, 0x9FB8FF}, // LogSubheading
    {0x008000, 0x66D066}, // LogKeywords
    {0x808080, 0xA8A8A8}, // LogComments
    {0x006A6A, 0x7FD8D0}, // LogExplanation: teal, apart from the blues of the dumps and the grey of comments
    {0x608060, 0x8AB08A}, // ScriptComment
    {0x800080, 0xD09AFF}, // ScriptDirective
    {0x101010, 0xDCDCDC}, // ScriptHex
    {0x0040C0, 0x6CA6FF}, // ScriptExpected
    {0xA05000, 0xFFB050}, // ScriptStatus
    {0x008080, 0x66D0D0}, // ScriptVariable
    {0xB00060, 0xFF88C0}, // ScriptBuffer
    {0xC00000, 0xE05050}, // Breakpoint
    {0xFFF3A0, 0x5A5020}, // PausedLine
}};

} // namespace

bool IsDark(const QPalette& palette)
{
    return palette.color(QPalette::Base).lightness() < 128;
}

QColor Colour(TColour colour, bool dark)
{
    const TPair& pair = Table[static_cast<size_t>(colour)];
    return QColor::fromRgb(dark ? pair.Dark : pair.Light);
}

QColor LogStyleColour(int style, const QPalette& palette)
{
    switch (style) {
    case logstyle::HEADING:
        return Colour(TColour::LogHeading, palette);
    case logstyle::SUBHEADING:
        return Colour(TColour::LogSubheading, palette);
    case logstyle::KEYWORDS:
        return Colour(TColour::LogKeywords, palette);
    case logstyle::ERROR:
        return Colour(TColour::RunFailed, palette);
    case logstyle::COMMENTS:
        return Colour(TColour::LogComments, palette);
    case logstyle::EXPLANATION:
        return Colour(TColour::LogExplanation, palette);
    default:
        return palette.color(QPalette::Text);
    }
}

} // namespace quillon::ui::theme
