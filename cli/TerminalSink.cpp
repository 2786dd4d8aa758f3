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
    WriteBlock(logBlock_, logFile_);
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

// Lines are gathered rather than written one by one: a stream write per line costs more than the line.
void TTerminalSink::Gather(std::string& block, std::FILE* file, std::string_view colour, const std::string& text)
{
    const std::string_view reset = colour.empty() ? std::string_view() : std::string_view(RESET);
    if (block.size() + colour.size() + text.size() + reset.size() + 1 > FILE_BUFFER_SIZE)
        WriteBlock(block, file);
    if (!colour.empty())
        block.append(colour);
    block.append(text);
    if (!reset.empty())
        block.append(reset);
    block += '\n';
}

void TTerminalSink::WriteBlock(std::string& block, std::FILE* file)
{
    if (file == nullptr || block.empty())
        return;
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size())
        writeOk_ = false;
    block.clear();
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
}

void TTerminalSink::Flush()
{
    WriteBlock(outBlock_, out_);
    if (out_ != nullptr && std::fflush(out_) != 0)
        writeOk_ = false;
    WriteBlock(logBlock_, logFile_);
    if (logFile_ != nullptr && std::fflush(logFile_) != 0)
        writeOk_ = false;
}

} // namespace quillon::cli
