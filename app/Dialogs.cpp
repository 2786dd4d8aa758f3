// The window's dialogs, real or scripted.
#include "Dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quillon::ui {
namespace {

// Shared state of scripted mode: queued answers and file names are consumed front first, and each
// recorded dialog is appended to `Shown`.
struct TScriptState
{
    bool Active = false;
    std::deque<bool> Answers;
    std::deque<QString> FileNames;
    std::deque<TShownDialog> Shown;
};

TScriptState& State()
{
    // A function-local static, built on first use, so the state exists before any dialog function
    // runs.
    static TScriptState state;
    return state;
}

bool Record(TShownDialog::TKind kind, const QString& caption, const QString& text)
{
    auto& state = State();
    // Outside scripted mode nothing is recorded, and the caller goes on to show the real dialog.
    if (!state.Active)
        return false;
    state.Shown.push_back({kind, caption, text});
    return true;
}

QString NextFileName()
{
    auto& names = State().FileNames;
    // An empty queue yields an empty name, which callers read as a cancel.
    if (names.empty())
        return {};
    QString name = names.front();
    names.pop_front();
    return name;
}

} // namespace

void ShowError(QWidget* parent, const QString& text, const QString& caption)
{
    if (Record(TShownDialog::TKind::Error, caption, text))
        return;
    QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
}

void ShowWarning(QWidget* parent, const QString& text, const QString& caption)
{
    if (Record(TShownDialog::TKind::Warning, caption, text))
        return;
    QMessageBox::warning(parent, caption, text, QMessageBox::Ok);
}

bool AskYesNo(QWidget* parent, const QString& text, const QString& caption)
{
    // When scripted, an empty answer queue means No, the same as the real box's default button.
    if (Record(TShownDialog::TKind::Question, caption, text)) {
        auto& answers = State().Answers;
        if (answers.empty())
            return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& filter)
{
    // The filter is recorded in the Text field, as a file dialog has no message text.
    if (Record(TShownDialog::TKind::OpenFile, caption, filter))
        return NextFileName();
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& filter)
{
    if (Record(TShownDialog::TKind::SaveFile, caption, filter))
        return NextFileName();
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}

void TDialogScript::Begin()
{
    // Resets queues and records before activating, so nothing queued during an earlier script
    // carries over into this one.
    State() = TScriptState{};
    State().Active = true;
}

void TDialogScript::End()
{
    // Leaves scripted mode and drops any unused answers, names and records.
    State() = TScriptState{};
}

bool TDialogScript::Active()
{
    return State().Active;
}

void TDialogScript::QueueAnswer(bool yes)
{
    State().Answers.push_back(yes);
}

void TDialogScript::QueueFileName(const QString& path)
{
    State().FileNames.push_back(path);
}

const std::deque<TShownDialog>& TDialogScript::Shown()
{
    return State().Shown;
}

void TDialogScript::ClearShown()
{
    State().Shown.clear();
}

QString DialogFilter(const QString& filter)
{
    // "Name (*.a;*.b)|*.a;*.b|..." becomes "Name (*.a *.b);;...": the platform dialog takes blanks between
    // patterns and double semicolons between choices.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList choices;
    // Parts are taken in name and pattern pairs; a trailing part without its pair is dropped.
    // Example: "Scripts (*.qs;*.txt)|*.qs;*.txt" gives "Scripts (*.qs *.txt)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        const qsizetype open = name.indexOf(QLatin1Char('('));
        // The patterns written after the name are discarded and rebuilt from the second part of
        // the pair.
        if (open >= 0)
            name = name.left(open).trimmed();
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        choices << QStringLiteral("%1 (%2)").arg(name, patterns);
    }
    return choices.join(QStringLiteral(";;"));
}

} // namespace quillon::ui
