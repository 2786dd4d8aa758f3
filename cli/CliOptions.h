// The command line of quillon-cli: what the user asked for, parsed without side effects.
#pragma once

#include "RemoteTls.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::cli {

/// Exit statuses of the program.
namespace exitstatus {
constexpr int OK = 0;      ///< every line ran and no error was counted
constexpr int FAILED = 1;  ///< a line failed or an error was counted
constexpr int SETUP = 2;   ///< usage or set-up error: bad option, unreadable script, unknown reader
constexpr int SERVICE = 3; ///< the run failed because the PC/SC or the network reader service was out of reach
} // namespace exitstatus

/// Default port of the network reader daemon.
constexpr uint16_t DEFAULT_REMOTE_PORT = 2007;

/// What to do with the script collection instead of running script files.
enum class TCollectionAction
{
    None,
    ListRecords,
    RunRecord,
    Import,
    Export,
};

/// Everything the command line can say.
struct TCliOptions
{
    bool ShowHelp = false;
    bool ShowVersion = false;
    bool ListReaders = false;
    /// Each -r: a name or 0-based index in the list, or a remote reader address (see ParseReaderAddress).
    std::vector<std::string> Readers;
    bool AllReaders = false;      ///< --all-readers: every reader that holds a card
    bool Verbose = false;         ///< -v: the list of readers shows each reader's state and card
    bool Interactive = false;     ///< -i: lines from standard input, one card session
    bool WaitCard = false;        ///< --wait-card: wait for a card before the run
    unsigned WaitCardSeconds = 0; ///< --wait-card=SECONDS; 0: no limit
    bool EachCard = false;        ///< --each-card: a run on every card inserted
    unsigned CardCount = 0;       ///< --count N with --each-card; 0: until Ctrl+C
    std::vector<std::pair<std::string, std::string>> Defines; ///< %NAME (upper case) and value, in order
    std::vector<std::string> DefinesFiles;                    ///< --defines: files of NAME=value lines, in order
    bool Quiet = false;
    std::optional<std::string> LogFile;
    std::optional<std::string> ReportFile;
    std::optional<std::string> JunitFile;
    bool NoColor = false;
    /// --explain / --no-explain (the last one given); unset: off, but on for -i at a terminal.
    std::optional<bool> Explain;
    std::optional<std::string> RemoteHost;
    uint16_t RemotePort = DEFAULT_REMOTE_PORT;
    /// --remote tls://... and the --tls-* files.
    TRemoteTlsOptions RemoteTls;
    std::optional<std::string> Collection;
    TCollectionAction CollectionAction = TCollectionAction::None;
    std::string RecordSelector; ///< --run-record: a number or a comment
    std::string ExportNumber;   ///< --export: the record number
    std::string TransferFile;   ///< --import / --export: the script file
    std::vector<std::string> Scripts;
    std::optional<std::string> ReplayFile; ///< --replay: the report whose recording answers instead of a card
    bool ReplayLoose = false;              ///< --replay-loose: commands in any order
};

/// Either options or the message that says what was wrong with the command line.
struct TParseResult
{
    TCliOptions Options;
    std::string Error; ///< empty when the command line was valid
};

/// Parses argv (argv[0] is the program name). Accepts "-rNAME", "-r NAME", "--reader=NAME", "--reader NAME"
/// and "--" before script names that begin with a dash.
/// `scriptGiven`: the caller brings its own script (gp), so none on the command line is needed.
TParseResult ParseCommandLine(const std::vector<std::string>& args, bool scriptGiven = false);

/// Scheme of a remote reader address. No local reader name starts with it, so an address is never taken for one.
inline constexpr std::string_view REMOTE_READER_SCHEME = "tcp://";

/// A reader as -r names it: on the program's own path (this machine's readers, or those of --remote), or on the
/// network reader daemon of a remote reader address.
struct TReaderTarget
{
    std::optional<std::string> Host; ///< set for a remote reader address
    uint16_t Port = DEFAULT_REMOTE_PORT;
    std::string Selector; ///< name or 0-based index; "*" for every reader that holds a card
};

/// Reads "tcp://HOST[:PORT]/NAME" (HOST may be "[V6ADDR]"; NAME is the rest, blanks and slashes included) or a
/// plain name; false with `error` set for an address without a host or a name.
bool ParseReaderAddress(const std::string& text, TReaderTarget& target, std::string& error);
/// Parses one "%NAME=VALUE" (the % is optional) into `defines` as a .define line would store it: name upper case,
/// value lower case without blanks. False with `error` set (starting with `what`) when it is not one.
bool ParseDefine(const std::string& text, const std::string& what,
                 std::vector<std::pair<std::string, std::string>>& defines, std::string& error);

/// The --help text.
std::string UsageText();

/// Prefix of a --remote address that asks for TLS.
inline constexpr const char* TLS_SCHEME = "tls://";

/// Splits "HOST", "HOST:PORT" or "[V6ADDR]:PORT"; false with `error` set when the port is not 1..65535.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& error);

} // namespace quillon::cli
