// One run of a script through the engine, framed by its start and execution-time lines; the window and
// the command-line runner both run scripts through it so that they behave alike.
#pragma once

#include "libApduEngine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

/// What a run did, for the caller's status display and exit code.
struct TRunOutcome
{
    int LinesTotal = 0;    ///< lines in the script
    int LinesRun = 0;      ///< lines executed, the failing one included
    int StoppedAtLine = 0; ///< 1-based number of the line that failed; 0 when every line ran
    bool Completed = true; ///< no line failed and the run was not stopped
    bool Stopped = false;  ///< a stop request ended the run; StoppedAtLine is the line it did not finish or start
    int StatusErrors = 0;  ///< counters after the run
    int DataErrors = 0;
    int SyntaxErrors = 0;
    int ErrorCount = 0;
    bool PoweredOff = false; ///< the card was still connected at the end and was powered off
    int64_t ElapsedMs = 0;   ///< time from the start line to the execution-time line
    /// Why the run did not pass: the reason of the line that failed, or else of the first error counted in a line
    /// that went on (a line of a .call'ed file); empty when neither happened.
    TLineReason Reason;
    int ReasonLine = 0; ///< 1-based number of the run's line that Reason belongs to
};

/// The framing lines of a run, in the keywords style straight to the sink, for other runners that frame their
/// lines as a run does: "Started: " with the start time, "Script execution time: " with the elapsed time, and
/// the line that says a stop request ended the run before (or in) line `line` of `total`.
void WriteRunStartLine(TApduEngine& engine, const TDateTime& started);
void WriteRunTimeLine(TApduEngine& engine, int64_t elapsedMs);
void WriteRunStopLine(TApduEngine& engine, bool inLine, int line, int total);
/// What every runner does before a line: lets the sink pump the window's events (whatever the list state), then
/// tells whether a stop request ends the run before that line.
bool StopRequestedBeforeLine(TApduEngine& engine);

/// Prepares the engine, runs lines until one fails, powers the card off and writes the framing lines.
/// The framing lines go straight to the engine's log sink in the keywords style, so that a script's
/// .list_off does not hide them.
class TScriptRun
{
public:
    /// Called before each line with its 1-based number and the number of lines.
    using TProgress = std::function<void(int line, int total)>;

    explicit TScriptRun(TApduEngine& engine) : engine_(engine) {}

    /// Clears the variables, sets the reader name, resets the counters, switches per-line refresh off,
    /// writes "Started: ", executes the lines until one returns a negative result, then switches refresh
    /// back on, powers off a connected card and writes "Script execution time: ". If a line throws, the
    /// closing steps still run and the exception is passed on. Before every line, also of a .call'ed file, the
    /// sink pumps events, whatever the list state; a stop request (TApduEngine::RequestStop) then ends the run
    /// before that line. The request is left set for the caller to clear. Relative .call names resolve against
    /// the engine's base folder (TApduEngine::SetBaseFolder).
    TRunOutcome Run(const std::vector<std::string>& lines, const std::string& readerName,
                    const TProgress& progress = {});

private:
    void Close(TRunOutcome& outcome, int64_t startTick);

    TApduEngine& engine_;
};

} // namespace quillon
