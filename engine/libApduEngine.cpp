// Line interpretation: the stages of ExecuteLine, .call and included files, variables, buffer references
// and the APDU exchange with its checks.
#include "libApduEngine.h"
#include "HexTables.h"

#include "CipherPrimitives.h"
#include "PcscErrorText.h"
#include "ScpComputations.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace quillon {
namespace {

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

// Where the parameters of some directives begin: the keyword and one blank.
constexpr size_t CallNameOffset = 6;
constexpr size_t DisplayParamOffset = 9;
constexpr size_t SetBufferLetterOffset = 12;
constexpr size_t SetBufferValueOffset = 14;

// EXTERNAL AUTHENTICATE carries its own MAC, computed by the secure-channel procedure.
constexpr std::string_view ExternalAuthenticatePrefix = "8482";
constexpr size_t HeaderDigits = 8;
constexpr size_t CaseTwoDigits = 10; // header and Le, no data
constexpr int MacLength = 8;
constexpr int MaxLc = 255;
constexpr uint32_t StatusWordLength = 2;

// A variable whose value names another variable is expanded in turn; a cycle would never end.
constexpr int MaxSubstitutions = 1024;

constexpr std::string_view LabelCommand = "Command     ";
constexpr std::string_view LabelDataIn = "Data In     ";
constexpr std::string_view LabelDataOut = "Data Out    ";
constexpr std::string_view LabelExpected = "Expected    ";
constexpr std::string_view LabelStatus = "Status      ";
// Only while SCP03 secure messaging is open: the command data before wrapping and the answer data after.
constexpr std::string_view LabelPlainIn = "Plain In    ";
constexpr std::string_view LabelPlainOut = "Plain Out   ";
constexpr int GetResponseIns = 0xC0;
constexpr int InterindustryClass = 0x00;
constexpr std::string_view GetResponseHeader = "00C00000"; // Le follows
constexpr uint8_t MoreDataSw1 = 0x61;                      // SW2: how many bytes GET RESPONSE can fetch (00: 256)
constexpr uint8_t WrongLengthSw1 = 0x6C;                   // SW2: the Le the card wants
constexpr std::string_view AutoGetResponseVariable = "%AUTO_GET_RESPONSE";
// A card that keeps answering 61xx or 6Cxx must not hold a line for ever; 256 pieces of 256 bytes are more than
// any card hands out to a short command.
constexpr int MaxFollowUps = 256;

constexpr std::array<std::string_view, 8> ReservedNameTable = {
    "open_secure_channel_scp03.cmd",  "open_secure_channel_scp03.vars", "open_secure_channel_t0.cmd",
    "open_secure_channel_scp02.vars", "open_secure_channel_scp02.cmd",  "open_secure_channel_t1.cmd",
    "open_secure_channel_t1_cf.cmd",  "open_secure_channel.cmd",
};

using hextables::HexDigits;
using hextables::HexPairs;

std::array<TProcedure, ReservedNameTable.size()>& ProcedureTable()
{
    static std::array<TProcedure, ReservedNameTable.size()> table{};
    return table;
}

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

constexpr char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void UpperInPlace(std::string& text)
{
    for (char& c : text)
        c = Upper(c);
}

void RemoveBlanks(std::string& text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // Each line is tried against every directive; most differ in the first character.
    if (!prefix.empty() && (text.empty() || text[0] != prefix[0]))
        return false;
    return text.substr(0, prefix.size()) == prefix;
}

constexpr int NibbleOf(unsigned c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Every command's digits and every response's bytes pass through these; tables keep them to a look-up.
constexpr auto Nibbles = [] {
    std::array<int8_t, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c)
        table[c] = static_cast<int8_t>(NibbleOf(c));
    return table;
}();

/// The byte of two hex digits at `at`, or -1 when either is not hex.
int PairAt(std::string_view text, size_t at)
{
    if (at + 1 >= text.size())
        return -1;
    const int hi = Nibbles[static_cast<unsigned char>(text[at])];
    const int lo = Nibbles[static_cast<unsigned char>(text[at + 1])];
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

/// Upper-case hex of `bytes`, replacing `text`.
void AssignHex(std::string& text, const uint8_t* bytes, size_t count)
{
    text.resize(2 * count);
    char* at = text.data();
    for (size_t i = 0; i < count; ++i, at += 2) {
        at[0] = HexPairs[bytes[i]][0];
        at[1] = HexPairs[bytes[i]][1];
    }
}

int StrictPairAt(std::string_view text, size_t at)
{
    const int value = PairAt(text, at);
    if (value < 0)
        throw std::invalid_argument("length byte is not hex");
    return value;
}

// Tabs as blanks and ASCII letters in lower case, one look-up a character.
constexpr auto NormalChars = [] {
    std::array<char, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c)
        table[c] = c == '\t' ? ' ' : Lower(static_cast<char>(c));
    return table;
}();

/// Stage 1: trimmed, tabs as blanks, runs of blanks as one, ASCII letters in lower case.
void Normalise(const std::string& raw, std::string& work)
{
    size_t begin = 0;
    size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= ' ')
        --end;
    // Written in place: the result is never longer than the trimmed line.
    work.resize(end - begin);
    char* out = work.data();
    bool lastBlank = false;
    for (size_t i = begin; i < end; ++i) {
        const char c = NormalChars[static_cast<unsigned char>(raw[i])];
        const bool blank = c == ' ';
        if (blank && lastBlank)
            continue;
        lastBlank = blank;
        *out++ = c;
    }
    work.resize(static_cast<size_t>(out - work.data()));
}

bool IsComment(std::string_view work)
{
    return work.empty() || work[0] == ';' || work[0] == '#' || work[0] == '*' || StartsWith(work, "//");
}

/// Stage 4: a ";" outside parentheses starts a comment.
void CutTrailingComment(std::string& work)
{
    if (work.find(';') == std::string::npos)
        return;
    int depth = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        if (work[i] == '(') {
            ++depth;
        } else if (work[i] == ')') {
            --depth;
        } else if (work[i] == ';' && depth == 0) {
            work.resize(i);
            return;
        }
    }
}

std::string TrimBlanks(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return std::string(text.substr(begin, end - begin));
}

/// A decimal number of a buffer range; anything else fails the line.
int64_t RangeNumber(std::string_view text)
{
    const std::string trimmed = TrimBlanks(text);
    int64_t value = 0;
    const char* first = trimmed.data();
    const char* last = trimmed.data() + trimmed.size();
    if (first != last && *first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (trimmed.empty() || ec != std::errc() || ptr != last)
        throw std::invalid_argument("buffer range is not a number: " + trimmed);
    return value;
}

/// Hex digits of bytes first .. last (1-based, inclusive) of a buffer; only bytes that exist. Any numbers,
/// negative or huge, select a part of the buffer or nothing.
std::string_view BufferRange(std::string_view buffer, int64_t first, int64_t last)
{
    const int64_t bytes = static_cast<int64_t>((buffer.size() + 1) / 2);
    const int64_t from = std::max<int64_t>(first, 1);
    const int64_t to = std::min<int64_t>(last, bytes);
    if (to < from)
        return {};
    const size_t offset = static_cast<size_t>(2 * (from - 1));
    return buffer.substr(offset, static_cast<size_t>(2 * (to - from + 1)));
}

/// The last byte of `count` bytes from `start`; a count of 0 or less selects nothing, and a sum beyond the
/// range of the type is simply past every buffer's end.
int64_t LastOfCount(int64_t start, int64_t count)
{
    if (count <= 0)
        return std::numeric_limits<int64_t>::min();
    if (start > std::numeric_limits<int64_t>::max() - (count - 1))
        return std::numeric_limits<int64_t>::max();
    return start + (count - 1);
}

/// A file of the name, or of the same name in another letter case in the same folder: .call names arrive
/// lower case, and script files are often named in capitals. Trailing blanks, which a comment after the name
/// leaves behind, are not part of a file name, as on the system the scripts come from.
/// A folder is never a script file, so it reads as a missing one rather than as a file that cannot be read.
// Returns the name as the script should see it (relative names stay relative, for the log); the
// existence tests look in `base`, so a run never depends on the process's working folder.
std::filesystem::path FindScriptFile(const std::string& name, const std::filesystem::path& base)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto inBase = [&base](const fs::path& candidate) {
        return candidate.is_absolute() || base.empty() ? candidate : base / candidate;
    };
    const auto isFile = [&ec, &inBase](const fs::path& candidate) {
        const fs::path where = inBase(candidate);
        return fs::exists(where, ec) && !fs::is_directory(where, ec);
    };
    if (isFile(fs::path(name)))
        return name;
    const fs::path path(name.substr(0, name.find_last_not_of(' ') + 1));
    if (isFile(path))
        return path;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string wanted = path.filename().string();
    if (wanted.empty())
        return {};
    for (fs::directory_iterator it(inBase(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (candidate.size() == wanted.size() && !it->is_directory(ec) &&
            std::equal(candidate.begin(), candidate.end(), wanted.begin(),
                       [](char a, char b) { return Lower(a) == Lower(b); }))
            return path.has_parent_path() ? folder / candidate : fs::path(candidate);
    }
    return {};
}

/// The lines of a script file; throws with the system's reason when it cannot be read.
std::vector<std::string> ReadScriptFile(const std::filesystem::path& path)
{
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in || std::filesystem::is_directory(path))
        throw std::runtime_error(errno != 0 ? std::strerror(errno) : "not a readable file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("read error");
    return SplitScriptLines(text.str());
}

/// Where the Le byte of a command (hex digits) goes: the end of a command without one, or its last byte.
size_t LeOffset(std::string_view command)
{
    const size_t digits = command.size();
    if (digits == CaseTwoDigits)
        return HeaderDigits;
    if (digits > CaseTwoDigits) {
        const int lc = PairAt(command, HeaderDigits);
        if (lc >= 0 && digits > 2 * (5 + static_cast<size_t>(lc)))
            return digits - 2;
    }
    return digits;
}

std::string LineLabel(int number)
{
    char text[24];
    std::snprintf(text, sizeof text, " [%.04d]", number);
    return text;
}

} // namespace

// --- Construction -------------------------------------------------------------------------------

TApduEngine::TApduEngine(TLogSink* logView, std::unique_ptr<TPcscApi> pcsc, bool useRemote, std::string remoteHost)
    : logView_(logView), pcsc_(std::move(pcsc)), useRemote_(useRemote), remoteHost_(std::move(remoteHost)),
      clock_(nullptr)
{
    if (!pcsc_)
        throw std::invalid_argument("the engine needs a card path");
    SetClock(nullptr);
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

void TApduEngine::RegisterProcedure(std::string_view reservedName, TProcedure procedure)
{
    const int index = ReservedIndex(reservedName);
    if (index < 0)
        throw std::invalid_argument("not a reserved procedure name: " + std::string(reservedName));
    ProcedureTable()[static_cast<size_t>(index)] = procedure;
}

std::span<const std::string_view> TApduEngine::ReservedNames()
{
    return ReservedNameTable;
}

// --- Counters and buffers -----------------------------------------------------------------------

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

// --- Lines --------------------------------------------------------------------------------------

int TApduEngine::ExecuteLine(const std::string& line)
{
    std::string response;
    return ExecuteLine(line, response);
}

int TApduEngine::ExecuteLine(const std::string& line, std::string& response)
{
    try {
        return ExecuteLineStages(line, response);
    } catch (const TPowerFailure&) {
        return -1;
    } catch (...) {
        ++syntaxErrors_;
        return -1;
    }
}

int TApduEngine::ExecuteLineStages(const std::string& line, std::string& response)
{
    std::string work;
    Normalise(line, work);
    if (IsComment(work)) {
        LogLine(line, logstyle::COMMENTS);
        return 0;
    }
    LogLine(line, logstyle::NORMAL_TEXT);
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

    std::string expectedData;
    if (const size_t open = work.find('['); open != std::string::npos) {
        if (const size_t close = work.find(']', open + 1); close != std::string::npos) {
            expectedData.assign(work, open + 1, close - open - 1);
            UpperInPlace(expectedData);
            if (ExpandVariables(expectedData) < 0)
                return -1;
            UpperInPlace(expectedData);
            RemoveBlanks(expectedData);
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
            throw std::invalid_argument("no buffer letter");
        std::string& buffer = Buffer(work[SetBufferLetterOffset]);
        buffer.assign(work.size() > SetBufferValueOffset ? work.substr(SetBufferValueOffset) : std::string());
        RemoveBlanks(buffer);
        return 0;
    }

    ExpandBufferReferences(work);
    RemoveBlanks(work);
    std::string expectedStatus = "XXXX";
    if (const size_t open = work.find('('); open != std::string::npos) {
        const size_t close = work.find(')', open + 1);
        if (close == std::string::npos) {
            expectedStatus.clear();
        } else {
            expectedStatus.assign(work, open + 1, close - open - 1);
            UpperInPlace(expectedStatus);
        }
        work.resize(open);
    }
    if (work.empty())
        return 0;

    // The command as written, for a 6Cxx answer to be sent again with another Le and wrapped anew.
    std::string plainCommand;
    if (work[0] != '.' && (scp03_ || securityLevel_ > 0))
        plainCommand = work;
    const bool unwrap = WrapForChannel(work);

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
            if (!connected)
                return -1;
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
    return Exchange(line, work, plainCommand.empty() ? work : plainCommand, expectedData, expectedStatus, response,
                    unwrap);
}

int TApduEngine::CallDirective(const std::string& work)
{
    std::string name = work.size() > CallNameOffset ? work.substr(CallNameOffset) : std::string();
    if (const size_t slash = name.find('/'); slash != std::string::npos)
        name.resize(slash);
    // Scripts have always cut the name at the first "/", so a file in a sub-folder is named with "\", the
    // separator of the system they come from, which here has to become "/".
    std::string fileName = name;
    std::replace(fileName.begin(), fileName.end(), '\\', '/');

    if (const int index = ReservedIndex(name); index >= 0) {
        const TProcedure procedure = ProcedureTable()[static_cast<size_t>(index)];
        if (procedure == nullptr) {
            ++syntaxErrors_;
            LogLine("Procedure not available in this build: " + name, logstyle::ERROR);
            return -1;
        }
        return procedure(*this) ? 0 : -1;
    }

    const std::filesystem::path path = FindScriptFile(fileName, baseFolder_);
    if (path.empty()) {
        ++syntaxErrors_;
        LogLine("Include file not found: " + name, logstyle::ERROR);
        return -1;
    }
    // A file that calls itself, directly or through others, would otherwise nest without end.
    if (nestingDepth_ >= MaxNesting) {
        ++syntaxErrors_;
        LogLine("Include files nested more than " + std::to_string(MaxNesting) + " deep: " + name, logstyle::ERROR);
        return -1;
    }
    ++nestingDepth_;
    try {
        ExecuteFile(path.string());
    } catch (...) {
        --nestingDepth_;
        throw;
    }
    --nestingDepth_;
    // A stop inside the file ends the calling line too, so that every level returns at once.
    return StopRequested() ? -1 : 0;
}

std::filesystem::path TApduEngine::InBaseFolder(const std::filesystem::path& path) const
{
    return path.is_absolute() || baseFolder_.empty() ? path : baseFolder_ / path;
}

void TApduEngine::ExecuteFile(const std::string& path)
{
    const int before = ErrorCount();
    std::error_code ec;
    const std::filesystem::path where = InBaseFolder(path);
    if (!std::filesystem::exists(where, ec)) {
        LogLine("File not found: " + path, logstyle::ERROR);
        LogLine("Current folder: " + (baseFolder_.empty() ? std::filesystem::current_path(ec) : baseFolder_).string(),
                logstyle::ERROR);
        return;
    }
    std::vector<std::string> lines;
    try {
        lines = ReadScriptFile(where.string());
    } catch (const std::exception& failure) {
        // Still a failure of the line that called the file, but one the user can act on.
        LogLine("Cannot read include file: " + path + " (" + failure.what() + ")", logstyle::ERROR);
        throw;
    }
    LogLine("Executing file: " + path, logstyle::SUBHEADING);
    LogLine(LineLabel(1), logstyle::COMMENTS);
    std::string response;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (StopRequested()) {
            LogLine("Run stopped before line " + std::to_string(i + 1) + " of file: " + path, logstyle::KEYWORDS);
            return;
        }
        LogLine(LineLabel(static_cast<int>(i) + 2), logstyle::COMMENTS);
        if (ExecuteLine(lines[i], response) < 0) {
            failedLineIndex_ = static_cast<int>(i);
            break;
        }
    }
    if (ErrorCount() == before) {
        LogLine("File: " + path + " executed successfully", logstyle::SUBHEADING);
        return;
    }
    LogLine("File: " + path + ": error occured at line " + std::to_string(failedLineIndex_) + ":", logstyle::ERROR);
    // The index may come from a nested file; only a line of this file is shown.
    if (failedLineIndex_ >= 0 && static_cast<size_t>(failedLineIndex_) < lines.size())
        LogLine(lines[static_cast<size_t>(failedLineIndex_)], logstyle::ERROR);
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

// --- Variables and buffer references ------------------------------------------------------------

int TApduEngine::ExpandVariables(std::string& text)
{
    int substitutions = 0;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) {
        if (++substitutions > MaxSubstitutions) {
            LogLine("Variables refer to each other without end: " + text.substr(at, text.find(' ', at) - at),
                    logstyle::ERROR);
            LogErrorBanner(errorkind::SYNTAX);
            ++syntaxErrors_;
            return -1;
        }
        const size_t end = text.find(' ', at);
        const size_t length = (end == std::string::npos ? text.size() : end) - at;
        const int entry = defines_.FindVariable(std::string_view(text).substr(at, length));
        if (entry == 0 || defines_.Value(entry).empty()) {
            LogErrorBanner(errorkind::SYNTAX);
            ++syntaxErrors_;
            return -1;
        }
        text.replace(at, length, defines_.Value(entry));
    }
    return 0;
}

void TApduEngine::ExpandBufferReferences(std::string& text)
{
    // Most lines refer to no buffer: one pass tells, before any buffer's search.
    bool referred = false;
    for (size_t blank = text.find(' '); blank != std::string::npos && !referred; blank = text.find(' ', blank + 1)) {
        const char letter = blank + 1 < text.size() ? text[blank + 1] : '\0';
        referred = letter >= 'a' && letter <= 'z' && !buffers_[static_cast<size_t>(letter - 'a')].empty();
    }
    if (!referred)
        return;
    for (int index = 0; index < BufferCount; ++index) {
        const std::string& buffer = buffers_[static_cast<size_t>(index)];
        if (buffer.empty())
            continue;
        const char reference[2] = {' ', static_cast<char>('a' + index)};
        const std::string_view marker(reference, 2);
        size_t from = 0;
        for (size_t blank = text.find(marker, from); blank != std::string::npos; blank = text.find(marker, from)) {
            const size_t letter = blank + 1;
            if (letter + 1 < text.size() && text[letter + 1] == '(') {
                const size_t close = text.find(')', blank);
                if (close == std::string::npos)
                    throw std::invalid_argument("buffer range without closing parenthesis");
                const std::string_view inner = std::string_view(text).substr(letter + 2, close - letter - 2);
                // (start;count) or (first:last); anything else is the first two bytes.
                int64_t first = 1;
                int64_t last = 2;
                if (const size_t semicolon = inner.find(';'); semicolon != std::string_view::npos) {
                    first = RangeNumber(inner.substr(0, semicolon));
                    last = LastOfCount(first, RangeNumber(inner.substr(semicolon + 1)));
                }
                if (const size_t colon = inner.find(':'); colon != std::string_view::npos) {
                    first = RangeNumber(inner.substr(0, colon));
                    last = RangeNumber(inner.substr(colon + 1));
                }
                const std::string_view selected = BufferRange(buffer, first, last);
                text.replace(letter, close - letter + 1, selected);
                from = letter + selected.size();
            } else {
                text.replace(letter, 1, buffer);
                from = letter + buffer.size();
            }
        }
    }
}

bool TApduEngine::MatchMasked(std::string_view expected, std::string_view actual)
{
    for (size_t at = 0; at + 1 < expected.size(); at += 2) {
        const char e1 = Upper(expected[at]);
        const char e2 = Upper(expected[at + 1]);
        if (e1 == 'X' && e2 == 'X')
            continue;
        if (at + 1 >= actual.size())
            return false;
        if (e1 != Upper(actual[at]) || e2 != Upper(actual[at + 1]))
            return false;
    }
    return true;
}

// --- Secure messaging and the exchange ----------------------------------------------------------

void TApduEngine::WrapCommand(std::string& work)
{
    if (work.size() < HeaderDigits)
        throw std::invalid_argument("command too short to wrap");
    work[1] = '4';
    // Ten digits are a header and Le (no data): the MAC alone becomes the data, as for Le 00.
    int lc = 0;
    if (work.size() > CaseTwoDigits)
        lc = HexByteAt(work, 5);
    const int newLc = lc + MacLength;
    if (newLc > MaxLc) {
        LogLine("Command data too long for a C-MAC: Lc would be " + std::to_string(newLc), logstyle::ERROR);
        throw std::invalid_argument("wrapped Lc above 255");
    }
    std::string wrapped;
    wrapped.reserve(HeaderDigits + 2 + 2 * static_cast<size_t>(newLc));
    wrapped.append(work, 0, HeaderDigits);
    wrapped += HexDigits[newLc >> 4];
    wrapped += HexDigits[newLc & 0x0F];
    if (work.size() > CaseTwoDigits)
        wrapped.append(work, CaseTwoDigits, 2 * static_cast<size_t>(lc));
    macChainingValue_ = ComputeCMac(wrapped, Buffer('J'), macChainingValue_);
    wrapped += macChainingValue_;
    work = std::move(wrapped);
}

void TApduEngine::BeginScp03Messaging(const TScp03Messaging& session)
{
    scp03_ = std::make_unique<TScp03Messaging>(session);
    securityLevel_ = 0;
}

void TApduEngine::EndScp03Messaging()
{
    scp03_.reset();
}

uint8_t TApduEngine::Scp03Level() const
{
    return scp03_ ? scp03_->Level : 0;
}

/// True when the answer is to be unwrapped: the command was wrapped, or it is the T=0 GET RESPONSE that fetches
/// the answer of a wrapped command. That one belongs to the transport and goes out as written.
bool TApduEngine::WrapScp03Command(std::string& work)
{
    if (activeProtocol_ == pcsc::PROTOCOL_T0 && PairAt(work, 2) == GetResponseIns) {
        scp03PlainData_.clear();
        return true;
    }
    if (work.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    const TBytes command = HexToBytes(work);
    TBytes wrapped;
    try {
        wrapped = Scp03WrapCommand(*scp03_, command, &scp03PlainData_);
    } catch (const std::invalid_argument& failure) {
        LogLine(std::string("Command cannot be wrapped for secure messaging: ") + failure.what(), logstyle::ERROR);
        throw;
    }
    AssignHex(work, wrapped.data(), wrapped.size());
    return true;
}

void TApduEngine::LogUnwrapFailure(int verdict, std::span<const uint8_t> answer)
{
    const size_t dataLength = answer.size() - StatusWordLength;
    HexDump(LabelDataOut, answer, 1, static_cast<int>(dataLength), logstyle::ERROR);
    HexDump(LabelStatus, answer, static_cast<int>(dataLength) + 1, 2, logstyle::ERROR);
    std::string text;
    switch (static_cast<EScp03Answer>(verdict)) {
    case EScp03Answer::MissingRmac:
        text = "Response without its R-MAC";
        break;
    case EScp03Answer::WrongRmac: {
        std::string mac;
        AssignHex(mac, answer.data() + dataLength - MacLength, MacLength);
        text = "R-MAC " + mac + " of the response not verified";
        break;
    }
    case EScp03Answer::DataWithoutMac:
        text = "Response data without an R-MAC";
        break;
    default:
        text = "Response data do not decrypt";
        break;
    }
    LogLine(text + ". Secure messaging ended.", logstyle::ERROR);
    ++statusErrors_;
    LogErrorBanner(errorkind::STATUS);
    EndScp03Messaging();
}

/// One command on the wire and its answer: what the dumps and the checks of a line read.
struct TApduEngine::TWireExchange
{
    size_t HeaderLength = 4;
    size_t Lc = 0;
    uint32_t CommandLength = 0;
    uint32_t Received = 0;
    bool Unwrap = false;
    TBytes PlainAnswer; // the answer after unwrapping, when Unwrap
    int Verdict = static_cast<int>(EScp03Answer::Verified);
};

bool TApduEngine::IsTransportGetResponse(std::string_view work) const
{
    return activeProtocol_ == pcsc::PROTOCOL_T0 && PairAt(work, 0) == InterindustryClass &&
           PairAt(work, 2) == GetResponseIns;
}

bool TApduEngine::WrapForChannel(std::string& work)
{
    if (work.empty() || work[0] == '.' || StartsWith(work, ExternalAuthenticatePrefix))
        return false;
    if (scp03_)
        return work[0] != '#' && WrapScp03Command(work);
    // On T=0 GET RESPONSE fetches the answer of the command before it: the card serves it outside the session,
    // so a C-MAC on it would be refused, and the chain must not move.
    if (securityLevel_ > 0 && !IsTransportGetResponse(work))
        WrapCommand(work);
    return false;
}

bool TApduEngine::AutoGetResponse()
{
    std::string text;
    if (defines_.GetValue(AutoGetResponseVariable, text) == 0 || text.empty())
        return false;
    // Read as %SEC_LEVEL is: an optional sign, then decimal digits or "$" and hexadecimal ones.
    const size_t sign = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool hex = sign < text.size() && text[sign] == '$';
    const size_t first = sign + (hex ? 1 : 0);
    bool number = text.size() > first;
    bool nonZero = false;
    for (size_t i = first; i < text.size() && number; ++i) {
        const int digit = Nibbles[static_cast<unsigned char>(text[i])];
        number = digit >= 0 && (hex || digit < 10);
        nonZero = nonZero || digit > 0;
    }
    if (number)
        return nonZero;
    // A typo must not silently change which exchanges a script makes.
    LogLine(std::string(AutoGetResponseVariable) + " " + text + " is not a number: the answer is left to the script",
            logstyle::ERROR);
    ++syntaxErrors_;
    return false;
}

int TApduEngine::TransmitCommand(const std::string& work, bool unwrap, TWireExchange& exchange)
{
    const size_t digits = work.size();
    if (digits % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    if (digits / 2 > SendBufferSize) {
        LogLine("Command longer than " + std::to_string(SendBufferSize) + " bytes", logstyle::ERROR);
        throw std::invalid_argument("command too long");
    }
    exchange = TWireExchange{};
    if (digits > HeaderDigits) {
        exchange.HeaderLength = 5;
        if (digits == CaseTwoDigits) {
            StrictPairAt(work, HeaderDigits);
        } else {
            exchange.Lc = static_cast<size_t>(StrictPairAt(work, HeaderDigits));
            if (digits > 2 * (5 + exchange.Lc))
                StrictPairAt(work, digits - 2);
        }
    }
    exchange.CommandLength = static_cast<uint32_t>(digits / 2);
    for (size_t i = 0; i < exchange.CommandLength; ++i) {
        const int value = PairAt(work, 2 * i);
        if (value < 0) {
            ++syntaxErrors_;
            return -1;
        }
        sendBuffer_[i] = static_cast<uint8_t>(value);
    }

    uint32_t received = ReceiveBufferSize;
    const int64_t sentAt = clock_->TickMs();
    const int32_t code = pcsc_->Transmit(cardHandle_, activeProtocol_, sendBuffer_.data(), exchange.CommandLength,
                                         receiveBuffer_.data(), received);
    lastResult_ = code;
    if (code != pcsc::S_SUCCESS) {
        char head[40];
        std::snprintf(head, sizeof head, "SCardTransmit : (%.8X) ", static_cast<unsigned>(code));
        LogLine(head + PcscErrorText(code), logstyle::SUBHEADING);
        LogLine("Hint : Disconnect and follow the instructions.", logstyle::SUBHEADING);
        ++statusErrors_;
        return -1;
    }
    // A response without a status word (or longer than offered) is a failed exchange, not a short read.
    if (received < StatusWordLength || received > ReceiveBufferSize) {
        LogLine("SCardTransmit : response of " + std::to_string(received) + " bytes has no status word",
                logstyle::SUBHEADING);
        ++statusErrors_;
        return -1;
    }
    apduDurationMs_ = clock_->TickMs() - sentAt;
    exchange.Received = received;
    exchange.Unwrap = unwrap;
    if (unwrap)
        exchange.Verdict = static_cast<int>(Scp03UnwrapResponse(
            *scp03_, TBytes(receiveBuffer_.begin(), receiveBuffer_.begin() + received), exchange.PlainAnswer));
    return 0;
}

void TApduEngine::LogCommandDumps(const TWireExchange& exchange)
{
    const std::span<const uint8_t> sent(sendBuffer_.data(), exchange.CommandLength);
    HexDump(LabelCommand, sent, 1, static_cast<int>(exchange.HeaderLength), logstyle::HEADING);
    // Lc may claim more bytes than the line gave; only the bytes sent are shown.
    const size_t dataShown =
        std::min(exchange.Lc,
                 exchange.CommandLength > exchange.HeaderLength ? exchange.CommandLength - exchange.HeaderLength : 0);
    HexDump(LabelDataIn, sent, static_cast<int>(exchange.HeaderLength) + 1, static_cast<int>(dataShown),
            logstyle::HEADING);
    if (exchange.Unwrap)
        HexDump(LabelPlainIn, scp03PlainData_, 1, static_cast<int>(scp03PlainData_.size()), logstyle::HEADING);
}

int TApduEngine::Exchange(const std::string& rawLine, const std::string& work, const std::string& plainCommand,
                          const std::string& expectedData, const std::string& expectedStatus, std::string& response,
                          bool unwrap)
{
    TWireExchange exchange;
    if (TransmitCommand(work, unwrap, exchange) < 0)
        return -1;

    // With %AUTO_GET_RESPONSE the answer may come in pieces (61xx) or need the command again (6Cxx); every exchange
    // is logged, and the line's checks and buffers take the data of all pieces with the last status word.
    std::string joined;
    std::string sentPlain = plainCommand;
    bool repeated = false; // a second 6Cxx in a row would never end
    for (int followUps = 0;; ++followUps) {
        if (exchange.Verdict != static_cast<int>(EScp03Answer::Verified))
            break;
        const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
        const uint8_t sw1 = answer[answer.size() - 2];
        const uint8_t sw2 = answer[answer.size() - 1];
        const bool moreData = sw1 == MoreDataSw1;
        const bool wrongLe = sw1 == WrongLengthSw1 && !repeated;
        if ((!moreData && !wrongLe) || autoGetResponseHeld_ || !AutoGetResponse())
            break;
        if (followUps == MaxFollowUps) {
            LogLine("The card still answers " + std::string(HexPairs[sw1].data(), 2) + " after " +
                        std::to_string(MaxFollowUps) + " automatic commands: the last answer stands",
                    logstyle::ERROR);
            break;
        }
        const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(exchange.PlainAnswer) : answer;
        LogCommandDumps(exchange);
        HexDump(LabelDataOut, answer, 1, static_cast<int>(answer.size() - StatusWordLength), logstyle::HEADING);
        if (exchange.Unwrap)
            HexDump(LabelPlainOut, seen, 1, static_cast<int>(seen.size() - StatusWordLength), logstyle::HEADING);
        HexDump(LabelStatus, answer, static_cast<int>(answer.size()) - 1, 2, logstyle::HEADING);

        std::string next;
        if (moreData) {
            std::string piece;
            AssignHex(piece, seen.data(), seen.size() - StatusWordLength);
            joined += piece;
            next = GetResponseHeader;
            LogLine("GET RESPONSE (automatic)", logstyle::COMMENTS);
        } else {
            next.assign(sentPlain, 0, LeOffset(sentPlain));
            LogLine("Sent again with Le " + std::string(HexPairs[sw2].data(), 2) + " (automatic)", logstyle::COMMENTS);
        }
        next.append(HexPairs[sw2].data(), 2);
        repeated = wrongLe;
        sentPlain = next;
        const bool nextUnwrap = WrapForChannel(next);
        if (TransmitCommand(next, nextUnwrap, exchange) < 0)
            return -1;
    }

    const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
    const uint32_t received = exchange.Received;
    // What the checks, the buffers and the caller see: the answer itself, or its plain form in secure messaging.
    const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(exchange.PlainAnswer) : answer;
    const bool verified = exchange.Verdict == static_cast<int>(EScp03Answer::Verified);
    if (verified) {
        AssignHex(response, seen.data(), seen.size());
        response.insert(0, joined);
        const size_t dataDigits = response.size() - 2 * StatusWordLength;
        Buffer('R').assign(response, 0, dataDigits);
        Buffer('W').assign(response, dataDigits, 2 * StatusWordLength);
    }

    LogCommandDumps(exchange);
    if (!verified) {
        LogUnwrapFailure(exchange.Verdict, answer);
        return -1;
    }
    const std::string& statusWord = Buffer('W');
    const int seenData = static_cast<int>(seen.size() - StatusWordLength);

    int result = 0;
    const std::string_view actual = std::string_view(response).substr(0, expectedData.size());
    if (MatchMasked(expectedData, actual)) {
        HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::HEADING);
        if (exchange.Unwrap)
            HexDump(LabelPlainOut, seen, 1, seenData, logstyle::HEADING);
    } else {
        ++dataErrors_;
        if (exchange.Unwrap) {
            HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::HEADING);
            HexDump(LabelPlainOut, seen, 1, seenData, logstyle::ERROR);
        } else {
            HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::ERROR);
        }
        std::vector<uint8_t> expectedBytes(expectedData.size() / 2);
        for (size_t i = 0; i < expectedBytes.size(); ++i)
            expectedBytes[i] = HexByteAt(expectedData, i + 1);
        const bool wildcards = expectedData.find("XX") != std::string::npos;
        HexDump(LabelExpected, expectedBytes, 1, static_cast<int>(expectedBytes.size()), logstyle::ERROR,
                wildcards ? std::string_view(expectedData) : std::string_view());
        LogErrorBanner(errorkind::DATA);
        result = -1;
    }

    char masked[4];
    for (size_t i = 0; i < 4; ++i)
        masked[i] = (i < expectedStatus.size() && expectedStatus[i] == 'X') ? 'X' : statusWord[i];
    if (expectedStatus == std::string_view(masked, 4)) {
        HexDump(LabelStatus, answer, static_cast<int>(received) - 1, 2, logstyle::HEADING);
    } else {
        LogLine(rawLine, logstyle::ERROR);
        HexDump(LabelStatus, answer, static_cast<int>(received) - 1, 2, logstyle::ERROR);
        ++statusErrors_;
        LogErrorBanner(errorkind::STATUS);
        result = -1;
    }
    return result;
}

} // namespace quillon
