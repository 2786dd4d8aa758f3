// One reader's run: the card path wrapped for the service watch and the report, the engine, the log sink, the
// reports, and the scripts one after the other until one fails.
#include "ReaderRun.h"

#include "LocalPcsc.h"
#include "PcscErrorText.h"
#include "RecordingPcsc.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "ScriptRun.h"
#include "SecureChannelProcedures.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"
#include "lib_RemoteReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

namespace quillon::cli {

namespace {

// Engines an interrupt stops. A signal handler may touch only lock-free atomics, so the engines sit in a fixed
// table of atomic pointers rather than in a container that a thread could be reshaping.
std::array<std::atomic<TApduEngine*>, MAX_READERS> RunningEngines{};
// Set by a stop request, so that a reader whose engine is made after it (its thread was slow to start) stops too.
std::atomic<bool> EveryReaderStopped{false};

class TEngineSlot
{
public:
    explicit TEngineSlot(TApduEngine& engine)
    {
        for (auto& slot : RunningEngines) {
            TApduEngine* empty = nullptr;
            if (slot.compare_exchange_strong(empty, &engine)) {
                slot_ = &slot;
                break;
            }
        }
        // After taking the slot: a request either finds the engine there or is seen here.
        if (EveryReaderStopped.load())
            engine.RequestStop();
    }
    ~TEngineSlot()
    {
        if (slot_ != nullptr)
            slot_->store(nullptr);
    }
    TEngineSlot(const TEngineSlot&) = delete;
    TEngineSlot& operator=(const TEngineSlot&) = delete;

private:
    std::atomic<TApduEngine*>* slot_ = nullptr;
};

TReportCounters CountersOf(const TApduEngine& engine)
{
    return {engine.StatusErrors(), engine.DataErrors(), engine.SyntaxErrors()};
}

std::mutex ErrMutex;

} // namespace

void TMessages::Say(const std::string& message)
{
    Raw("quillon-cli: " + (deferred_ ? label_ + ": " : std::string()) + message + "\n");
}

void TMessages::Raw(const std::string& text)
{
    if (deferred_) {
        kept_.push_back(text);
        return;
    }
    const std::lock_guard lock(ErrMutex);
    std::fputs(text.c_str(), err_);
}

void TMessages::Release()
{
    const std::lock_guard lock(ErrMutex);
    for (const auto& text : kept_)
        std::fputs(text.c_str(), err_);
    kept_.clear();
}

void ClearStopOfEveryReader()
{
    EveryReaderStopped.store(false);
}

std::string ReaderLabel(const std::optional<std::string>& host, uint16_t port, const std::string& name)
{
    if (!host)
        return name;
    const bool v6 = host->find(':') != std::string::npos;
    return std::string(REMOTE_READER_SCHEME) + (v6 ? "[" + *host + "]" : *host) + ":" + std::to_string(port) + "/" +
           name;
}

void StopEveryReader()
{
    static_assert(std::atomic<TApduEngine*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
    EveryReaderStopped.store(true);
    for (auto& slot : RunningEngines)
        if (TApduEngine* engine = slot.load())
            engine->RequestStop();
}

int RunReader(const TReaderJob& job, const TCliOptions& options, const std::vector<TScript>& scripts,
              std::unique_ptr<TPcscApi> pcsc, TCliEnvironment& environment, TMessages& messages,
              TReaderProgress& progress)
{
    progress.State = TReaderProgress::Running;
    auto setUpError = [&](const std::string& message) {
        messages.Say(message);
        progress.State = TReaderProgress::SetUpError;
        if (job.Junit != nullptr)
            for (const auto& script : scripts)
                job.Junit->SkipScript(script.File, "not run: " + message);
        return exitstatus::SETUP;
    };
    TTerminalSink sink(job.Out, job.Colour, options.Quiet);
    if (job.LogFile && !sink.OpenLogFile(*job.LogFile))
        return setUpError("cannot open the log file " + *job.LogFile + ": " + std::strerror(errno));

    auto* remote = dynamic_cast<TRemoteReaders*>(pcsc.get());
    auto watched = std::make_unique<TServiceWatch>(std::move(pcsc), remote);
    TServiceWatch& watch = *watched;
    pcsc = std::move(watched);
    // Why the service could not be reached, once each, after the step that met it.
    std::string unreachableWhy;
    auto sayWhy = [&] {
        for (const auto& message : watch.TakeMessages()) {
            messages.Say(message);
            unreachableWhy += (unreachableWhy.empty() ? "" : "; ") + message;
        }
    };
    TRecordingPcsc* recorder = nullptr;
    if (job.ReportFile) {
        auto wrapped = std::make_unique<TRecordingPcsc>(std::move(pcsc));
        recorder = wrapped.get();
        pcsc = std::move(wrapped);
    }
    sink.SetPump([&environment, remote] {
        if (remote != nullptr)
            remote->Poll();
        if (environment.Pump)
            environment.Pump();
    });

    const bool remoteUsed = job.RemoteHost.has_value();
    TApduEngine engine(&sink, std::move(pcsc), remoteUsed, job.RemoteHost.value_or(""));
    UseSecureChannelProcedures(engine);
    engine.SetBaseFolder(job.BaseFolder);
    if (environment.Clock != nullptr)
        engine.SetClock(environment.Clock);
    const TEngineSlot stoppable(engine);

    // The engine writes a failed listing to the log itself; the run goes on without a reader.
    const bool listed = engine.ListReaders();
    std::string reader;
    if (job.Selector) {
        if (!listed || job.Resolved) {
            reader = *job.Selector; // nothing to check against; power-on will tell
        } else if (!ResolveReader(*job.Selector, engine.ReaderList(), reader)) {
            sink.Refresh();
            messages.Say("reader '" + *job.Selector + "': " + PcscErrorText(pcsc::E_UNKNOWN_READER));
            if (engine.ReaderList().empty())
                messages.Raw("No reader is available.\n");
            else
                messages.Raw("Readers (quillon-cli -l):\n");
            for (size_t i = 0; i < engine.ReaderList().size(); ++i)
                messages.Raw("  " + std::to_string(i) + ": " + engine.ReaderList()[i] + "\n");
            progress.State = TReaderProgress::SetUpError;
            return exitstatus::SETUP;
        }
    } else if (!engine.ReaderList().empty()) {
        reader = engine.ReaderList().front();
    }

    if (job.Junit != nullptr && job.Label.empty())
        job.Junit->SetName(ReaderLabel(job.RemoteHost, job.RemotePort, reader));

    std::string error;
    TRunReport report("quillon-cli");
    if (job.ReportFile && !report.Begin(*job.ReportFile, {reader, remoteUsed, job.RemoteHost.value_or("")}, error))
        return setUpError(error);
    if (report.Begun() || job.Junit != nullptr)
        sink.SetObserver([&report, &job](const std::string& text, int style) {
            if (report.Begun())
                report.AddLog(text, style);
            if (job.Junit != nullptr)
                job.Junit->AddLog(text, style);
        });
    auto reportExchanges = [&] {
        if (recorder != nullptr)
            for (const auto& e : recorder->TakeExchanges())
                report.AddExchange(e.Command, e.Response, e.Result, e.Microseconds);
    };

    int status = exitstatus::OK;
    TReportSummary summary;
    size_t index = 0;
    for (; index < scripts.size(); ++index) {
        const auto& script = scripts[index];
        report.BeginScript(script.File);
        if (job.Junit != nullptr)
            job.Junit->BeginScript(script.File);
        progress.Script = static_cast<int>(index + 1);
        progress.Lines = static_cast<int>(script.Lines.size());
        progress.Line = 0;
        auto lineProgress = [&](int line, int) {
            reportExchanges();
            // The run has just cleared the variables: this is the moment for the command line's own.
            if (line == 1)
                for (const auto& [name, value] : options.Defines)
                    engine.Defines().StoreVariable(name, value);
            const std::string& text = script.Lines[static_cast<size_t>(line - 1)];
            if (report.Begun())
                report.BeginLine(line, text, CountersOf(engine));
            if (job.Junit != nullptr)
                job.Junit->BeginLine(line, text, CountersOf(engine));
            progress.Line = line;
            progress.Errors = engine.ErrorCount();
        };
        const int unreachableBefore = watch.UnreachableFailures();
        TRunOutcome outcome;
        TRunEnded ended = TRunEnded::Completed;
        std::string why;
        std::string exception;
        try {
            outcome = TScriptRun(engine).Run(script.Lines, reader, lineProgress);
            if (outcome.Stopped) {
                ended = TRunEnded::Stopped;
                why = "stopped at line " + std::to_string(outcome.StoppedAtLine) + "; ";
            } else if (!outcome.Completed) {
                ended = TRunEnded::Failed;
                why = "line " + std::to_string(outcome.StoppedAtLine) + " failed; ";
            }
        } catch (const std::exception& e) {
            sink.Refresh();
            messages.Say(std::string(script.File) + ": the run stopped: " + e.what());
            outcome.Completed = false;
            outcome.ErrorCount = std::max(outcome.ErrorCount, 1);
            ended = TRunEnded::Error;
            exception = e.what();
            why = std::string("the run stopped: ") + e.what() + "; ";
        }
        reportExchanges();
        report.EndScript({ended,
                          outcome.LinesTotal,
                          outcome.LinesRun,
                          outcome.StoppedAtLine,
                          {outcome.StatusErrors, outcome.DataErrors, outcome.SyntaxErrors},
                          outcome.PoweredOff,
                          outcome.ElapsedMs});
        progress.Errors = outcome.ErrorCount;
        progress.StoppedAtLine = outcome.StoppedAtLine;
        const bool failed = !outcome.Completed || outcome.ErrorCount > 0;
        if (failed) {
            // Said on stderr too, so that a quiet run or a run whose log went elsewhere still tells why.
            sink.Refresh();
            why += std::to_string(outcome.StatusErrors) + " status, " + std::to_string(outcome.DataErrors) + " data, " +
                   std::to_string(outcome.SyntaxErrors) + " syntax errors";
            messages.Say(script.File + ": " + why);
        }
        sayWhy();
        // Calls that failed while the service was out of reach: a fault of the infrastructure, not of the card.
        const bool unreachable = failed && watch.UnreachableFailures() > unreachableBefore;
        if (job.Junit != nullptr) {
            TJunitCaseEnd end{TJunitVerdict::Passed, {}, outcome.StoppedAtLine, outcome.ElapsedMs};
            if (ended == TRunEnded::Error)
                end = {TJunitVerdict::Error, "the run stopped: " + exception, outcome.StoppedAtLine, outcome.ElapsedMs};
            else if (ended == TRunEnded::Stopped)
                end = {TJunitVerdict::Stopped, "stopped at line " + std::to_string(outcome.StoppedAtLine),
                       outcome.StoppedAtLine, outcome.ElapsedMs};
            else if (unreachable)
                end = {TJunitVerdict::Error, "reader service out of reach: " + unreachableWhy, outcome.StoppedAtLine,
                       outcome.ElapsedMs};
            else if (failed)
                end.Verdict = TJunitVerdict::Failed;
            job.Junit->EndScript(end, {outcome.StatusErrors, outcome.DataErrors, outcome.SyntaxErrors});
        }
        if (failed) {
            status = unreachable ? exitstatus::SERVICE : exitstatus::FAILED;
            // A script that ran to its end with errors counted still ends the run when later scripts wait.
            summary.Ended = ended == TRunEnded::Completed && index + 1 < scripts.size() ? TRunEnded::Failed : ended;
            summary.Reason = script.File + ": " + why;
            progress.State = ended == TRunEnded::Stopped ? TReaderProgress::Stopped
                             : unreachable               ? TReaderProgress::Unreachable
                                                         : TReaderProgress::Failed;
            break;
        }
    }
    if (job.Junit != nullptr)
        for (size_t later = index + 1; later < scripts.size(); ++later)
            job.Junit->SkipScript(scripts[later].File, summary.Ended == TRunEnded::Stopped
                                                           ? "not run: the run was stopped"
                                                           : "not run: an earlier script failed");
    sink.Refresh();

    summary.ExitStatus = status;
    if (report.Begun() && !report.Finish(summary, error)) {
        messages.Say(error);
        progress.State = TReaderProgress::SetUpError;
        return exitstatus::SETUP;
    }
    if (!sink.WriteOk()) {
        messages.Say("writing the log failed" + (job.LogFile ? " (" + *job.LogFile + ")" : std::string()));
        if (status == exitstatus::OK) {
            progress.State = TReaderProgress::SetUpError;
            return exitstatus::SETUP;
        }
        return status;
    }
    if (status == exitstatus::OK)
        progress.State = TReaderProgress::Passed;
    return status;
}

} // namespace quillon::cli
