// quillon-bench-window: runs a script file in the window offscreen and prints what the run cost: wall time,
// the longest gap between two ticks of a 10 ms timer during the run (how long input could wait), the time to
// lay out and paint the log at the end, and the memory the run added.
//
//   quillon-bench-window SCRIPT [READER]
#include "Dialogs.h"
#include "LogView.h"
#include "Main_U.h"
#include "RunController.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: quillon-bench-window SCRIPT [READER]\n");
        return 2;
    }
    quillon::ui::TDialogScript::Begin();
    QTemporaryDir scratch;
    quillon::ui::TStartOptions options;
    options.Paths.SettingsFile = (scratch.path() + "/quillon.ini").toStdString();
    options.Paths.CollectionFile = (scratch.path() + "/quillon.rss").toStdString();
    quillon::ui::TMainForm form(options);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    form.findChild<QLineEdit*>("cxButtonEdit2")->setText(args[1]);
    form.findChild<QRadioButton*>("cxRadioButton2")->setChecked(true);
    if (args.size() > 2)
        form.findChild<QComboBox*>("cxComboBox_Reader")->setCurrentText(args[2]);

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    const long before = PeakKb();
    QElapsedTimer wall;
    wall.start();
    ticker.start();
    sinceTick.start();
    form.findChild<QAction*>("acRun")->trigger();
    // A run that never lets the timer tick would otherwise show no gap at all.
    longestGap = std::max(longestGap, sinceTick.elapsed());
    ticker.stop();
    const qint64 runMs = wall.elapsed();

    auto* log = form.findChild<quillon::ui::TLogView*>("RichView_Log");
    QElapsedTimer layout;
    layout.start();
    log->Refresh();
    log->ScrollToEnd();
    log->viewport()->repaint();
    const qint64 layoutUs = layout.nsecsElapsed() / 1000;
    std::printf("run_ms=%lld max_input_gap_ms=%lld log_lines=%lld end_layout_us=%lld added_peak_kb=%ld errors=%d\n",
                static_cast<long long>(runMs), static_cast<long long>(longestGap),
                static_cast<long long>(log->LineCount()), static_cast<long long>(layoutUs), PeakKb() - before,
                form.findChild<quillon::ui::TRunController*>("RunController")->Engine()->ErrorCount());
    for (const auto& shown : quillon::ui::TDialogScript::Shown())
        std::fprintf(stderr, "dialog: %s\n", qPrintable(shown.Text));
    return 0;
}
