// The in-memory table of scripts behind the script list: records in the order they were loaded or added,
// one current record, and the pending changes of that record until they are posted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Longest comment a record keeps; longer texts are cut to it.
inline constexpr std::size_t CmtFieldSize = 255;

/// One script of the collection. Texts are 8-bit strings and may hold any byte value.
struct TScriptRecord
{
    int RecId = 0;      ///< number given by the table, never stored in the file
    std::string cmt;    ///< the script's name in the list; at most CmtFieldSize bytes, may be empty
    std::string script; ///< the script's lines joined by CR LF
};

/// Records kept in order (never sorted) with a current record.
class TRecordTable
{
public:
    /// Empties the table and restarts numbering, so the next record appended is number 1.
    void Clear();

    bool Empty() const { return records_.empty(); }
    std::size_t Count() const { return records_.size(); }
    /// Makes room for `count` records so that appending them allocates nothing more.
    void Reserve(std::size_t count) { records_.reserve(count); }
    /// Posted records in table order; pending changes of the current record are not in here until Post.
    const std::vector<TScriptRecord>& Records() const { return records_; }

    /// Posts pending changes, then appends a record numbered one more than the highest number handed out
    /// since the last Clear; the new record becomes current. A comment longer than CmtFieldSize is cut.
    const TScriptRecord& Append(std::string cmt, std::string script);

    /// Index of the current record, or nothing when the table is empty.
    std::optional<std::size_t> CurrentIndex() const { return current_; }
    /// The current record as posted, or nullptr when the table is empty.
    const TScriptRecord* Current() const;
    /// Posts pending changes, then makes the record at `index` current; false (and nothing changes) when out of range.
    bool SetCurrentIndex(std::size_t index);
    /// Same as SetCurrentIndex for the record numbered `recId`; false when no record carries that number.
    bool LocateId(int recId);

    /// Changes the current record without posting (an edit in progress); false when there is no current record.
    bool SetCurrentCmt(std::string cmt);
    bool SetCurrentScript(std::string script);
    /// The current record as it would be after Post: its pending changes, or its posted values.
    const TScriptRecord* Edited() const;
    /// True while the current record has changes that are not posted.
    bool Modified() const { return pending_.has_value(); }
    /// Writes the pending changes into the current record.
    void Post();
    /// Drops the pending changes.
    void Cancel() { pending_.reset(); }

    /// Deletes the current record and its pending changes; the next record becomes current (the previous one
    /// when the last was deleted). Numbers of the other records stay. False when the table is empty.
    bool DeleteCurrent();

    /// Index of the record numbered `recId`.
    std::optional<std::size_t> IndexOfId(int recId) const;
    /// Index of the first record whose comment equals `cmt` exactly (case-sensitive).
    std::optional<std::size_t> IndexOfComment(std::string_view cmt) const;

private:
    TScriptRecord& PendingRecord();

    std::vector<TScriptRecord> records_;
    std::optional<std::size_t> current_;
    std::optional<TScriptRecord> pending_;
    int lastId_ = 0;
};

} // namespace quillon
