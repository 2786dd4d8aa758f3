// The one owner of the engine and of whether a run is going on: it builds the engine over its card path (with
// the service watch and the remote keep-alive), starts and stops runs, and tells the pages through signals.
#pragma once

#include "CardSession.h"
#include "DecodeExplainer.h"
#include "LogBuffer.h"
#include "ReaderWatch.h"
#include "RemoteTls.h"
#include "ScriptRun.h"
#include "libApduEngine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace quillon {
class TRemoteReaders;
class TServiceWatch;
} // namespace quillon

namespace quillon::ui {

/// What one run needs, handed over whole so that nothing the window changes later reaches the run.
struct TRunRequest
{
    std::vector<std::string> Lines;
    std::filesystem::path BaseFolder; ///< relative .call names resolve here
    std::string ReaderName;
};

/// Where the controller is. Only Idle takes a new run or a new engine; a card session may be open while idle.
enum class TRunState
{
    Idle,
    Running,
    Paused,          ///< a run with breakpoints waits before a line; it is still a run
    Stopping,        ///< a stop was asked for; the run ends before its next line
    ClosingAfterRun, ///< the window asked to close; it closes when the run's closing steps are done
};

class TRunController final : public QObject
{
    Q_OBJECT
public:
    /// Builds the card path of a new engine; tests put an in-memory card or a counting wrapper here.
    using TPcscFactory = std::function<std::unique_ptr<TPcscApi>(
        bool remote, const std::string& host, const std::string& port, const TRemoteTlsOptions& tls)>;
    static TPcscFactory& PcscFactory();

    /// `log` receives the engine's lines and must outlive the controller.
    explicit TRunController(TLogBuffer& log, QObject* parent = nullptr);
    ~TRunController() override;

    /// Replaces the engine (not while a run is going on) and lists the readers into `box`. False when the
    /// engine was kept because a run is going on.
    bool CreateEngine(bool remote, const std::string& host, const std::string& port, const TRemoteTlsOptions& tls,
                      TReaderBox* box);
    /// Lists the readers again on the current engine.
    void ListReaders(TReaderBox* box);
    TApduEngine* Engine() const { return engine_.get(); }
    /// The engine's own bytes of the listed reader at `index`, or empty.
    std::string ReaderAt(int index) const;
    /// Why the reader service could not be reached, each reason once; also written to the log as an error line.
    void ReportServiceProblems();
    /// The chosen reader's state and the reader list, watched through the engine's card path.
    TReaderWatch& ReaderWatch() { return *readerWatch_; }

    /// Whether the log explains answers, ATRs and failures; the change applies from the next run on, so that a run
    /// under way keeps what it started with. The decoding tables are read at the first run that explains; when they
    /// cannot be, each such run's log says why and no explanation is written.
    void SetExplaining(bool on);
    bool Explaining() const { return explaining_; }

    TRunState State() const { return state_; }
    bool Idle() const { return state_ == TRunState::Idle; }

    /// Announces a run (the window clears its log and resets its status); then Start runs it. Split so that a
    /// request that finds nothing to run still shows as the start of one.
    void Announce();
    /// Runs the request to its end on this thread, pumping the window's events between lines. False (nothing
    /// run) unless idle.
    bool Start(const TRunRequest& request);
    /// Runs the request as a full run that pauses before the lines in `breakpoints` (1-based), or after its first
    /// line when `stepFirst`. False (nothing run) unless idle.
    bool StartStepped(const TRunRequest& request, std::set<int> breakpoints, bool stepFirst);
    /// A paused run goes on to its next breakpoint or its end.
    void Continue();
    /// A paused run runs its next line alone and pauses again.
    void Step();
    /// The breakpoints of a paused run; they count from its next Continue.
    void SetBreakpoints(std::set<int> lines);
    /// 1-based line a paused run waits before; 0 when none is paused.
    int PausedLine() const { return pausedLine_; }

    /// Runs lines of a script in the card session, opening it first; `firstLine` (1-based) and `scriptLines` are
    /// where the lines sit in their script, for the progress. The log is kept and gets a separator line. False
    /// (nothing run) unless idle.
    bool RunSelection(const TRunRequest& request, int firstLine, int scriptLines);
    /// Powers the card off and clears what the session kept; nothing when no session is open or a run goes on.
    void EndSession();
    bool SessionOpen() const { return session_ && session_->IsOpen(); }
    /// The open session's secure channel ("SCP02 1", "SCP03 $33"), or empty.
    QString ChannelText() const;

    /// Asks the run to stop before its next line; a paused run stops at once with its closing steps.
    void Stop();
    /// True when nothing runs and the window may close now; otherwise the run is stopped and CloseReady follows
    /// its end.
    bool RequestClose();

signals:
    void RunAnnounced();
    void StateChanged(quillon::ui::TRunState state);
    /// At most ten times a second during a run, and once at its end.
    void Progress(int line, int total);
    /// The run ended; `failure` is set when something other than a script line ended it.
    void Finished(const quillon::TRunOutcome& outcome, const QString& failure);
    /// Why the reader service could not be reached; empty when a new engine starts afresh.
    void ServiceProblem(const QString& reason);
    void CloseReady();
    /// A run paused before `line`.
    void Paused(int line);
    /// A card session opened, ended, or changed its secure channel.
    void SessionChanged();
    /// A run found its reader empty and waits for a card (true), or the wait is over (false).
    void WaitingForCard(bool waiting);

private:
    void SetState(TRunState state);
    void Pump();
    void EmitProgress();
    void DestroyEngine();
    void BeginRun(const TRunRequest& request);
    TScriptRun::TProgress ProgressSink(int offset = 0, int total = 0);
    void EndRun(const TRunOutcome& outcome, const QString& failure);
    void Advance(bool singleLine);
    /// A run's wait for a card in an empty reader, breathing through the event loop; false when a stop (or a close)
    /// ended it.
    bool AwaitCard(const std::string& reader);
    /// A run that ended before its first line, by a stop during its wait for a card.
    void EndUnstarted(const TRunRequest& request);

    TLogBuffer& log_;
    bool explaining_ = false;
    std::unique_ptr<TDecodeExplainer> explainer_; // outlives the engine that holds it
    std::unique_ptr<TApduEngine> engine_;
    TRemoteReaders* remote_ = nullptr;
    TServiceWatch* watch_ = nullptr;
    QTimer* keepAlive_ = nullptr;
    TReaderWatch* readerWatch_ = nullptr;
    std::unique_ptr<TCardSession> session_;
    std::unique_ptr<TSteppedRun> stepped_;
    TRunState state_ = TRunState::Idle;
    int pausedLine_ = 0;
    QElapsedTimer sincePump_;
    QElapsedTimer sinceProgress_;
    int line_ = 0;
    int total_ = 0;
    bool progressDirty_ = false;
};

} // namespace quillon::ui
