// Building and writing the JSON run report.
#include "RunReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quillon::cli {

using nlohmann::json;

namespace {

// EndScript takes a log line of style 3 that starts with this text to be the run's closing line.
constexpr const char* CLOSING_LINE_PREFIX = "Script execution time: ";
constexpr const char* POWER_OFF_LINE = ".POWER_OFF";

json CountersJson(const TCounters& c)
{
    return json{{"status", c.Status}, {"data", c.Data}, {"syntax", c.Syntax}};
}

// Eight upper-case hex digits of the code seen as unsigned: 1 gives "00000001" and -1 gives
// "FFFFFFFF". The 9 bytes leave room for the terminator.
std::string CodeHex(int32_t code)
{
    char text[9];
    std::snprintf(text, sizeof text, "%.8X", static_cast<uint32_t>(code));
    return text;
}

} // namespace

// Replaces any reader set earlier. The host is stored only for a remote reader.
void TRunReport::SetReader(const std::string& reader, bool remote, const std::string& remoteHost)
{
    reader_ = json{{"name", reader}, {"remote", remote}};
    if (remote)
        reader_["host"] = remoteHost;
}

void TRunReport::BeginScript(const std::string& file)
{
    // With no line open, log lines that come before the first line go to the script's own log.
    scripts_.push_back(json{{"file", file}, {"lines", json::array()}, {"log", json::array()}});
    lineOpen_ = false;
}

void TRunReport::BeginLine(int number, const std::string& text, const TCounters& now)
{
    // A line that arrives before any script gets an unnamed script.
    if (scripts_.empty())
        BeginScript("");
    // The previous line is closed with result 0, and its errors are counted up to `now`.
    CloseLine(0, now);
    auto& lines = scripts_.back()["lines"];
    lines.push_back(json{{"file", scripts_.back()["file"]},
                         {"line", number},
                         {"text", text},
                         {"exchanges", json::array()},
                         {"log", json::array()}});
    lineOpen_ = true;
    // The counters at the start of the line. If Status is 3 here and 5 at close, the line has 2
    // status errors.
    lineStart_ = now;
}

void TRunReport::AddLog(const std::string& text, int style)
{
    // Log lines that come before any script are dropped.
    if (scripts_.empty())
        return;
    auto& target = lineOpen_ ? scripts_.back()["lines"].back()["log"] : scripts_.back()["log"];
    target.push_back(json{{"style", style}, {"text", text}});
}

void TRunReport::AddExchanges(std::vector<TExchangeRecord> exchanges)
{
    // Exchanges made while no line is open are dropped.
    if (exchanges.empty() || !lineOpen_)
        return;
    auto& target = scripts_.back()["lines"].back()["exchanges"];
    for (auto& e : exchanges) {
        json record{{"command", std::move(e.Command)}, {"result", CodeHex(e.Result)}, {"timeUs", e.Microseconds}};
        // The response is stored only when the result code is 0. The code itself is always stored
        // as hex.
        if (e.Result == 0)
            record["response"] = std::move(e.Response);
        target.push_back(std::move(record));
    }
}

void TRunReport::CloseLine(int result, const TCounters& now)
{
    if (!lineOpen_)
        return;
    auto& line = scripts_.back()["lines"].back();
    line["result"] = result;
    line["errors"] =
        CountersJson({now.Status - lineStart_.Status, now.Data - lineStart_.Data, now.Syntax - lineStart_.Syntax});
    lineOpen_ = false;
}

void TRunReport::EndScript(const TScriptEnd& end)
{
    if (scripts_.empty())
        return;
    auto& script = scripts_.back();
    // Closing lines are moved only when the last line is still open.
    if (lineOpen_) {
        // The run's closing lines came after the last line had returned: give them back to the script.
        auto& log = script["lines"].back()["log"];
        json closing = json::array();
        // The last entry must be style 3 and start with the closing prefix. Only then is a
        // .POWER_OFF line just before it moved too, and it is kept in front of the closing line.
        if (!log.empty() && log.back()["style"] == 3 &&
            log.back()["text"].get<std::string>().rfind(CLOSING_LINE_PREFIX, 0) == 0) {
            closing.push_back(log.back());
            log.erase(log.size() - 1);
            if (end.PoweredOff && !log.empty() && log.back()["text"] == POWER_OFF_LINE) {
                closing.insert(closing.begin(), log.back());
                log.erase(log.size() - 1);
            }
        }
        // A run that did not complete gives the last line the result -1.
        CloseLine(end.Completed ? 0 : -1, end.Errors);
        for (auto& entry : closing)
            script["log"].push_back(std::move(entry));
    }
    script["outcome"] =
        json{{"linesTotal", end.LinesTotal}, {"linesRun", end.LinesRun},           {"stoppedAtLine", end.StoppedAtLine},
             {"completed", end.Completed},   {"errors", CountersJson(end.Errors)}, {"poweredOff", end.PoweredOff},
             {"elapsedMs", end.ElapsedMs}};
    // The summary totals add each script's own counters from its outcome.
    total_.Status += end.Errors.Status;
    total_.Data += end.Errors.Data;
    total_.Syntax += end.Errors.Syntax;
}

// A script with no outcome, because EndScript was never called for it, makes the summary not
// completed. linesRun adds up only the outcomes that exist.
json TRunReport::ToJson(int exitStatus) const
{
    int linesRun = 0;
    bool completed = true;
    for (const auto& script : scripts_) {
        if (script.contains("outcome")) {
            linesRun += script["outcome"]["linesRun"].get<int>();
            completed = completed && script["outcome"]["completed"].get<bool>();
        } else {
            completed = false;
        }
    }
    return json{{"program", "quillon-cli"},
                {"reader", reader_},
                {"scripts", scripts_},
                {"summary",
                 {{"scripts", scripts_.size()},
                  {"linesRun", linesRun},
                  {"completed", completed},
                  {"errors", CountersJson(total_)},
                  {"errorCount", total_.Status + total_.Data + total_.Syntax},
                  {"exitStatus", exitStatus}}}};
}

bool TRunReport::Write(const std::string& path, int exitStatus, std::string& error) const
{
    // The file is truncated so a report left from an earlier run never survives underneath a
    // shorter one.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = "cannot write the report " + path + ": " + std::strerror(errno);
        return false;
    }
    // Replace, not throw, on bytes that are not UTF-8: script lines are 8-bit text.
    file << ToJson(exitStatus).dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    // Flushes before checking the stream so a failed write is caught. This message gives no
    // strerror text.
    file.flush();
    if (!file) {
        error = "cannot write the report " + path;
        return false;
    }
    return true;
}

} // namespace quillon::cli
