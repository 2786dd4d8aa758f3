// Status word tables read through the INI layer, so the user's file and the installed one share one format.
#include "StatusWords.h"

#include "HexText.h"
#include "IniFile.h"

#include <algorithm>
#include <cstdio>

namespace quillon::decode {

namespace {

// The section names of a file, in order; the INI layer answers by section, so the names are found here.
std::vector<std::string> SectionNames(const TIniFile& ini)
{
    // Collects each distinct bracketed header in first-appearance order; a repeated header is
    // listed once, so its keys are read once through the INI layer.
    std::vector<std::string> names;
    for (const std::string& line : ini.Lines) {
        const size_t start = line.find_first_not_of(" \t");
        const size_t end = line.find_last_not_of(" \t\r");
        // Skips lines that are not headers, and "[]", whose name would be empty because end must
        // be at least two past start.
        if (start == std::string::npos || line[start] != '[' || line[end] != ']' || end <= start + 1)
            continue;
        std::string name = line.substr(start + 1, end - start - 1);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

// Compares byte by byte ignoring ASCII case, so "ATR", "All" and family names match however they
// are written.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// {n} and {x} stand for the value of the X digits, in decimal and in hex.
std::string Fill(const std::string& text, uint16_t sw, uint16_t mask)
{
    // The X digits are the bits outside the mask. For sw 6C1A with mask FF00, free is 00FF, shift
    // 0, value 26 and two digits, so {n} gives "26" and {x} gives "1A".
    const uint16_t free = static_cast<uint16_t>(~mask);
    if (free == 0)
        return text;
    int shift = 0;
    while (((free >> shift) & 1) == 0)
        ++shift;
    const unsigned value = static_cast<unsigned>((sw & free) >> shift);
    int digits = 0;
    for (uint16_t rest = static_cast<uint16_t>(free >> shift); rest != 0; rest = static_cast<uint16_t>(rest >> 4))
        ++digits;
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    for (int i = digits - 1; i >= 0; --i)
        hex += DIGITS[(value >> (4 * i)) & 0xF];
    std::string filled;
    filled.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "{n}") == 0) {
            filled += std::to_string(value);
            i += 2;
        } else if (text.compare(i, 3, "{x}") == 0) {
            filled += hex;
            i += 2;
        } else
            filled += text[i];
    }
    return filled;
}

} // namespace

// Each key of the section becomes one pattern. An X nibble adds a wildcard and leaves its mask and
// value bits zero; any other nibble must be hex and is set in both. "6CXX" gives Value 6C00, Mask
// FF00, Wildcards 2. The first bad key stops the read with false, and the entries already appended
// stay in place.
bool TStatusWords::ReadSection(const TIniFile& ini, const std::string& section, std::vector<TEntry>& entries,
                               std::string& error)
{
    bool found = false;
    for (const std::string& key : ini.Entries(section, found)) {
        // The family's ATR prefix list shares the section with the status words but is not one of
        // them.
        if (SameText(key, "atr"))
            continue;
        TEntry entry;
        bool valid = key.size() == 4;
        for (size_t i = 0; valid && i < 4; ++i) {
            const int shift = static_cast<int>(12 - 4 * i);
            if (key[i] == 'x' || key[i] == 'X') {
                ++entry.Wildcards;
                continue;
            }
            const int digit = HexDigitValue(key[i]);
            valid = digit >= 0;
            entry.Value = static_cast<uint16_t>(entry.Value | (digit << shift));
            entry.Mask = static_cast<uint16_t>(entry.Mask | (0xF << shift));
        }
        const auto text = ini.ReadString(section, key);
        if (!valid || !text) {
            error = "[" + section + "] " + key + ": not a status word (four hex digits, X for any digit)";
            return false;
        }
        entry.Text = *text;
        entry.Source = section;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool TStatusWords::Load(const std::filesystem::path& tableFile, std::string& error)
{
    TIniFile ini;
    if (!ini.Load(tableFile.string(), error))
        return false;
    if (!ini.Existed) {
        error = "no status word table " + tableFile.string();
        return false;
    }
    // Cleared only after the file has been read, so a file that cannot be read leaves the previous
    // table. The section name becomes each entry's Source.
    builtIn_.clear();
    for (const std::string& section : SectionNames(ini)) {
        if (!ReadSection(ini, section, builtIn_, error)) {
            error = tableFile.string() + ": " + error;
            return false;
        }
    }
    return true;
}

bool TStatusWords::LoadUser(const std::string& userFile, std::string& error)
{
    TIniFile ini;
    // An empty path succeeds and loads nothing; a file the INI layer cannot read returns false
    // with its error.
    if (userFile.empty() || !ini.Load(userFile, error))
        return userFile.empty();
    userAll_.clear();
    families_.clear();
    for (const std::string& section : SectionNames(ini)) {
        // [all] fills userAll_. Any other section becomes a family, and its name is the Source of
        // its entries.
        std::vector<TEntry>* entries = &userAll_;
        if (!SameText(section, "all")) {
            TFamily family;
            family.Name = section;
            if (const auto prefixes = ini.ReadString(section, "atr")) {
                size_t start = 0;
                // Splits on commas, and each piece must be a hex prefix: "3B8F,3B8E" gives two
                // prefixes, while an empty piece, as after a trailing comma, is an error.
                while (start <= prefixes->size()) {
                    const size_t comma = std::min(prefixes->find(',', start), prefixes->size());
                    const auto bytes = ParseHexText(std::string_view(*prefixes).substr(start, comma - start));
                    if (!bytes || bytes->empty()) {
                        error = userFile + ": [" + section + "] atr: expected hex ATR prefixes, comma-separated";
                        return false;
                    }
                    family.AtrPrefixes.push_back(*bytes);
                    start = comma + 1;
                }
            }
            families_.push_back(std::move(family));
            // Takes the pointer into families_ only after the push_back, and ReadSection finishes
            // before the next push_back could move the vector.
            entries = &families_.back().Entries;
        }
        if (!ReadSection(ini, section, *entries, error)) {
            error = userFile + ": " + error;
            return false;
        }
    }
    return true;
}

std::vector<TSwMeaning> TStatusWords::Match(const std::vector<TEntry>& entries, uint16_t sw)
{
    // Starts above the four wildcards a pattern can hold, so when nothing matches no entry equals
    // best and the result is empty. For 6A82 against 6A82 and 6AXX, best becomes 0 and only the
    // exact entry is kept; every match with that fewest count comes back, e.g. the same pattern
    // from two sections.
    int best = 5;
    for (const TEntry& entry : entries)
        if ((sw & entry.Mask) == entry.Value)
            best = std::min(best, entry.Wildcards);
    std::vector<TSwMeaning> meanings;
    for (const TEntry& entry : entries)
        if ((sw & entry.Mask) == entry.Value && entry.Wildcards == best)
            meanings.push_back({Fill(entry.Text, sw, entry.Mask), entry.Source});
    return meanings;
}

std::vector<TSwMeaning> TStatusWords::Meanings(uint16_t sw, std::string_view family) const
{
    // The layers do not merge: a match in the family hides [all] and the installed table, and a
    // match in [all] hides the installed table.
    if (!family.empty()) {
        for (const TFamily& candidate : families_) {
            if (!SameText(candidate.Name, family))
                continue;
            if (auto meanings = Match(candidate.Entries, sw); !meanings.empty())
                return meanings;
        }
    }
    if (auto meanings = Match(userAll_, sw); !meanings.empty())
        return meanings;
    return Match(builtIn_, sw);
}

std::string TStatusWords::Describe(uint16_t sw, std::string_view family) const
{
    const auto meanings = Meanings(sw, family);
    if (meanings.empty())
        return "unknown status word";
    std::string text;
    for (const TSwMeaning& meaning : meanings) {
        if (!text.empty())
            text += "; ";
        text += meaning.Text + " (" + meaning.Source + ")";
    }
    return text;
}

std::string TStatusWords::FamilyForAtr(std::span<const std::uint8_t> atr) const
{
    // Families are tried in file order and the first prefix that starts the ATR wins; a prefix
    // longer than the ATR never matches.
    for (const TFamily& family : families_)
        for (const auto& prefix : family.AtrPrefixes)
            if (prefix.size() <= atr.size() && std::equal(prefix.begin(), prefix.end(), atr.begin()))
                return family.Name;
    return {};
}

} // namespace quillon::decode
