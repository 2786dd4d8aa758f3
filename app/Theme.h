// The window's colours in one table, each with a light and a dark variant, so that every control reads on
// either kind of palette.
#pragma once

#include <QColor>
#include <QPalette>

namespace quillon::ui::theme {

/// True when the palette's text background is dark; the one test every control asks.
bool IsDark(const QPalette& palette);

/// The window's named colours.
enum class TColour
{
    Muted,      ///< grey labels: reader name, version, maker, the list in single-script mode
    RunOk,      ///< a run in progress or completed
    RunFailed,  ///< a run that stopped at a failing line, the unreachable-service label
    Link,       ///< the maker label under the mouse
    LogHeading, ///< the log's styles 1, 2, 3, 5 and 6; style 4 is RunFailed
    LogSubheading,
    LogKeywords,
    LogComments,
    LogExplanation,
    ScriptComment, ///< the editor's highlighting
    ScriptDirective,
    ScriptHex,
    ScriptExpected,
    ScriptStatus,
    ScriptVariable,
    ScriptBuffer,
    Breakpoint, ///< the editor's gutter mark
    PausedLine, ///< background of the line a paused run waits before
};

/// The colour on a palette of the given kind.
QColor Colour(TColour colour, bool dark);
inline QColor Colour(TColour colour, const QPalette& palette)
{
    return Colour(colour, IsDark(palette));
}

/// The colour of a log style (logstyle::) on the palette; normal text takes the palette's own.
QColor LogStyleColour(int style, const QPalette& palette);

} // namespace quillon::ui::theme
