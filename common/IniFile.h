// A small INI file reader and writer for the daemon's and the window's settings; lines it does not change are kept
// as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Sections "[name]" of "key=value" lines; ';' and '#' start comment lines. Section and key names
/// match without regard to case; values are trimmed of surrounding blanks.
class TIniFile
{
public:
    /// Reads `path`. A missing file is an empty one (`Existed` tells which); any other failure to
    /// read is returned as false with `error` set.
    bool Load(const std::string& path, std::string& error);
    /// Writes the file through a temporary file in the same folder, so a crash leaves the old or the new one.
    bool Save(const std::string& path, std::string& error) const;

    std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
    /// Replaces the value in place, or adds the key at the end of its section (the section at the end of the file).
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    /// What the section holds, for a reader that refuses what it does not know: the key names, and the whole
    /// line for one that is neither a key, a comment nor blank. `sectionFound` is false when there is no such
    /// section.
    std::vector<std::string> Entries(std::string_view section, bool& sectionFound) const;

    bool Existed = false;
    std::vector<std::string> Lines;

private:
    /// Index of the key's line, or of the line after the section's last line when the key is missing
    /// (`found` false); Lines.size() when the section is missing too (`sectionFound` false).
    size_t Find(std::string_view section, std::string_view key, bool& found, bool& sectionFound) const;
};

} // namespace quillon
