// The terminal and log-file sink of quillon-cli.
#include "TerminalSink.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace quillon::cli {

namespace {
constexpr const char* RESET = "\033[0m";
// A long run writes megabytes of log; large blocks keep the writes few. A block larger than the stream's
// own buffer (quillon-cli gives stdout 64 KiB) mostly goes past that buffer instead of through it.
constexpr size_t FILE_BUFFER_SIZE = 256 * 1024;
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
    case logstyle::EXPLANATION:
        return "\033[36m"; // cyan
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

void TTerminalSink::SetOutput(std::FILE* out, bool colour)
{
    WriteBlock(outBlock_, out_);
    if (out_ != nullptr)
        std::fflush(out_);
    out_ = out;
    colour_ = colour;
    lineFlush_ = out != nullptr && isatty(fileno(out)) != 0;
}

bool TTerminalSink::OpenLogFile(const std::string& path)
{
    WriteBlock(logBlock_, logFile_);
    if (logFile_ != nullptr)
        std::fclose(logFile_);
    logFile_ = std::fopen(path.c_str(), "w");
    if (logFile_ != nullptr) {
        // Lines gather in our own block, which goes to the file in one write when full.
        std::setvbuf(logFile_, nullptr, _IONBF, 0);
    }
    return logFile_ != nullptr;
}

// Lines are gathered rather than written one by one: a stream write per line costs more than the line.
void TTerminalSink::Gather(TBlock& block, std::FILE* file, std::string_view colour, const std::string& text)
{
    const std::string_view reset = colour.empty() ? std::string_view() : std::string_view(RESET);
    const size_t length = colour.size() + text.size() + reset.size() + 1;
    if (block.Used + length > FILE_BUFFER_SIZE)
        WriteBlock(block, file);
    if (length > FILE_BUFFER_SIZE) {
        // A line longer than a block goes straight to the stream.
        const bool ok = std::fwrite(colour.data(), 1, colour.size(), file) == colour.size() &&
                        std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                        std::fwrite(reset.data(), 1, reset.size(), file) == reset.size() &&
                        std::fputc('\n', file) != EOF;
        if (!ok)
            writeOk_ = false;
        return;
    }
    if (!block.Data)
        block.Data = std::make_unique<char[]>(FILE_BUFFER_SIZE);
    char* at = block.Data.get() + block.Used;
    at = std::copy(colour.begin(), colour.end(), at);
    std::memcpy(at, text.data(), text.size());
    at = std::copy(reset.begin(), reset.end(), at + text.size());
    *at++ = '\n';
    block.Used = static_cast<size_t>(at - block.Data.get());
}

void TTerminalSink::WriteBlock(TBlock& block, std::FILE* file)
{
    if (file == nullptr || block.Used == 0)
        return;
    if (std::fwrite(block.Data.get(), 1, block.Used, file) != block.Used)
        writeOk_ = false;
    block.Used = 0;
}

void TTerminalSink::AddLine(const std::string& text, int style)
{
    if (observer_)
        observer_(text, style);
    if (logFile_ != nullptr)
        Gather(logBlock_, logFile_, {}, text);
    if (out_ == nullptr || (quiet_ && style != logstyle::ERROR))
        return;
    Gather(outBlock_, out_, colour_ ? StyleColour(style) : "", text);
    if (lineFlush_) {
        WriteBlock(outBlock_, out_);
        std::fflush(out_);
    }
}

void TTerminalSink::Refresh()
{
    Flush();
}

void TTerminalSink::PumpEvents()
{
    if (pump_)
        pump_();
    // A long run piped to another program or watched in its log file still shows its progress.
    if (std::chrono::steady_clock::now() - lastFlush_ >= ProgressFlushInterval)
        Flush();
}

void TTerminalSink::Flush()
{
    lastFlush_ = std::chrono::steady_clock::now();
    WriteBlock(outBlock_, out_);
    if (out_ != nullptr && std::fflush(out_) != 0)
        writeOk_ = false;
    WriteBlock(logBlock_, logFile_);
    if (logFile_ != nullptr && std::fflush(logFile_) != 0)
        writeOk_ = false;
}

} // namespace quillon::cli
