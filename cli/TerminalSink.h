// The log sink of quillon-cli: the engine's styled lines on the terminal (in colour where that makes
// sense), optionally in a plain log file, and handed to the run report.
#pragma once

#include "libApduEngine.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::cli {

/// Whether styles should become terminal colours: the stream is a terminal, NO_COLOR is unset or empty,
/// and --no-color was not given.
bool WantColour(std::FILE* stream, bool noColorOption);

/// The escape sequence that starts a log style on a colour terminal ("" for the default style).
const char* StyleColour(int style);

/// Writes every line to `out` (only error-style lines when quiet) and to the log file when one is open.
/// The file gets every line, quiet or not. Output is flushed at Refresh() and when the sink is destroyed,
/// after every line while `out` is a terminal, so that a user watches the run as it goes, and otherwise
/// at the first PumpEvents() a quarter of a second after the last flush.
class TTerminalSink final : public TLogSink
{
public:
    TTerminalSink(std::FILE* out, bool colour, bool quiet);
    ~TTerminalSink() override;
    TTerminalSink(const TTerminalSink&) = delete;
    TTerminalSink& operator=(const TTerminalSink&) = delete;

    /// Opens (truncates) the plain log file; false with errno set when it cannot be opened.
    bool OpenLogFile(const std::string& path);
    /// Sends the terminal's lines to `out` from now on; the lines gathered so far go to the previous stream.
    void SetOutput(std::FILE* out, bool colour);
    /// Called with every line before it is written, e.g. by the run report.
    void SetObserver(std::function<void(const std::string&, int)> observer) { observer_ = std::move(observer); }
    /// Called by PumpEvents, e.g. to keep a remote reader connection alive.
    void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }
    /// False once writing the log file or the output failed (disk full, closed pipe).
    bool WriteOk() const { return writeOk_; }

    void AddLine(const std::string& text, int style) override;
    void Refresh() override;
    void PumpEvents() override;

private:
    void Flush();
    // Lines not yet handed to a stream.
    struct TBlock
    {
        std::unique_ptr<char[]> Data;
        size_t Used = 0;
    };

    void Gather(TBlock& block, std::FILE* file, std::string_view colour, const std::string& text);
    void WriteBlock(TBlock& block, std::FILE* file);

    std::FILE* out_;
    std::FILE* logFile_ = nullptr;
    TBlock logBlock_;
    TBlock outBlock_;
    bool colour_;
    bool quiet_;
    bool lineFlush_;
    bool writeOk_ = true;
    std::function<void(const std::string&, int)> observer_;
    std::function<void()> pump_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

/// How long gathered lines may wait for a flush while a run goes on.
inline constexpr std::chrono::milliseconds ProgressFlushInterval{250};

} // namespace quillon::cli
