// The log under the pages: the view of the kept lines, the find bar, and saving the log as a text file.
#pragma once

#include "LogBuffer.h"

#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;

namespace quillon::ui {

class TLogView;

class TLogPanel final : public QWidget
{
    Q_OBJECT
public:
    /// `lines` must outlive the panel. Find (Ctrl+F) and save (Ctrl+Shift+S) work wherever the window has focus.
    explicit TLogPanel(TLogBuffer& lines, QWidget* parent = nullptr);

    TLogView* View() const { return view_; }
    /// Forgets every line, before a run.
    void Clear();
    /// Shows every line and scrolls to the last, after a run.
    void ShowEnd();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildFindBar();
    void ShowFindBar();
    void Find(bool backward);
    void SaveAs();

    TLogView* view_ = nullptr;
    QWidget* findBar_ = nullptr;
    QLineEdit* findEdit_ = nullptr;
    QLabel* findStatus_ = nullptr;
    QAction* acFind = nullptr;
    QAction* acSaveLog = nullptr;
};

} // namespace quillon::ui
