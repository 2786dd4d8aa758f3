// The terminal and log-file sink of quillon-cli.
#include "TerminalSink.h"

#include <cstdlib>
#include <unistd.h>

namespace quillon::cli {

namespace {
constexpr const char* RESET = "\033[0m";
// A long run writes megabytes of log; large blocks keep the writes few.
constexpr size_t FILE_BUFFER_SIZE = 64 * 1024;
} // namespace

bool WantColour(std::FILE* stream, bool noColorOption)
{
    if (noColorOption)
        return false;
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && noColor[0] != '\0')
        return false;
    return isatty(fileno(stream)) != 0;
}

const char* StyleColour(int style)
{
    switch (style) {
    case logstyle::HEADING:
        return "\033[34m"; // blue
    case logstyle::SUBHEADING:
        return "\033[1;34m"; // bold navy
    case logstyle::KEYWORDS:
        return "\033[3;32m"; // italic green
    case logstyle::ERROR:
        return "\033[1;31m"; // bold red
    case logstyle::COMMENTS:
        return "\033[90m"; // grey
    default:
        return "";
    }
}

TTerminalSink::TTerminalSink(std::FILE* out, bool colour, bool quiet)
    : out_(out), colour_(colour), quiet_(quiet), lineFlush_(out != nullptr && isatty(fileno(out)) != 0)
{
}

TTerminalSink::~TTerminalSink()
{
    Flush();
    if (logFile_ != nullptr)
        std::fclose(logFile_);
}

bool TTerminalSink::OpenLogFile(const std::string& path)
{
    FlushLogBlock();
    if (logFile_ != nullptr)
        std::fclose(logFile_);
    logFile_ = std::fopen(path.c_str(), "w");
    if (logFile_ != nullptr) {
        // Lines gather in our own block, which goes to the file in one write when full.
        std::setvbuf(logFile_, nullptr, _IONBF, 0);
        logBlock_.reserve(FILE_BUFFER_SIZE);
    }
    return logFile_ != nullptr;
}

void TTerminalSink::AddLine(const std::string& text, int style)
{
    if (observer_)
        observer_(text, style);
    if (logFile_ != nullptr) {
        if (logBlock_.size() + text.size() + 1 > FILE_BUFFER_SIZE)
            FlushLogBlock();
        logBlock_.append(text);
        logBlock_ += '\n';
    }
    if (out_ == nullptr || (quiet_ && style != logstyle::ERROR))
        return;
    // One write a line: the stream's lock and bookkeeping are paid once.
    const char* colour = colour_ ? StyleColour(style) : "";
    line_.clear();
    if (colour[0] != '\0') {
        line_.append(colour);
        line_.append(text);
        line_.append(RESET);
    } else {
        line_.append(text);
    }
    line_ += '\n';
    if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size())
        writeOk_ = false;
    if (lineFlush_)
        std::fflush(out_);
}

void TTerminalSink::Refresh()
{
    Flush();
}

void TTerminalSink::PumpEvents()
{
    if (pump_)
        pump_();
}

void TTerminalSink::FlushLogBlock()
{
    if (logFile_ == nullptr || logBlock_.empty())
        return;
    if (std::fwrite(logBlock_.data(), 1, logBlock_.size(), logFile_) != logBlock_.size())
        writeOk_ = false;
    logBlock_.clear();
}

void TTerminalSink::Flush()
{
    if (out_ != nullptr && std::fflush(out_) != 0)
        writeOk_ = false;
    FlushLogBlock();
    if (logFile_ != nullptr && std::fflush(logFile_) != 0)
        writeOk_ = false;
}

} // namespace quillon::cli
