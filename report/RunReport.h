// The JSON report of a script run, written while the run goes on: every executed line with the log it wrote,
// the exchanges it made and the errors it counted, then a summary that says how the run ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// How a script, or the whole run, ended.
enum class TRunEnded
{
    Completed, ///< every line ran (errors may still have been counted)
    Failed,    ///< a line failed, or a script's errors kept the later scripts from running
    Stopped,   ///< the user asked the run to stop
    Error,     ///< something other than a script line ended it (an exception, a set-up or write failure)
};

/// The report's word for `ended`: "completed", "failed", "stopped" or "error".
const char* RunEndedText(TRunEnded ended);

/// The three error counters at one moment.
struct TReportCounters
{
    int Status = 0;
    int Data = 0;
    int Syntax = 0;
};

/// The reader the run used.
struct TReportReader
{
    std::string Name;
    bool Remote = false;
    std::string Host; ///< written only for a remote reader
};

/// How one script's run ended.
struct TReportScriptEnd
{
    TRunEnded Ended = TRunEnded::Completed;
    int LinesTotal = 0;
    int LinesRun = 0;
    int StoppedAtLine = 0; ///< 1-based: the line that failed, or that a stop came before or in; 0 when all ran
    TReportCounters Errors;
    bool PoweredOff = false;
    int64_t ElapsedMs = 0;
};

/// How the whole run ended.
struct TReportSummary
{
    TRunEnded Ended = TRunEnded::Completed;
    std::string Reason;            ///< why it did not complete, in a few words; left out when empty
    std::optional<int> ExitStatus; ///< the program's exit status, for a program that has one
};

/// Streams the report to a temporary file beside the target and renames it over the target when the run is
/// finished, so the target never holds a cut document. Memory stays that of one line of the script: each
/// line's record is written when the next one starts. Write failures are kept and reported by Finish.
class TRunReport
{
public:
    explicit TRunReport(std::string program);
    /// A report begun and never finished is closed as an "error" run, so that what was written stays valid.
    ~TRunReport();
    TRunReport(const TRunReport&) = delete;
    TRunReport& operator=(const TRunReport&) = delete;

    /// Creates the temporary file and writes the document's head; false with `error` set when it cannot.
    bool Begin(const std::string& path, const TReportReader& reader, std::string& error);
    bool Begun() const { return fd_ >= 0; }

    /// Starts a script file; lines logged before its first line belong to the script itself.
    void BeginScript(std::string_view file);
    /// Starts line `number` (1-based) with its text; closes the previous line with result 0, which is what
    /// it returned, since the run went on.
    void BeginLine(int number, std::string_view text, const TReportCounters& now);
    /// Closes the open line with what it returned and, for a failed line, why; log lines after it belong to the
    /// script (the run's closing lines).
    void EndLine(int result, const TReportCounters& now, std::string_view reason = {});
    /// A log line: it belongs to the open line, or to the script when none is open.
    void AddLog(std::string_view text, int style);
    /// An exchange of the open line: the bytes as hex, its result code and how long it took. The response
    /// is written only for an exchange that succeeded; `automatic` marks one that the engine made by itself.
    void AddExchange(std::string_view commandHex, std::string_view responseHex, int32_t result, int64_t microseconds,
                     bool automatic = false);
    /// A power-on in the open line: the ATR as hex and the protocol ("T=0", "T=1"), which a replay answers with.
    /// The head is written before the card is powered, so the line that powers it keeps them.
    void AddPowerOn(std::string_view atrHex, std::string_view protocol);
    /// Closes the script, and a line still open (one that EndLine did not close) with the result the end implies.
    void EndScript(const TReportScriptEnd& end);

    /// Closes any open script, writes the summary and puts the document in place; false with `error` set
    /// when any part of it could not be written (the target is then left as it was).
    bool Finish(const TReportSummary& summary, std::string& error);

    /// Pending bytes are written once this many have gathered.
    static constexpr size_t WriteBlockSize = 256 * 1024;
    /// A line whose exchanges or log grow past this (a .call of a long file) keeps the rest in a scratch file.
    static constexpr size_t LineMemoryLimit = 4 * 1024 * 1024;

private:
    struct TLogEntry
    {
        int Style = 0;
        std::string Text;
    };
    // One array of the open line, held in memory up to LineMemoryLimit and in a scratch file beyond.
    struct TPart
    {
        std::string Json;
        std::FILE* Spill = nullptr;
        size_t Count = 0;
    };

    void CloseLine(int result, const TReportCounters& now, std::string_view reason = {});
    int LastLineResult(const TReportScriptEnd& end) const;
    void CloseScript(const TReportScriptEnd& end);
    void AppendEntry(std::string& out, const TLogEntry& entry);
    void AddToPart(TPart& part, const std::string& item);
    void MovePart(TPart& part);
    void ResetPart(TPart& part);
    void Emit(std::string_view text);
    void WritePending();
    void Fail(const std::string& what);

    std::string program_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool failed_ = false;
    std::string error_;
    std::string pending_; // bytes of the document not yet written

    bool scriptOpen_ = false;
    bool firstScript_ = true;
    bool firstLine_ = true;
    std::string fileJson_;             // the open script's name as a JSON string
    std::vector<TLogEntry> scriptLog_; // the script's own lines: its start and its closing lines
    int scriptLinesRun_ = 0;
    int lastLineNumber_ = 0;

    bool lineOpen_ = false;
    std::string lineHead_; // "file", "line" and "text" of the open line
    TReportCounters lineStart_;
    TPart exchanges_;
    TPart log_;
    std::string powerOns_; // the open line's power-ons, a handful at most
    std::string item_;     // scratch for one item

    int scripts_ = 0;
    int linesRun_ = 0;
    TReportCounters total_;
};

} // namespace quillon
