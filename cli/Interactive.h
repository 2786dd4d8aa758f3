// quillon-cli --interactive: script lines from standard input, each run as it comes in one card session;
// line editing and history on a terminal, plain reading from a pipe.
#pragma once

#include "CliApp.h"
#include "CliOptions.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {
class TApduEngine;
}

namespace quillon::cli {

/// Where the interactive mode takes its lines from.
class TLineSource
{
public:
    virtual ~TLineSource() = default;
    /// The next line without its line end; false at the end of input. `prompt` is shown where there is
    /// someone to read it.
    virtual bool Next(std::string& line, const std::string& prompt) = 0;
    /// Whether a person types the lines: a failing line then leaves the session open for the next one.
    virtual bool Typed() const = 0;
    /// Offers a line that ran for the history; sources without one ignore it.
    virtual void Remember(const std::string& /*line*/) {}
};

/// Called every few hundred milliseconds while a source waits for input, e.g. to keep a remote reader's
/// connection alive.
using TIdle = std::function<void()>;

/// Lines of a stream (a pipe or a file), without prompts. With `idle`, a stream that has a descriptor is read
/// through it directly, so that the wait for the next line can be interrupted to call `idle`.
class TStreamLineSource final : public TLineSource
{
public:
    explicit TStreamLineSource(std::FILE* in, TIdle idle = {}) : in_(in), idle_(std::move(idle)) {}
    bool Next(std::string& line, const std::string& prompt) override;
    bool Typed() const override { return false; }

private:
    int NextByte();

    std::FILE* in_;
    TIdle idle_;
    std::string buffer_;
    size_t taken_ = 0;
};

/// A terminal with line editing and a history file (created 0600, its folder 0700); lines that set key
/// variables are kept out of it. An empty `historyFile`, or one whose folder cannot be made, keeps no history.
std::unique_ptr<TLineSource> MakeTerminalLineSource(std::FILE* in, std::FILE* out, const std::string& historyFile,
                                                    TIdle idle = {});

/// The history file: $XDG_STATE_HOME/quillon/cli_history, or ~/.local/state/quillon/cli_history; empty when
/// neither variable says where home is.
std::string HistoryFile();

/// Whether `line` defines a key variable (.define %KEY..., or any variable whose name holds KEY), whose
/// value must not reach the history file.
bool SetsKeyVariable(std::string_view line);

/// The prompt: the reader, and the secure channel's level while one wraps commands.
std::string PromptText(const std::string& reader, const TApduEngine& engine);

/// Runs the interactive mode on parsed options, reading lines from `source` (null: standard input, with
/// line editing when it and the output are terminals). Returns the exit status.
int RunInteractive(const TCliOptions& options, TCliEnvironment& environment, TLineSource* source = nullptr);

} // namespace quillon::cli
