// What quillon-cli does: parse the options, read the scripts, build the engine on the chosen card path,
// pick the reader and run each script through the same run sequence as the window.
#include "CliApp.h"

#include "DefinesFile.h"
#include "Interactive.h"
#include "LocalPcsc.h"
#include "PcscErrorText.h"
#include "RecordingPcsc.h"
#include "RunReport.h"
#include "ScriptCollection.h"
#include "ScriptRun.h"
#include "SecureChannelProcedures.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"
#include "lib_RemoteReader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "0.0.0"
#endif

namespace quillon::cli {

namespace {

struct TScript
{
    std::string File;
    std::vector<std::string> Lines;
};

void Error(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "quillon-cli: %s\n", message.c_str());
}

/// Whether `path` can be created or written, tried before the card is touched so that a run is not wasted on
/// a report that could not be kept. An existing file is opened for appending and left as it is; a file that
/// the check itself created is removed again.
bool CanWrite(const std::string& path, std::string& reason)
{
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (!existed)
        std::filesystem::remove(path, ec);
    return true;
}

bool ReadScript(const std::string& file, TScript& script, std::string& error)
{
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read script " + file + ": " + std::strerror(errno);
            return false;
        }
        // Whole blocks at a time: a long script is read in a few calls rather than a character at a time.
        std::ostringstream whole;
        if (in.peek() != std::ifstream::traits_type::eof())
            whole << in.rdbuf();
        text = std::move(whole).str();
        if (in.bad()) {
            error = "cannot read script " + file + ": read error";
            return false;
        }
    }
    script.File = file;
    script.Lines = SplitScriptLines(text);
    return true;
}

// A name in the list wins over an index, so that a reader called "1" stays reachable by its name.
bool ResolveReader(const std::string& wanted, const std::vector<std::string>& list, std::string& reader)
{
    if (std::find(list.begin(), list.end(), wanted) != list.end()) {
        reader = wanted;
        return true;
    }
    size_t index = 0;
    const auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), index);
    if (ec == std::errc{} && end == wanted.data() + wanted.size() && !wanted.empty() && index < list.size()) {
        reader = list[index];
        return true;
    }
    return false;
}

TReportCounters CountersOf(const TApduEngine& engine)
{
    return {engine.StatusErrors(), engine.DataErrors(), engine.SyntaxErrors()};
}

// The engine of the run in progress, for the interrupt handler: an atomic pointer and the engine's atomic stop
// flag are all a signal handler may touch.
std::atomic<TApduEngine*> RunningEngine{nullptr};

void OnInterrupt(int)
{
    RequestStopOfRun();
}

// Makes `engine` the one an interrupt stops for as long as it lives, and catches SIGINT when asked to; the
// handler is reset by its first delivery, so a second Ctrl+C ends a program that does not stop.
class TInterruptScope
{
public:
    TInterruptScope(TApduEngine& engine, bool catchInterrupt) : catch_(catchInterrupt)
    {
        RunningEngine.store(&engine);
        if (!catch_)
            return;
        struct sigaction action
        {
        };
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &action, &previous_);
    }
    ~TInterruptScope()
    {
        if (catch_)
            sigaction(SIGINT, &previous_, nullptr);
        RunningEngine.store(nullptr);
    }
    TInterruptScope(const TInterruptScope&) = delete;
    TInterruptScope& operator=(const TInterruptScope&) = delete;

private:
    bool catch_;
    struct sigaction previous_
    {
    };
};

void RegisterProceduresOnce()
{
    static const bool registered = [] {
        RegisterSecureChannelProcedures();
        return true;
    }();
    (void)registered;
}

// A comment is one line of the listing: a tab or line break in it would split the record, and an escape
// sequence from someone else's collection would reach the terminal, so control characters are written out.
std::string ListingText(const std::string& comment)
{
    std::string text;
    text.reserve(comment.size());
    for (const char c : comment) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t')
            text += "\\t";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else
            text += c;
    }
    return text;
}

// The record verbs. Returns an exit status, or -1 when a record was chosen to run (placed in `scripts`).
int CollectionAction(const TCliOptions& options, std::FILE* out, std::FILE* err, std::vector<TScript>& scripts)
{
    // The pass phrase is a setting: the environment may give another one, the built-in default applies otherwise.
    const char* passPhrase = std::getenv("QUILLON_COLLECTION_PASSPHRASE");
    TScriptCollection collection(*options.Collection, passPhrase != nullptr ? passPhrase : "");
    const auto loaded = collection.Load();
    // A collection that cannot be read is never saved over: that would replace its records with what is added now.
    if (!loaded.Ok()) {
        Error(err, "cannot load the collection " + *options.Collection + ": " +
                       (loaded.error.empty() ? std::string("unknown failure") : loaded.error));
        return exitstatus::SETUP;
    }
    // Only an import starts a collection; for the other verbs a missing file is most likely a mistyped name.
    if (loaded.status == TLoadStatus::NoFile && options.CollectionAction != TCollectionAction::Import) {
        Error(err, "no collection file " + *options.Collection);
        return exitstatus::SETUP;
    }
    switch (options.CollectionAction) {
    case TCollectionAction::ListRecords:
        for (const auto& record : collection.Records())
            std::fprintf(out, "%d\t%s\n", record.RecId, ListingText(record.cmt).c_str());
        return exitstatus::OK;
    case TCollectionAction::Import: {
        const auto imported = collection.ImportScriptFile(options.TransferFile);
        if (!imported.ok) {
            Error(err, "cannot import " + options.TransferFile + ": " + imported.error);
            return exitstatus::SETUP;
        }
        const auto saved = collection.Save();
        if (!saved.Ok()) {
            Error(err, "cannot save " + *options.Collection + ": " + saved.error);
            return exitstatus::SETUP;
        }
        std::fprintf(out, "%s record %d: %s\n", imported.replaced ? "Replaced" : "Added", imported.RecId,
                     options.TransferFile.c_str());
        return exitstatus::OK;
    }
    case TCollectionAction::Export:
    case TCollectionAction::RunRecord: {
        const bool exporting = options.CollectionAction == TCollectionAction::Export;
        const std::string& selector = exporting ? options.ExportNumber : options.RecordSelector;
        const TScriptRecord* record = collection.Find(selector);
        if (record == nullptr) {
            Error(err, "no record '" + selector + "' in " + *options.Collection);
            return exitstatus::SETUP;
        }
        if (exporting && options.TransferFile == "-") {
            const std::string& text = record->script;
            if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
                Error(err, std::string("cannot write the script to standard output: ") + std::strerror(errno));
                return exitstatus::SETUP;
            }
            return exitstatus::OK;
        }
        if (exporting) {
            std::error_code ec;
            if (std::filesystem::equivalent(options.TransferFile, *options.Collection, ec)) {
                Error(err, "will not export over the collection file itself: " + options.TransferFile);
                return exitstatus::SETUP;
            }
            const auto written = collection.ExportScript(*record, options.TransferFile);
            if (!written.ok) {
                Error(err, "cannot export to " + options.TransferFile + ": " + written.error);
                return exitstatus::SETUP;
            }
            return exitstatus::OK;
        }
        scripts.push_back(
            {"record " + std::to_string(record->RecId) + " (" + record->cmt + ")", ScriptLines(record->script)});
        return -1;
    }
    case TCollectionAction::None:
        break;
    }
    return -1;
}

} // namespace

std::unique_ptr<TPcscApi> MakeDefaultPcsc(const TCliOptions& options, std::string& error)
{
    if (!options.RemoteHost)
        return std::make_unique<TLocalPcsc>();
    TRemoteReaderOptions remote;
    remote.Tls = options.RemoteTls;
    // A TLS file of this machine that cannot be used is a set-up mistake, not a service out of reach: say so
    // before any card work, as for an unwritable log.
    if (remote.Tls.Enabled) {
        std::string reason;
        if (!TRemoteTls::Create(remote.Tls, reason)) {
            error = "TLS: " + reason;
            return nullptr;
        }
    }
    return std::make_unique<TRemoteReaders>(*options.RemoteHost, std::to_string(options.RemotePort), remote);
}

std::string VersionText()
{
    return std::string("quillon-cli ") + QUILLON_VERSION + "\n";
}

int RunCli(const std::vector<std::string>& args, TCliEnvironment& environment)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    const TParseResult parsed = ParseCommandLine(args);
    const TCliOptions& options = parsed.Options;
    if (!parsed.Error.empty()) {
        Error(err, parsed.Error);
        std::fprintf(err, "Try 'quillon-cli --help' for more information.\n");
        return exitstatus::SETUP;
    }
    if (options.ShowHelp) {
        std::fputs(UsageText().c_str(), out);
        return exitstatus::OK;
    }
    if (options.ShowVersion) {
        std::fputs(VersionText().c_str(), out);
        return exitstatus::OK;
    }
    // The files' variables first, so that a -D on the command line wins over a file.
    std::vector<std::pair<std::string, std::string>> defines;
    for (const auto& file : options.DefinesFiles) {
        std::string error;
        if (!ReadDefinesFile(file, defines, error)) {
            Error(err, error);
            return exitstatus::SETUP;
        }
    }
    defines.insert(defines.end(), options.Defines.begin(), options.Defines.end());
    if (defines.size() > static_cast<size_t>(TDefine::MaxVariables)) {
        Error(err,
              "too many variables from --define and --defines (at most " + std::to_string(TDefine::MaxVariables) + ")");
        return exitstatus::SETUP;
    }

    // The default static key is a setting, not a constant of the program: the environment may replace it.
    if (const char* key = std::getenv("QUILLON_DEFAULT_STATIC_KEY"); key != nullptr && *key != '\0') {
        const std::string_view hex(key);
        const bool valid = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
        if (!valid) {
            Error(err, "QUILLON_DEFAULT_STATIC_KEY: expected 32 hex digits");
            return exitstatus::SETUP;
        }
        SetDefaultStaticKey(hex);
    }

    if (options.Interactive)
        return RunInteractive(options, environment);

    std::vector<TScript> scripts;
    if (options.CollectionAction != TCollectionAction::None) {
        const int status = CollectionAction(options, out, err, scripts);
        if (status >= 0)
            return status;
    }
    // Every script is read before the card is touched, so a typo in the last name runs nothing.
    scripts.resize(scripts.size() + options.Scripts.size());
    for (size_t i = 0; i < options.Scripts.size(); ++i) {
        std::string error;
        if (!ReadScript(options.Scripts[i], scripts[scripts.size() - options.Scripts.size() + i], error)) {
            Error(err, error);
            return exitstatus::SETUP;
        }
    }

    if (std::string reason; options.ReportFile && !CanWrite(*options.ReportFile, reason)) {
        Error(err, "cannot write the report " + *options.ReportFile + ": " + reason);
        return exitstatus::SETUP;
    }
    TTerminalSink sink(out, WantColour(out, options.NoColor), options.Quiet);
    if (options.LogFile && !sink.OpenLogFile(*options.LogFile)) {
        Error(err, "cannot open the log file " + *options.LogFile + ": " + std::strerror(errno));
        return exitstatus::SETUP;
    }

    std::string error;
    std::unique_ptr<TPcscApi> pcsc =
        environment.MakePcsc ? environment.MakePcsc(options, error) : MakeDefaultPcsc(options, error);
    if (!pcsc) {
        Error(err, error);
        return exitstatus::SETUP;
    }
    auto* remote = dynamic_cast<TRemoteReaders*>(pcsc.get());
    auto watched = std::make_unique<TServiceWatch>(std::move(pcsc), remote);
    TServiceWatch& watch = *watched;
    pcsc = std::move(watched);
    // Why the service could not be reached, once each, after the step that met it.
    auto sayWhy = [&] {
        for (const auto& message : watch.TakeMessages())
            Error(err, message);
    };
    TRecordingPcsc* recorder = nullptr;
    if (options.ReportFile) {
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

    RegisterProceduresOnce();
    const bool remoteUsed = options.RemoteHost.has_value();
    TApduEngine engine(&sink, std::move(pcsc), remoteUsed, options.RemoteHost.value_or(""));
    if (environment.Clock != nullptr)
        engine.SetClock(environment.Clock);
    const TInterruptScope interrupts(engine, environment.CatchInterrupt);

    // The engine writes a failed listing to the log itself; the run goes on without a reader. Asked for the
    // list, standard output carries reader names only, and what went wrong goes to standard error.
    if (options.ListReaders)
        sink.SetOutput(err, WantColour(err, options.NoColor));
    const bool listed = engine.ListReaders();
    if (options.ListReaders) {
        sink.Refresh();
        sink.SetOutput(out, WantColour(out, options.NoColor));
        if (!listed) {
            sayWhy();
            return exitstatus::SETUP;
        }
        for (const auto& name : engine.ReaderList())
            std::fprintf(out, "%s\n", name.c_str());
        std::fflush(out);
        if (scripts.empty())
            return exitstatus::OK;
    }

    std::string reader;
    if (options.Reader) {
        if (!listed) {
            reader = *options.Reader; // nothing to check against; power-on will tell
        } else if (!ResolveReader(*options.Reader, engine.ReaderList(), reader)) {
            Error(err, "reader '" + *options.Reader + "': " + PcscErrorText(pcsc::E_UNKNOWN_READER));
            if (engine.ReaderList().empty())
                std::fprintf(err, "No reader is available.\n");
            else
                std::fprintf(err, "Readers (quillon-cli -l):\n");
            for (size_t i = 0; i < engine.ReaderList().size(); ++i)
                std::fprintf(err, "  %zu: %s\n", i, engine.ReaderList()[i].c_str());
            return exitstatus::SETUP;
        }
    } else if (!engine.ReaderList().empty()) {
        reader = engine.ReaderList().front();
    }

    TRunReport report("quillon-cli");
    if (options.ReportFile) {
        if (!report.Begin(*options.ReportFile, {reader, remoteUsed, options.RemoteHost.value_or("")}, error)) {
            Error(err, error);
            return exitstatus::SETUP;
        }
        sink.SetObserver([&report](const std::string& text, int style) { report.AddLog(text, style); });
    }
    auto reportExchanges = [&] {
        if (recorder != nullptr)
            for (const auto& e : recorder->TakeExchanges())
                report.AddExchange(e.Command, e.Response, e.Result, e.Microseconds);
    };

    int status = exitstatus::OK;
    TReportSummary summary;
    for (size_t index = 0; index < scripts.size(); ++index) {
        const auto& script = scripts[index];
        report.BeginScript(script.File);
        auto progress = [&](int line, int) {
            reportExchanges();
            // The run has just cleared the variables: this is the moment for the command line's own.
            if (line == 1)
                for (const auto& [name, value] : defines)
                    engine.Defines().StoreVariable(name, value);
            if (report.Begun())
                report.BeginLine(line, script.Lines[static_cast<size_t>(line - 1)], CountersOf(engine));
        };
        const int unreachableBefore = watch.UnreachableFailures();
        TRunOutcome outcome;
        TRunEnded ended = TRunEnded::Completed;
        std::string why;
        try {
            outcome = TScriptRun(engine).Run(script.Lines, reader, progress);
            if (outcome.Stopped) {
                ended = TRunEnded::Stopped;
                why = "stopped at line " + std::to_string(outcome.StoppedAtLine) + "; ";
            } else if (!outcome.Completed) {
                ended = TRunEnded::Failed;
                why = "line " + std::to_string(outcome.StoppedAtLine) + " failed; ";
            }
        } catch (const std::exception& e) {
            sink.Refresh();
            Error(err, std::string(script.File) + ": the run stopped: " + e.what());
            outcome.Completed = false;
            outcome.ErrorCount = std::max(outcome.ErrorCount, 1);
            ended = TRunEnded::Error;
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
        if (!outcome.Completed || outcome.ErrorCount > 0) {
            // Said on stderr too, so that a quiet run or a run whose log went elsewhere still tells why.
            sink.Refresh();
            why += std::to_string(outcome.StatusErrors) + " status, " + std::to_string(outcome.DataErrors) + " data, " +
                   std::to_string(outcome.SyntaxErrors) + " syntax errors";
            Error(err, script.File + ": " + why);
            sayWhy();
            // Calls that failed while the service was out of reach: a fault of the infrastructure, not of the card.
            status = watch.UnreachableFailures() > unreachableBefore ? exitstatus::SERVICE : exitstatus::FAILED;
            // A script that ran to its end with errors counted still ends the run when later scripts wait.
            summary.Ended = ended == TRunEnded::Completed && index + 1 < scripts.size() ? TRunEnded::Failed : ended;
            summary.Reason = script.File + ": " + why;
            break;
        }
        sayWhy();
    }
    sink.Refresh();

    summary.ExitStatus = status;
    if (report.Begun() && !report.Finish(summary, error)) {
        Error(err, error);
        return exitstatus::SETUP;
    }
    if (!sink.WriteOk()) {
        Error(err, "writing the log failed" + (options.LogFile ? " (" + *options.LogFile + ")" : std::string()));
        return status == exitstatus::OK ? exitstatus::SETUP : status;
    }
    return status;
}

void RequestStopOfRun()
{
    static_assert(std::atomic<TApduEngine*>::is_always_lock_free);
    if (TApduEngine* engine = RunningEngine.load())
        engine->RequestStop();
}

} // namespace quillon::cli
