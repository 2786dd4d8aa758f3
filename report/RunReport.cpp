// Writing the run report as the run goes, into a temporary file that replaces the target at the end.
#include "RunReport.h"

#include "JsonText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quillon {
namespace {

// A bound on symlink hops, so a link loop ends.
constexpr int MAX_LINK_DEPTH = 40;

void AppendCounters(std::string& out, const TReportCounters& c)
{
    out.append("{\"status\":");
    AppendJsonNumber(out, c.Status);
    out.append(",\"data\":");
    AppendJsonNumber(out, c.Data);
    out.append(",\"syntax\":");
    AppendJsonNumber(out, c.Syntax);
    out.push_back('}');
}

// The key is written unescaped, so it must be a fixed name.
void AppendKey(std::string& out, std::string_view key)
{
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

// A report named through a symbolic link replaces the file the link points to, as writing it in place did.
std::string ResolveLinks(const std::string& path)
{
    namespace fs = std::filesystem;
    fs::path current(path);
    std::error_code ec;
    // Follows one link per pass. A relative target is taken against the link's directory. Stops at
    // a non-link, an error or after MAX_LINK_DEPTH hops, returning the last path reached. A
    // dangling link yields its target path.
    for (int depth = 0; depth < MAX_LINK_DEPTH && fs::is_symlink(current, ec); ++depth) {
        const fs::path target = fs::read_symlink(current, ec);
        if (ec)
            break;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current.string();
}

} // namespace

const char* RunEndedText(TRunEnded ended)
{
    // Error and any value outside the enum give "error".
    switch (ended) {
    case TRunEnded::Completed:
        return "completed";
    case TRunEnded::Failed:
        return "failed";
    case TRunEnded::Stopped:
        return "stopped";
    case TRunEnded::Error:
        break;
    }
    return "error";
}

TRunReport::TRunReport(std::string program) : program_(std::move(program)) {}

TRunReport::~TRunReport()
{
    if (fd_ < 0)
        return;
    std::string error;
    // Closes the JSON and replaces the target, so a report that was begun is never left partial.
    // The error is discarded.
    Finish({TRunEnded::Error, "the run ended before its report was finished", std::nullopt}, error);
}

bool TRunReport::Begin(const std::string& path, const TReportReader& reader, std::string& error)
{
    // Resolved first, so the temporary file lies beside the real file and the rename replaces it,
    // not the link.
    target_ = ResolveLinks(path);
    // Created, never opened over: another run's partial report, or a planted link, is left alone.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = target_ + "." + std::to_string(::getpid()) + (attempt > 0 ? "-" + std::to_string(attempt) : "") +
                     ".partial";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        error = "cannot write the report " + path + ": " + std::strerror(errno);
        return false;
    }
    pending_.reserve(WriteBlockSize + LineMemoryLimit / 16);
    // The head leaves "scripts" open. Each BeginScript adds one element and Finish closes the
    // array.
    std::string head = "{\"program\":";
    AppendJsonString(head, program_);
    head.append(",\"reader\":{\"name\":");
    AppendJsonString(head, reader.Name);
    head.append(reader.Remote ? ",\"remote\":true" : ",\"remote\":false");
    if (reader.Remote) {
        head.append(",\"host\":");
        AppendJsonString(head, reader.Host);
    }
    head.append("},\"scripts\":[");
    Emit(head);
    return true;
}

void TRunReport::BeginScript(std::string_view file)
{
    if (fd_ < 0)
        return;
    // An open script is closed as an Error with zero totals and zero errors.
    if (scriptOpen_)
        CloseScript({TRunEnded::Error, 0, scriptLinesRun_, lastLineNumber_, {}, false, 0});
    fileJson_.clear();
    AppendJsonString(fileJson_, file);
    std::string head = firstScript_ ? "\n{\"file\":" : ",\n{\"file\":";
    head.append(fileJson_);
    head.append(",\"lines\":[");
    Emit(head);
    firstScript_ = false;
    firstLine_ = true;
    scriptOpen_ = true;
    scriptLog_.clear();
    scriptLinesRun_ = 0;
    lastLineNumber_ = 0;
    ++scripts_;
}

void TRunReport::BeginLine(int number, std::string_view text, const TReportCounters& now)
{
    if (fd_ < 0)
        return;
    // A line outside any script opens one with an empty file name. An earlier open line is closed
    // with result 0.
    if (!scriptOpen_)
        BeginScript("");
    CloseLine(0, now);
    // The line's opening is held back because result, reason and power-ons come before "exchanges"
    // in the record but are known only at the line's end.
    lineHead_.assign("{\"file\":");
    lineHead_.append(fileJson_);
    lineHead_.append(",\"line\":");
    AppendJsonNumber(lineHead_, number);
    lineHead_.append(",\"text\":");
    AppendJsonString(lineHead_, text);
    lineOpen_ = true;
    lineStart_ = now;
    lastLineNumber_ = number;
    ++scriptLinesRun_;
}

void TRunReport::AddLog(std::string_view text, int style)
{
    if (fd_ < 0 || !scriptOpen_)
        return;
    // Log lines outside a line go to the script's own "log" array; inside a line they join that
    // line's log part.
    if (!lineOpen_) {
        scriptLog_.push_back({style, std::string(text)});
        return;
    }
    item_.clear();
    AppendEntry(item_, {style, std::string(text)});
    AddToPart(log_, item_);
}

void TRunReport::AddExchange(std::string_view commandHex, std::string_view responseHex, int32_t result,
                             int64_t microseconds, bool automatic)
{
    if (fd_ < 0 || !lineOpen_)
        return;
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const auto code = static_cast<uint32_t>(result);
    char codeHex[8];
    // The result's 32-bit pattern as eight uppercase hex digits: -1 gives "FFFFFFFF" and 0x6A82
    // gives "00006A82".
    for (int i = 0; i < 8; ++i)
        codeHex[i] = DIGITS[(code >> (28 - 4 * i)) & 0x0F];
    item_.assign("{\"command\":");
    AppendJsonString(item_, commandHex);
    // A response is written only for a zero result.
    if (result == 0) {
        item_.append(",\"response\":");
        AppendJsonString(item_, responseHex);
    }
    item_.append(",\"result\":\"");
    item_.append(codeHex, sizeof codeHex);
    item_.append("\",\"timeUs\":");
    AppendJsonNumber(item_, microseconds);
    if (automatic)
        item_.append(",\"automatic\":true");
    item_.push_back('}');
    AddToPart(exchanges_, item_);
}

void TRunReport::AddPowerOn(std::string_view atrHex, std::string_view protocol)
{
    if (fd_ < 0 || !lineOpen_)
        return;
    // Power-ons are kept comma-joined and emitted in the line's record, then cleared.
    if (!powerOns_.empty())
        powerOns_.push_back(',');
    powerOns_.append("{\"atr\":");
    AppendJsonString(powerOns_, atrHex);
    powerOns_.append(",\"protocol\":");
    AppendJsonString(powerOns_, protocol);
    powerOns_.push_back('}');
}

void TRunReport::EndLine(int result, const TReportCounters& now, std::string_view reason)
{
    if (fd_ < 0)
        return;
    CloseLine(result, now, reason);
}

void TRunReport::EndScript(const TReportScriptEnd& end)
{
    if (fd_ < 0 || !scriptOpen_)
        return;
    CloseScript(end);
}

void TRunReport::CloseLine(int result, const TReportCounters& now, std::string_view reason)
{
    if (!lineOpen_)
        return;
    // Field order: head, result, reason, powerOn, exchanges, errors, log. Each part's items are
    // streamed between the fixed fragments.
    std::string record = firstLine_ ? "\n" : ",\n";
    record.append(lineHead_);
    record.append(",\"result\":");
    AppendJsonNumber(record, result);
    if (!reason.empty()) {
        record.append(",\"reason\":");
        AppendJsonString(record, reason);
    }
    if (!powerOns_.empty()) {
        record.append(",\"powerOn\":[");
        record.append(powerOns_);
        record.push_back(']');
        powerOns_.clear();
    }
    record.append(",\"exchanges\":[");
    Emit(record);
    MovePart(exchanges_);
    record.assign("],\"errors\":");
    // Per-line error deltas: Status going from 2 to 5 reports "status":3.
    AppendCounters(record,
                   {now.Status - lineStart_.Status, now.Data - lineStart_.Data, now.Syntax - lineStart_.Syntax});
    record.append(",\"log\":[");
    Emit(record);
    MovePart(log_);
    Emit("]}");
    firstLine_ = false;
    lineOpen_ = false;
    ++linesRun_;
}

// A stop before a line leaves the line before it whole; any other early end was in the last line begun.
int TRunReport::LastLineResult(const TReportScriptEnd& end) const
{
    // Completed scripts end their last line with 0. A stop at a line other than the last one begun
    // came between lines, so that line also gets 0. Every other early end marks it -1.
    if (end.Ended == TRunEnded::Completed)
        return 0;
    if (end.Ended == TRunEnded::Stopped && end.StoppedAtLine != lastLineNumber_)
        return 0;
    return -1;
}

void TRunReport::CloseScript(const TReportScriptEnd& end)
{
    if (lineOpen_)
        CloseLine(LastLineResult(end), end.Errors);
    // Closes "lines"; the newline goes in only when a line was written.
    std::string tail = firstLine_ ? "],\"log\":[" : "\n],\"log\":[";
    for (size_t i = 0; i < scriptLog_.size(); ++i) {
        if (i > 0)
            tail.push_back(',');
        AppendEntry(tail, scriptLog_[i]);
    }
    tail.append("],\"outcome\":{\"ended\":\"");
    tail.append(RunEndedText(end.Ended));
    tail.append("\",\"linesTotal\":");
    AppendJsonNumber(tail, end.LinesTotal);
    tail.append(",\"linesRun\":");
    AppendJsonNumber(tail, end.LinesRun);
    tail.append(",\"stoppedAtLine\":");
    AppendJsonNumber(tail, end.StoppedAtLine);
    tail.append(end.Ended == TRunEnded::Completed ? ",\"completed\":true" : ",\"completed\":false");
    tail.append(",\"errors\":");
    AppendCounters(tail, end.Errors);
    tail.append(end.PoweredOff ? ",\"poweredOff\":true" : ",\"poweredOff\":false");
    tail.append(",\"elapsedMs\":");
    AppendJsonNumber(tail, end.ElapsedMs);
    tail.append("}}");
    Emit(tail);
    scriptLog_.clear();
    scriptOpen_ = false;
    // The run totals add each script's errors. Scripts closed by BeginScript or Finish add zero.
    total_.Status += end.Errors.Status;
    total_.Data += end.Errors.Data;
    total_.Syntax += end.Errors.Syntax;
}

bool TRunReport::Finish(const TReportSummary& summary, std::string& error)
{
    if (fd_ < 0) {
        error = error_.empty() ? "the report was not begun" : error_;
        return false;
    }
    // The open script takes the run's ending, with zero totals.
    if (scriptOpen_)
        CloseScript({summary.Ended, 0, scriptLinesRun_, lastLineNumber_, {}, false, 0});
    std::string tail = scripts_ > 0 ? "\n],\"summary\":{\"ended\":\"" : "],\"summary\":{\"ended\":\"";
    tail.append(RunEndedText(summary.Ended));
    tail.push_back('"');
    if (!summary.Reason.empty()) {
        tail.append(",\"reason\":");
        AppendJsonString(tail, summary.Reason);
    }
    if (summary.ExitStatus) {
        tail.append(",\"exitStatus\":");
        AppendJsonNumber(tail, *summary.ExitStatus);
    }
    AppendKey(tail.append(","), "scripts");
    AppendJsonNumber(tail, scripts_);
    AppendKey(tail.append(","), "linesRun");
    AppendJsonNumber(tail, linesRun_);
    tail.append(summary.Ended == TRunEnded::Completed ? ",\"completed\":true" : ",\"completed\":false");
    AppendKey(tail.append(","), "errors");
    AppendCounters(tail, total_);
    AppendKey(tail.append(","), "errorCount");
    // Summed as long long so that three large int counters cannot overflow.
    AppendJsonNumber(tail, static_cast<long long>(total_.Status) + total_.Data + total_.Syntax);
    tail.append("}}\n");
    Emit(tail);
    // Everything must reach the descriptor before its mode is changed and it is closed.
    WritePending();
    // A report written again keeps the permissions its file was given.
    struct stat old = {};
    // Copies the mode of an existing regular file at the target. Otherwise the new file keeps 0666
    // less the umask.
    if (!failed_ && ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd_, old.st_mode & 07777);
    // Not forced to disk, like the log: a flush costs a short run more than the whole report (tens of
    // milliseconds on a busy disk), and what a crash of the program leaves is the same either way.
    if (::close(fd_) != 0 && !failed_)
        Fail("cannot write the report " + target_ + ": " + std::strerror(errno));
    // Cleared, so the destructor does not finish a second time.
    fd_ = -1;
    if (!failed_ && ::rename(temporary_.c_str(), target_.c_str()) != 0)
        Fail("cannot write the report " + target_ + ": " + std::strerror(errno));
    // Closes any scratch files still open.
    ResetPart(exchanges_);
    ResetPart(log_);
    if (failed_) {
        ::unlink(temporary_.c_str());
        error = error_;
        return false;
    }
    return true;
}

void TRunReport::AppendEntry(std::string& out, const TLogEntry& entry)
{
    out.append("{\"style\":");
    AppendJsonNumber(out, entry.Style);
    out.append(",\"text\":");
    AppendJsonString(out, entry.Text);
    out.push_back('}');
}

void TRunReport::AddToPart(TPart& part, const std::string& item)
{
    // Count, not Json, decides the comma, since Json is emptied on each spill. Once Json reaches
    // LineMemoryLimit, it is appended to a scratch file and cleared, so memory per line stays
    // bounded.
    if (part.Count > 0)
        part.Json.push_back(',');
    part.Json.append(item);
    ++part.Count;
    if (part.Json.size() < LineMemoryLimit || failed_)
        return;
    if (part.Spill == nullptr && (part.Spill = std::tmpfile()) == nullptr) {
        Fail(std::string("cannot keep a long line's record in a scratch file: ") + std::strerror(errno));
        return;
    }
    if (std::fwrite(part.Json.data(), 1, part.Json.size(), part.Spill) != part.Json.size())
        Fail("cannot keep a long line's record in a scratch file");
    part.Json.clear();
}

void TRunReport::MovePart(TPart& part)
{
    // Pending output is written first. The spill then passes through Emit in WriteBlockSize
    // blocks, and the in-memory remainder follows, keeping item order.
    if (part.Spill != nullptr && !failed_) {
        std::rewind(part.Spill);
        WritePending();
        std::string block(WriteBlockSize, '\0');
        size_t got = 0;
        while ((got = std::fread(block.data(), 1, block.size(), part.Spill)) > 0)
            Emit(std::string_view(block.data(), got));
        if (std::ferror(part.Spill))
            Fail("cannot read back a long line's record from its scratch file");
    }
    Emit(part.Json);
    ResetPart(part);
}

void TRunReport::ResetPart(TPart& part)
{
    // Closing the tmpfile also deletes it.
    if (part.Spill != nullptr)
        std::fclose(part.Spill);
    part.Spill = nullptr;
    part.Json.clear();
    part.Count = 0;
}

void TRunReport::Emit(std::string_view text)
{
    // Output is buffered until WriteBlockSize; after a failure, everything is dropped.
    if (failed_)
        return;
    pending_.append(text);
    if (pending_.size() >= WriteBlockSize)
        WritePending();
}

void TRunReport::WritePending()
{
    size_t done = 0;
    // Loops over partial writes and retries on EINTR. The buffer is cleared even after a failure.
    while (!failed_ && done < pending_.size()) {
        const ssize_t written = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            Fail("cannot write the report " + target_ + ": " + std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(written);
    }
    pending_.clear();
}

void TRunReport::Fail(const std::string& what)
{
    // Only the first error is kept. The buffer is released, since nothing more will be written.
    if (failed_)
        return;
    failed_ = true;
    error_ = what;
    pending_.clear();
    pending_.shrink_to_fit();
}

} // namespace quillon
