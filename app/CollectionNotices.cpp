// Loading and saving the window's collection, with its messages.
#include "CollectionNotices.h"

#include "AppPaths.h"
#include "Dialogs.h"

#include <QDateTime>
#include <QString>

#include <filesystem>

namespace quillon::ui {
namespace {

QString Latin1(const std::string& text)
{
    // Converts through the local 8-bit encoding, for paths and load messages held as byte strings.
    return QString::fromLocal8Bit(text.c_str());
}

} // namespace

void LoadCollectionOrMoveAside(TScriptCollection& collection, QWidget* parent, bool& saveRefused)
{
    // Cleared first, so a successful load never keeps a refusal left from an earlier call.
    saveRefused = false;
    const TLoadOutcome outcome = collection.Load();
    if (outcome.Ok())
        return;
    // The collection starts empty; the file it could not read is moved aside first, so that the close does not
    // write over a file that might still be recovered.
    const std::string& path = collection.Path();
    // The stamp is the current local time to the second; AsideName adds a counter when that name
    // is taken already.
    const std::string aside = AsideName(path, QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString());
    std::error_code ec;
    // On failure `ec` holds the reason, which the note below shows, and the file stays at `path`.
    std::filesystem::rename(path, aside, ec);
    QString note;
    if (!ec) {
        note = QStringLiteral("\n\nThe collection file could not be loaded and was moved aside to\n%1\n"
                              "so that it can still be recovered. The window starts with an empty collection.")
                   .arg(Latin1(aside));
    } else {
        saveRefused = true;
        note = QStringLiteral("\n\nThe collection file %1 could not be loaded, nor moved aside (%2). It will not be "
                              "written over: move it away before closing to keep new scripts.")
                   .arg(Latin1(path), QString::fromStdString(ec.message()));
    }
    // Each message gets its own error box; the note about the moved or kept file is appended only
    // to the last one, so it is read after every reason. With no messages, no box is shown at all.
    for (size_t i = 0; i < outcome.messages.size(); ++i) {
        QString text = Latin1(outcome.messages[i].text);
        if (i + 1 == outcome.messages.size())
            text += note;
        ShowError(parent, text, Latin1(outcome.messages[i].caption));
    }
}

bool SaveCollectionOrSay(TScriptCollection& collection, QWidget* parent, bool saveRefused)
{
    const std::string& path = collection.Path();
    std::error_code ec;
    // The refusal only matters when there is something to write and the unreadable file is still
    // at `path`; otherwise the save goes ahead.
    if (saveRefused && !collection.Table().Empty() && std::filesystem::exists(path, ec)) {
        ShowError(parent,
                  QStringLiteral("The collection file %1 could not be loaded at start and is still there. Move it "
                                 "away, then close again: it is not written over.")
                      .arg(Latin1(path)),
                  "Error");
        return false;
    }
    const auto folder = std::filesystem::path(path).parent_path();
    // The folder, for example the per-user one on a first run, is created only when there is
    // something to save; an error from creating it is not looked at here.
    if (!collection.Table().Empty() && !folder.empty())
        std::filesystem::create_directories(folder, ec);
    const TSaveOutcome saved = collection.Save();
    if (!saved.Ok()) {
        QString text = Latin1(saved.error);
        for (const auto& message : saved.messages)
            text = Latin1(message.text);
        ShowError(parent, text + "\n\nThe window stays open so that nothing is lost.", "Error");
        return false;
    }
    return true;
}

} // namespace quillon::ui
