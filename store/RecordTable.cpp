// The record table behind the script list.
#include "RecordTable.h"

#include <algorithm>
#include <utility>

namespace quillon {

namespace {

// Cuts by bytes, so a 300-byte comment keeps its first 255 bytes and a shorter one is left as it
// is.
void CutComment(std::string& cmt)
{
    if (cmt.size() > CmtFieldSize)
        cmt.resize(CmtFieldSize);
}

} // namespace

void TRecordTable::Clear()
{
    records_.clear();
    current_.reset();
    pending_.reset();
    // Resetting the counter is what makes the next Append hand out number 1 again.
    lastId_ = 0;
}

const TScriptRecord& TRecordTable::Append(std::string cmt, std::string script)
{
    // The pending changes belong to the record current before this call, so they must be posted
    // while current_ still points at it; moving current_ first would write them onto the new
    // record.
    Post();
    CutComment(cmt);
    // The counter only rises between Clears, so a number freed by DeleteCurrent is never handed
    // out again: after records 1 to 3 and deleting 3, the next Append gives 4.
    records_.push_back(TScriptRecord{++lastId_, std::move(cmt), std::move(script)});
    current_ = records_.size() - 1;
    return records_.back();
}

const TScriptRecord* TRecordTable::Current() const
{
    return current_ ? &records_[*current_] : nullptr;
}

bool TRecordTable::SetCurrentIndex(std::size_t index)
{
    if (index >= records_.size())
        return false;
    Post();
    current_ = index;
    return true;
}

bool TRecordTable::LocateId(int recId)
{
    const auto index = IndexOfId(recId);
    return index && SetCurrentIndex(*index);
}

TScriptRecord& TRecordTable::PendingRecord()
{
    // The first edit copies the posted record; later edits change that copy until Post or Cancel.
    // Callers check current_ before calling this.
    if (!pending_)
        pending_ = records_[*current_];
    return *pending_;
}

bool TRecordTable::SetCurrentCmt(std::string cmt)
{
    if (!current_)
        return false;
    CutComment(cmt);
    PendingRecord().cmt = std::move(cmt);
    return true;
}

bool TRecordTable::SetCurrentScript(std::string script)
{
    if (!current_)
        return false;
    PendingRecord().script = std::move(script);
    return true;
}

const TScriptRecord* TRecordTable::Edited() const
{
    return pending_ ? &*pending_ : Current();
}

void TRecordTable::Post()
{
    if (pending_ && current_)
        records_[*current_] = std::move(*pending_);
    pending_.reset();
}

bool TRecordTable::DeleteCurrent()
{
    if (!current_)
        return false;
    // Dropped before the erase, because after it current_ names the record that slid into this
    // index and a later Post would overwrite it.
    pending_.reset();
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(*current_));
    if (records_.empty())
        current_.reset();
    else if (*current_ >= records_.size())
        current_ = records_.size() - 1;
    return true;
}

std::optional<std::size_t> TRecordTable::IndexOfId(int recId) const
{
    // A linear search in table order, so with duplicate numbers or comments the first one wins.
    const auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.RecId == recId; });
    if (it == records_.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - records_.begin());
}

std::optional<std::size_t> TRecordTable::IndexOfComment(std::string_view cmt) const
{
    const auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.cmt == cmt; });
    if (it == records_.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - records_.begin());
}

} // namespace quillon
