// The JUnit XML report of a run, for the test reporters of CI systems: one test suite per reader, one test case
// per script file. Written while the runs go, in scratch files, and put in place when every suite has ended.
#pragma once

#include "RunReport.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// How one script's test case ended, in the report's terms.
enum class TJunitVerdict
{
    Passed,
    Failed,  ///< a line failed or counted an error: a <failure>
    Stopped, ///< the run was asked to stop: an <error type="stopped">
    Error,   ///< something other than a script line ended it (service out of reach, exception): an <error>
};

/// The end of one test case.
struct TJunitCaseEnd
{
    TJunitVerdict Verdict = TJunitVerdict::Passed;
    std::string Message; ///< for Stopped and Error: what happened, in a few words
    int StoppedAtLine = 0;
    int64_t ElapsedMs = 0;
};

/// One reader's test suite. Used from one thread (the reader's); memory stays that of one script line.
class TJunitSuite
{
public:
    TJunitSuite(std::string name, std::string timestamp);
    ~TJunitSuite();
    TJunitSuite(const TJunitSuite&) = delete;
    TJunitSuite& operator=(const TJunitSuite&) = delete;

    /// Names the suite (and the class of its cases) once the reader is known; before the first script.
    void SetName(std::string name) { name_ = std::move(name); }
    /// Starts a test case for a script file.
    void BeginScript(std::string_view file);
    /// Starts line `number` with its text; `now` are the error counters before it runs.
    void BeginLine(int number, std::string_view text, const TReportCounters& now);
    /// Ends the open line with what it returned and, for a failed line, why; the reason is the test case's failure
    /// message when it is the first failing line.
    void EndLine(int result, const TReportCounters& now, std::string_view reason = {});
    /// A log line of the open script.
    void AddLog(std::string_view text, int style);
    /// Ends the open test case; `now` are the error counters at its end.
    void EndScript(const TJunitCaseEnd& end, const TReportCounters& now);
    /// A test case for a script that never ran.
    void SkipScript(std::string_view file, std::string_view why);

    /// Failing lines kept for a test case's <failure> text; later ones are only counted.
    static constexpr size_t FailureTextLimit = 256 * 1024;
    /// Log lines of one script line kept for the failure text.
    static constexpr size_t LineLogLimit = 64;

private:
    friend class TJunitReport;
    void NoteLineEnd(const TReportCounters& now, bool failedHere, std::string_view reason = {});
    void Write(std::FILE* file, std::string_view text);
    bool CopyInto(std::FILE* from, std::FILE* to);

    std::string name_;
    std::string timestamp_;
    std::FILE* body_ = nullptr; // finished test cases
    std::FILE* out_ = nullptr;  // the open test case's system-out
    bool failed_ = false;       // a scratch file could not be made or written
    int tests_ = 0;
    int failures_ = 0;
    int errors_ = 0;
    int skipped_ = 0;
    int64_t elapsedMs_ = 0;

    bool caseOpen_ = false;
    std::string file_;
    bool lineOpen_ = false;
    int lineNumber_ = 0;
    std::string lineText_;
    std::vector<std::string> lineLog_;
    size_t lineLogDropped_ = 0;
    TReportCounters lineStart_;
    std::string firstFailure_;
    std::string failureText_;
    int failingLines_ = 0;
};

/// The whole document. Suites are added before the runs start; Finish writes it once they have ended.
class TJunitReport
{
public:
    explicit TJunitReport(std::string name);
    /// A report begun and never finished is finished anyway, so that what the runs did is kept.
    ~TJunitReport();
    TJunitReport(const TJunitReport&) = delete;
    TJunitReport& operator=(const TJunitReport&) = delete;

    /// Creates the temporary file beside `path`; false with `error` set when it cannot.
    bool Begin(const std::string& path, std::string& error);
    bool Begun() const { return fd_ >= 0; }
    /// A suite named after a reader; `timestamp` is its start, "YYYY-MM-DDTHH:MM:SS". The address stays valid.
    TJunitSuite& AddSuite(std::string name, std::string timestamp);

    /// Writes the document and puts it in place; a test case still open is ended as an error. False with
    /// `error` set when it could not be written (the target is then left as it was).
    bool Finish(std::string& error);

private:
    std::string name_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    std::vector<std::unique_ptr<TJunitSuite>> suites_;
};

/// Appends `text` as XML character data (or attribute value): markup characters escaped, bytes that are not
/// UTF-8 and characters XML cannot carry replaced by U+FFFD.
void AppendXmlText(std::string& out, std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS" of a local time, the form of a suite's timestamp.
std::string JunitTimestamp(int year, int month, int day, int hour, int minute, int second);

} // namespace quillon
