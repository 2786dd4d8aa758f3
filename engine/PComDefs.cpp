// The script variable table.
#include "PComDefs.h"

#include <algorithm>

namespace quillon {
namespace {

constexpr std::string_view DefineKeyword = ".define ";

char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only the incoming name is upper-cased here, because stored names are upper case already from
// StoreVariable; so "%key" matches a stored "%KEY".
bool EqualsUpper(std::string_view stored, std::string_view name)
{
    if (stored.size() != name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (stored[i] != UpperAscii(name[i]))
            return false;
    return true;
}

} // namespace

void TDefine::Define(std::string_view line)
{
    line = line.substr(0, line.find(';'));
    if (line.empty())
        return;
    // The length of ".define " is skipped without its letters being compared, and a line no longer
    // than it has no name to store.
    if (line.size() <= DefineKeyword.size())
        return;
    std::string rest(line.substr(DefineKeyword.size()));
    std::replace(rest.begin(), rest.end(), '\t', ' ');
    if (rest.empty() || rest.front() != '%')
        return;
    // A name that runs to the end of the line has no blank after it: the whole rest becomes the value
    // of a nameless entry, which no reference can reach.
    const size_t blank = rest.find(' ');
    std::string_view name;
    std::string value;
    if (blank == std::string::npos) {
        value = rest;
    } else {
        name = std::string_view(rest).substr(0, blank);
        // The value keeps everything after the first blank; the erase below then drops every
        // blank, so "%K 01 02" stores "0102".
        value = rest.substr(blank);
    }
    value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
    StoreVariable(name, value);
}

int TDefine::GetValue(std::string_view name, std::string& value) const
{
    const int entry = FindVariable(name);
    if (entry > 0)
        value = values_[static_cast<size_t>(entry - 1)];
    return entry;
}

int TDefine::StoreVariable(std::string_view name, std::string_view value)
{
    // The full-table check comes before the lookup, so with 64 entries even a name already present
    // is not replaced and 0 comes back.
    if (count_ == MaxVariables)
        return 0;
    int entry = FindVariable(name);
    // A new name takes the next number, count_ after the increment; entries are 1-based, hence
    // entry - 1 as the index.
    if (entry == 0)
        entry = ++count_;
    std::string& stored = names_[static_cast<size_t>(entry - 1)];
    stored.assign(name);
    std::transform(stored.begin(), stored.end(), stored.begin(), UpperAscii);
    values_[static_cast<size_t>(entry - 1)].assign(value);
    return entry;
}

int TDefine::FindVariable(std::string_view name) const
{
    // A linear scan returning i + 1, which keeps 0 free to mean not found.
    for (int i = 0; i < count_; ++i)
        if (EqualsUpper(names_[static_cast<size_t>(i)], name))
            return i + 1;
    return 0;
}

} // namespace quillon
