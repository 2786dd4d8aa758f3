// The card session and the stepped run: both frame their lines as a full run does and leave the card
// connected between their pieces.
#include "CardSession.h"

#include "PcscErrorText.h"
#include "RunEvents.h"

#include <array>
#include <cstdio>
#include <functional>

namespace quillon {
namespace {

enum class TLoopEnd
{
    AllRan,
    Failed,
    Stopped,
    Paused,
};

// Clears the engine as a full run does and writes the start line; returns the tick the run started at.
int64_t OpenFrame(TApduEngine& engine, const std::string& readerName)
{
    engine.Defines().Clear();
    engine.SetReaderName(readerName);
    engine.ResetErrorCounters();
    TClock& clock = engine.Clock();
    const TDateTime started = clock.Now();
    const int64_t startTick = clock.TickMs();
    WriteRunStartLine(engine, started);
    NotifyRunStarted(engine, readerName);
    return startTick;
}

// The closing steps of a full run: the card powered off, the execution-time line, the totals.
void CloseFrame(TApduEngine& engine, TRunOutcome& outcome, int64_t startTick)
{
    engine.SetRefreshLog(true);
    if (engine.CardConnected()) {
        engine.PowerOff();
        outcome.PoweredOff = true;
    }
    outcome.ElapsedMs = engine.Clock().TickMs() - startTick;
    WriteRunTimeLine(engine, outcome.ElapsedMs);
    if (TLogSink* sink = engine.LogView())
        sink->Refresh();
    outcome.StatusErrors = engine.StatusErrors();
    outcome.DataErrors = engine.DataErrors();
    outcome.SyntaxErrors = engine.SyntaxErrors();
    outcome.ErrorCount = engine.ErrorCount();
    NotifyRunEnded(engine, RunEndOf(outcome), outcome);
}

// Shows what a piece of a run logged, since the run itself goes on later (or never).
void ShowLog(TApduEngine& engine)
{
    engine.SetRefreshLog(true);
    if (TLogSink* sink = engine.LogView())
        sink->Refresh();
}

// Runs lines from `next` on as a full run does (stop requests before each line, the first failing line ends
// it); `pauseBefore` may end it before a line instead. `next` is left at the line that runs next.
TLoopEnd RunLines(TApduEngine& engine, const std::vector<std::string>& lines, int& next,
                  const std::function<bool(int index)>& pauseBefore, const TScriptRun::TProgress& progress,
                  TRunOutcome& outcome)
{
    const int total = static_cast<int>(lines.size());
    std::string response;
    while (next < total) {
        if (pauseBefore && pauseBefore(next))
            return TLoopEnd::Paused;
        if (StopRequestedBeforeLine(engine)) {
            outcome.Completed = false;
            outcome.Stopped = true;
            outcome.StoppedAtLine = next + 1;
            WriteRunStopLine(engine, false, next + 1, total);
            return TLoopEnd::Stopped;
        }
        if (progress)
            progress(next + 1, total);
        ++outcome.LinesRun;
        const int index = next++;
        if (RunObservedLine(engine, lines[static_cast<size_t>(index)], index + 1, response, outcome) < 0) {
            outcome.Completed = false;
            outcome.StoppedAtLine = index + 1;
            if (engine.StopRequested()) {
                outcome.Stopped = true;
                WriteRunStopLine(engine, true, index + 1, total);
                return TLoopEnd::Stopped;
            }
            return TLoopEnd::Failed;
        }
    }
    return TLoopEnd::AllRan;
}

} // namespace

std::string SecureChannelText(const TApduEngine& engine)
{
    char text[32] = "";
    if (engine.Scp03Level() != 0)
        std::snprintf(text, sizeof text, "SCP03 $%02X", engine.Scp03Level());
    else if (engine.SecurityLevel() > 0)
        std::snprintf(text, sizeof text, "SCP02 %d", static_cast<int>(engine.SecurityLevel()));
    return text;
}

// --- TCardSession ----------------------------------------------------------------------------------

TCardSession::~TCardSession()
{
    try {
        End();
    } catch (...) {
        // A destructor cannot report it; the card is dropped when the engine's connection goes.
    }
}

bool TCardSession::CardStillThere(const std::string& readerName)
{
    if (readerName != reader_) {
        engine_.LogErrorLine("The reader changed to " + readerName + ": the card session on " + reader_ + " has ended");
        return false;
    }
    if (!engine_.CardConnected())
        return true;
    // A card taken out, reset by someone else or in a reader that went away answers the state query with an
    // error: its secure channel and its selected application are gone, so nothing the session kept holds.
    uint32_t state = 0;
    uint32_t protocol = 0;
    std::array<uint8_t, TApduEngine::AtrCapacity> atr{};
    uint32_t atrLength = TApduEngine::AtrCapacity;
    const int32_t code = engine_.Pcsc().State(engine_.CardHandle(), state, protocol, atr.data(), atrLength);
    if (code == pcsc::S_SUCCESS)
        return true;
    char head[64];
    std::snprintf(head, sizeof head, "SCardState : (%.8X) ", static_cast<unsigned>(code));
    engine_.LogErrorLine(head + PcscErrorText(code));
    engine_.CountError(errorkind::STATUS);
    return false;
}

TRunOutcome TCardSession::Run(const std::vector<std::string>& lines, const std::string& readerName,
                              const TProgress& progress)
{
    TRunOutcome outcome;
    outcome.LinesTotal = static_cast<int>(lines.size());
    if (!open_) {
        startTick_ = OpenFrame(engine_, readerName);
        reader_ = readerName;
        open_ = true;
    }
    const int status = engine_.StatusErrors();
    const int data = engine_.DataErrors();
    const int syntax = engine_.SyntaxErrors();
    auto countErrors = [&] {
        outcome.StatusErrors = engine_.StatusErrors() - status;
        outcome.DataErrors = engine_.DataErrors() - data;
        outcome.SyntaxErrors = engine_.SyntaxErrors() - syntax;
        outcome.ErrorCount = outcome.StatusErrors + outcome.DataErrors + outcome.SyntaxErrors;
    };
    const int64_t runTick = engine_.Clock().TickMs();

    if (!CardStillThere(readerName)) {
        outcome.Completed = false;
        outcome.StoppedAtLine = outcome.LinesTotal > 0 ? 1 : 0;
        countErrors();
        outcome.PoweredOff = End().PoweredOff;
        outcome.ElapsedMs = engine_.Clock().TickMs() - runTick;
        return outcome;
    }

    engine_.SetRefreshLog(false);
    int next = 0;
    try {
        RunLines(engine_, lines, next, {}, progress, outcome);
    } catch (...) {
        outcome.Completed = false;
        outcome.StoppedAtLine = outcome.LinesRun;
        End();
        throw;
    }
    ShowLog(engine_);
    countErrors();
    outcome.ElapsedMs = engine_.Clock().TickMs() - runTick;
    return outcome;
}

TRunOutcome TCardSession::End()
{
    TRunOutcome outcome;
    if (!open_)
        return outcome;
    open_ = false;
    reader_.clear();
    CloseFrame(engine_, outcome, startTick_);
    // The session's keys and the card's answers are not left for whatever runs next on this engine.
    engine_.Defines().Clear();
    engine_.EndScp03Messaging();
    engine_.SetSecurityLevel(0);
    engine_.SetMacChainingValue({});
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        engine_.Buffer(letter).clear();
    return outcome;
}

// --- TSteppedRun -----------------------------------------------------------------------------------

TSteppedRun::~TSteppedRun()
{
    try {
        Stop();
    } catch (...) {
        // A destructor cannot report it; the card is dropped when the engine's connection goes.
    }
}

bool TSteppedRun::ToggleBreakpoint(int line)
{
    if (breakpoints_.erase(line) > 0)
        return false;
    breakpoints_.insert(line);
    return true;
}

TSteppedRun::TStep TSteppedRun::Continue(const TProgress& progress)
{
    return Advance(false, progress);
}

TSteppedRun::TStep TSteppedRun::Step(const TProgress& progress)
{
    return Advance(true, progress);
}

TSteppedRun::TStep TSteppedRun::Advance(bool singleLine, const TProgress& progress)
{
    if (finished_)
        return {false, 0, outcome_};
    // The line a paused run stands at is where the user chose to go on from, so its breakpoint is behind it.
    const int resumeAt = started_ ? next_ : -1;
    if (!started_) {
        outcome_ = {};
        outcome_.LinesTotal = static_cast<int>(lines_.size());
        startTick_ = OpenFrame(engine_, reader_);
        started_ = true;
    }
    engine_.SetRefreshLog(false);
    const int first = next_;
    auto pauseBefore = [&](int index) {
        if (singleLine)
            return index != first;
        return index != resumeAt && breakpoints_.count(index + 1) > 0;
    };
    TLoopEnd end = TLoopEnd::AllRan;
    try {
        end = RunLines(engine_, lines_, next_, pauseBefore, progress, outcome_);
    } catch (...) {
        outcome_.Completed = false;
        outcome_.StoppedAtLine = outcome_.LinesRun;
        Finish();
        throw;
    }
    if (end == TLoopEnd::Paused) {
        ShowLog(engine_);
        outcome_.StatusErrors = engine_.StatusErrors();
        outcome_.DataErrors = engine_.DataErrors();
        outcome_.SyntaxErrors = engine_.SyntaxErrors();
        outcome_.ErrorCount = engine_.ErrorCount();
        return {true, next_ + 1, outcome_};
    }
    return Finish();
}

TSteppedRun::TStep TSteppedRun::Stop()
{
    if (!started_ || finished_)
        return {false, 0, outcome_};
    outcome_.Completed = false;
    outcome_.Stopped = true;
    outcome_.StoppedAtLine = next_ + 1;
    WriteRunStopLine(engine_, false, next_ + 1, outcome_.LinesTotal);
    return Finish();
}

TSteppedRun::TStep TSteppedRun::Finish()
{
    finished_ = true;
    CloseFrame(engine_, outcome_, startTick_);
    return {false, 0, outcome_};
}

} // namespace quillon
