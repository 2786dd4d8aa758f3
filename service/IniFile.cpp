// INI reading and writing that leaves comments and unknown keys alone.
#include "IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillon {
namespace {

// Strips spaces, tabs and carriage returns from both ends; a line of only those gives an empty
// view, which is how the file's callers tell blank lines apart.
std::string_view Trim(std::string_view text)
{
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Compares names without regard to case, folding only ASCII A to Z, so "Port" matches "PORT" while
// any other byte must match exactly.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A section header is any line that is bracketed once trimmed; the name inside is trimmed too, so
// "[ Server ]" yields "Server" and "[]" yields an empty name.
bool IsSectionLine(std::string_view line, std::string_view& name)
{
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return false;
    name = Trim(line.substr(1, line.size() - 2));
    return true;
}

// Lines starting with ';' or '#' after trimming are comments; the first '=' splits the rest, so "a
// = b=c" gives key "a" and value "b=c", and "=x" gives an empty key.
bool IsKeyLine(std::string_view line, std::string_view& key, std::string_view& value)
{
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
        return false;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    key = Trim(line.substr(0, equals));
    value = Trim(line.substr(equals + 1));
    return true;
}

} // namespace

// A file that does not exist is not an error: Lines stays empty and Existed false, so a later Save
// creates it; other stat failures fall through to the open, which reports them.
bool TIniFile::Load(const std::string& path, std::string& error)
{
    Lines.clear();
    Existed = false;
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Existed = true;
    std::string line;
    while (std::getline(file, line)) {
        // Drops a trailing carriage return so CRLF files read like LF ones; Save writes LF only.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Lines.push_back(line);
    }
    // Only bad() counts, since getline setting eof and fail at the end of the file is the normal
    // way the loop ends.
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool TIniFile::Save(const std::string& named, std::string& error) const
{
    std::ostringstream text;
    for (const std::string& line : Lines)
        text << line << '\n';
    const std::string bytes = text.str();

    // An administrator who links the settings file to a shared place keeps the link: the file it points
    // to is the one replaced.
    std::string path = named;
    std::error_code linkError;
    // canonical resolves the whole chain of links; a link whose target is missing fails here and
    // nothing is written.
    if (std::filesystem::is_symlink(named, linkError)) {
        const auto target = std::filesystem::canonical(named, linkError);
        if (linkError) {
            error = "cannot write " + named + ": " + linkError.message();
            return false;
        }
        path = target.string();
    }

    // A temporary of its own for every save: with one fixed name, two saves at once (a second daemon
    // started on the same file) would write into the same temporary, and the one renamed first could
    // be cut short by the other.
    std::string temporary = path + ".XXXXXX";
    // mkostemp fills in the X's with a unique suffix; the temporary sits beside the target so the
    // rename below replaces the file in one step.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The replacement keeps the permissions an administrator gave the old file.
    struct stat original
    {
    };
    ::fchmod(fd, ::stat(path.c_str(), &original) == 0 ? (original.st_mode & 07777) : 0644);
    // Partial writes continue from where they stopped and EINTR retries; a zero or failed write
    // ends the loop and leaves complete false.
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    const bool complete = written == bytes.size() && ::fsync(fd) == 0;
    // Kept because close may change errno; when the write succeeded, the reported errno comes from
    // rename instead.
    const int savedErrno = errno;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(complete ? errno : savedErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Returns the index of the first matching key line, or else where to insert it: after the
// section's last non-blank line, or Lines.size() when the section is absent. A repeated section is
// searched in every occurrence, and inserts go into the last one.
size_t TIniFile::Find(std::string_view section, std::string_view key, bool& found, bool& sectionFound) const
{
    found = false;
    sectionFound = false;
    bool inSection = false;
    size_t sectionEnd = Lines.size();
    for (size_t i = 0; i < Lines.size(); ++i) {
        std::string_view name;
        if (IsSectionLine(Lines[i], name)) {
            if (inSection) {
                sectionEnd = i;
                inSection = false;
            }
            if (SameName(name, section)) {
                inSection = true;
                sectionFound = true;
            }
            continue;
        }
        std::string_view lineKey;
        std::string_view value;
        if (inSection && IsKeyLine(Lines[i], lineKey, value) && SameName(lineKey, key)) {
            found = true;
            return i;
        }
    }
    if (!sectionFound)
        return Lines.size();
    // Insert after the section's last non-blank line, so a blank line before the next section stays put.
    size_t end = sectionEnd;
    // Example: "[A]", "x=1", "", "[B]" gives sectionEnd 3, trimmed back to 2, so the new key lands
    // after x=1.
    while (end > 0 && Trim(Lines[end - 1]).empty())
        --end;
    return end;
}

std::optional<std::string> TIniFile::ReadString(std::string_view section, std::string_view key) const
{
    bool found = false;
    bool sectionFound = false;
    const size_t index = Find(section, key, found, sectionFound);
    if (!found)
        return std::nullopt;
    std::string_view lineKey;
    std::string_view value;
    // The value comes back trimmed, so leading and trailing spaces in a value cannot be read back.
    IsKeyLine(Lines[index], lineKey, value);
    return std::string(value);
}

// A found line is rewritten as bare "key=value" in the caller's spelling, losing its old spacing.
void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    bool found = false;
    bool sectionFound = false;
    const size_t index = Find(section, key, found, sectionFound);
    const std::string line = std::string(key) + "=" + std::string(value);
    if (found) {
        Lines[index] = line;
    } else if (sectionFound) {
        Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(index), line);
    } else {
        // A blank line separates a new section from the one before, unless the file already ends
        // in one.
        if (!Lines.empty() && !Trim(Lines.back()).empty())
            Lines.emplace_back();
        Lines.push_back("[" + std::string(section) + "]");
        Lines.push_back(line);
    }
}

} // namespace quillon
