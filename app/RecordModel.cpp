// The record table as the list shows and edits it.
#include "RecordModel.h"

#include "ScriptFileText.h"

namespace quillon::ui {

// The model keeps a reference, so the table must outlive it.
TRecordModel::TRecordModel(TRecordTable& table, QObject* parent) : QAbstractTableModel(parent), table_(table) {}

int TRecordModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent index has no rows or columns.
    return parent.isValid() ? 0 : static_cast<int>(table_.Count());
}

int TRecordModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TRecordModel::data(const QModelIndex& index, int role) const
{
    // Checking the row against the count keeps the Records() index below in range.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<size_t>(index.row());
    // The current record is shown with the changes being typed, as the list's cell editor left them.
    const TScriptRecord& record =
        table_.CurrentIndex() == row && table_.Edited() != nullptr ? *table_.Edited() : table_.Records()[row];
    // The id column offers only its text and centred alignment. The comment column offers the
    // decoded comment for both display and editing.
    if (index.column() == ColumnRecId) {
        if (role == Qt::DisplayRole)
            return record.RecId;
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignCenter);
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return DecodeRecordText(record.cmt);
    return {};
}

QVariant TRecordModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole)
        return section == ColumnRecId ? QStringLiteral("#") : QStringLiteral("Comment");
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    return {};
}

Qt::ItemFlags TRecordModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // The comment column is editable only in edit mode; setData checks the same conditions.
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == ColumnCmt && editMode_)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool TRecordModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != ColumnCmt || role != Qt::EditRole || !editMode_)
        return false;
    // Editing a row that is not current makes it current first, so the change lands on the table's
    // edited record.
    if (CurrentRow() != index.row())
        SetCurrentRow(index.row());
    const TScriptRecord* current = table_.Edited();
    if (current == nullptr)
        return false;
    // The encoding keeps the choice the existing comment was stored with. Text that encodes to the
    // same bytes returns true without changing the table or emitting.
    std::string cmt = EncodeRecordText(value.toString(), IsLatin1Text(current->cmt));
    if (cmt == current->cmt)
        return true;
    table_.SetCurrentCmt(std::move(cmt));
    emit dataChanged(index, index);
    return true;
}

void TRecordModel::Reload()
{
    // An empty reset pair makes the views read every row again.
    beginResetModel();
    endResetModel();
    emit CurrentChanged();
}

void TRecordModel::AppendRecord()
{
    // Pending changes are posted before the append. With five rows, the new record is inserted at
    // row 5.
    table_.Post();
    const int row = rowCount();
    beginInsertRows({}, row, row);
    table_.Append({}, {});
    endInsertRows();
    emit CurrentChanged();
}

bool TRecordModel::DeleteCurrent()
{
    const int row = CurrentRow();
    if (row < 0)
        return false;
    // The view moves its current row away from the row being removed, and would make that row the table's
    // current record before the deletion: the record the user chose is the one deleted.
    removing_ = true;
    // While removing_ is set, SetCurrentRow refuses the view's attempts to move the current
    // record, so the row chosen here is the one deleted.
    beginRemoveRows({}, row, row);
    table_.SetCurrentIndex(static_cast<size_t>(row));
    table_.DeleteCurrent();
    endRemoveRows();
    removing_ = false;
    emit CurrentChanged();
    return true;
}

bool TRecordModel::SetCurrentRow(int row)
{
    // The call is refused during a removal and for rows outside 0 to count − 1.
    if (removing_ || row < 0 || row >= rowCount())
        return false;
    const int before = CurrentRow();
    // Modified is read before switching. The old row showed the edited copy and, once another row
    // is current, shows the stored record instead, so it is repainted.
    const bool hadPending = table_.Modified();
    table_.SetCurrentIndex(static_cast<size_t>(row));
    if (hadPending && before >= 0)
        RowChanged(before);
    if (before != row)
        emit CurrentChanged();
    return true;
}

bool TRecordModel::LocateId(int recId)
{
    const auto index = table_.IndexOfId(recId);
    // This returns false when no record has the id, or when the row is refused.
    return index && SetCurrentRow(static_cast<int>(*index));
}

void TRecordModel::Post()
{
    // With nothing modified, nothing is posted or repainted.
    if (!table_.Modified())
        return;
    table_.Post();
    RowChanged(CurrentRow());
}

void TRecordModel::SetCurrentScript(std::string script)
{
    // When the table does not take the script, nothing is posted.
    if (!table_.SetCurrentScript(std::move(script)))
        return;
    Post();
}

int TRecordModel::CurrentRow() const
{
    const auto index = table_.CurrentIndex();
    return index ? static_cast<int>(*index) : -1;
}

void TRecordModel::RowChanged(int row)
{
    // Both columns of the row are repainted. A row of −1, meaning no current record, is ignored.
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

} // namespace quillon::ui
