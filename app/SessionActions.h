// Working with a card a few lines at a time from the editor: run the selected lines in the card session, end
// the session, breakpoints in the editor's gutter (kept per script while the window is open), step and go on.
#pragma once

#include "RunController.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <set>

class QAction;
class QToolBar;
class QWidget;

namespace quillon::ui {

class TScriptEditor;

class TSessionActions final : public QObject
{
    Q_OBJECT
public:
    /// What the scripts page supplies: a run's folder and reader, the editor's text as a run reads it, and a
    /// full run of the shown script that pauses after its first line.
    struct TPage
    {
        std::function<TRunRequest()> BaseRequest;
        std::function<std::string(const QString&)> ScriptBytes;
        std::function<void()> StepShownScript;
    };

    /// The actions go to `page` (for their keys) and their buttons to `toolBar`.
    TSessionActions(TRunController& controller, TScriptEditor* editor, TPage page, QWidget* parent, QToolBar* toolBar);

    QList<QAction*> Actions() const;
    /// The editor now shows another script (`key` names it): its breakpoints come back, the last one's are kept.
    void ShowScript(const QString& key);
    /// Starts a full run of the shown script: with breakpoints it pauses before them, without them it is the
    /// plain full run.
    void Run(const TRunRequest& request, bool stepFirst);
    /// Whether F5 goes on with a paused run rather than starting one.
    bool ContinuePaused();
    void UpdateActions();

private:
    void RunSelection();
    void ToggleBreakpoint(int line);
    void Step();
    void ShowPaused(int line);
    void StateChanged(TRunState state);

    TRunController& controller_;
    TScriptEditor* editor_;
    TPage page_;
    std::map<QString, std::set<int>> breakpoints_;
    QString shown_;
    QString running_; ///< the script of a run with breakpoints, while it runs or is paused
    QAction* acRunSelection = nullptr;
    QAction* acEndSession = nullptr;
    QAction* acStep = nullptr;
    QAction* acBreakpoint = nullptr;
};

} // namespace quillon::ui
