// The run sequence shared by the window and the command-line runner, the clock and the time formats.
#include "ScriptRun.h"

#include "RunEvents.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillon {
namespace {

// The framing texts live in one place so that TScriptRun::Run and the WriteRun*Line helpers used
// by other runners write identical lines.
constexpr std::string_view StartedPrefix = "Started: ";
constexpr std::string_view ExecutionTimePrefix = "Script execution time: ";
constexpr int64_t MsPerSecond = 1000;
constexpr int64_t MsPerMinute = 60 * MsPerSecond;
constexpr int64_t MsPerHour = 60 * MsPerMinute;
constexpr int64_t HoursPerDay = 24;

void WriteFrameLine(TApduEngine& engine, std::string text)
{
    if (TLogSink* sink = engine.LogView())
        sink->AddLine(text, logstyle::KEYWORDS);
}

std::string StopText(const char* where, int line, int total)
{
    return "Run stopped " + std::string(where) + " line " + std::to_string(line) + " of " + std::to_string(total);
}

} // namespace

void WriteRunStartLine(TApduEngine& engine, const TDateTime& started)
{
    WriteFrameLine(engine, std::string(StartedPrefix) + FormatDateTime(started));
}

void WriteRunTimeLine(TApduEngine& engine, int64_t elapsedMs)
{
    WriteFrameLine(engine, std::string(ExecutionTimePrefix) + FormatElapsed(elapsedMs));
}

void WriteRunStopLine(TApduEngine& engine, bool inLine, int line, int total)
{
    WriteFrameLine(engine, StopText(inLine ? "in" : "before", line, total));
}

bool StopRequestedBeforeLine(TApduEngine& engine)
{
    // Once per line, whatever the log lets through: under .list_off no line reaches the sink, and the window
    // would neither repaint nor see its Stop until the end.
    if (TLogSink* sink = engine.LogView())
        sink->PumpEvents();
    return engine.StopRequested();
}

void NotifyRunStarted(TApduEngine& engine, const std::string& reader)
{
    for (TRunObserver* observer : engine.Observers())
        observer->RunStarted(reader);
}

int RunObservedLine(TApduEngine& engine, const std::string& line, int number, std::string& response,
                    TRunOutcome& outcome)
{
    // The observers may change while a line runs (a host that stops listening); each event goes to those there now.
    for (TRunObserver* observer : engine.Observers())
        observer->LineStarted(number, line);
    // Stays 0 only if ExecuteLine throws, and that path rethrows, so the value is never returned
    // unset.
    int result = 0;
    try {
        result = engine.ExecuteLine(line, response);
    } catch (const std::exception& failure) {
        // Kind 0 marks a reason that is not one of the counted error kinds.
        const TLineReason reason{0, std::string("the run stopped: ") + failure.what()};
        outcome.Reason = reason;
        outcome.ReasonLine = number;
        for (TRunObserver* observer : engine.Observers())
            observer->LineEnded(number, -1, reason);
        // The observers and the outcome already hold the reason; the caller's catch closes the
        // run.
        throw;
    }
    const TLineReason& reason = engine.LastFailure();
    // A failed line explains the run; before it, the first error that a line got over (in a .call'ed file) does.
    if (!reason.Empty() && (result < 0 || outcome.Reason.Empty())) {
        outcome.Reason = reason;
        outcome.ReasonLine = number;
    }
    // Passing lines hand observers this empty reason, so a reason left by a line that recovered
    // inside a .call'ed file reaches only the outcome, not LineEnded.
    static const TLineReason none;
    for (TRunObserver* observer : engine.Observers())
        observer->LineEnded(number, result, result < 0 ? reason : none);
    return result;
}

void NotifyRunEnded(TApduEngine& engine, ERunEnd end, const TRunOutcome& outcome)
{
    for (TRunObserver* observer : engine.Observers())
        observer->RunEnded(end, outcome);
}

ERunEnd RunEndOf(const TRunOutcome& outcome)
{
    // Checked first because a stopped run also has Completed false and would otherwise read as
    // Failed.
    if (outcome.Stopped)
        return ERunEnd::Stopped;
    return outcome.Completed ? ERunEnd::Done : ERunEnd::Failed;
}

TDateTime TSystemClock::Now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Before the epoch the remainder is negative, for example -250, which the return turns into
    // 750.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(ms < 0 ? ms + 1000 : ms)};
}

int64_t TSystemClock::TickMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TApduEngine::SetClock(TClock* clock)
{
    // A null clock selects this one system clock, shared by every engine that asks for it.
    static TSystemClock systemClock;
    clock_ = clock != nullptr ? clock : &systemClock;
}

std::string FormatDateTime(const TDateTime& time)
{
    char text[48];
    // Day.month.year, then hour-minute-second and milliseconds, each zero-padded to a fixed width.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d-%02d-%02d.%03d", time.Day, time.Month, time.Year, time.Hour,
                  time.Minute, time.Second, time.Millisecond);
    return text;
}

std::string FormatElapsed(int64_t milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    char text[32];
    // Example: 3723004 ms gives hours 1, minutes 62 % 60 = 2, seconds 3723 % 60 = 3 and ms 4, so
    // "01-02-03.004"; hours wrap at 24, so 25 hours prints as "01".
    std::snprintf(text, sizeof text, "%02d-%02d-%02d.%03d", static_cast<int>(milliseconds / MsPerHour % HoursPerDay),
                  static_cast<int>(milliseconds / MsPerMinute % 60), static_cast<int>(milliseconds / MsPerSecond % 60),
                  static_cast<int>(milliseconds % MsPerSecond));
    return text;
}

std::string FormatDuration(int64_t milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    char text[32];
    // The APDU duration shows only minutes, seconds and milliseconds; minutes wrap at 60, so 61
    // minutes prints as "01".
    std::snprintf(text, sizeof text, "%02d-%02d.%03d", static_cast<int>(milliseconds / MsPerMinute % 60),
                  static_cast<int>(milliseconds / MsPerSecond % 60), static_cast<int>(milliseconds % MsPerSecond));
    return text;
}

TRunOutcome TScriptRun::Run(const std::vector<std::string>& lines, const std::string& readerName,
                            const TProgress& progress)
{
    TRunOutcome outcome;
    outcome.LinesTotal = static_cast<int>(lines.size());

    // Variables, reader name and counters are reset here so that nothing carries over from an
    // earlier run on the same engine.
    engine_.Defines().Clear();
    engine_.SetReaderName(readerName);
    engine_.ResetErrorCounters();

    TClock& clock = engine_.Clock();
    const TDateTime started = clock.Now();
    const int64_t startTick = clock.TickMs();
    // Per-line refresh stays off for the whole run; Close turns it back on on both the normal and
    // the exception path.
    engine_.SetRefreshLog(false);
    try {
        WriteFrameLine(engine_, std::string(StartedPrefix) + FormatDateTime(started));
        NotifyRunStarted(engine_, readerName);
        std::string response;
        for (int i = 0; i < outcome.LinesTotal; ++i) {
            if (StopRequestedBeforeLine(engine_)) {
                outcome.Completed = false;
                outcome.Stopped = true;
                outcome.StoppedAtLine = i + 1;
                WriteFrameLine(engine_, StopText("before", i + 1, outcome.LinesTotal));
                break;
            }
            if (progress)
                progress(i + 1, outcome.LinesTotal);
            // Counted before the line runs, so LinesRun includes a line that fails or throws.
            ++outcome.LinesRun;
            if (RunObservedLine(engine_, lines[static_cast<size_t>(i)], i + 1, response, outcome) < 0) {
                outcome.Completed = false;
                outcome.StoppedAtLine = i + 1;
                // A negative result together with a pending stop means the stop came inside this
                // line, such as in a .call'ed file, so the run counts as stopped rather than
                // failed.
                if (engine_.StopRequested()) {
                    outcome.Stopped = true;
                    WriteFrameLine(engine_, StopText("in", i + 1, outcome.LinesTotal));
                }
                break;
            }
        }
    } catch (...) {
        outcome.Completed = false;
        // LinesRun already counts the throwing line, so this is its number; 0 when the throw came
        // before any line.
        outcome.StoppedAtLine = outcome.LinesRun;
        Close(outcome, startTick);
        NotifyRunEnded(engine_, ERunEnd::Failed, outcome);
        throw;
    }
    // Close runs before RunEnded so that observers receive the final counters and elapsed time.
    Close(outcome, startTick);
    NotifyRunEnded(engine_, RunEndOf(outcome), outcome);
    return outcome;
}

void TScriptRun::Close(TRunOutcome& outcome, int64_t startTick)
{
    // Refresh goes back on first so that the execution-time line and what follows are shown.
    engine_.SetRefreshLog(true);
    if (engine_.CardConnected()) {
        engine_.PowerOff();
        outcome.PoweredOff = true;
    }
    // Measured after power-off, so the elapsed time includes it.
    outcome.ElapsedMs = engine_.Clock().TickMs() - startTick;
    WriteFrameLine(engine_, std::string(ExecutionTimePrefix) + FormatElapsed(outcome.ElapsedMs));
    if (TLogSink* sink = engine_.LogView())
        sink->Refresh();
    // Copied last, after power-off, so that the counters include anything that power-off added.
    outcome.StatusErrors = engine_.StatusErrors();
    outcome.DataErrors = engine_.DataErrors();
    outcome.SyntaxErrors = engine_.SyntaxErrors();
    outcome.ErrorCount = engine_.ErrorCount();
}

} // namespace quillon
