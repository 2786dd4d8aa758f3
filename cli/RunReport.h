// The JSON report of a quillon-cli run: every executed line with the log it wrote, the exchanges it
// made and the errors it counted, and a summary.
#pragma once

#include "RecordingPcsc.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::cli {

/// The three error counters at one moment.
struct TCounters
{
    int Status = 0;
    int Data = 0;
    int Syntax = 0;
};

/// How one script's run ended.
struct TScriptEnd
{
    int LinesTotal = 0;
    int LinesRun = 0;
    int StoppedAtLine = 0; ///< 1-based; 0 when every line ran
    bool Completed = true;
    TCounters Errors;
    bool PoweredOff = false;
    int64_t ElapsedMs = 0;
};

/// Collects the run as it goes; the CLI feeds it from the run's progress calls, its log sink and the
/// recording card path.
class TRunReport
{
public:
    void SetReader(const std::string& reader, bool remote, const std::string& remoteHost);
    /// Starts a script file; lines logged before its first line belong to the script itself.
    void BeginScript(const std::string& file);
    /// Starts line `number` (1-based) with its text; closes the previous line with result 0, which is
    /// what it returned, since the run went on.
    void BeginLine(int number, const std::string& text, const TCounters& now);
    /// A log line: it belongs to the open line, or to the script when none is open.
    void AddLog(const std::string& text, int style);
    /// Exchanges made since the last call belong to the open line.
    void AddExchanges(std::vector<TExchangeRecord> exchanges);
    /// Closes the last line with its real result and the script. When the run powered the card off or wrote
    /// its closing line, those log lines are moved from the last line to the script.
    void EndScript(const TScriptEnd& end);

    /// The whole report, with the program's exit status in the summary.
    nlohmann::json ToJson(int exitStatus) const;
    /// Writes ToJson to `path`; false with `error` set when the file cannot be written.
    bool Write(const std::string& path, int exitStatus, std::string& error) const;

private:
    void CloseLine(int result, const TCounters& now);

    nlohmann::json reader_ = nlohmann::json::object();
    nlohmann::json scripts_ = nlohmann::json::array();
    bool lineOpen_ = false; // the last line of the last script is still running
    TCounters lineStart_;
    TCounters total_;
};

} // namespace quillon::cli
