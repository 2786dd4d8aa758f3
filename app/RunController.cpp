// Runs and the engine behind them, on the window's thread.
#include "RunController.h"

#include "LocalPcsc.h"
#include "SecureChannelProcedures.h"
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
// A run waiting for a card looks this long at a time, and handles the window's events in between.
constexpr uint32_t CardWaitSliceMs = 50;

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
    readerWatch_ = new TReaderWatch(this);
    // Said once per loss; the reader page lists the readers again when the service is back, on a new context.
    connect(readerWatch_, &TReaderWatch::ServiceGone, this, [this](const QString& reason) {
        const std::string text = "PC/SC service lost (" + reason.toStdString() + "); waiting for it";
        log_.AddLine(text, logstyle::ERROR);
        log_.Refresh();
        emit ServiceProblem(QString::fromStdString(text));
    });
    connect(readerWatch_, &TReaderWatch::ServiceBack, this, [this] {
        // What the card path noted while the service was away was said above.
        if (watch_ != nullptr)
            watch_->TakeMessages();
        log_.AddLine("PC/SC service back; going on with a new context", logstyle::NORMAL_TEXT);
        log_.Refresh();
        emit ServiceProblem(QString());
    });
}

TRunController::~TRunController()
{
    log_.SetOnPump({});
    DestroyEngine();
}

void TRunController::DestroyEngine()
{
    keepAlive_->stop();
    readerWatch_->SetPath(nullptr);
    // Both hold the engine: the paused run closes as a stop, the session powers the card off.
    try {
        stepped_.reset();
        session_.reset();
    } catch (...) {
        // Nothing to report them to: the engine is going, and with it the card's connection.
    }
    pausedLine_ = 0;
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
    // A session never outlives its engine, nor the reader it was opened on.
    const bool hadSession = SessionOpen();
    DestroyEngine();
    if (hadSession)
        emit SessionChanged();
    emit ServiceProblem(QString());
    std::unique_ptr<TPcscApi> pcsc = PcscFactory()(remote, host, port, tls);
    remote_ = dynamic_cast<TRemoteReaders*>(pcsc.get());
    auto watched = std::make_unique<TServiceWatch>(std::move(pcsc), remote_);
    watch_ = watched.get();
    engine_ = std::make_unique<TApduEngine>(&log_, std::move(watched), remote, host);
    UseSecureChannelProcedures(*engine_);
    if (remote_ != nullptr)
        keepAlive_->start();
    readerWatch_->SetPath(&engine_->Pcsc());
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
    // A remote look costs round trips on the wire that the run's exchanges would wait behind.
    readerWatch_->SetPaused(remote_ != nullptr && state != TRunState::Idle);
    emit StateChanged(state);
}

void TRunController::Announce()
{
    if (!Idle())
        return;
    // A full run starts from a powered-off card, as it always has; the session's last lines go with the log.
    EndSession();
    emit RunAnnounced();
}

namespace {

// Runs `body`, turning what it throws into the text of the error box.
template <typename TBody> QString Guarded(TRunOutcome& outcome, TBody&& body)
{
    try {
        body();
        return {};
    } catch (const std::exception& e) {
        outcome.Completed = false;
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        outcome.Completed = false;
        return "An unexpected error ended the run.";
    }
}

} // namespace

void TRunController::SetExplaining(bool on)
{
    explaining_ = on;
}

void TRunController::BeginRun(const TRunRequest& request)
{
    SetState(TRunState::Running);
    // The tables are read at the first run that explains; a run that cannot explain says why in its own log.
    if (explaining_ && !explainer_) {
        auto explainer = std::make_unique<TDecodeExplainer>();
        std::string error;
        if (explainer->LoadDefault(error))
            explainer_ = std::move(explainer);
        else
            log_.AddLine("Answers are not explained: " + error, logstyle::ERROR);
    }
    engine_->SetExplainer(explaining_ ? explainer_.get() : nullptr);
    engine_->ClearStopRequest();
    engine_->SetBaseFolder(request.BaseFolder);
    line_ = total_ = 0;
    progressDirty_ = false;
    sinceProgress_.invalidate();
}

TScriptRun::TProgress TRunController::ProgressSink(int offset, int total)
{
    return [this, offset, total](int line, int lines) {
        line_ = offset + line;
        total_ = total > 0 ? total : lines;
        progressDirty_ = true;
    };
}

void TRunController::EndRun(const TRunOutcome& outcome, const QString& failure)
{
    engine_->ClearStopRequest();
    const bool closeAfter = state_ == TRunState::ClosingAfterRun;
    pausedLine_ = 0;
    SetState(TRunState::Idle);
    if (closeAfter)
        EndSession();
    if (progressDirty_)
        EmitProgress();
    ReportServiceProblems();
    emit Finished(outcome, failure);
    if (closeAfter)
        emit CloseReady();
}

bool TRunController::Start(const TRunRequest& request)
{
    if (!Idle() || !engine_)
        return false;
    EndSession();
    BeginRun(request);
    if (!AwaitCard(request.ReaderName)) {
        EndUnstarted(request);
        return true;
    }
    TRunOutcome outcome;
    const QString failure = Guarded(
        outcome, [&] { outcome = TScriptRun(*engine_).Run(request.Lines, request.ReaderName, ProgressSink()); });
    EndRun(outcome, failure);
    return true;
}

bool TRunController::StartStepped(const TRunRequest& request, std::set<int> breakpoints, bool stepFirst)
{
    if (!Idle() || !engine_)
        return false;
    EndSession();
    stepped_ = std::make_unique<TSteppedRun>(*engine_, request.Lines, request.ReaderName);
    stepped_->SetBreakpoints(std::move(breakpoints));
    BeginRun(request);
    if (!AwaitCard(request.ReaderName)) {
        stepped_.reset();
        EndUnstarted(request);
        return true;
    }
    Advance(stepFirst);
    return true;
}

void TRunController::Continue()
{
    if (state_ != TRunState::Paused)
        return;
    SetState(TRunState::Running);
    engine_->ClearStopRequest();
    Advance(false);
}

void TRunController::Step()
{
    if (state_ != TRunState::Paused)
        return;
    SetState(TRunState::Running);
    engine_->ClearStopRequest();
    Advance(true);
}

void TRunController::SetBreakpoints(std::set<int> lines)
{
    if (stepped_)
        stepped_->SetBreakpoints(std::move(lines));
}

void TRunController::Advance(bool singleLine)
{
    TSteppedRun::TStep step;
    QString failure = Guarded(step.Outcome, [&] {
        if (state_ == TRunState::Running)
            step = singleLine ? stepped_->Step(ProgressSink()) : stepped_->Continue(ProgressSink());
        // A Stop (or a close) that came while paused or while the lines ran wins over the breakpoint the run
        // reached; on a run that has finished it changes nothing.
        if (state_ != TRunState::Running)
            step = stepped_->Stop();
    });
    if (step.Paused) {
        pausedLine_ = step.PausedAtLine;
        if (progressDirty_)
            EmitProgress();
        SetState(TRunState::Paused);
        emit Paused(pausedLine_);
        return;
    }
    stepped_.reset();
    EndRun(step.Outcome, failure);
}

bool TRunController::RunSelection(const TRunRequest& request, int firstLine, int scriptLines)
{
    if (!Idle() || !engine_)
        return false;
    if (!session_)
        session_ = std::make_unique<TCardSession>(*engine_);
    const int lastLine = firstLine + static_cast<int>(request.Lines.size()) - 1;
    const std::string where = lastLine > firstLine
                                  ? "lines " + std::to_string(firstLine) + " to " + std::to_string(lastLine)
                                  : "line " + std::to_string(firstLine);
    log_.AddLine("---------- Selection: " + where + " ----------", logstyle::KEYWORDS);
    BeginRun(request);
    // A session that holds its card goes on with it; only one that must open first needs a card in the reader.
    if (!(session_->IsOpen() && engine_->CardConnected()) && !AwaitCard(request.ReaderName)) {
        EndUnstarted(request);
        return true;
    }
    TRunOutcome outcome;
    const QString failure = Guarded(outcome, [&] {
        outcome = session_->Run(request.Lines, request.ReaderName, ProgressSink(firstLine - 1, scriptLines));
    });
    EndRun(outcome, failure);
    emit SessionChanged();
    return true;
}

bool TRunController::AwaitCard(const std::string& reader)
{
    readerWatch_->SetReader(reader);
    readerWatch_->Look(0);
    if (readerWatch_->State() != TCardState::Empty)
        return true;
    emit WaitingForCard(true);
    // Short looks with the events handled in between: Stop and the close reach the loop through the event loop.
    while (state_ == TRunState::Running && readerWatch_->State() == TCardState::Empty) {
        readerWatch_->Look(CardWaitSliceMs);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    emit WaitingForCard(false);
    return state_ == TRunState::Running;
}

void TRunController::EndUnstarted(const TRunRequest& request)
{
    TRunOutcome outcome;
    outcome.Completed = false;
    outcome.Stopped = true;
    outcome.LinesTotal = static_cast<int>(request.Lines.size());
    EndRun(outcome, QString());
}

void TRunController::EndSession()
{
    if (!Idle() || !SessionOpen())
        return;
    try {
        session_->End();
    } catch (const std::exception& e) {
        log_.AddLine(e.what(), logstyle::ERROR);
        log_.Refresh();
    }
    emit SessionChanged();
}

QString TRunController::ChannelText() const
{
    if (!SessionOpen())
        return {};
    return QString::fromLatin1(SecureChannelText(*engine_).c_str());
}

void TRunController::Stop()
{
    if (state_ == TRunState::Paused) {
        SetState(TRunState::Stopping);
        Advance(false);
        return;
    }
    if (state_ != TRunState::Running)
        return;
    engine_->RequestStop();
    SetState(TRunState::Stopping);
}

bool TRunController::RequestClose()
{
    if (state_ == TRunState::Paused)
        Stop();
    if (Idle()) {
        EndSession();
        return true;
    }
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
