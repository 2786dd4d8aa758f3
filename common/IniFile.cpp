// INI reading and writing that leaves comments and unknown keys alone.
#include "IniFile.h"

#include "SafeFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quillon {
namespace {

std::string_view Trim(std::string_view text)
{
    // Only blanks, tabs and CR are trimmed; a line of nothing else becomes an empty view.
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only; bytes outside A-Z must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool IsSectionLine(std::string_view line, std::string_view& name)
{
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return false;
    // The name is trimmed inside the brackets, so "[ net ]" names the section "net".
    name = Trim(line.substr(1, line.size() - 2));
    return true;
}

bool IsKeyLine(std::string_view line, std::string_view& key, std::string_view& value)
{
    const std::string_view trimmed = Trim(line);
    // The comment test comes first, so "; a=b" is a comment and not a key.
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
        return false;
    // The first '=' splits the line, so a value may hold '=' itself: "k = a=b" gives the key "k"
    // and the value "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    key = Trim(line.substr(0, equals));
    value = Trim(line.substr(equals + 1));
    return true;
}

} // namespace

bool TIniFile::Load(const std::string& path, std::string& error)
{
    Lines.clear();
    Existed = false;
    struct stat info
    {
    };
    // Only a file that does not exist counts as empty; any other stat failure falls through to the
    // open, which then reports the error.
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
        // Lines written with CR LF are kept without the CR, and Save ends each line with LF alone.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Lines.push_back(line);
    }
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

    // The replacement goes through a temporary of its own beside the file (so two saves at once cannot cut
    // each other short), keeps the old file's permissions and, for a linked file, replaces the link's target.
    std::string reason;
    // The reason comes from ReplaceFileContents and is added after the file name.
    if (ReplaceFileContents(named, bytes, reason))
        return true;
    error = "cannot write " + named + ": " + reason;
    return false;
}

size_t TIniFile::Find(std::string_view section, std::string_view key, bool& found, bool& sectionFound) const
{
    found = false;
    sectionFound = false;
    bool inSection = false;
    size_t sectionEnd = Lines.size();
    for (size_t i = 0; i < Lines.size(); ++i) {
        std::string_view name;
        if (IsSectionLine(Lines[i], name)) {
            // A section header ends a matching section; a later header with the same name makes
            // the scan match again, so its keys are found too.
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
        // Keys are matched only inside the section and without regard to case; the first match
        // wins.
        if (inSection && IsKeyLine(Lines[i], lineKey, value) && SameName(lineKey, key)) {
            found = true;
            return i;
        }
    }
    // No such section: WriteString then appends a new section at the end.
    if (!sectionFound)
        return Lines.size();
    // Insert after the section's last non-blank line, so a blank line before the next section stays put.
    size_t end = sectionEnd;
    // Lines "[a]", "x=1", "", "[b]" give sectionEnd 3, and the step back over the blank line
    // returns 2, so a new key lands right after "x=1".
    while (end > 0 && Trim(Lines[end - 1]).empty())
        --end;
    return end;
}

std::vector<std::string> TIniFile::Entries(std::string_view section, bool& sectionFound) const
{
    std::vector<std::string> entries;
    sectionFound = false;
    bool inSection = false;
    for (const std::string& line : Lines) {
        std::string_view name;
        if (IsSectionLine(line, name)) {
            // Each section header switches inSection, so every section with the same name adds to
            // the list.
            inSection = SameName(name, section);
            sectionFound = sectionFound || inSection;
            continue;
        }
        std::string_view key;
        std::string_view value;
        const std::string_view trimmed = Trim(line);
        if (!inSection || trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
            continue;
        // A key line contributes its trimmed key, any other line its whole trimmed text, so a
        // caller can name it.
        entries.emplace_back(IsKeyLine(line, key, value) ? key : trimmed);
    }
    return entries;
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
    // Find gives only the line index; the line is split again here to get its trimmed value.
    IsKeyLine(Lines[index], lineKey, value);
    return std::string(value);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    bool found = false;
    bool sectionFound = false;
    const size_t index = Find(section, key, found, sectionFound);
    // New or replaced lines are written as key=value with no blanks, whatever the old line looked
    // like.
    const std::string line = std::string(key) + "=" + std::string(value);
    if (found) {
        Lines[index] = line;
    } else if (sectionFound) {
        // Index is where Find placed it: after the section's last non-blank line.
        Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(index), line);
    } else {
        // A blank line separates the new section from the previous text, unless the file is empty
        // or already ends in a blank line.
        if (!Lines.empty() && !Trim(Lines.back()).empty())
            Lines.emplace_back();
        Lines.push_back("[" + std::string(section) + "]");
        Lines.push_back(line);
    }
}

} // namespace quillon
