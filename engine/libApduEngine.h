// The APDU script engine: executes script lines one at a time against the card in one reader,
// checks every response and writes a styled log through a sink that the host program supplies.
#pragma once

#include "ApduForm.h"
#include "PComDefs.h"
#include "PcscApi.h"
#include "ScriptText.h"
#include "SecureMessaging.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Log styles, the numbers every log operation takes.
namespace logstyle {
constexpr int NORMAL_TEXT = 0; ///< "Normal text": script lines, ".POWER_OFF"
constexpr int HEADING = 1;     ///< "Heading": dumps of successful exchanges, the ATR, .display
constexpr int SUBHEADING = 2;  ///< "Subheading": file messages, exchange failures, procedure verdicts
constexpr int KEYWORDS = 3;    ///< "Keywords": durations, the run's start and execution-time lines
constexpr int ERROR = 4;    ///< "Error": banners, mismatches, missing files, PC/SC texts; shown even with logging off
constexpr int COMMENTS = 5; ///< "Comments": comment and empty lines, the line labels of included files
constexpr int EXPLANATION = 6; ///< "Explanation": what an answer, an ATR or a failure means, from an explainer
constexpr int COUNT = 7;
} // namespace logstyle

/// Error kinds, as the banner and the counters know them.
namespace errorkind {
constexpr int STATUS = 1;
constexpr int DATA = 2;
constexpr int SYNTAX = 3;
} // namespace errorkind

/// Where the engine's log goes: the window's log view, the terminal, a file, or a test recorder.
class TLogSink
{
public:
    virtual ~TLogSink() = default;
    /// Appends `text` as a new line in `style` (one of logstyle::).
    virtual void AddLine(const std::string& text, int style) = 0;
    /// Lays out and shows every line added so far.
    virtual void Refresh() = 0;
    /// Lets the host handle its pending events (input, repaint, timers) before the engine goes on.
    virtual void PumpEvents() = 0;
};

/// A local date and time with milliseconds.
struct TDateTime
{
    int Year = 0;
    int Month = 0;
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

/// Time source of the engine and of a run; tests replace it to get fixed log lines.
class TClock
{
public:
    virtual ~TClock() = default;
    /// Local date and time.
    virtual TDateTime Now() = 0;
    /// A monotonic millisecond counter for measuring durations.
    virtual int64_t TickMs() = 0;
};

/// The machine's clock.
class TSystemClock final : public TClock
{
public:
    TDateTime Now() override;
    int64_t TickMs() override;
};

/// "dd.MM.yyyy HH-nn-ss.zzz", the form of the run's start line.
std::string FormatDateTime(const TDateTime& time);
/// "HH-nn-ss.zzz" of a span in milliseconds; hours wrap at 24 like a time of day.
std::string FormatElapsed(int64_t milliseconds);
/// "nn-ss.zzz" of a span in milliseconds (hours are not shown), the form of .duration.
std::string FormatDuration(int64_t milliseconds);

/// Empties `list`, then adds each name of a NUL-separated list; the scan stops at the first empty name
/// and never reads past `capacity` bytes.
void MultiStringToList(std::vector<std::string>& list, const char* names, size_t capacity);

/// The window's reader selection box, as `ListReaders` fills it.
class TReaderBox
{
public:
    virtual ~TReaderBox() = default;
    /// Clears the box's current text.
    virtual void ClearValue() = 0;
    /// Replaces every item.
    virtual void SetItems(const std::vector<std::string>& items) = 0;
    /// Selects the item at `index` (0-based) and makes it the current text.
    virtual void SelectIndex(int index) = 0;
};

class TApduEngine;
class TExplainer;
class TRunObserver;

/// How many .call names are reserved for built-in procedures.
inline constexpr size_t ReservedProcedureCount = 12;

/// A built-in procedure behind a reserved .call name; true on success.
using TProcedure = std::function<bool(TApduEngine&)>;

/// The procedures a program hands its engines for the reserved .call names (the secure-channel openings and the
/// card content procedures).
/// Each engine uses the set it was handed, so that nothing process-wide decides what a .call does.
class TProcedureSet
{
public:
    /// Sets the procedure behind a reserved name (lower case); an empty one removes it.
    /// Throws std::invalid_argument for a name that is not reserved.
    void Set(std::string_view reservedName, TProcedure procedure);
    /// The procedure behind a reserved name, or null when the set has none.
    const TProcedure* Find(std::string_view reservedName) const;

private:
    std::array<TProcedure, ReservedProcedureCount> procedures_;
};

/// Why a line failed: the error kind it counted (errorkind::; 0 when it counted none, as for a power-on that
/// failed) and what happened, in words a user can act on.
struct TLineReason
{
    int Kind = 0;
    std::string Text;
    bool Empty() const { return Text.empty(); }
};

/// Interpreter of APDU scripts. One engine serves every run until the reader settings change;
/// what a run leaves in it (buffers, logging switch, pending continuation) carries over.
/// Not thread-safe: use it from one thread. Lines may re-enter it (.call, the procedures).
class TApduEngine
{
public:
    /// Default longest command: the extended form (header, 00, two-byte Lc, 65,535 data, two-byte Le). Short
    /// commands keep their own limit of 261 bytes whatever the buffers take.
    static constexpr size_t SendBufferSize = apdu::MaxExtendedCommand;
    static constexpr size_t ReceiveBufferSize = apdu::MaxExtendedResponse; ///< 65,536 data, SW1 SW2
    static constexpr size_t AtrCapacity = 33;
    static constexpr size_t ReaderBufferSize = 1024;
    static constexpr size_t ReaderPropertiesSize = 256;
    /// The reader requests of PC/SC part 10: the feature list, the TLV properties and their maximum data size.
    static constexpr uint32_t GetFeatureRequest = 0x42000000u + 3400u;
    static constexpr uint8_t FeatureTlvProperties = 0x12;
    static constexpr uint8_t PropertyMaxApduDataSize = 0x0A;
    static constexpr int MaxNesting = 64; ///< .call files that may be open at once
    static constexpr int BufferCount = 26;

    /// `logView` may be null (nothing is logged) and must outlive the engine. `pcsc` is the card path:
    /// the local binding, the remote client or a test card; the engine owns it. `useRemote` and `remoteHost`
    /// only shape the messages of a remote path.
    TApduEngine(TLogSink* logView, std::unique_ptr<TPcscApi> pcsc, bool useRemote = false, std::string remoteHost = "");
    /// Releases the context of the last listing; leaves a card connection as it is.
    ~TApduEngine();
    TApduEngine(const TApduEngine&) = delete;
    TApduEngine& operator=(const TApduEngine&) = delete;

    // --- Lines and files ------------------------------------------------------------------------

    /// Executes one raw script line (without its line end). Returns 0 (done, or nothing to do) or -1 (failed).
    int ExecuteLine(const std::string& line);
    /// The same; after an exchange `response` holds the whole response (data, SW1 SW2) in upper-case hex,
    /// after a successful .power_on the ATR; every other line leaves it as passed.
    int ExecuteLine(const std::string& line, std::string& response);
    /// Runs a script file within the current run, with its line labels and closing message. A relative
    /// path is taken in the base folder.
    void ExecuteFile(const std::string& path);

    /// The folder against which .call resolves relative names. Each run is handed its own, so that nothing
    /// else in the process (a change of the working folder, another engine) can change what a .call opens.
    /// Empty: the process's working folder, looked up at each .call.
    void SetBaseFolder(std::filesystem::path folder) { baseFolder_ = std::move(folder); }
    const std::filesystem::path& BaseFolder() const { return baseFolder_; }

    /// The procedures behind the reserved .call names; null (the default) leaves every reserved name without one.
    /// The set must outlive the engine.
    void SetProcedures(const TProcedureSet* procedures) { procedures_ = procedures; }
    const TProcedureSet* Procedures() const { return procedures_; }
    /// The reserved .call names.
    static std::span<const std::string_view> ReservedNames();

    // --- Limits ---------------------------------------------------------------------------------

    /// The longest command and answer (status word included) an exchange takes; the buffers are sized to them.
    void SetApduLimits(size_t longestCommand, size_t longestAnswer);
    size_t LongestCommand() const { return longestCommand_; }
    size_t LongestAnswer() const { return receiveBuffer_.size(); }

    // --- Run events -----------------------------------------------------------------------------

    /// Observers of the run events (RunEvents.h); each must stay registered no longer than it lives.
    void AddObserver(TRunObserver* observer);
    void RemoveObserver(TRunObserver* observer);
    const std::vector<TRunObserver*>& Observers() const { return observers_; }

    // --- Errors ---------------------------------------------------------------------------------

    void ResetErrorCounters();
    /// Status + syntax + data errors.
    int ErrorCount() const { return statusErrors_ + syntaxErrors_ + dataErrors_; }
    int StatusErrors() const { return statusErrors_; }
    int SyntaxErrors() const { return syntaxErrors_; }
    int DataErrors() const { return dataErrors_; }
    /// Adds one to the counter of an error kind (errorkind::).
    void CountError(int kind);
    /// Why the last line that failed did; kept until the next line of the run starts.
    const TLineReason& LastFailure() const { return lastFailure_; }
    /// Records why the line in progress fails, for procedures and other code that ends a line. The text of a
    /// failure deeper down (a .call'ed line, a procedure's command) is replaced.
    void SetFailure(int kind, std::string text);
    /// Zero-based index of the line at which the last ExecuteFile stopped.
    int FailedLineIndex() const { return failedLineIndex_; }
    /// Script files entered by .call and not yet finished.
    int NestingDepth() const { return nestingDepth_; }

    /// Asks the run in progress to stop before its next line, also a line of a .call'ed file. Lock-free, so a
    /// signal handler or another thread may call it. The request holds until ClearStopRequest.
    void RequestStop() { stopRequested_.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }
    void ClearStopRequest() { stopRequested_.store(false, std::memory_order_relaxed); }

    // --- Log ------------------------------------------------------------------------------------

    /// Writes a line; while logging is off only error-style lines get through. Pumps events.
    void LogLine(std::string_view text, int style);
    /// Writes an error line and shows it at once, whatever the logging switches say.
    void LogErrorLine(std::string_view text);
    /// The three-line banner of an error kind (errorkind::); another kind gives the borders alone.
    void LogErrorBanner(int kind);
    /// Hex dump of `count` bytes of `bytes` from the 1-based position `start`, under a 12-character label,
    /// 16 bytes a line with a character column. A pair XX in `mask` shows that byte as XX.
    /// Positions outside `bytes` are not read.
    void HexDump(std::string_view label, std::span<const uint8_t> bytes, int start, int count, int style,
                 std::string_view mask = {});

    bool LogEnabled() const { return logEnabled_; }
    void SetLogEnabled(bool enabled) { logEnabled_ = enabled; }
    bool RefreshLog() const { return refreshLog_; }
    void SetRefreshLog(bool refresh) { refreshLog_ = refresh; }
    TLogSink* LogView() const { return logView_; }

    /// Who explains answers, ATRs and failures in the log (Explainer.h); null, the default, writes no explanation.
    /// The explainer must outlive the engine or be taken back first.
    void SetExplainer(TExplainer* explainer) { explainer_ = explainer; }
    TExplainer* Explainer() const { return explainer_; }

    // --- Variables and buffers ------------------------------------------------------------------

    TDefine& Defines() { return defines_; }
    const TDefine& Defines() const { return defines_; }
    /// Replaces every %NAME in `text` by its value; 0, or -1 after a Syntax Error banner and count.
    int ExpandVariables(std::string& text);
    /// Replaces every buffer reference in `text` (lower case) by the referenced hex text.
    /// Throws std::invalid_argument on a range that is not a number.
    void ExpandBufferReferences(std::string& text);
    /// Whether `actual` matches `expected` pair by pair, XX matching any byte; empty `expected` matches all.
    static bool MatchMasked(std::string_view expected, std::string_view actual);

    /// Script buffer A..Z (either case). Throws std::out_of_range for another character.
    std::string& Buffer(char letter);
    const std::string& Buffer(char letter) const;

    // --- Secure messaging -----------------------------------------------------------------------

    /// The secure messaging of the card session: what wraps each command and unwraps each answer.
    TSecureMessaging& Messaging() { return messaging_; }
    const TSecureMessaging& Messaging() const { return messaging_; }

    /// Above 0, every command except EXTERNAL AUTHENTICATE goes out with a C-MAC keyed by buffer J.
    int32_t SecurityLevel() const { return messaging_.Scp02Level(); }
    void SetSecurityLevel(int32_t level) { messaging_.SetScp02Level(level); }
    /// The last C-MAC (16 hex digits), chaining value of the next one; empty before the first.
    std::string MacChainingValue() const;
    /// Throws TConversionError on a value that is not hex.
    void SetMacChainingValue(std::string_view value);

    /// Starts SCP03 secure messaging: from the next command on, commands are wrapped and answers unwrapped as the
    /// session's level says, until EndScp03Messaging, a power directive, PowerOff or a wrong R-MAC. An SCP02 level
    /// still in force ends, so that no command is wrapped twice.
    void BeginScp03Messaging(const TScp03Messaging& session) { messaging_.BeginScp03(session); }
    void EndScp03Messaging() { messaging_.EndScp03(); }
    /// The level of the SCP03 session that wraps commands; 0 when none does.
    uint8_t Scp03Level() const { return messaging_.Scp03Level(); }

    /// While held, 61xx and 6Cxx answers are left to the script whatever %AUTO_GET_RESPONSE says: the
    /// secure-channel procedures fetch the answer of their INITIALIZE UPDATE themselves.
    void HoldAutoGetResponse(bool hold) { autoGetResponseHeld_ = hold; }
    bool AutoGetResponseHeld() const { return autoGetResponseHeld_; }

    // --- Reader and card ------------------------------------------------------------------------

    /// Establishes a new context and lists its readers into ReaderList() and, when given, the box.
    /// False after a failure (logged with LogErrorLine) or when the box ends up empty.
    bool ListReaders(TReaderBox* box = nullptr);
    /// Establishes a new context in place of the one held, quietly (nothing is logged), for a PC/SC service that
    /// was restarted and no longer knows the old one; a card connected through the old one is forgotten. Returns
    /// the establishing call's result; the old context is kept after a failure.
    int32_t RenewContext();
    /// Drops any card connection, connects to ReaderName() and reads the ATR. False on failure.
    bool PowerOn();
    /// Powers the card down; CardConnected() becomes false. The result code is ignored.
    void DisconnectCard();
    /// Ends secure messaging, logs ".POWER_OFF" and powers the card down.
    void PowerOff();

    const std::string& ReaderName() const { return readerName_; }
    void SetReaderName(std::string name) { readerName_ = std::move(name); }
    const std::vector<std::string>& ReaderList() const { return readerList_; }
    bool UseRemote() const { return useRemote_; }
    const std::string& RemoteHost() const { return remoteHost_; }
    /// The card path, e.g. for the host program to drive a remote client's keep-alive.
    TPcscApi& Pcsc() { return *pcsc_; }
    /// Where the card path's own notes come from (a replayed card), or null; it must outlive the engine's runs.
    void SetCardNotes(TCardNotes* notes) { cardNotes_ = notes; }

    uint32_t ContextHandle() const { return contextHandle_; }
    uint32_t CardHandle() const { return cardHandle_; }
    uint32_t ActiveProtocol() const { return activeProtocol_; }
    /// Result code of the last PC/SC call of ListReaders, PowerOn or an exchange.
    int32_t LastResult() const { return lastResult_; }
    bool CardConnected() const { return cardConnected_; }
    const std::array<uint8_t, AtrCapacity>& Atr() const { return atr_; }
    uint32_t AtrLength() const { return atrLength_; }
    uint32_t CardState() const { return cardState_; }
    uint32_t CardProtocol() const { return cardProtocol_; }

    /// A line continued with a backslash, waiting for the next line.
    const std::string& PendingLine() const { return pendingLine_; }
    /// Duration of the last successful exchange, in milliseconds.
    int64_t ApduDuration() const { return apduDurationMs_; }

    /// Replaces the time source; the clock must outlive the engine. Null restores the system clock.
    void SetClock(TClock* clock);
    TClock& Clock() const { return *clock_; }

private:
    struct TWireExchange;
    struct TParsedLine;

    // Stages of a line (libApduEngine.cpp).
    int ExecuteLineStages(const std::string& line, std::string& response);
    int CommandStage(const std::string& rawLine, std::string& work, TParsedLine& parsed, std::string& response);
    void DisplayDirective(const std::string& rawLine, const std::string& work);
    int Fail(int kind, std::string text);
    int FailSyntax(std::string text);
    /// 0: sent as written; 1: `wrapped` holds what goes out; -1: the line fails.
    int WrapCommand(std::span<const uint8_t> command, TBytes& wrapped, bool& unwrap);
    /// Whether extended commands may go to the card: its ATR announces them or %EXTENDED_LENGTH says force.
    /// `reason` says why not (also for a value of the variable that is neither auto nor force).
    bool ExtendedAllowed(std::string& reason);
    /// Whether the reader takes a command of this form, by the data size its properties give; `reason` says why not.
    bool ReaderTakes(const apdu::TApduForm& form, std::string& reason) const;
    void ReadReaderProperties();

    // Script files and .call (ScriptFiles.cpp).
    std::filesystem::path InBaseFolder(const std::filesystem::path& path) const;
    int CallDirective(const std::string& work);

    // The exchange (Exchange.cpp).
    int Exchange(const std::string& rawLine, std::span<const uint8_t> command, const TParsedLine& parsed,
                 std::string& response);
    int Send(std::span<const uint8_t> command, bool automatic, TWireExchange& exchange);
    void LogCommandDumps(const TWireExchange& exchange);
    bool AutoGetResponse();
    bool CommandChaining();
    /// A variable that switches something on: a non-zero number; a value that is not a number is reported.
    bool SwitchVariable(std::string_view variable, std::string_view otherwise);
    /// Sends the data of the line in command_ as a chain of short commands (%COMMAND_CHAINING).
    int ExchangeChained(const std::string& rawLine, const apdu::TApduForm& form, const TParsedLine& parsed,
                        std::string& response);

    // The checks (Checks.cpp).
    int CheckAnswer(const std::string& rawLine, const TWireExchange& exchange, const TParsedLine& parsed,
                    const std::string& response);
    void LogUnwrapFailure(const std::string& reason, std::span<const uint8_t> answer);

    // Explanation lines (Explain.cpp); each does nothing without an explainer or while the log is off.
    bool Explaining() const { return explainer_ != nullptr && logEnabled_ && logView_ != nullptr; }
    void ExplainText(std::string_view text);
    void ExplainAnswer(std::span<const uint8_t> data, std::span<const uint8_t> answer, bool withTree);
    void ExplainLineAnswer(std::span<const uint8_t> seen, const std::string& response);
    void ExplainAtr();
    void ExplainReason(std::string_view reason);
    void ExplainStatusMismatch(std::string_view expected, std::span<const uint8_t> answer);

    TLogSink* logView_;
    std::unique_ptr<TPcscApi> pcsc_;
    bool useRemote_;
    std::string remoteHost_;
    TClock* clock_;
    const TProcedureSet* procedures_ = nullptr;
    std::vector<TRunObserver*> observers_;
    TCardNotes* cardNotes_ = nullptr;
    std::string cardNote_; // the card path's note on the line's exchange, made its reason
    TExplainer* explainer_ = nullptr;
    std::string explainText_; // reused for each explanation, so that explaining does not allocate per line
    std::string explainTree_;

    bool logEnabled_ = true;
    bool refreshLog_ = true;

    TDefine defines_;
    std::array<std::string, BufferCount> buffers_;
    TSecureMessaging messaging_;
    bool autoGetResponseHeld_ = false;

    int statusErrors_ = 0;
    int syntaxErrors_ = 0;
    int dataErrors_ = 0;
    TLineReason lastFailure_;
    int lineDepth_ = 0; // ExecuteLine calls in progress: lines of .call'ed files and procedures nest
    int failedLineIndex_ = 0;
    int nestingDepth_ = 0;
    std::filesystem::path baseFolder_;
    std::atomic<bool> stopRequested_{false};
    std::string pendingLine_;
    // The text of the line being executed, one per nesting level; a deque, so that a deeper level leaves the
    // texts of the levels above where they are.
    std::deque<std::string> lineWork_;
    int64_t apduDurationMs_ = 0;

    std::string readerName_;
    std::vector<std::string> readerList_;
    std::array<char, ReaderBufferSize> readerBuffer_{};
    uint32_t contextHandle_ = 0;
    uint32_t cardHandle_ = 0;
    uint32_t activeProtocol_ = 0;
    std::optional<size_t> readerMaxData_; // data bytes per APDU, as the reader's properties give; unknown: none
    int32_t lastResult_ = 0;
    bool cardConnected_ = false;
    std::array<uint8_t, AtrCapacity> atr_{};
    uint32_t atrLength_ = 0;
    uint32_t cardState_ = 0;
    uint32_t cardProtocol_ = 0;

    // Sized at run time (SetApduLimits); reused by every exchange so that a line does not allocate for them.
    size_t longestCommand_ = SendBufferSize;
    TBytes command_;       // the line's command as parsed
    TBytes wrapped_;       // the command as the secure channel sends it
    TBytes followUp_;      // an automatic GET RESPONSE or a command sent again with another Le
    TBytes resend_;        // where the command sent again is built
    TBytes receiveBuffer_; // the answer as received
    TBytes plainAnswer_;   // the answer after unwrapping

    // Reused for every line handed to the sink, so that logging does not allocate per line.
    std::string logText_;
    // The row a hex dump builds and hands to the sink as it is, apart from logText_ so that a line logged while
    // the sink pumps events cannot disturb the blanks the next row relies on.
    std::string dumpRow_;

    /// Hands `text` to the sink, refreshes as asked and pumps events; the switches are the caller's to check.
    void SendToSink(const std::string& text, int style);
    /// LogLine for a script line as written: handed to the sink as it is, since a long line is not worth a copy.
    void LogScriptLine(const std::string& line, int style);
};

} // namespace quillon
