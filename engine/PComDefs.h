// Script variables: the %NAME table that .define lines fill and every later line reads.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon {

/// At most 64 variables, each a %NAME (kept in upper case) and a hex value as defined.
/// Entries are numbered 1 to Count(); names are unique without regard to case.
class TDefine
{
public:
    static constexpr int MaxVariables = 64;

    TDefine() = default;
    virtual ~TDefine() = default;

    /// Forgets every variable.
    void Clear() { count_ = 0; }
    /// Parses the working copy of a ".define %NAME value" line and stores the variable;
    /// a malformed line is ignored.
    void Define(std::string_view line);
    /// Entry number of `name` (1..64) or 0; on a hit `value` receives the value, otherwise it is left alone.
    int GetValue(std::string_view name, std::string& value) const;
    /// Inserts or replaces; returns the entry number, 0 when the table is full (nothing is stored then).
    int StoreVariable(std::string_view name, std::string_view value);
    /// Entry number of `name` or 0, without regard to case.
    int FindVariable(std::string_view name) const;

    /// Number of entries in use.
    int Count() const { return count_; }
    /// Name of entry 1..Count(), upper case with its leading %.
    const std::string& Name(int entry) const { return names_.at(static_cast<size_t>(entry - 1)); }
    /// Value of entry 1..Count().
    const std::string& Value(int entry) const { return values_.at(static_cast<size_t>(entry - 1)); }

private:
    int count_ = 0;
    std::array<std::string, MaxVariables> names_;
    std::array<std::string, MaxVariables> values_;
};

} // namespace quillon
