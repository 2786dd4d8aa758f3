// One reader's share of a quillon-cli run: its own card path, engine, log, reports and stop request, so that
// readers can run side by side in threads of one process.
#pragma once

#include "CliApp.h"
#include "CliOptions.h"
#include "JunitReport.h"
#include "PcscApi.h"
#include "ReaderSetUp.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::cli {

struct TScript
{
    std::string File;
    std::vector<std::string> Lines;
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

} // namespace quillon::cli
