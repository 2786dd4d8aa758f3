// Script files: .call of a file or of a reserved procedure, and running a file's lines within the current run.
#include "libApduEngine.h"

#include "EngineStages.h"
#include "LineText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillon {
namespace {

using linetext::Lower;

constexpr size_t CallNameOffset = 6; // ".call" and one blank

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

} // namespace

int TApduEngine::CallDirective(const std::string& work)
{
    std::string name = work.size() > CallNameOffset ? work.substr(CallNameOffset) : std::string();
    if (const size_t slash = name.find('/'); slash != std::string::npos)
        name.resize(slash);
    // Scripts have always cut the name at the first "/", so a file in a sub-folder is named with "\", the
    // separator of the system they come from, which here has to become "/".
    std::string fileName = name;
    std::replace(fileName.begin(), fileName.end(), '\\', '/');

    if (IsReservedName(name)) {
        const TProcedure* procedure = procedures_ != nullptr ? procedures_->Find(name) : nullptr;
        if (procedure == nullptr) {
            LogLine("Procedure not available in this build: " + name, logstyle::ERROR);
            return FailSyntax("procedure not available in this build: " + name);
        }
        // A reason left by an earlier line of the procedure that it got over does not explain its failure.
        lastFailure_ = {};
        if ((*procedure)(*this))
            return 0;
        return lastFailure_.Empty() ? Fail(0, name + " did not open the secure channel") : -1;
    }

    const std::filesystem::path path = FindScriptFile(fileName, baseFolder_);
    if (path.empty()) {
        LogLine("Include file not found: " + name, logstyle::ERROR);
        return FailSyntax("include file not found: " + name);
    }
    // A file that calls itself, directly or through others, would otherwise nest without end.
    if (nestingDepth_ >= MaxNesting) {
        LogLine("Include files nested more than " + std::to_string(MaxNesting) + " deep: " + name, logstyle::ERROR);
        return FailSyntax("include files nested more than " + std::to_string(MaxNesting) + " deep: " + name);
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
    if (StopRequested())
        return Fail(0, "the run was stopped in " + path.string());
    return 0;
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
        throw std::runtime_error("cannot read include file: " + path + " (" + failure.what() + ")");
    }
    LogLine("Executing file: " + path, logstyle::SUBHEADING);
    LogLine(linetext::LineLabel(1), logstyle::COMMENTS);
    std::string response;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The same per-line chance to see a stop as the run's own lines get, also under .list_off.
        if (logView_ != nullptr)
            logView_->PumpEvents();
        if (StopRequested()) {
            LogLine("Run stopped before line " + std::to_string(i + 1) + " of file: " + path, logstyle::KEYWORDS);
            return;
        }
        LogLine(linetext::LineLabel(static_cast<int>(i) + 2), logstyle::COMMENTS);
        if (ExecuteLine(lines[i], response) < 0) {
            failedLineIndex_ = static_cast<int>(i);
            // The calling line goes on, but the run's errors now count this one: say where it was.
            if (!lastFailure_.Empty())
                lastFailure_.Text = path + " line " + std::to_string(i + 1) + ": " + lastFailure_.Text;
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

} // namespace quillon
