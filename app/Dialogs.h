// Message boxes and file dialogs of the window behind one seam, so that tests answer them instead of a user
// and nothing ever blocks a test on a modal dialog.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

class QWidget;

namespace quillon::ui {

/// What a dialog showed or asked, as tests read it back.
struct TShownDialog
{
    enum class TKind
    {
        Error,
        Warning,
        Question,
        OpenFile,
        SaveFile
    };
    TKind Kind = TKind::Error;
    QString Caption;
    QString Text;
};

/// Shows an error box (error icon, OK).
void ShowError(QWidget* parent, const QString& text, const QString& caption);
/// Shows a warning box (warning icon, OK).
void ShowWarning(QWidget* parent, const QString& text, const QString& caption);
/// Asks a Yes/No question with the question icon; true for Yes.
bool AskYesNo(QWidget* parent, const QString& text, const QString& caption);
/// "Name (*.a;*.b)|*.a;*.b|..." as the platform's file dialog takes it: "Name (*.a *.b);;...".
QString DialogFilter(const QString& filter);
/// Asks for an existing file to open; empty when the user cancels.
QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& filter);
/// Asks for a file to write; empty when the user cancels.
QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& filter);

/// Test hooks. While scripted, no dialog is shown: every call is recorded, questions take the next queued
/// answer (No when none is queued) and file dialogs the next queued name (cancel when none is queued).
class TDialogScript
{
public:
    static void Begin();
    static void End();
    static bool Active();
    static void QueueAnswer(bool yes);
    static void QueueFileName(const QString& path);
    static const std::deque<TShownDialog>& Shown();
    static void ClearShown();
};

} // namespace quillon::ui
