// The engine's frame and the stages of a line: directives, expected data and status, power directives, and the
// command handed to the secure channel and the exchange. Variables and buffers are in Expansion.cpp, script
// files and .call in ScriptFiles.cpp, the exchange in Exchange.cpp and the checks in Checks.cpp.
#include "libApduEngine.h"

#include "ApduForm.h"
#include "Atr.h"
#include "EngineStages.h"
#include "LineText.h"
#include "PcscErrorText.h"
#include "RunEvents.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quillon {
namespace {

using namespace linetext;

// Directives of the first group (before variables are expanded) and of the second.
constexpr std::string_view DirListOn = ".list_on";
constexpr std::string_view DirListOff = ".list_off";
constexpr std::string_view DirCall = ".call";
constexpr std::string_view DirDuration = ".duration";
constexpr std::string_view DirDefine = ".define";
constexpr std::string_view DirDisplay = ".display";
constexpr std::string_view DirSetBuffer = ".set_buffer";
constexpr std::string_view DirInsert = ".insert";
constexpr std::string_view DirPowerOn = ".power_on";
constexpr std::string_view DirPowerOff = ".power_off";
// auto (the default): extended commands go only to a card whose ATR announces them; force: to any card.
constexpr std::string_view ExtendedLengthVariable = "%EXTENDED_LENGTH";

// Where the parameters of some directives begin: the keyword and one blank.
constexpr size_t DisplayParamOffset = 9;
constexpr size_t SetBufferLetterOffset = 12;
constexpr size_t SetBufferValueOffset = 14;

constexpr std::array<std::string_view, ReservedProcedureCount> ReservedNameTable = {
    "open_secure_channel_scp03.cmd",
    "open_secure_channel_scp03.vars",
    "open_secure_channel_t0.cmd",
    "open_secure_channel_scp02.vars",
    "open_secure_channel_scp02.cmd",
    "open_secure_channel_t1.cmd",
    "open_secure_channel_t1_cf.cmd",
    "open_secure_channel.cmd",
    "load_cap_file.cmd",
    "install_applet.cmd",
    "delete_content.cmd",
    "list_card_content.cmd",
};

int ReservedIndex(std::string_view name)
{
    for (size_t i = 0; i < ReservedNameTable.size(); ++i)
        if (ReservedNameTable[i] == name)
            return static_cast<int>(i);
    return -1;
}

/// Raised inside the power directives: ends the line with -1 without counting an error.
class TPowerFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// --- Procedures ---------------------------------------------------------------------------------

void TProcedureSet::Set(std::string_view reservedName, TProcedure procedure)
{
    const int index = ReservedIndex(reservedName);
    if (index < 0)
        throw std::invalid_argument("not a reserved procedure name: " + std::string(reservedName));
    procedures_[static_cast<size_t>(index)] = std::move(procedure);
}

const TProcedure* TProcedureSet::Find(std::string_view reservedName) const
{
    const int index = ReservedIndex(reservedName);
    if (index < 0 || !procedures_[static_cast<size_t>(index)])
        return nullptr;
    return &procedures_[static_cast<size_t>(index)];
}

std::span<const std::string_view> TApduEngine::ReservedNames()
{
    return ReservedNameTable;
}

bool IsReservedName(std::string_view name)
{
    return ReservedIndex(name) >= 0;
}

// --- Construction -------------------------------------------------------------------------------

TApduEngine::TApduEngine(TLogSink* logView, std::unique_ptr<TPcscApi> pcsc, bool useRemote, std::string remoteHost)
    : logView_(logView), pcsc_(std::move(pcsc)), useRemote_(useRemote), remoteHost_(std::move(remoteHost)),
      clock_(nullptr)
{
    if (!pcsc_)
        throw std::invalid_argument("the engine needs a card path");
    SetClock(nullptr);
    SetApduLimits(SendBufferSize, ReceiveBufferSize);
}

// The card stays as it is; only the context goes back to the resource manager, which serves a limited
// number of them to all its clients. A card path that fails here must not end the program.
TApduEngine::~TApduEngine()
{
    if (contextHandle_ == 0)
        return;
    try {
        pcsc_->ReleaseContext(contextHandle_);
    } catch (...) {
    }
}

void TApduEngine::SetApduLimits(size_t longestCommand, size_t longestAnswer)
{
    longestCommand_ = longestCommand;
    command_.reserve(longestCommand);
    wrapped_.reserve(longestCommand);
    followUp_.reserve(longestCommand);
    resend_.reserve(longestCommand);
    receiveBuffer_.assign(longestAnswer, 0);
    plainAnswer_.reserve(longestAnswer);
}

void TApduEngine::AddObserver(TRunObserver* observer)
{
    if (observer != nullptr && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void TApduEngine::RemoveObserver(TRunObserver* observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// --- Counters, reasons and buffers --------------------------------------------------------------

void TApduEngine::ResetErrorCounters()
{
    statusErrors_ = 0;
    syntaxErrors_ = 0;
    dataErrors_ = 0;
}

void TApduEngine::CountError(int kind)
{
    switch (kind) {
    case errorkind::STATUS:
        ++statusErrors_;
        break;
    case errorkind::DATA:
        ++dataErrors_;
        break;
    case errorkind::SYNTAX:
        ++syntaxErrors_;
        break;
    default:
        throw std::invalid_argument("unknown error kind");
    }
}

void TApduEngine::SetFailure(int kind, std::string text)
{
    lastFailure_.Kind = kind;
    lastFailure_.Text = std::move(text);
}

int TApduEngine::Fail(int kind, std::string text)
{
    SetFailure(kind, std::move(text));
    return -1;
}

int TApduEngine::FailSyntax(std::string text)
{
    ++syntaxErrors_;
    Fail(errorkind::SYNTAX, std::move(text));
    ExplainReason(lastFailure_.Text);
    return -1;
}

std::string& TApduEngine::Buffer(char letter)
{
    const char upper = Upper(letter);
    if (upper < 'A' || upper > 'Z')
        throw std::out_of_range(std::string("no script buffer ") + letter);
    return buffers_[static_cast<size_t>(upper - 'A')];
}

const std::string& TApduEngine::Buffer(char letter) const
{
    return const_cast<TApduEngine*>(this)->Buffer(letter);
}

std::string TApduEngine::MacChainingValue() const
{
    return BytesToHex(messaging_.Scp02Chain());
}

void TApduEngine::SetMacChainingValue(std::string_view value)
{
    messaging_.SetScp02Chain(HexToBytes(value));
}

// --- Lines --------------------------------------------------------------------------------------

int TApduEngine::ExecuteLine(const std::string& line)
{
    std::string response;
    return ExecuteLine(line, response);
}

int TApduEngine::ExecuteLine(const std::string& line, std::string& response)
{
    // The reason belongs to the run's own line: lines of .call'ed files and of procedures only add to it.
    if (lineDepth_ == 0)
        lastFailure_ = {};
    ++lineDepth_;
    struct TDepth
    {
        int& Depth;
        ~TDepth() { --Depth; }
    } depth{lineDepth_};
    try {
        return ExecuteLineStages(line, response);
    } catch (const TPowerFailure& failure) {
        return Fail(0, std::string("the card could not be powered: ") + failure.what());
    } catch (const std::exception& failure) {
        return FailSyntax(failure.what());
    } catch (...) {
        return FailSyntax("the line could not be executed");
    }
}

int TApduEngine::ExecuteLineStages(const std::string& line, std::string& response)
{
    // One text per nesting level, kept from line to line: a long line is not allocated again each time.
    if (lineWork_.size() < static_cast<size_t>(lineDepth_))
        lineWork_.resize(static_cast<size_t>(lineDepth_));
    std::string& work = lineWork_[static_cast<size_t>(lineDepth_) - 1];
    Normalise(line, work);
    if (IsComment(work)) {
        LogScriptLine(line, logstyle::COMMENTS);
        return 0;
    }
    LogScriptLine(line, logstyle::NORMAL_TEXT);
    CutTrailingComment(work);

    // Continuation: a backslash holds the text back for the next line. A .call line is never continued,
    // so its file name may hold backslashes.
    if (!pendingLine_.empty())
        work.insert(0, pendingLine_);
    if (work.find('\\') != std::string::npos && work.find(DirCall) == std::string::npos) {
        pendingLine_.assign(work, 0, work.find('\\'));
        return 0;
    }
    pendingLine_.clear();

    TParsedLine parsed;
    if (const size_t open = work.find('['); open != std::string::npos) {
        if (const size_t close = work.find(']', open + 1); close != std::string::npos) {
            std::string& expected = parsed.ExpectedData;
            expected.assign(work, open + 1, close - open - 1);
            UpperInPlace(expected);
            if (ExpandVariables(expected) < 0)
                return -1;
            UpperInPlace(expected);
            RemoveBlanks(expected);
            work.erase(open, close - open + 1);
        }
    }

    if (StartsWith(work, DirListOn)) {
        logEnabled_ = true;
        return 0;
    }
    if (StartsWith(work, DirListOff)) {
        logEnabled_ = false;
        return 0;
    }
    if (StartsWith(work, DirCall))
        return CallDirective(work);
    if (StartsWith(work, DirDuration)) {
        LogLine("APDU duration time: " + FormatDuration(apduDurationMs_), logstyle::KEYWORDS);
        return 0;
    }
    if (StartsWith(work, DirDefine)) {
        ExpandBufferReferences(work);
        defines_.Define(work);
        return 0;
    }
    if (StartsWith(work, DirDisplay)) {
        DisplayDirective(line, work);
        return 0;
    }

    if (ExpandVariables(work) < 0)
        return -1;

    if (StartsWith(work, DirSetBuffer)) {
        if (work.size() <= SetBufferLetterOffset)
            throw std::invalid_argument("no buffer letter after .set_buffer");
        std::string& buffer = Buffer(work[SetBufferLetterOffset]);
        buffer.assign(work.size() > SetBufferValueOffset ? work.substr(SetBufferValueOffset) : std::string());
        RemoveBlanks(buffer);
        return 0;
    }

    ExpandBufferReferences(work);
    RemoveBlanks(work);
    if (const size_t open = work.find('('); open != std::string::npos) {
        const size_t close = work.find(')', open + 1);
        if (close == std::string::npos) {
            parsed.ExpectedStatus.clear();
        } else {
            parsed.ExpectedStatus.assign(work, open + 1, close - open - 1);
            UpperInPlace(parsed.ExpectedStatus);
        }
        work.resize(open);
    }
    if (work.empty())
        return 0;
    return CommandStage(line, work, parsed, response);
}

int TApduEngine::CommandStage(const std::string& rawLine, std::string& work, TParsedLine& parsed, std::string& response)
{
    if (work[0] == '.') {
        if (StartsWith(work, DirInsert))
            return 0;
        if (StartsWith(work, DirPowerOn)) {
            bool connected = false;
            try {
                connected = PowerOn();
            } catch (const std::exception& failure) {
                throw TPowerFailure(failure.what());
            }
            if (!connected) {
                char code[16];
                std::snprintf(code, sizeof code, "(%.8X) ", static_cast<unsigned>(lastResult_));
                return Fail(errorkind::STATUS,
                            "the card could not be powered on: " + std::string(code) + PcscErrorText(lastResult_));
            }
            AssignHex(response, atr_.data(), atrLength_);
            return 0;
        }
    }
    if (work.find(DirPowerOff) != std::string::npos) {
        try {
            DisconnectCard();
        } catch (const std::exception& failure) {
            throw TPowerFailure(failure.what());
        }
        return 0;
    }
    if (work[0] == '.' || work[0] == '#')
        return 0;

    // From here on the command is bytes, until the log and the buffers turn the answer into text.
    THexFault fault;
    if (!ParseCommandHex(work, command_, fault))
        return FailSyntax(HexFaultText(rawLine, work, fault));
    // Lengths that do not match the data are the line's fault: nothing goes to the card, wrapped or not.
    apdu::TApduForm form;
    std::string reason;
    if (!apdu::ReadForm(command_, form, reason))
        return FailSyntax(reason);
    // With %COMMAND_CHAINING long data go out as a chain of short commands, not in extended form.
    if (form.Lc > apdu::MaxShortData && CommandChaining())
        return ExchangeChained(rawLine, form, parsed, response);
    // Checked before wrapping, so that a refused line leaves the secure channel's chain where it was.
    if (form.Extended && (!ExtendedAllowed(reason) || !ReaderTakes(form, reason))) {
        LogLine(reason, logstyle::ERROR);
        ++statusErrors_;
        return Fail(errorkind::STATUS, reason);
    }

    std::span<const uint8_t> send(command_);
    bool unwrap = false;
    const int wrapped = WrapCommand(command_, wrapped_, unwrap);
    if (wrapped < 0)
        return -1;
    if (wrapped > 0)
        send = wrapped_;
    parsed.Unwrap = unwrap;
    return Exchange(rawLine, send, parsed, response);
}

int TApduEngine::WrapCommand(std::span<const uint8_t> command, TBytes& wrapped, bool& unwrap)
{
    unwrap = false;
    TWrapContext context;
    context.T0 = activeProtocol_ == pcsc::PROTOCOL_T0;
    std::string ignored;
    context.CardTakesExtended =
        (messaging_.Scp02Level() > 0 || messaging_.Scp03() != nullptr) && ExtendedAllowed(ignored);
    TBytes macKey;
    if (messaging_.Scp02Level() > 0 && messaging_.Scp03() == nullptr) {
        macKey = HexKey(Buffer('J'), TdesKeySize);
        context.Scp02MacKey = macKey;
    }
    std::string reason;
    switch (messaging_.Wrap(command, context, wrapped, reason)) {
    case EWrap::AsWritten:
        unwrap = messaging_.UnwrapsAnswer();
        return 0;
    case EWrap::Wrapped:
        unwrap = messaging_.UnwrapsAnswer();
        return 1;
    case EWrap::Refused:
        LogLine(reason, logstyle::ERROR);
        return FailSyntax(reason);
    case EWrap::Malformed:
    default:
        return FailSyntax(reason);
    }
}

bool TApduEngine::ExtendedAllowed(std::string& reason)
{
    std::string mode;
    if (defines_.GetValue(ExtendedLengthVariable, mode) != 0 && !mode.empty()) {
        UpperInPlace(mode);
        if (mode == "FORCE")
            return true;
        if (mode != "AUTO") {
            reason = std::string(ExtendedLengthVariable) + " " + mode + " is neither auto nor force";
            return false;
        }
    }
    const decode::TAtr atr = decode::DecodeAtr(std::span<const uint8_t>(atr_.data(), atrLength_));
    if (atr.ExtendedLengths())
        return true;
    reason = "the card does not announce extended Lc and Le fields in its ATR (" + std::string(ExtendedLengthVariable) +
             " force sends extended commands all the same)";
    return false;
}

void TApduEngine::DisplayDirective(const std::string& rawLine, const std::string& work)
{
    std::string parameter = TrimBlanks(work.size() > DisplayParamOffset ? work.substr(DisplayParamOffset) : "");

    // The label is the second word of the line as written, words being separated by single blanks.
    const std::string trimmed = TrimBlanks(rawLine);
    std::string label;
    if (const size_t first = trimmed.find(' '); first != std::string::npos) {
        const size_t second = trimmed.find(' ', first + 1);
        label = trimmed.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }

    ExpandVariables(parameter); // reported, but the value is shown as far as it was expanded
    std::vector<uint8_t> bytes(parameter.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = HexByteAt(parameter, i + 1);
    HexDump(label, bytes, 1, static_cast<int>(bytes.size()), logstyle::HEADING);
}

} // namespace quillon
