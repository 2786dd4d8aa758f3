// The JUnit XML report: test cases go to a scratch file per suite as the scripts end, each case's log to a
// scratch file of its own (the log comes after the failure in the document, and the failure is known last).
#include "JunitReport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quillon {

namespace {

// The UTF-8 bytes of U+FFFD. AppendXmlText writes them in place of each byte it cannot keep.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `at` whose code point XML allows, or 0.
size_t XmlCharLength(std::string_view text, size_t at)
{
    // Reads byte `i` of the candidate sequence. Only index 0 is read before the length check, so
    // continuation reads stay inside `text`.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    // ASCII: tab, newline, carriage return and 0x20..0x7E are kept as one byte. Other C0 controls
    // and 0x7F give 0, so the caller replaces them.
    if (lead < 0x80)
        return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') && lead != 0x7F ? 1 : 0;
    size_t length = 0;
    uint32_t code = 0;
    // Leads C0 and C1 could only start overlong two-byte forms, so the two-byte range begins at
    // C2. Continuation bytes 80..BF and leads F5..FF fall to the final else and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of `text` is rejected. Only its lead byte is replaced, and
    // the bytes after it are judged again on their own.
    if (at + length > text.size())
        return 0;
    // Each continuation byte must be 10xxxxxx, and its low six bits are shifted in. E2 82 AC: 0x2,
    // then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // The C2 floor already rules out two-byte overlongs, so only three- and four-byte forms are
    // checked by value. Surrogates, values past U+10FFFF (reachable from F4 90 and up) and
    // U+FFFE/U+FFFF are not XML characters.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF)
        return 0;
    return length;
}

// Milliseconds as seconds with three decimals. 1234 gives "1.234" and 5 gives "0.005".
std::string Seconds(int64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

// Gives ` name="value"` with a leading space, so attributes can be joined straight after an
// element name. The value is escaped, so quotes, ampersands and bad bytes cannot break the tag.
std::string Attribute(std::string_view name, std::string_view value)
{
    std::string text = " ";
    text.append(name);
    text.append("=\"");
    AppendXmlText(text, value);
    text.append("\"");
    return text;
}

// The sum of the three error counters. A line counts as failing when this sum grows between its
// BeginLine and its end.
int Total(const TReportCounters& c)
{
    return c.Status + c.Data + c.Syntax;
}

// Each suite takes two of these. A null return puts the suite in the failed state in its
// constructor.
std::FILE* Scratch()
{
    // Unnamed, so a crash leaves nothing behind; the partial document is what a crash keeps.
    return std::tmpfile();
}

} // namespace

// Markup characters become entities and advance one byte. Other characters advance by their
// sequence length. Each rejected byte gets its own replacement, and the scan resumes at the next
// byte, so one broken three-byte sequence can yield several replacements.
void AppendXmlText(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '&')
            out.append("&amp;");
        else if (c == '<')
            out.append("&lt;");
        else if (c == '>')
            out.append("&gt;");
        else if (c == '"')
            out.append("&quot;");
        else if (c == '\r')
            out.append("&#13;"); // kept through the parser's line-end normalisation
        else {
            const size_t length = XmlCharLength(text, i);
            if (length == 0) {
                out.append(REPLACEMENT);
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            // Skips the shared `++i` below, because `i` has already moved past the sequence or the
            // rejected byte.
            continue;
        }
        ++i;
    }
}

// Fields are zero-padded to four and two digits; no range is checked.
std::string JunitTimestamp(int year, int month, int day, int hour, int minute, int second)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

// --- Suite ------------------------------------------------------------------------------------------

TJunitSuite::TJunitSuite(std::string name, std::string timestamp)
    : name_(std::move(name)), timestamp_(std::move(timestamp)), body_(Scratch()), out_(Scratch())
{
    // If either scratch file is missing, the suite is failed. Write then does nothing, and Finish
    // reports the whole document as not written.
    failed_ = body_ == nullptr || out_ == nullptr;
}

// Closing a tmpfile stream also removes the file.
TJunitSuite::~TJunitSuite()
{
    if (body_ != nullptr)
        std::fclose(body_);
    if (out_ != nullptr)
        std::fclose(out_);
}

// After one short write, `failed_` stays set and every later write to either scratch file is
// dropped.
void TJunitSuite::Write(std::FILE* file, std::string_view text)
{
    if (failed_ || file == nullptr)
        return;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
        failed_ = true;
}

// The flush and rewind make buffered writes part of the copy and start it at byte 0. The source is
// left at its end, so later writes append. Returns false on a short write or a read error.
bool TJunitSuite::CopyInto(std::FILE* from, std::FILE* to)
{
    if (from == nullptr || std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0)
        return false;
    char block[64 * 1024];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, from)) > 0)
        if (std::fwrite(block, 1, got, to) != got)
            return false;
    return std::ferror(from) == 0;
}

// A script begun while another is open ends the earlier case as an Error. It passes that case's
// last line-start counters, so errors counted after that point do not mark its line as failing.
void TJunitSuite::BeginScript(std::string_view file)
{
    if (caseOpen_)
        EndScript({TJunitVerdict::Error, "the script did not end", lineNumber_, 0}, lineStart_);
    caseOpen_ = true;
    file_.assign(file);
    lineOpen_ = false;
    lineNumber_ = 0;
    firstFailure_.clear();
    failureText_.clear();
    failingLines_ = 0;
    // `out_` is reused for every case. It is rewound and truncated so that only this script's log
    // is copied into its test case.
    if (out_ != nullptr && !failed_) {
        std::rewind(out_);
        if (::ftruncate(fileno(out_), 0) != 0)
            failed_ = true;
    }
}

// Records only a line that failed outright or raised the error total since its BeginLine. The
// first recorded line fixes the case's failure message, using `reason` when one is given and the
// line text otherwise.
void TJunitSuite::NoteLineEnd(const TReportCounters& now, bool failedHere, std::string_view reason)
{
    if (!lineOpen_)
        return;
    lineOpen_ = false;
    if (!failedHere && Total(now) == Total(lineStart_))
        return;
    const std::string head = "line " + std::to_string(lineNumber_) + ": " + lineText_;
    // The message names why, as the runner's own summary does; the text below shows the line and its log.
    if (failingLines_++ == 0)
        firstFailure_ = reason.empty() ? head : "line " + std::to_string(lineNumber_) + ": " + std::string(reason);
    // The limit is in bytes of text and is checked before appending, so one line's entry can
    // overrun it. Later failing lines still raise `failingLines_`.
    if (failureText_.size() >= FailureTextLimit)
        return;
    failureText_.append(head).append("\n");
    for (const auto& text : lineLog_)
        failureText_.append("    ").append(text).append("\n");
    if (lineLogDropped_ > 0)
        failureText_.append("    (" + std::to_string(lineLogDropped_) + " more log lines in the output)\n");
}

// A negative result marks the line as failed. A non-negative one can still fail through risen
// counters in NoteLineEnd.
void TJunitSuite::EndLine(int result, const TReportCounters& now, std::string_view reason)
{
    if (caseOpen_)
        NoteLineEnd(now, result < 0, reason);
}

void TJunitSuite::BeginLine(int number, std::string_view text, const TReportCounters& now)
{
    if (!caseOpen_)
        return;
    // A line never ended explicitly is closed here with `failedHere` false, so it fails only if
    // its counters rose. `now` then becomes the new line's baseline.
    NoteLineEnd(now, false);
    lineOpen_ = true;
    lineNumber_ = number;
    lineText_.assign(text);
    lineLog_.clear();
    lineLogDropped_ = 0;
    lineStart_ = now;
}

// Every log line goes, escaped, to the case's system-out. The raw text is also kept for the open
// line, up to LineLogLimit entries, so it can be quoted in that line's failure text; EndScript
// escapes it then.
void TJunitSuite::AddLog(std::string_view text, int /*style*/)
{
    if (!caseOpen_)
        return;
    std::string line;
    AppendXmlText(line, text);
    line.push_back('\n');
    Write(out_, line);
    if (lineOpen_) {
        if (lineLog_.size() < LineLogLimit)
            lineLog_.emplace_back(text);
        else
            ++lineLogDropped_;
    }
}

void TJunitSuite::EndScript(const TJunitCaseEnd& end, const TReportCounters& now)
{
    if (!caseOpen_)
        return;
    // A Failed verdict blames the open line only when the run stopped at that line without
    // counting errors. If counters rose, NoteLineEnd records the line on its own.
    NoteLineEnd(now, end.Verdict == TJunitVerdict::Failed && end.StoppedAtLine == lineNumber_ &&
                         Total(now) == Total(lineStart_));
    caseOpen_ = false;
    ++tests_;
    elapsedMs_ += end.ElapsedMs;
    std::string head = "<testcase" + Attribute("name", file_) + Attribute("classname", name_) +
                       Attribute("time", Seconds(end.ElapsedMs)) + ">\n";
    TJunitVerdict verdict = end.Verdict;
    // A run that reached its end still fails its case when any line counted errors.
    if (verdict == TJunitVerdict::Passed && failingLines_ > 0)
        verdict = TJunitVerdict::Failed; // every line ran, but errors were counted
    if (verdict == TJunitVerdict::Failed) {
        ++failures_;
        std::string text;
        AppendXmlText(text, failureText_);
        // The note is added whenever the text reached the limit, even if no failing line was
        // actually left out.
        if (failingLines_ > 0 && failureText_.size() >= FailureTextLimit)
            text.append("(further failing lines are in the output)\n");
        // With no recorded failing line, the message falls back to the line the run stopped at.
        head += "<failure" +
                Attribute("message", firstFailure_.empty() ? "line " + std::to_string(end.StoppedAtLine) + " failed"
                                                           : firstFailure_) +
                Attribute("type", "failed") + ">" + text + "</failure>\n";
    } else if (verdict == TJunitVerdict::Stopped || verdict == TJunitVerdict::Error) {
        ++errors_;
        head += "<error" + Attribute("message", end.Message) +
                Attribute("type", verdict == TJunitVerdict::Stopped ? "stopped" : "error") + "/>\n";
    }
    // `out_` already holds escaped text, so it is copied verbatim between the system-out tags. A
    // failed copy marks the suite failed.
    head += "<system-out>";
    Write(body_, head);
    if (!failed_ && !CopyInto(out_, body_))
        failed_ = true;
    Write(body_, "</system-out>\n</testcase>\n");
}

void TJunitSuite::SkipScript(std::string_view file, std::string_view why)
{
    // Skipped cases leave `out_` and the line state alone and add no elapsed time.
    if (caseOpen_)
        EndScript({TJunitVerdict::Error, "the script did not end", lineNumber_, 0}, lineStart_);
    ++tests_;
    ++skipped_;
    Write(body_, "<testcase" + Attribute("name", file) + Attribute("classname", name_) + Attribute("time", "0.000") +
                     ">\n<skipped" + Attribute("message", why) + "/>\n</testcase>\n");
}

// --- Document ---------------------------------------------------------------------------------------

TJunitReport::TJunitReport(std::string name) : name_(std::move(name)) {}

TJunitReport::~TJunitReport()
{
    // Runs only when Begin succeeded and Finish has not yet run, since Finish clears `fd_`. The
    // error text is discarded.
    if (fd_ >= 0) {
        std::string ignored;
        Finish(ignored);
    }
}

bool TJunitReport::Begin(const std::string& path, std::string& error)
{
    target_ = path;
    // Created, never opened over: another run's partial report, or a planted link, is left alone.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        // The name is the target, the process id, a suffix from the second attempt on, and
        // ".partial". O_EXCL refuses any existing name, a symlink included. Up to 100 names are
        // tried; any error other than EEXIST stops the loop.
        temporary_ = target_ + "." + std::to_string(::getpid()) + (attempt > 0 ? "-" + std::to_string(attempt) : "") +
                     ".partial";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    // `errno` here comes from the last open attempted.
    if (fd_ < 0) {
        error = "cannot write the JUnit report " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

TJunitSuite& TJunitReport::AddSuite(std::string name, std::string timestamp)
{
    // Suites are held by unique_ptr, so the returned reference survives later growth of the
    // vector.
    suites_.push_back(std::make_unique<TJunitSuite>(std::move(name), std::move(timestamp)));
    return *suites_.back();
}

bool TJunitReport::Finish(std::string& error)
{
    if (fd_ < 0)
        return true;
    // The FILE takes over the descriptor. `fd_` is cleared, so fclose alone closes it and the
    // destructor skips Finish.
    std::FILE* file = ::fdopen(fd_, "w");
    if (file == nullptr) {
        error = "cannot write the JUnit report " + target_ + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        ::unlink(temporary_.c_str());
        return false;
    }
    fd_ = -1;
    int tests = 0, failures = 0, errors = 0;
    bool ok = true;
    // Open cases are ended as Errors before the counts are summed. One failed suite fails the
    // document, but every suite is still visited.
    for (auto& suite : suites_) {
        if (suite->caseOpen_)
            suite->EndScript({TJunitVerdict::Error, "the run ended inside the script", suite->lineNumber_, 0},
                             suite->lineStart_);
        ok = ok && !suite->failed_;
        tests += suite->tests_;
        failures += suite->failures_;
        errors += suite->errors_;
    }
    // The suites ran side by side: the document's time is the longest, not the sum.
    int64_t longest = 0;
    // Suites of 3000 ms and 5000 ms give a document time of "5.000".
    for (const auto& suite : suites_)
        longest = std::max(longest, suite->elapsedMs_);
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + Attribute("name", name_) +
                       Attribute("tests", std::to_string(tests)) + Attribute("failures", std::to_string(failures)) +
                       Attribute("errors", std::to_string(errors)) + Attribute("time", Seconds(longest)) + ">\n";
    ok = ok && std::fputs(head.c_str(), file) >= 0;
    char host[256] = "localhost";
    // The size passed is one less than the buffer, so the last byte stays the zero it was
    // initialised to, even if the name is cut short.
    if (::gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "localhost");
    for (auto& suite : suites_) {
        const std::string open =
            "<testsuite" + Attribute("name", suite->name_) + Attribute("tests", std::to_string(suite->tests_)) +
            Attribute("failures", std::to_string(suite->failures_)) +
            Attribute("errors", std::to_string(suite->errors_)) +
            Attribute("skipped", std::to_string(suite->skipped_)) + Attribute("time", Seconds(suite->elapsedMs_)) +
            Attribute("timestamp", suite->timestamp_) + Attribute("hostname", host) + ">\n";
        ok = ok && std::fputs(open.c_str(), file) >= 0;
        // Once `ok` is false, the short-circuit skips every later write.
        ok = ok && suite->CopyInto(suite->body_, file);
        ok = ok && std::fputs("</testsuite>\n", file) >= 0;
    }
    ok = ok && std::fputs("</testsuites>\n", file) >= 0;
    const int flushed = std::fflush(file);
    // Saved before fclose can change it. EIO is reported when no errno was set.
    const int savedErrno = errno;
    const int closed = std::fclose(file);
    ok = ok && flushed == 0 && closed == 0;
    // The temporary file is removed and the target is left as it was.
    if (!ok) {
        error = "cannot write the JUnit report " + target_ + ": " + std::strerror(savedErrno != 0 ? savedErrno : EIO);
        ::unlink(temporary_.c_str());
        return false;
    }
    // rename replaces the target name in one step. Because the target was not resolved, a symlink
    // there is itself replaced.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = "cannot put the JUnit report in place at " + target_ + ": " + std::strerror(errno);
        ::unlink(temporary_.c_str());
        return false;
    }
    return true;
}

} // namespace quillon
