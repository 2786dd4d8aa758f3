// One reader's run: its set-up (card path, sink, engine), its reports, and the scripts one after the other until
// one fails.
#include "ReaderRun.h"

#include "PcscErrorText.h"
#include "RunEvents.h"
#include "RunObserver.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "ScriptRun.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"
#include "lib_RemoteReader.h"

#include <algorithm>
#include <exception>

namespace quillon::cli {

namespace {

// Where a reader's run feeds its JSON report, its JUnit suite and its row of the live table: the log's lines
// through the sink's observer, the lines, their reasons and the exchanges through the run's events.
class TReportFeed final : public TRunObserver
{
public:
    // lines_ writes the same report and JUnit suite that this feed holds. scope_ is declared last,
    // so it is built after every member that the callbacks below read.
    TReportFeed(TApduEngine& engine, TRunReport& report, TJunitSuite* junit, TReaderProgress& progress)
        : engine_(engine), report_(report), junit_(junit), progress_(progress), lines_(engine, &report, junit),
          scope_(engine, *this)
    {
    }

    void Listen(TTerminalSink& sink)
    {
        // Listen runs after report.Begin, so Begun() already reflects whether a report file is
        // open. The sink gets no observer at all when there is neither a report nor a suite.
        // Inside the lambda, each line goes only to the outputs that exist.
        if (report_.Begun() || junit_ != nullptr)
            sink.SetObserver([this](const std::string& text, int style) {
                if (report_.Begun())
                    report_.AddLog(text, style);
                if (junit_ != nullptr)
                    junit_->AddLog(text, style);
            });
    }
    void BeginScript(const std::string& file)
    {
        report_.BeginScript(file);
        if (junit_ != nullptr)
            junit_->BeginScript(file);
    }
    // Each callback forwards to lines_ first and then updates the live table's row. Here the row
    // shows the line now running and the engine's error count so far.
    void LineStarted(int number, const std::string& text) override
    {
        lines_.LineStarted(number, text);
        progress_.Line = number;
        progress_.Errors = engine_.ErrorCount();
    }
    void ExchangeDone(const TExchangeEvent& exchange) override { lines_.ExchangeDone(exchange); }
    void CardPoweredOn(std::span<const uint8_t> atr, uint32_t protocol) override
    {
        lines_.CardPoweredOn(atr, protocol);
    }
    // The error count is read again once the line is done, so the row includes any errors the line
    // itself added.
    void LineEnded(int number, int result, const TLineReason& reason) override
    {
        lines_.LineEnded(number, result, reason);
        progress_.Errors = engine_.ErrorCount();
    }
    void EndScript(const TRunOutcome& outcome, TRunEnded ended)
    {
        // The outcome's three error counters go into the report in the same order as the JUnit
        // counts: status, data, syntax.
        report_.EndScript({ended,
                           outcome.LinesTotal,
                           outcome.LinesRun,
                           outcome.StoppedAtLine,
                           {outcome.StatusErrors, outcome.DataErrors, outcome.SyntaxErrors},
                           outcome.PoweredOff,
                           outcome.ElapsedMs});
    }
    // JUnit's verdict needs what the run said on standard error, so it comes after the report's end.
    void EndCase(const TRunOutcome& outcome, TRunEnded ended, const std::string& exception, bool unreachable,
                 const std::string& unreachableWhy, bool failed)
    {
        if (junit_ == nullptr)
            return;
        // The cases are tested in order, and the first match wins. An exception gives Error; a
        // user stop gives Stopped; an unreachable service gives Error with its reasons; any other
        // failure gives Failed. A stopped run that also lost the service is therefore reported as
        // Stopped. Passed keeps an empty message.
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
        junit_->EndScript(end, {outcome.StatusErrors, outcome.DataErrors, outcome.SyntaxErrors});
    }
    void SkipScript(const std::string& file, const std::string& why)
    {
        if (junit_ != nullptr)
            junit_->SkipScript(file, why);
    }

private:
    TApduEngine& engine_;
    TRunReport& report_;
    TJunitSuite* junit_;
    TReaderProgress& progress_;
    TReportObserver lines_;
    TObserverScope scope_;
};

} // namespace

// Any host containing ':' is taken as IPv6 and bracketed. For example, host "fe80::1", port 5000
// and reader "R" give the scheme followed by "[fe80::1]:5000/R". Without a host, only the reader
// name is returned.
std::string ReaderLabel(const std::optional<std::string>& host, uint16_t port, const std::string& name)
{
    if (!host)
        return name;
    const bool v6 = host->find(':') != std::string::npos;
    return std::string(REMOTE_READER_SCHEME) + (v6 ? "[" + *host + "]" : *host) + ":" + std::to_string(port) + "/" +
           name;
}

// The progress row goes to Running and then ends in exactly one of SetUpError, Stopped,
// Unreachable, Failed or Passed. Scripts share one engine and run in order until the first one
// fails.
int RunReader(const TReaderJob& job, const TCliOptions& options, const std::vector<TScript>& scripts,
              std::unique_ptr<TPcscApi> pcsc, TCliEnvironment& environment, TMessages& messages,
              TReaderProgress& progress)
{
    progress.State = TReaderProgress::Running;
    // A set-up failure marks every script as skipped in the JUnit suite, with the message as the
    // reason, and then yields the SETUP status.
    auto setUpError = [&](const std::string& message) {
        messages.Say(message);
        progress.State = TReaderProgress::SetUpError;
        if (job.Junit != nullptr)
            for (const auto& script : scripts)
                job.Junit->SkipScript(script.File, "not run: " + message);
        return exitstatus::SETUP;
    };
    std::string error;
    TReaderSetUp setUp(environment);
    if (!setUp.OpenSink(job.Out, job.Colour, options.Quiet, job.LogFile, error))
        return setUpError(error);
    TTerminalSink& sink = setUp.Sink();
    // The PC/SC API object is moved into the set-up, which owns it from here on.
    setUp.TakeCardPath(std::move(pcsc));
    TServiceWatch& watch = setUp.Watch();
    // Why the service could not be reached, once each, after the step that met it.
    std::string unreachableWhy;
    // The service watch's messages are passed on as they arrive. They are also collected, joined
    // by "; ", as the reason given to a JUnit Error verdict.
    auto sayWhy = [&] {
        for (const auto& message : watch.TakeMessages()) {
            messages.Say(message);
            unreachableWhy += (unreachableWhy.empty() ? "" : "; ") + message;
        }
    };
    setUp.StartPump();

    const bool remoteUsed = job.RemoteHost.has_value();
    TApduEngine& engine = setUp.MakeEngine(job.RemoteHost);
    // The base folder is set before any script runs.
    engine.SetBaseFolder(job.BaseFolder);

    std::string reader;
    // When the selector matches no reader, the known readers are listed, numbered from 0, so the
    // user can pick one.
    if (!setUp.ChooseReader(job.Selector, job.Resolved, reader)) {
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

    // An explicit label keeps its own name; otherwise the suite is named after the reader's label.
    if (job.Junit != nullptr && job.Label.empty())
        job.Junit->SetName(ReaderLabel(job.RemoteHost, job.RemotePort, reader));

    TRunReport report("quillon-cli");
    // A report is only opened when a report file was asked for. If opening fails, no feed is built
    // and no script runs.
    if (job.ReportFile && !report.Begin(*job.ReportFile, {reader, remoteUsed, job.RemoteHost.value_or("")}, error))
        return setUpError(error);
    // The feed is built after Begin, so Listen sees the report's state.
    TReportFeed feed(engine, report, job.Junit, progress);
    feed.Listen(sink);

    int status = exitstatus::OK;
    TReportSummary summary;
    size_t index = 0;
    for (; index < scripts.size(); ++index) {
        const auto& script = scripts[index];
        feed.BeginScript(script.File);
        progress.Script = static_cast<int>(index + 1);
        progress.Lines = static_cast<int>(script.Lines.size());
        progress.Line = 0;
        auto lineProgress = [&](int line, int) {
            // The run has just cleared the variables: this is the moment for the command line's own.
            if (line == 1)
                for (const auto& [name, value] : options.Defines)
                    engine.Defines().StoreVariable(name, value);
        };
        // This is a snapshot taken per script. Only the failures counted after it can mark this
        // script as unreachable.
        const int unreachableBefore = watch.UnreachableFailures();
        TRunOutcome outcome;
        TRunEnded ended = TRunEnded::Completed;
        std::string why;
        std::string exception;
        try {
            // A new script run is made for each script, but all of them use the same engine and
            // reader.
            outcome = TScriptRun(engine).Run(script.Lines, reader, lineProgress);
            if (outcome.Stopped) {
                ended = TRunEnded::Stopped;
                why = "stopped at line " + std::to_string(outcome.StoppedAtLine) + "; ";
            } else if (!outcome.Completed) {
                ended = TRunEnded::Failed;
                why = "line " + std::to_string(outcome.StoppedAtLine) + " failed; ";
            }
            // The line's own words, where the engine knew why: what the user acts on.
            if (!outcome.Stopped && !outcome.Reason.Empty())
                why = "line " + std::to_string(outcome.ReasonLine) + ": " + outcome.Reason.Text + "; ";
        } catch (const std::exception& e) {
            sink.Refresh();
            messages.Say(std::string(script.File) + ": the run stopped: " + e.what());
            // ErrorCount is raised to at least 1, so the failed test below treats the exception as
            // a failure even when no line counted an error.
            outcome.Completed = false;
            outcome.ErrorCount = std::max(outcome.ErrorCount, 1);
            ended = TRunEnded::Error;
            exception = e.what();
            why = std::string("the run stopped: ") + e.what() + "; ";
        }
        feed.EndScript(outcome, ended);
        progress.Errors = outcome.ErrorCount;
        progress.StoppedAtLine = outcome.StoppedAtLine;
        // A script that ran to its end still fails if any error was counted.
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
        // This call comes after sayWhy, so unreachableWhy already holds this script's service
        // messages.
        feed.EndCase(outcome, ended, exception, unreachable, unreachableWhy, failed);
        if (failed) {
            // A failure during which the service was unreachable gives the SERVICE status; any
            // other failure gives FAILED.
            status = unreachable ? exitstatus::SERVICE : exitstatus::FAILED;
            // A script that ran to its end with errors counted still ends the run when later scripts wait.
            summary.Ended = ended == TRunEnded::Completed && index + 1 < scripts.size() ? TRunEnded::Failed : ended;
            summary.Reason = script.File + ": " + why;
            // A stop takes precedence over an unreachable service, and that takes precedence over
            // a plain failure.
            progress.State = ended == TRunEnded::Stopped ? TReaderProgress::Stopped
                             : unreachable               ? TReaderProgress::Unreachable
                                                         : TReaderProgress::Failed;
            // The loop stops at the failing script and leaves index pointing at it.
            break;
        }
    }
    // If every script passed, index equals the script count and nothing is skipped. Otherwise,
    // only the scripts after the failing one are skipped, and the reason given depends on whether
    // the run was stopped.
    for (size_t later = index + 1; later < scripts.size(); ++later)
        feed.SkipScript(scripts[later].File, summary.Ended == TRunEnded::Stopped ? "not run: the run was stopped"
                                                                                 : "not run: an earlier script failed");
    sink.Refresh();

    summary.ExitStatus = status;
    // If the report cannot be finished, that outranks the run's own status and the result is
    // SETUP.
    if (report.Begun() && !report.Finish(summary, error)) {
        messages.Say(error);
        progress.State = TReaderProgress::SetUpError;
        return exitstatus::SETUP;
    }
    // A failed log write turns a passing run into SETUP. A run that already failed keeps its own
    // status.
    if (!sink.WriteOk()) {
        messages.Say("writing the log failed" + (job.LogFile ? " (" + *job.LogFile + ")" : std::string()));
        if (status == exitstatus::OK) {
            progress.State = TReaderProgress::SetUpError;
            return exitstatus::SETUP;
        }
        return status;
    }
    // Passed is set only here, when every script succeeded and both the report and the log were
    // written.
    if (status == exitstatus::OK)
        progress.State = TReaderProgress::Passed;
    return status;
}

} // namespace quillon::cli
