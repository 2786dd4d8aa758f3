// How quillon-cli sets up the use of a reader, the same for the script runs, the interactive session and the
// listing: the card path with its service watch, the pump, the log sink and its file, the interrupts,
// and beside them the program's one form of error message and its one check that a file can be written.
#pragma once

#include "CliApp.h"
#include "CliOptions.h"
#include "PcscApi.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

namespace quillon {
class TApduEngine;
class TRemoteReaders;
class TServiceWatch;
} // namespace quillon

namespace quillon::cli {

class TTerminalSink;

/// Says `message` on `err` as "quillon-cli: message", a line of its own: the form of every message of the program.
void SayError(std::FILE* err, const std::string& message);

/// Where a reader's messages for standard error go: straight there for a single reader; for several, kept until
/// the run is over and then written with the reader's name, so that they neither mix nor break the live table.
class TMessages
{
public:
    TMessages(std::FILE* err, std::string label, bool deferred)
        : err_(err), label_(std::move(label)), deferred_(deferred)
    {
    }
    /// "quillon-cli: [LABEL: ]message"
    void Say(const std::string& message);
    /// A line as it stands.
    void Raw(const std::string& text);
    /// Writes what was kept.
    void Release();

private:
    std::FILE* err_;
    std::string label_;
    bool deferred_;
    std::vector<std::string> kept_;
};

/// Whether `path` can be created or written, tried before the card is touched so that a run is not wasted on
/// a log or report that could not be kept. An existing file is opened for appending and left as it is; a file
/// that the check itself created is removed again.
bool CanWrite(const std::string& path, std::string& reason);

/// The card path the options ask for: this machine's PC/SC layer, or the remote reader client. Null with
/// `error` set when the TLS files of the options cannot be used.
std::unique_ptr<TPcscApi> MakeDefaultPcsc(const TCliOptions& options, std::string& error);

/// The card path for a reader on `remoteHost` (none: the program's own path), from the environment's factory
/// or the program's choice. Null with `error` set when it cannot be made.
std::unique_ptr<TPcscApi> MakeCardPath(TCliEnvironment& environment, const TCliOptions& options,
                                       const std::optional<std::string>& remoteHost, uint16_t remotePort,
                                       std::string& error);

/// Readers one run may take: each has a slot that an interrupt reaches without a lock.
constexpr size_t MAX_READERS = 1024;

/// The one registry a stop request reaches, from SIGINT or from RequestStopOfRun: every engine a reader set-up
/// made. Lock-free, so that a signal handler may use it.
class TInterrupts
{
public:
    /// Asks every engine made, and every engine made until Forget, to stop before its next line.
    static void StopAll();
    /// Forgets a stop request before a new run or session starts.
    static void Forget();

    /// What a further SIGINT does while caught.
    enum class TAgain
    {
        EndsProgram, ///< a run: the first stops it, a second ends a program that does not stop
        StopsAgain,  ///< a session: each stops the line that runs, or drops the line being typed
    };

    /// Catches SIGINT for its life when `enabled`, and sends it to StopAll. Without SA_RESTART, so that a wait
    /// for input returns.
    class TCatch
    {
    public:
        TCatch(bool enabled, TAgain again);
        ~TCatch();
        TCatch(const TCatch&) = delete;
        TCatch& operator=(const TCatch&) = delete;

    private:
        bool enabled_;
        struct sigaction previous_
        {
        };
    };
};

/// One reader's set-up, built step by step in the order its user needs: the card path (watched, and recorded for
/// a report), the log sink, the pump, then the engine on them, which the interrupts reach. It owns them all; the
/// engine goes before the sink.
class TReaderSetUp
{
public:
    explicit TReaderSetUp(TCliEnvironment& environment);
    ~TReaderSetUp();
    TReaderSetUp(const TReaderSetUp&) = delete;
    TReaderSetUp& operator=(const TReaderSetUp&) = delete;

    /// Makes the card path for a reader on `remoteHost` (see MakeCardPath) and watches it; false with `error` set.
    bool MakeCardPath(const TCliOptions& options, const std::optional<std::string>& remoteHost, uint16_t remotePort,
                      std::string& error);
    /// Watches a card path made before (runs in threads make theirs one after the other).
    void TakeCardPath(std::unique_ptr<TPcscApi> pcsc);
    /// The log shown on `out` (null: nowhere), in colour, only error lines when quiet, and every line in `logFile`
    /// when given. False with `error` set when the log file cannot be opened.
    bool OpenSink(std::FILE* out, bool colour, bool quiet, const std::optional<std::string>& logFile,
                  std::string& error);
    /// While lines run: keeps a remote reader's connection alive and calls the environment's pump.
    void StartPump();
    /// The engine on the card path and the sink, on the environment's clock, reached by the interrupts.
    TApduEngine& MakeEngine(const std::optional<std::string>& remoteHost);
    /// Lists the readers through the engine and picks the one `wanted` names (none: the first listed). A name the
    /// plan already `resolved`, or any name when the listing failed, is taken as it is. False when `wanted` names
    /// no reader of the list (the log is shown first).
    bool ChooseReader(const std::optional<std::string>& wanted, bool resolved, std::string& reader);

    TServiceWatch& Watch() { return *watch_; }
    TTerminalSink& Sink() { return *sink_; }
    TApduEngine& Engine() { return *engine_; }

private:
    class TRegistration;

    TCliEnvironment& environment_;
    std::unique_ptr<TTerminalSink> sink_;
    std::unique_ptr<TPcscApi> path_; // until the engine takes it
    TServiceWatch* watch_ = nullptr;
    TRemoteReaders* remote_ = nullptr;
    TCardNotes* notes_ = nullptr; // a card path that explains its own answers (a replay)
    std::unique_ptr<TApduEngine> engine_;
    std::unique_ptr<TRegistration> registration_;
};

} // namespace quillon::cli
