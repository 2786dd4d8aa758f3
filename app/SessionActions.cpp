// Selection runs, the card session and breakpoints, between the editor and the run controller.
#include "SessionActions.h"

#include "ScriptEditor.h"
#include "ScriptText.h"

#include <QAction>
#include <QStyle>
#include <QTextBlock>
#include <QToolBar>
#include <QWidget>

namespace quillon::ui {

// The actions are parented to the page widget, and their buttons go on the given toolbar.
TSessionActions::TSessionActions(TRunController& controller, TScriptEditor* editor, TPage page, QWidget* parent,
                                 QToolBar* toolBar)
    : QObject(parent), controller_(controller), editor_(editor), page_(std::move(page))
{
    setObjectName("SessionActions");
    const auto make = [parent](const char* name, const QString& text, const QString& hint, QStyle::StandardPixmap icon,
                               const QList<QKeySequence>& keys) {
        auto* action = new QAction(parent->style()->standardIcon(icon), text, parent);
        action->setObjectName(name);
        action->setToolTip(hint);
        action->setStatusTip(hint);
        action->setShortcuts(keys);
        return action;
    };
    // Enter on the keypad as well as Return: both are the key a user calls Enter.
    acRunSelection = make(
        "acRunSelection", "Run selection", "Run the selected lines (or the caret's line) in the card session",
        QStyle::SP_MediaSeekForward, {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    acEndSession =
        make("acEndSession", "End session", "Power the card off and end the card session", QStyle::SP_DialogCloseButton,
             {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Enter)});
    acStep =
        make("acStep", "Step", "Run the next line and pause again", QStyle::SP_ArrowDown, {QKeySequence(Qt::Key_F10)});
    acBreakpoint = make("acBreakpoint", "Breakpoint", "Set or clear a breakpoint on the caret's line",
                        QStyle::SP_DialogNoButton, {QKeySequence(Qt::Key_F9)});
    // The editor types Ctrl+Return as a line break of its own unless the window's shortcut comes first.
    for (QAction* action : {acRunSelection, acEndSession})
        action->setShortcutContext(Qt::WindowShortcut);
    toolBar->addSeparator();
    toolBar->addAction(acRunSelection);
    toolBar->addAction(acEndSession);
    toolBar->addSeparator();
    toolBar->addAction(acBreakpoint);
    toolBar->addAction(acStep);
    toolBar->addSeparator();
    for (QAction* action : {acRunSelection, acEndSession, acBreakpoint, acStep})
        if (QWidget* button = toolBar->widgetForAction(action))
            button->setObjectName(QStringLiteral("ToolButton_%1").arg(action->objectName()));

    connect(acRunSelection, &QAction::triggered, this, &TSessionActions::RunSelection);
    connect(acEndSession, &QAction::triggered, &controller_, &TRunController::EndSession);
    connect(acStep, &QAction::triggered, this, &TSessionActions::Step);
    // F9 toggles the caret's line; a gutter click passes the line that was clicked.
    connect(acBreakpoint, &QAction::triggered, this, [this] { ToggleBreakpoint(editor_->CaretLine()); });
    connect(editor_, &TScriptEditor::GutterClicked, this, &TSessionActions::ToggleBreakpoint);
    connect(&controller_, &TRunController::StateChanged, this, &TSessionActions::StateChanged);
    connect(&controller_, &TRunController::SessionChanged, this, &TSessionActions::UpdateActions);
    connect(&controller_, &TRunController::Paused, this, &TSessionActions::ShowPaused);
    // Sets the starting enabled state before any controller signal arrives.
    UpdateActions();
}

QList<QAction*> TSessionActions::Actions() const
{
    return {acRunSelection, acEndSession, acStep, acBreakpoint};
}

void TSessionActions::UpdateActions()
{
    const bool idle = controller_.Idle();
    // Run selection and End session need an idle controller, and End session also needs an open
    // session; Step is also enabled while paused, where it steps.
    acRunSelection->setEnabled(idle);
    acEndSession->setEnabled(idle && controller_.SessionOpen());
    acStep->setEnabled(idle || controller_.State() == TRunState::Paused);
}

void TSessionActions::ShowScript(const QString& key)
{
    // Showing the same key again changes nothing, so the marks are not reset.
    if (key == shown_)
        return;
    // The outgoing script's marks are saved under its key. The empty key, used when no record is
    // shown, stores nothing.
    if (!shown_.isEmpty())
        breakpoints_[shown_] = editor_->Breakpoints();
    shown_ = key;
    const auto kept = breakpoints_.find(key);
    editor_->SetBreakpoints(kept != breakpoints_.end() ? kept->second : std::set<int>());
    // The paused-line marker is shown only when this is the script the stepped run paused in.
    editor_->SetPausedLine(key == running_ ? controller_.PausedLine() : 0);
}

void TSessionActions::Run(const TRunRequest& request, bool stepFirst)
{
    // Without breakpoints the run is the plain full run, so that its log stays exactly what it has been.
    if (!stepFirst && editor_->Breakpoints().empty()) {
        controller_.Start(request);
        return;
    }
    // Remembers which script the stepped run belongs to; the key is cleared again if the
    // controller refuses to start.
    running_ = shown_;
    if (!controller_.StartStepped(request, editor_->Breakpoints(), stepFirst))
        running_.clear();
}

bool TSessionActions::ContinuePaused()
{
    // Returns true only when it took the request by continuing a paused run.
    if (controller_.State() != TRunState::Paused)
        return false;
    controller_.Continue();
    return true;
}

void TSessionActions::RunSelection()
{
    if (!controller_.Idle() || controller_.Engine() == nullptr)
        return;
    QTextCursor cursor = editor_->textCursor();
    const QTextDocument* document = editor_->document();
    // With no selection, start and end are the caret, so first and last are the caret's line.
    const QTextBlock first = document->findBlock(cursor.selectionStart());
    QTextBlock last = document->findBlock(cursor.selectionEnd());
    // A selection that ends at the start of a line (whole lines picked with the mouse) leaves that line out.
    if (cursor.hasSelection() && last != first && cursor.selectionEnd() == last.position())
        last = last.previous();
    QString text;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        // Each line is followed by LF, the editor's line form that the page's ScriptBytes callback
        // expects.
        text += block.text() + QLatin1Char('\n');
        if (block == last)
            break;
    }
    TRunRequest request = page_.BaseRequest();
    request.Lines = SplitScriptLines(page_.ScriptBytes(text));
    // Also passes the 1-based number of the first selected line and the editor's total line count.
    controller_.RunSelection(request, first.blockNumber() + 1, document->blockCount());
}

void TSessionActions::ToggleBreakpoint(int line)
{
    std::set<int> marks = editor_->Breakpoints();
    // erase returns 0 when the line had no mark; the line is then marked instead.
    if (marks.erase(line) == 0)
        marks.insert(line);
    editor_->SetBreakpoints(marks);
    // Stored at once under the shown key, so switching scripts keeps the change.
    breakpoints_[shown_] = marks;
    // A paused run of the shown script gets the new set straight away.
    if (controller_.State() == TRunState::Paused && shown_ == running_)
        controller_.SetBreakpoints(marks);
}

void TSessionActions::Step()
{
    if (controller_.State() == TRunState::Paused)
        controller_.Step();
    else if (controller_.Idle())
        page_.StepShownScript();
}

void TSessionActions::ShowPaused(int line)
{
    // The marker appears only if the editor still shows the script the run paused in.
    if (shown_ == running_)
        editor_->SetPausedLine(line);
}

void TSessionActions::StateChanged(TRunState state)
{
    // Idle forgets the running script and clears the marker; Running clears the marker because no
    // line is paused. The paused line itself comes through ShowPaused.
    if (state == TRunState::Idle) {
        running_.clear();
        editor_->SetPausedLine(0);
    } else if (state == TRunState::Running) {
        editor_->SetPausedLine(0);
    }
    UpdateActions();
}

} // namespace quillon::ui
