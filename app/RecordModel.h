// The script list's model over the collection's record table. The table itself has no change notification, so
// every change goes through here: the list, the editor and the current record never disagree.
#pragma once

#include "RecordTable.h"

#include <QAbstractTableModel>

namespace quillon::ui {

class TRecordModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum TColumn
    {
        ColumnRecId = 0,
        ColumnCmt = 1,
        ColumnCount = 2
    };

    explicit TRecordModel(TRecordTable& table, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    TRecordTable& Table() { return table_; }
    /// Comments may be typed only in edit mode.
    void SetEditMode(bool on) { editMode_ = on; }
    bool EditMode() const { return editMode_; }

    /// The table was filled or emptied behind the model's back (a load or an import).
    void Reload();
    /// Appends an empty record and makes it current.
    void AppendRecord();
    /// Deletes the current record; the next one becomes current.
    bool DeleteCurrent();
    /// Posts pending changes and makes `row` current; emits CurrentChanged when another record became current.
    bool SetCurrentRow(int row);
    bool LocateId(int recId);
    /// Writes the pending changes of the current record into the table.
    void Post();
    /// Replaces the current record's script and posts it.
    void SetCurrentScript(std::string script);
    int CurrentRow() const;

signals:
    /// Another record became current (or none is).
    void CurrentChanged();

private:
    void RowChanged(int row);

    TRecordTable& table_;
    bool editMode_ = false;
    bool removing_ = false;
};

} // namespace quillon::ui
