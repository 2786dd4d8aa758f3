// The log panel: view, find bar, context menu and save.
#include "LogPanel.h"

#include "Dialogs.h"
#include "LogView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon::ui {

TLogPanel::TLogPanel(TLogBuffer& lines, QWidget* parent) : QWidget(parent)
{
    setObjectName("LogArea");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The view and the find bar share the panel's vertical layout; the view's stretch of 1 gives
    // it the spare height.
    view_ = new TLogView(lines, this);
    view_->setObjectName("RichView_Log");
    // The custom policy makes the view emit customContextMenuRequested, which the menu built below
    // answers.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(view_, 1);
    BuildFindBar();
    layout->addWidget(findBar_);

    acFind = new QAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), "&Find in log...", this);
    acFind->setObjectName("acFind");
    acFind->setToolTip("Find text in the log");
    acFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    acSaveLog = new QAction(style()->standardIcon(QStyle::SP_DialogSaveButton), "Save log &as...", this);
    acSaveLog->setObjectName("acSaveLog");
    acSaveLog->setToolTip("Save the log as a text file");
    acSaveLog->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    // The keys work from anywhere in the window, not only from inside the log.
    for (QAction* action : {acFind, acSaveLog}) {
        action->setShortcutContext(Qt::WindowShortcut);
        // An action's shortcut only fires once the action belongs to a widget; the panel is that
        // widget.
        addAction(action);
    }
    connect(acFind, &QAction::triggered, this, &TLogPanel::ShowFindBar);
    connect(acSaveLog, &QAction::triggered, this, &TLogPanel::SaveAs);

    // The menu is rebuilt on each request, so Copy is enabled only when there is a selection at
    // that moment; exec blocks until the menu closes, and the menu is destroyed when the lambda
    // returns.
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        QAction* copy = menu.addAction("&Copy", [this] { view_->CopySelection(); });
        copy->setEnabled(view_->HasSelection());
        menu.addAction("Select &All", [this] { view_->SelectAll(); });
        menu.addSeparator();
        // The panel's own actions are reused, so the menu shows their shortcuts and runs the same
        // slots.
        menu.addAction(acFind);
        menu.addAction(acSaveLog);
        menu.exec(view_->mapToGlobal(at));
    });
}

void TLogPanel::BuildFindBar()
{
    findBar_ = new QWidget(this);
    findBar_->setObjectName("FindBar");
    auto* bar = new QHBoxLayout(findBar_);
    bar->setContentsMargins(4, 2, 4, 2);
    bar->addWidget(new QLabel("Find:", findBar_));
    findEdit_ = new QLineEdit(findBar_);
    findEdit_->setObjectName("FindEdit");
    findEdit_->setClearButtonEnabled(true);
    // The panel filters the edit's key presses to give Enter, Shift+Enter and Escape their
    // find-bar meaning, as eventFilter does.
    findEdit_->installEventFilter(this);
    bar->addWidget(findEdit_, 1);
    auto* previous = new QToolButton(findBar_);
    previous->setObjectName("FindPrevious");
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip("Previous match (Shift+Enter)");
    auto* next = new QToolButton(findBar_);
    next->setObjectName("FindNext");
    next->setArrowType(Qt::DownArrow);
    next->setToolTip("Next match (Enter)");
    findStatus_ = new QLabel(findBar_);
    findStatus_->setObjectName("FindStatus");
    auto* hide = new QToolButton(findBar_);
    hide->setText("x");
    hide->setToolTip("Close the find bar (Escape)");
    bar->addWidget(previous);
    bar->addWidget(next);
    bar->addWidget(findStatus_);
    bar->addWidget(hide);
    // Hidden until Ctrl+F or the menu's Find opens it.
    findBar_->hide();
    connect(previous, &QToolButton::clicked, this, [this] { Find(true); });
    connect(next, &QToolButton::clicked, this, [this] { Find(false); });
    connect(hide, &QToolButton::clicked, this, [this] { findBar_->hide(); });
    // textEdited fires for typing only, not for the setText in ShowFindBar, so a stale "Not found"
    // goes away as soon as the user changes the query.
    connect(findEdit_, &QLineEdit::textEdited, this, [this] { findStatus_->clear(); });
}

void TLogPanel::Clear()
{
    view_->Clear();
}

void TLogPanel::ShowEnd()
{
    // Refresh first, so the scroll range counts the lines added during the run before jumping to
    // its end.
    view_->Refresh();
    view_->ScrollToEnd();
}

bool TLogPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == findEdit_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift searches backward; returning true consumes the key, so the line edit does not
            // act on it too.
            Find((key->modifiers() & Qt::ShiftModifier) != 0);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            // Escape hides the bar and gives focus back to the log, so keys such as Ctrl+C reach
            // the view again.
            findBar_->hide();
            view_->setFocus();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TLogPanel::ShowFindBar()
{
    findBar_->show();
    // A selection becomes the query only when it lies on one line; a query holding a line break
    // could never match, since Find searches one line at a time.
    if (view_->HasSelection() && !view_->SelectedText().contains(QLatin1Char('\n')))
        findEdit_->setText(view_->SelectedText());
    findEdit_->setFocus();
    // Selecting the whole query lets typing replace it.
    findEdit_->selectAll();
}

void TLogPanel::Find(bool backward)
{
    // An empty query does nothing and leaves the status as it was.
    if (findEdit_->text().isEmpty())
        return;
    const bool found = view_->Find(findEdit_->text(), backward);
    findStatus_->setText(found ? QString() : QStringLiteral("Not found"));
}

void TLogPanel::SaveAs()
{
    // This filter is already in the platform form, with ";;" between choices, so it does not go
    // through DialogFilter.
    const QString path = AskSaveFileName(this, "Save log as", "Log files (*.log);;Text files (*.txt);;All files (*)");
    // An empty path means the user cancelled, or, when scripted, that no name was queued.
    if (path.isEmpty())
        return;
    QString error;
    if (!view_->SaveToFile(path, error))
        ShowError(this, QStringLiteral("Cannot write %1: %2").arg(path, error), "Error");
}

} // namespace quillon::ui
