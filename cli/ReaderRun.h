// One reader's share of a quillon-cli run: its own card path, engine, log, reports and stop request, so that
// readers can run side by side in threads of one process.
#pragma once

#include "CliApp.h"
#include "CliOptions.h"
#include "JunitReport.h"
#include "PcscApi.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon::cli {

struct TScript
{
    std::string File;
    std::vector<std::string> Lines;
};

/// Where a reader's messages for standard error go: straight there for a single reader; for several, kept until
/// the run is over and then written with the reader's name, so that they neither mix nor break the live table.
class TMessages
{
public:
    TMessages(std::FILE* err, std::string label, bool deferred)
        : err_(err), label_(std::move(label)), deferred_(deferred)
    {
    }
    /// "quillon-cli: [LABEL: ]message"
    void Say(const std::string& message);
    /// A line as it stands.
    void Raw(const std::string& text);
    /// Writes what was kept.
    void Release();

private:
    std::FILE* err_;
    std::string label_;
    bool deferred_;
    std::vector<std::string> kept_;
};

/// How far a reader has come; written by its thread, read by the live table.
struct TReaderProgress
{
    enum : int
    {
        Waiting,
        Running,
        Passed,
        Failed,
        Stopped,
        Unreachable,
        SetUpError,
    };
    std::atomic<int> State{Waiting};
    std::atomic<int> Script{0}; ///< 1-based; 0 before the first
    std::atomic<int> Line{0};
    std::atomic<int> Lines{0};
    std::atomic<int> Errors{0};
    std::atomic<int> StoppedAtLine{0};
};

/// Readers one run may take: each has a slot that an interrupt reaches without a lock.
constexpr size_t MAX_READERS = 1024;

/// One reader of the plan and where its output goes.
struct TReaderJob
{
    std::string Label;                   ///< how the summary and the file names name the reader
    std::optional<std::string> Selector; ///< name or index; none: the first reader listed
    bool Resolved = false;               ///< the selector is a name the plan found in the list
    std::optional<std::string> RemoteHost;
    uint16_t RemotePort = DEFAULT_REMOTE_PORT;
    std::FILE* Out = nullptr; ///< where the log is shown; null: nowhere
    bool Colour = false;
    std::optional<std::string> LogFile;
    std::optional<std::string> ReportFile;
    TJunitSuite* Junit = nullptr;
    std::filesystem::path BaseFolder; ///< where .call finds relative names
};

/// Runs every script on the job's reader and returns the exit status of that reader. `pcsc` is the reader's own
/// card path. Never throws.
int RunReader(const TReaderJob& job, const TCliOptions& options, const std::vector<TScript>& scripts,
              std::unique_ptr<TPcscApi> pcsc, TCliEnvironment& environment, TMessages& messages,
              TReaderProgress& progress);

/// How a reader is named to the user: its name on this machine, "tcp://HOST:PORT/NAME" on a reader service.
std::string ReaderLabel(const std::optional<std::string>& host, uint16_t port, const std::string& name);

/// Asks every reader's run to stop before its next line. Safe to call from a signal handler.
void StopEveryReader();
/// Forgets a stop request before a new run starts.
void ClearStopOfEveryReader();

} // namespace quillon::cli
