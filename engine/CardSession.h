// Working with a card a few lines at a time: a session that keeps the card and the engine's state between
// runs, and a run that pauses at breakpoints and goes on a line at a time.
#pragma once

#include "ScriptRun.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quillon {

/// The secure channel that wraps commands, for a status display: "SCP03 $33" (SCP03 secure messaging and its
/// level in hex), "SCP02 1" (the SCP02 security level), or empty when commands go out as written.
std::string SecureChannelText(const TApduEngine& engine);

/// A card session on one engine: runs of a few lines each, with the variables, the buffers, the secure channel
/// and the card connection kept from one run to the next. The first run starts from a cleared engine and writes
/// the start line as a full run does; later runs add only their lines, so a session's log reads like one run of
/// all its lines. A run never powers the card off; End does, and clears what the session kept.
///
/// A session never outlives its card: a later run on another reader, or after the card was taken out or reset,
/// fails before its first line with the message of the failed check, and the session ends. It must not outlive
/// its engine.
class TCardSession
{
public:
    using TProgress = TScriptRun::TProgress;

    explicit TCardSession(TApduEngine& engine) : engine_(engine) {}
    /// Ends a session still open, so that the card is not left powered in a state nobody tracks.
    ~TCardSession();
    TCardSession(const TCardSession&) = delete;
    TCardSession& operator=(const TCardSession&) = delete;

    /// Whether a run has opened the session and End has not closed it since.
    bool IsOpen() const { return open_; }
    /// The reader of the open session; empty when none is open.
    const std::string& Reader() const { return reader_; }

    /// Runs `lines` in the session (opening it first when none is open) until one fails or a stop request
    /// comes. The outcome's counters are the errors this run counted; the engine keeps the session's totals.
    /// A failing line or a stop leaves the session open. An exception from a line ends the session and is
    /// passed on.
    TRunOutcome Run(const std::vector<std::string>& lines, const std::string& readerName,
                    const TProgress& progress = {});

    /// Powers a connected card off, writes the execution-time line for the whole session and clears the
    /// variables, the buffers and the secure channel. The outcome carries the session's error totals and
    /// time. Nothing happens when no session is open.
    TRunOutcome End();

private:
    bool CardStillThere(const std::string& readerName);

    TApduEngine& engine_;
    bool open_ = false;
    std::string reader_;
    int64_t startTick_ = 0;
};

/// A full run that can pause before a line: at a breakpoint, or after each line when stepping. Its log and
/// outcome are those of TScriptRun; the card stays connected while it is paused. Lines of a .call'ed file run
/// inside their .call line, as one step.
class TSteppedRun
{
public:
    using TProgress = TScriptRun::TProgress;

    /// What a call did: paused before a line, or finished (every line ran, a line failed, or it was stopped).
    struct TStep
    {
        bool Paused = false;
        int PausedAtLine = 0; ///< 1-based number of the line that runs next, while paused
        TRunOutcome Outcome;  ///< the run so far; final once it has finished
    };

    TSteppedRun(TApduEngine& engine, std::vector<std::string> lines, std::string readerName)
        : engine_(engine), lines_(std::move(lines)), reader_(std::move(readerName))
    {
    }
    /// Finishes a run left paused, with its closing steps.
    ~TSteppedRun();
    TSteppedRun(const TSteppedRun&) = delete;
    TSteppedRun& operator=(const TSteppedRun&) = delete;

    /// Lines (1-based) to pause before; they may change while the run is paused.
    void SetBreakpoints(std::set<int> lines) { breakpoints_ = std::move(lines); }
    /// Sets a breakpoint on `line`, or clears the one there; true when the line has one afterwards.
    bool ToggleBreakpoint(int line);
    const std::set<int>& Breakpoints() const { return breakpoints_; }

    /// Starts the run, or goes on from where it paused, and runs until the next line with a breakpoint (the
    /// one it is paused at does not count), the end, a failing line or a stop request.
    TStep Continue(const TProgress& progress = {});
    /// Starts the run when needed, runs the next line alone and pauses before the one after it.
    TStep Step(const TProgress& progress = {});
    /// Ends a run that has not finished with the closing steps of a stopped run (the card is powered off);
    /// a run that never started does nothing.
    TStep Stop();

    bool Started() const { return started_; }
    bool Finished() const { return finished_; }

private:
    TStep Advance(bool singleLine, const TProgress& progress);
    TStep Finish();

    TApduEngine& engine_;
    std::vector<std::string> lines_;
    std::string reader_;
    std::set<int> breakpoints_;
    bool started_ = false;
    bool finished_ = false;
    int next_ = 0; // 0-based index of the line that runs next
    int64_t startTick_ = 0;
    TRunOutcome outcome_;
};

} // namespace quillon
