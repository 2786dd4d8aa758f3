// quillon-window-shot: starts the window with scratch settings, optionally runs a script file in it, and saves
// a picture of the window (for README and for looking at the window without a desktop); --dark takes it on a
// dark palette.
#include "Dialogs.h"
#include "Main_U.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    QString out = "quillon-window.png";
    QString script;
    QString page;
    int width = 900;
    int height = 640;
    // The step is 1 after --dark, which takes no value, and 2 after any other word, which is
    // assumed to carry one. For example, with "--dark --out a.png", i=1 steps by 1 and i=2 reads
    // a.png. A lone last word is never read here, so --dark is found separately with contains.
    for (qsizetype i = 1; i + 1 < args.size(); i += args[i] == "--dark" ? 1 : 2) {
        if (args[i] == "--out")
            out = QFileInfo(args[i + 1]).absoluteFilePath();
        else if (args[i] == "--run")
            script = QFileInfo(args[i + 1]).absoluteFilePath();
        else if (args[i] == "--page")
            page = args[i + 1];
        else if (args[i] == "--size") {
            const QStringList parts = args[i + 1].split('x');
            // "1280x800" gives 1280 and 800; a missing or non-numeric part gives 0, since value()
            // falls back to an empty string.
            width = parts.value(0).toInt();
            height = parts.value(1).toInt();
        }
    }
    if (args.contains("--dark")) {
        // A dark palette, to check that the log's and the editor's colours still read.
        QApplication::setStyle("Fusion");
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2B));
        dark.setColor(QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
        dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
        dark.setColor(QPalette::AlternateBase, QColor(0x2B, 0x2B, 0x2B));
        dark.setColor(QPalette::Text, QColor(0xE0, 0xE0, 0xE0));
        dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::ButtonText, QColor(0xE0, 0xE0, 0xE0));
        dark.setColor(QPalette::Highlight, QColor(0x2A, 0x82, 0xDA));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        QApplication::setPalette(dark);
    }
    quillon::ui::TDialogScript::Begin();
    // The settings and collection files live in a temporary directory that is removed when main
    // returns, so no existing settings are read or changed.
    QTemporaryDir scratch;
    quillon::ui::TStartOptions options;
    options.Paths.SettingsFile = (scratch.path() + "/quillon.ini").toStdString();
    options.Paths.CollectionFile = (scratch.path() + "/quillon.rss").toStdString();
    options.VersionText = QStringLiteral(" %1").arg(QUILLON_VERSION);
    quillon::ui::TMainForm form(options);
    form.resize(width, height);
    form.show();
    // Exits with 1 if the window is never exposed, rather than grabbing a window that was not
    // shown.
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    if (!script.isEmpty()) {
        // The script path, the radio choice and the run action are reached by object name, in that
        // order, so the run sees the path already set.
        form.findChild<QLineEdit*>("cxButtonEdit2")->setText(script);
        form.findChild<QRadioButton*>("cxRadioButton2")->setChecked(true);
        form.findChild<QAction*>("acRun")->trigger();
    }
    if (page == "settings")
        form.findChild<QTabWidget*>("cxPageControl1")->setCurrentIndex(1);
    // Processes events for 200 ms so the script run and the page switch are painted before the
    // grab.
    QTest::qWait(200);
    // The image format follows out's suffix. On failure the program exits with 1 before the dialog
    // list is printed.
    if (!form.grab().save(out)) {
        std::fprintf(stderr, "quillon-window-shot: cannot write %s\n", qPrintable(out));
        return 1;
    }
    // Each dialog reported by TDialogScript since Begin is written to stderr with its caption and
    // text.
    for (const auto& shown : quillon::ui::TDialogScript::Shown())
        std::fprintf(stderr, "dialog: %s: %s\n", qPrintable(shown.Caption), qPrintable(shown.Text));
    return 0;
}
