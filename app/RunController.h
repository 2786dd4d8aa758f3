// The one owner of the engine and of whether a run is going on: it builds the engine over its card path (with
// the service watch and the remote keep-alive), starts and stops runs, and tells the pages through signals.
#pragma once

#include "LogBuffer.h"
#include "RemoteTls.h"
#include "ScriptRun.h"
#include "libApduEngine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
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

/// Where the controller is. Only Idle takes a new run or a new engine.
enum class TRunState
{
    Idle,
    Running,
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

    TRunState State() const { return state_; }
    bool Idle() const { return state_ == TRunState::Idle; }

    /// Announces a run (the window clears its log and resets its status); then Start runs it. Split so that a
    /// request that finds nothing to run still shows as the start of one.
    void Announce();
    /// Runs the request to its end on this thread, pumping the window's events between lines. False (nothing
    /// run) unless idle.
    bool Start(const TRunRequest& request);
    /// Asks the run to stop before its next line.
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

private:
    void SetState(TRunState state);
    void Pump();
    void EmitProgress();
    void DestroyEngine();

    TLogBuffer& log_;
    std::unique_ptr<TApduEngine> engine_;
    TRemoteReaders* remote_ = nullptr;
    TServiceWatch* watch_ = nullptr;
    QTimer* keepAlive_ = nullptr;
    TRunState state_ = TRunState::Idle;
    QElapsedTimer sincePump_;
    QElapsedTimer sinceProgress_;
    int line_ = 0;
    int total_ = 0;
    bool progressDirty_ = false;
};

} // namespace quillon::ui
