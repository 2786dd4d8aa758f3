// From the options to the readers that run, and from their runs to one exit status: the plan lists each reader
// service once, the runners go in threads of their own, and the summary (or the live table) reports them.
#include "RunPlan.h"

#include "EachCard.h"

#include "CliApp.h"
#include "PcscErrorText.h"
#include "ReaderSetUp.h"
#include "ReaderStates.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace quillon::cli {

namespace {

namespace fs = std::filesystem;

// How bad an exit status is: a set-up error above an unreachable service above a failed line.
int Rank(int status)
{
    // Ranks OK 0, FAILED 1, SERVICE 2 and any other status 3. RunPlan keeps the status with the
    // highest rank, so one reader FAILED and another SERVICE gives SERVICE. Among equal ranks the
    // first one seen stays.
    switch (status) {
    case exitstatus::OK:
        return 0;
    case exitstatus::FAILED:
        return 1;
    case exitstatus::SERVICE:
        return 2;
    default:
        return 3;
    }
}

// One reader service of the plan, listed once however many readers of it the command line names.
struct TService
{
    // Copied from the map key, so it stays empty when neither the target nor the options name a
    // host.
    std::optional<std::string> Host;
    uint16_t Port = DEFAULT_REMOTE_PORT;
    // Whether the reader list could be fetched. When false, MakePlan gives each target of this
    // service a runner with its selector unresolved instead of failing.
    bool Listed = false;
    // Filled with states by ProbeReaders when a wildcard targets this service. Otherwise it holds
    // only the names from ListReaderNames.
    std::vector<TReaderStatus> Readers;
};

const char* StateText(int state)
{
    switch (state) {
    case TReaderProgress::Waiting:
        return "waiting";
    case TReaderProgress::Running:
        return "running";
    case TReaderProgress::Passed:
        return "passed";
    case TReaderProgress::Failed:
        return "failed";
    case TReaderProgress::Stopped:
        return "stopped";
    case TReaderProgress::Unreachable:
        return "service out of reach";
    default:
        return "set-up error";
    }
}

// The label is cut and padded to exactly `width` characters by %-*.*s, so with width 10 "ACS
// ACR1252 1" shows as "ACS ACR125". snprintf cuts the whole row at 511 characters.
std::string TableRow(const std::string& label, size_t width, const TReaderProgress& progress, size_t scripts)
{
    char row[512];
    std::snprintf(row, sizeof row, "%-*.*s  script %d/%zu  line %d of %d  errors %d  %s", static_cast<int>(width),
                  static_cast<int>(width), label.c_str(), progress.Script.load(), scripts, progress.Line.load(),
                  progress.Lines.load(), progress.Errors.load(), StateText(progress.State.load()));
    return row;
}

// A clock set in the environment wins over the system clock.
TDateTime StartTime(TCliEnvironment& environment)
{
    TSystemClock system;
    return environment.Clock != nullptr ? environment.Clock->Now() : system.Now();
}

std::string Timestamp(const TDateTime& t)
{
    return JunitTimestamp(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

} // namespace

// An exact name is tried first. Only then is the whole string read as a decimal index. With the
// list {"A","B"}, "1" and "01" give "B", while "1x", "-1" and "2" fail: either the whole text is
// not consumed, or an unsigned parse rejects '-', or the index is out of range.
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

// A run of dropped characters becomes a single '_', which also merges with a '_' just before it.
// So "ACS  ACR 0" gives "ACS_ACR_0" and "a_ b" gives "a_b". Leading dots are then stripped, and an
// empty result becomes "reader".
std::string SafeFileName(const std::string& reader)
{
    std::string name;
    for (const char c : reader) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
        if (keep)
            name += c;
        else if (name.empty() || name.back() != '_')
            name += '_';
    }
    // Never a hidden file, never "." or "..".
    while (!name.empty() && name.front() == '.')
        name.erase(name.begin());
    return name.empty() ? std::string("reader") : name;
}

// With -v the states come straight from the service watch. Without it the listing goes through the
// engine, so that a failure is written to the engine's log.
int ListReadersAction(const TCliOptions& options, TCliEnvironment& environment)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    std::string error;
    TReaderSetUp setUp(environment);
    // If the card path cannot be built, nothing can be listed, so this is a set-up error.
    if (!setUp.MakeCardPath(options, options.RemoteHost, options.RemotePort, error)) {
        SayError(err, error);
        return exitstatus::SETUP;
    }
    TServiceWatch& watch = setUp.Watch();
    // Drains the messages the service watch gathered and prints them to standard error. It is used
    // only after a failure.
    auto sayWhy = [&] {
        for (const auto& message : watch.TakeMessages())
            SayError(err, message);
    };
    if (options.Verbose) {
        std::vector<TReaderStatus> readers;
        int32_t code = 0;
        // A failed probe prints the PC/SC code both as text and as eight hex digits.
        if (!ProbeReaders(watch, readers, code)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(code));
            SayError(err, "cannot list the readers: " + PcscErrorText(code) + " (" + hex + ")");
            sayWhy();
            return exitstatus::SETUP;
        }
        // As for the plain list: no reader is a set-up error, not an empty success.
        if (readers.empty()) {
            SayError(err, "no reader is available");
            return exitstatus::SETUP;
        }
        // The index printed here is the one ResolveReader accepts as a selector.
        for (size_t i = 0; i < readers.size(); ++i) {
            const auto& reader = readers[i];
            std::fprintf(out, "%zu: %s\n   %s", i, reader.Name.c_str(), SlotStateText(reader.State));
            if (reader.State == TSlotState::Unknown)
                std::fprintf(out, " (%s)", PcscErrorText(reader.Code).c_str());
            std::fputc('\n', out);
            if (!reader.Atr.empty())
                std::fprintf(out, "   ATR: %s\n", reader.Atr.c_str());
        }
        std::fflush(out);
        return exitstatus::OK;
    }
    // The engine writes a failed listing to its log: standard output carries reader names only, so the log goes
    // to standard error.
    setUp.OpenSink(err, WantColour(err, options.NoColor), options.Quiet, std::nullopt, error);
    TApduEngine& engine = setUp.MakeEngine(options.RemoteHost);
    const bool listed = engine.ListReaders();
    // Flushes the sink so the engine's log reaches standard error before the names or the watch
    // messages.
    setUp.Sink().Refresh();
    if (!listed) {
        sayWhy();
        return exitstatus::SETUP;
    }
    for (const auto& name : engine.ReaderList())
        std::fprintf(out, "%s\n", name.c_str());
    std::fflush(out);
    return exitstatus::OK;
}

// --all-readers adds a wildcard target with no host, so serviceOf sends it to the options' host
// and port. The port in that target is never used.
int MakePlan(const TCliOptions& options, TCliEnvironment& environment, TRunPlan& plan)
{
    std::FILE* err = environment.Err;
    std::vector<TReaderTarget> targets;
    if (options.AllReaders)
        targets.push_back({std::nullopt, DEFAULT_REMOTE_PORT, "*"});
    for (const auto& text : options.Readers) {
        std::string error;
        TReaderTarget target;
        // The error is ignored because the options parser already rejected bad addresses.
        ParseReaderAddress(text, target, error); // checked by the parser
        targets.push_back(target);
    }
    auto serviceOf = [&](const TReaderTarget& target) {
        return target.Host ? std::pair(target.Host, target.Port) : std::pair(options.RemoteHost, options.RemotePort);
    };
    // Parallel when there is more than one target or a single wildcard. "-r 0" alone runs
    // serially, while --all-readers alone runs in parallel even if only one reader holds a card.
    plan.Parallel = targets.size() > 1 || (targets.size() == 1 && targets.front().Selector == "*");
    if (!plan.Parallel) {
        // One reader: everything as it has always been, the listing in the reader's own log included.
        TReaderJob job;
        if (!targets.empty()) {
            job.Selector = targets.front().Selector;
            std::tie(job.RemoteHost, job.RemotePort) = serviceOf(targets.front());
        } else {
            job.RemoteHost = options.RemoteHost;
            job.RemotePort = options.RemotePort;
        }
        plan.Jobs.push_back(std::move(job));
        return exitstatus::OK;
    }

    // Keyed by (host, port), so each service is opened and listed once. Two readers named on the
    // same host share one listing.
    std::map<std::pair<std::optional<std::string>, uint16_t>, TService> services;
    for (const auto& target : targets) {
        const auto key = serviceOf(target);
        auto [at, added] = services.try_emplace(key);
        TService& service = at->second;
        // The key is already present, so this service was opened and listed by an earlier target.
        if (!added)
            continue;
        service.Host = key.first;
        service.Port = key.second;
        std::string error;
        // This card path exists only to list the readers. It is dropped at the end of the
        // iteration.
        auto pcsc = MakeCardPath(environment, options, service.Host, service.Port, error);
        if (!pcsc) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
        int32_t code = 0;
        // Only a wildcard needs the states; plain names are looked up in the list.
        const bool wildcard = std::any_of(targets.begin(), targets.end(), [&](const TReaderTarget& t) {
            return serviceOf(t) == key && t.Selector == "*";
        });
        if (wildcard) {
            service.Listed = ProbeReaders(*pcsc, service.Readers, code);
        } else {
            std::vector<std::string> names;
            service.Listed = ListReaderNames(*pcsc, names, code);
            for (auto& name : names)
                service.Readers.emplace_back().Name = std::move(name);
        }
    }

    // Labels already planned. A reader named twice, or named once and also matched by a wildcard,
    // gets only one job. Resolved jobs use the reader's name, so an index and the name it resolves
    // to give the same label.
    std::set<std::string> taken;
    auto addJob = [&](const TService& service, const std::string& selector, bool resolved) {
        TReaderJob job;
        job.Selector = selector;
        job.Resolved = resolved;
        job.RemoteHost = service.Host;
        job.RemotePort = service.Port;
        job.Label = ReaderLabel(service.Host, service.Port, selector);
        if (taken.insert(job.Label).second)
            plan.Jobs.push_back(std::move(job));
    };
    for (const auto& target : targets) {
        const TService& service = services.at(serviceOf(target));
        // A service that could not be listed still gets its runner, whose log and report then say why.
        if (!service.Listed) {
            addJob(service, target.Selector, false);
            continue;
        }
        // A wildcard takes only readers that hold a card. Empty readers are skipped without a
        // message.
        if (target.Selector == "*") {
            for (const auto& reader : service.Readers)
                if (reader.HoldsCard())
                    addJob(service, reader.Name, true);
            continue;
        }
        std::vector<std::string> names;
        for (const auto& reader : service.Readers)
            names.push_back(reader.Name);
        std::string name;
        // One name that cannot be resolved stops the whole plan and prints the readers of that
        // service with their indices.
        if (!ResolveReader(target.Selector, names, name)) {
            SayError(err, "reader '" + ReaderLabel(service.Host, service.Port, target.Selector) +
                              "': " + PcscErrorText(pcsc::E_UNKNOWN_READER));
            std::fprintf(err, names.empty() ? "No reader is available.\n" : "Readers (quillon-cli -l):\n");
            for (size_t i = 0; i < names.size(); ++i)
                std::fprintf(err, "  %zu: %s\n", i, names[i].c_str());
            return exitstatus::SETUP;
        }
        addJob(service, name, true);
    }
    // This can only happen through wildcards that found no card. Unlisted services always add a
    // job, and unresolved names have already returned.
    if (plan.Jobs.empty()) {
        SayError(err, "no reader holds a card (quillon-cli -l -v shows the readers)");
        return exitstatus::SETUP;
    }
    // Counted after duplicates were dropped.
    if (plan.Jobs.size() > MAX_READERS) {
        SayError(err, "too many readers: " + std::to_string(plan.Jobs.size()) + " (at most " +
                          std::to_string(MAX_READERS) + " at once)");
        return exitstatus::SETUP;
    }
    return exitstatus::OK;
}

int RunPlan(TRunPlan& plan, const TCliOptions& options, const std::vector<TScript>& scripts, const fs::path& baseFolder,
            TCliEnvironment& environment)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    TInterrupts::Forget();
    std::string error;
    TJunitReport junit("quillon-cli");
    if (options.JunitFile && !junit.Begin(*options.JunitFile, error)) {
        SayError(err, error);
        return exitstatus::SETUP;
    }
    // One start timestamp is shared by every JUnit suite of the run.
    const std::string started = Timestamp(StartTime(environment));
    // If the JUnit file cannot be finished, OK turns into SETUP, but any other status is kept as
    // it is.
    auto finishJunit = [&](int status) {
        if (junit.Begun() && !junit.Finish(error)) {
            SayError(err, error);
            return status == exitstatus::OK ? exitstatus::SETUP : status;
        }
        return status;
    };

    // Running on each card is possible only with a single reader.
    if (!plan.Parallel && options.EachCard) {
        const TInterrupts::TCatch interrupts(environment.CatchInterrupt, TInterrupts::TAgain::EndsProgram);
        return finishJunit(RunEachCard(plan.Jobs.front(), options, scripts, environment, junit, started));
    }
    if (!plan.Parallel) {
        TReaderJob& job = plan.Jobs.front();
        if (junit.Begun())
            job.Junit = &junit.AddSuite(job.Label, started);
        auto pcsc = MakeCardPath(environment, options, job.RemoteHost, job.RemotePort, error);
        if (!pcsc) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
        TMessages messages(err, job.Label, false);
        TReaderProgress progress;
        const TInterrupts::TCatch interrupts(environment.CatchInterrupt, TInterrupts::TAgain::EndsProgram);
        return finishJunit(RunReader(job, options, scripts, std::move(pcsc), environment, messages, progress));
    }

    // Output per reader: files in the folders --log and --report name, after the reader.
    std::set<std::string> used;
    for (auto& job : plan.Jobs) {
        std::string name = SafeFileName(job.Label);
        for (int n = 2; !used.insert(name).second; ++n)
            name = SafeFileName(job.Label) + "-" + std::to_string(n);
        job.BaseFolder = baseFolder;
        // Handles the log and the report the same way. Each tuple holds the option's folder, the
        // job's file to set and the file extension.
        for (auto [option, file, suffix] : {std::tuple{&options.LogFile, &job.LogFile, ".log"},
                                            std::tuple{&options.ReportFile, &job.ReportFile, ".json"}}) {
            if (!*option)
                continue;
            std::error_code ec;
            // The result of create_directories is ignored. CanWrite below reports a folder that
            // could not be made.
            fs::create_directories(**option, ec);
            *file = (fs::path(**option) / (name + suffix)).string();
            // This is checked for every job before any runner starts, so an unusable folder ends
            // the run before any card is touched.
            if (std::string reason; !CanWrite(**file, reason)) {
                SayError(err, "cannot write " + **file + ": " + reason);
                return exitstatus::SETUP;
            }
        }
        if (junit.Begun())
            job.Junit = &junit.AddSuite(job.Label, started);
    }
    // Card paths are made here, one after the other: the environment's factory need not be thread-safe.
    std::vector<std::unique_ptr<TPcscApi>> paths;
    for (const auto& job : plan.Jobs) {
        // Each path is later moved into its own runner thread.
        paths.push_back(MakeCardPath(environment, options, job.RemoteHost, job.RemotePort, error));
        if (!paths.back()) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
    }

    const size_t count = plan.Jobs.size();
    // Kept behind pointers because the progress holds atomics, which can be neither copied nor
    // moved inside a growing vector.
    std::vector<std::unique_ptr<TReaderProgress>> progress;
    std::vector<std::unique_ptr<TMessages>> messages;
    // Starts as SETUP. Each thread writes only its own slot, and the statuses are read only after
    // every join.
    std::vector<int> statuses(count, exitstatus::SETUP);
    for (const auto& job : plan.Jobs) {
        progress.push_back(std::make_unique<TReaderProgress>());
        messages.push_back(std::make_unique<TMessages>(err, job.Label, true));
    }
    // The name column is at least 6 characters wide and at most 48. Labels of 3 and 60 characters
    // give a width of 48.
    size_t width = 6;
    for (const auto& job : plan.Jobs)
        width = std::max(width, std::min<size_t>(job.Label.size(), 48));

    // The live table is drawn only when standard output is a terminal. Otherwise the table is
    // printed once at the end.
    const bool live = isatty(fileno(out)) != 0;
    {
        const TInterrupts::TCatch interrupts(environment.CatchInterrupt, TInterrupts::TAgain::EndsProgram);
        std::vector<std::thread> threads;
        std::atomic<size_t> done{0};
        for (size_t i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                statuses[i] = RunReader(plan.Jobs[i], options, scripts, std::move(paths[i]), environment, *messages[i],
                                        *progress[i]);
                ++done;
            });
        // The live table: one row per reader, redrawn in place a few times a second.
        bool drawn = false;
        auto draw = [&] {
            // From the second draw on, the cursor moves up `count` rows so the table overwrites
            // itself. \033[2K clears each row before it is rewritten.
            if (drawn)
                std::fprintf(out, "\033[%zuA", count);
            for (size_t i = 0; i < count; ++i)
                std::fprintf(out, "\r\033[2K%s\n",
                             TableRow(plan.Jobs[i].Label, width, *progress[i], scripts.size()).c_str());
            std::fflush(out);
            drawn = true;
        };
        // Polls every 200 ms until every runner has counted itself done.
        while (live && done.load() < count) {
            draw();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (auto& thread : threads)
            thread.join();
        // One last draw after the joins shows each reader's final state.
        if (live)
            draw();
    }

    // Keeps the worst status by Rank.
    int status = exitstatus::OK;
    for (size_t i = 0; i < count; ++i)
        if (Rank(statuses[i]) > Rank(status))
            status = statuses[i];
    if (!live)
        for (size_t i = 0; i < count; ++i)
            std::fprintf(out, "%s\n", TableRow(plan.Jobs[i].Label, width, *progress[i], scripts.size()).c_str());
    // Lists the per-reader files of each folder option that was given.
    for (auto [option, title] : {std::pair{&options.LogFile, "Logs:"}, std::pair{&options.ReportFile, "Reports:"}}) {
        if (!*option)
            continue;
        std::fprintf(out, "%s\n", title);
        for (const auto& job : plan.Jobs)
            std::fprintf(out, "  %s\n", (option == &options.LogFile ? job.LogFile : job.ReportFile)->c_str());
    }
    std::fflush(out);
    // Released only after the summary has been written.
    for (auto& kept : messages)
        kept->Release();
    return finishJunit(status);
}

} // namespace quillon::cli
