// Runs and the engine behind them, on the window's thread.
#include "RunController.h"

#include "LocalPcsc.h"
#include "ServiceWatch.h"
#include "lib_RemoteReader.h"

#include <QCoreApplication>
#include <QTimer>

namespace quillon::ui {
namespace {

constexpr int KeepAliveIntervalMs = 3000;
// Events are handled at most this often during a run: often enough that input never waits long, rarely enough
// that a fast run is not slowed down.
constexpr int PumpIntervalMs = 15;
// Ten updates a second are enough for the eye; each one repaints the status bar.
constexpr int ProgressIntervalMs = 100;

} // namespace

TRunController::TPcscFactory& TRunController::PcscFactory()
{
    static TPcscFactory factory = [](bool remote, const std::string& host, const std::string& port,
                                     const TRemoteTlsOptions& tls) -> std::unique_ptr<TPcscApi> {
        if (remote) {
            TRemoteReaderOptions options;
            options.Tls = tls;
            return std::make_unique<TRemoteReaders>(host, port, std::move(options));
        }
        return std::make_unique<TLocalPcsc>();
    };
    return factory;
}

TRunController::TRunController(TLogBuffer& log, QObject* parent) : QObject(parent), log_(log)
{
    setObjectName("RunController");
    keepAlive_ = new QTimer(this);
    keepAlive_->setObjectName("KeepAliveTimer");
    keepAlive_->setInterval(KeepAliveIntervalMs);
    connect(keepAlive_, &QTimer::timeout, this, [this] {
        if (remote_ != nullptr)
            remote_->Poll();
    });
    log_.SetOnPump([this] { Pump(); });
    sincePump_.start();
}

TRunController::~TRunController()
{
    log_.SetOnPump({});
    DestroyEngine();
}

void TRunController::DestroyEngine()
{
    keepAlive_->stop();
    if (!engine_)
        return;
    // The engine gives its context back when it goes (the resource manager serves a limited number to all its
    // clients); a card still connected is powered down first so that the reader is free for others.
    if (engine_->CardConnected())
        engine_->DisconnectCard();
    remote_ = nullptr;
    watch_ = nullptr;
    engine_.reset();
}

bool TRunController::CreateEngine(bool remote, const std::string& host, const std::string& port,
                                  const TRemoteTlsOptions& tls, TReaderBox* box)
{
    // The engine is under a running line: it must not be replaced now.
    if (!Idle())
        return false;
    DestroyEngine();
    emit ServiceProblem(QString());
    std::unique_ptr<TPcscApi> pcsc = PcscFactory()(remote, host, port, tls);
    remote_ = dynamic_cast<TRemoteReaders*>(pcsc.get());
    auto watched = std::make_unique<TServiceWatch>(std::move(pcsc), remote_);
    watch_ = watched.get();
    engine_ = std::make_unique<TApduEngine>(&log_, std::move(watched), remote, host);
    if (remote_ != nullptr)
        keepAlive_->start();
    engine_->ListReaders(box);
    ReportServiceProblems();
    return true;
}

void TRunController::ListReaders(TReaderBox* box)
{
    if (!engine_ || !Idle())
        return;
    engine_->ListReaders(box);
    ReportServiceProblems();
}

std::string TRunController::ReaderAt(int index) const
{
    if (engine_ && index >= 0 && static_cast<size_t>(index) < engine_->ReaderList().size())
        return engine_->ReaderList()[static_cast<size_t>(index)];
    return {};
}

void TRunController::ReportServiceProblems()
{
    if (watch_ == nullptr)
        return;
    for (const std::string& message : watch_->TakeMessages()) {
        log_.AddLine(message, logstyle::ERROR);
        log_.Refresh();
        emit ServiceProblem(QString::fromLocal8Bit(message.c_str()));
    }
}

void TRunController::SetState(TRunState state)
{
    if (state_ == state)
        return;
    state_ = state;
    emit StateChanged(state);
}

void TRunController::Announce()
{
    if (Idle())
        emit RunAnnounced();
}

bool TRunController::Start(const TRunRequest& request)
{
    if (!Idle() || !engine_)
        return false;
    SetState(TRunState::Running);
    engine_->ClearStopRequest();
    engine_->SetBaseFolder(request.BaseFolder);
    line_ = total_ = 0;
    progressDirty_ = false;
    sinceProgress_.invalidate();
    TRunOutcome outcome;
    QString failure;
    try {
        TScriptRun run(*engine_);
        outcome = run.Run(request.Lines, request.ReaderName, [this](int line, int total) {
            line_ = line;
            total_ = total;
            progressDirty_ = true;
        });
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
        outcome.Completed = false;
    } catch (...) {
        failure = "An unexpected error ended the run.";
        outcome.Completed = false;
    }
    engine_->ClearStopRequest();
    const bool closeAfter = state_ == TRunState::ClosingAfterRun;
    SetState(TRunState::Idle);
    if (progressDirty_)
        EmitProgress();
    ReportServiceProblems();
    emit Finished(outcome, failure);
    if (closeAfter)
        emit CloseReady();
    return true;
}

void TRunController::Stop()
{
    if (state_ != TRunState::Running)
        return;
    engine_->RequestStop();
    SetState(TRunState::Stopping);
}

bool TRunController::RequestClose()
{
    if (Idle())
        return true;
    engine_->RequestStop();
    SetState(TRunState::ClosingAfterRun);
    return false;
}

void TRunController::EmitProgress()
{
    sinceProgress_.start();
    progressDirty_ = false;
    emit Progress(line_, total_);
}

void TRunController::Pump()
{
    if (sincePump_.elapsed() < PumpIntervalMs)
        return;
    if (progressDirty_ && (!sinceProgress_.isValid() || sinceProgress_.elapsed() >= ProgressIntervalMs))
        EmitProgress();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    sincePump_.restart();
}

} // namespace quillon::ui
