// The window's card session and breakpoints driven by the keys a user presses: selection runs that keep the
// card and the variables, what ends a session, and a run that pauses, steps and goes on. Offscreen.
#include "WindowTestSupport.h"

#include "ScriptEditor.h"

#include <QComboBox>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>

#include <functional>

using namespace quillon;
using namespace quillon::ui;

namespace {

// Twenty SELECT commands whose last byte is the line number, so that Sent() tells how far a run came.
std::string TwentyLines()
{
    std::string script;
    for (int line = 1; line <= 20; ++line)
        script += QStringLiteral("00A4 0400 %1\r\n").arg(line, 2, 16, QLatin1Char('0')).toStdString();
    return script;
}

} // namespace

class TWindowSessionTest : public test::TWindowFixture
{
    Q_OBJECT

private:
    TScriptEditor* Editor() const { return Find<TScriptEditor>("SynEdit_Script"); }
    // Selects editor lines first..last (1-based), as a user drags over them.
    void SelectLines(int first, int last)
    {
        QTextCursor cursor(Editor()->document()->findBlockByNumber(first - 1));
        cursor.setPosition(Editor()->document()->findBlockByNumber(last - 1).position(), QTextCursor::KeepAnchor);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        Editor()->setTextCursor(cursor);
    }
    void CaretTo(int line) { Editor()->setTextCursor(QTextCursor(Editor()->document()->findBlockByNumber(line - 1))); }
    void RunSelectionKey() { QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier); }
    void EndSessionKey() { QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier); }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(Editor(), key, modifiers);
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void selectionRunsShareOneSessionUntilEndSession()
    {
        QVERIFY(Start());
        AddRecords({{"session", ".power_on\r\n.define %X 0102\r\n00A4 0400 02 %X (9000)\r\n00B0 0000 00\r\n"}});
        Model()->SetCurrentRow(0);
        Editor()->setFocus();
        CaretTo(1);
        RunSelectionKey();
        QVERIFY(card_->Connected);
        QVERIFY(Controller()->SessionOpen());
        QCOMPARE(Panel(0), QStringLiteral("Session"));
        QCOMPARE(Panel(2), QStringLiteral(" Line 1 of 4"));
        QVERIFY(Action("acEndSession")->isEnabled());
        QStringList log = LogLines();
        QCOMPARE(log.mid(0, 2),
                 QStringList({"---------- Selection: line 1 ----------", "Started: 05.03.2021 14-07-09.123"}));
        QCOMPARE(Log()->LineStyle(0), logstyle::KEYWORDS);
        QVERIFY(!log.contains(".POWER_OFF"));

        // The variable defined by the first line of this run reaches the second; the card was not powered again.
        SelectLines(2, 3);
        RunSelectionKey();
        QCOMPARE(Sent(), QStringList({"00A40400020102"}));
        QCOMPARE(card_->Connects, 1);
        QCOMPARE(Panel(2), QStringLiteral(" Line 3 of 4"));
        log = LogLines();
        QCOMPARE(log.first(), QStringLiteral("---------- Selection: line 1 ----------"));
        QVERIFY(log.contains("---------- Selection: lines 2 to 3 ----------"));
        QCOMPARE(log.filter(QRegularExpression("^Started: ")).size(), 1);

        EndSessionKey();
        QVERIFY(!card_->Connected);
        QVERIFY(!Controller()->SessionOpen());
        QCOMPARE(Panel(0), QString());
        QVERIFY(!Action("acEndSession")->isEnabled());
        log = LogLines();
        QCOMPARE(log.mid(log.size() - 2), QStringList({".POWER_OFF", "Script execution time: 00-00-00.000"}));

        // The next session starts from a cleared engine: %X is gone, and the line fails.
        CaretTo(3);
        RunSelectionKey();
        QCOMPARE(Sent().size(), 1);
        log = LogLines();
        // The banner, then why, as the window explains failures by default.
        QCOMPARE(log.at(log.size() - 3), QStringLiteral("  *   Syntax Error      *"));
        QVERIFY2(log.last().startsWith("            Reason: variable %"), qPrintable(log.last()));
    }

    // Whatever changes what the session stands on powers the card off first; a full run's log is then exactly
    // the log it has without a session.
    void fullRunApplyModeSwitchAndCloseEndTheSession_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("full run") << "F5";
        QTest::newRow("apply") << "apply";
        QTest::newRow("mode switch") << "mode";
        QTest::newRow("close") << "close";
    }
    void fullRunApplyModeSwitchAndCloseEndTheSession()
    {
        QFETCH(QString, what);
        QVERIFY(Start());
        AddRecords({{"one", ".power_on\r\n00A4 0400 01 (9000)\r\n"}});
        Model()->SetCurrentRow(0);
        Action("acRun")->trigger();
        const QStringList plainRun = LogLines();
        Editor()->setFocus();
        CaretTo(1);
        RunSelectionKey();
        QVERIFY(Controller()->SessionOpen());
        QCOMPARE(card_->Connects, 2);
        if (what == "F5") {
            Key(Qt::Key_F5);
            QCOMPARE(LogLines(), plainRun);
            QCOMPARE(card_->Connects, 3); // the full run powered the card on afresh
        } else if (what == "apply") {
            auto* apply = Find<QPushButton>("cxButton_Apply");
            apply->setEnabled(true); // as after a change on the reader page
            apply->click();
        } else if (what == "mode") {
            Find<QRadioButton>("cxRadioButton2")->setChecked(true);
        } else {
            form_->close();
            QVERIFY(!form_->isVisible());
        }
        QVERIFY(!card_->Connected);
        QVERIFY(!Controller()->SessionOpen());
        QCOMPARE(Panel(0), QString());
    }

    // A session never outlives its card: the next selection run says why and ends it.
    void readerChangeOrCardTakenOutEndsTheSession_data()
    {
        QTest::addColumn<bool>("takeCardOut");
        QTest::addColumn<QString>("message");
        QTest::newRow("other reader") << false << "The reader changed to Reader B";
        QTest::newRow("card out") << true << "SCardState : (";
    }
    void readerChangeOrCardTakenOutEndsTheSession()
    {
        QFETCH(bool, takeCardOut);
        QFETCH(QString, message);
        QVERIFY(Start());
        AddRecords({{"one", ".power_on\r\n00A4 0400 01 (9000)\r\n"}});
        Model()->SetCurrentRow(0);
        Editor()->setFocus();
        CaretTo(1);
        RunSelectionKey();
        QVERIFY(Controller()->SessionOpen());
        if (takeCardOut)
            card_->Fail(test::TPcscCall::State, pcsc::W_REMOVED_CARD);
        else
            Find<QComboBox>("cxComboBox_Reader")->setCurrentIndex(1);
        CaretTo(2);
        RunSelectionKey();
        QVERIFY(Sent().isEmpty());
        QVERIFY2(LogLines().join('\n').contains(message), qPrintable(LogLines().join('\n')));
        QVERIFY(!Controller()->SessionOpen());
        QCOMPARE(PanelColour(2), QColor(Qt::red));
        QCOMPARE(Panel(0), QString());
    }

    void breakpointPausesStepsAndContinuesWithTheLogOfAFullRun()
    {
        QVERIFY(Start());
        const std::string script = TwentyLines();
        AddRecords({{"twenty", script.c_str()}, {"other", "00B0 0000 00\r\n"}});
        Model()->SetCurrentRow(0);
        Action("acRun")->trigger();
        const QStringList plainRun = LogLines();
        card_->Sent.clear();

        Editor()->setFocus();
        CaretTo(8);
        Key(Qt::Key_F9);
        QCOMPARE(Editor()->Breakpoints(), std::set<int>({8}));
        // A click in the gutter beside a line sets its mark too, and a second click clears it.
        QWidget* gutter = Editor()->findChild<QWidget*>("Gutter");
        const int line3 = Editor()->cursorRect(QTextCursor(Editor()->document()->findBlockByNumber(2))).center().y();
        QTest::mouseClick(gutter, Qt::LeftButton, {}, QPoint(4, line3));
        QCOMPARE(Editor()->Breakpoints(), std::set<int>({3, 8}));
        QTest::mouseClick(gutter, Qt::LeftButton, {}, QPoint(4, line3));
        QCOMPARE(Editor()->Breakpoints(), std::set<int>({8}));
        // Marks belong to their script while the window is open.
        Model()->SetCurrentRow(1);
        QVERIFY(Editor()->Breakpoints().empty());
        Model()->SetCurrentRow(0);
        QCOMPARE(Editor()->Breakpoints(), std::set<int>({8}));

        auto* apply = Find<QPushButton>("cxButton_Apply");
        apply->setEnabled(true); // a change on the reader page not applied yet, offered again after the run
        Editor()->setFocus();
        Key(Qt::Key_F5);
        QCOMPARE(Sent().size(), 7);
        QCOMPARE(Controller()->State(), TRunState::Paused);
        QCOMPARE(Panel(2), QStringLiteral(" Paused at line 8"));
        QCOMPARE(Editor()->PausedLine(), 8);
        QCOMPARE(Editor()->extraSelections().size(), 1);
        QCOMPARE(Editor()->extraSelections().first().cursor.blockNumber(), 7);
        // A paused run is still a run: what it reads stays locked.
        for (const char* name : {"acAdd", "acEdit", "acSave", "acDelete", "acRunSelection", "acEndSession"})
            QVERIFY2(!Action(name)->isEnabled(), name);
        for (const char* name : {"cxRadioButton2", "cxRadioButton3", "cxButton_Apply", "cxComboBox_Reader"})
            QVERIFY2(!Find<QWidget>(name)->isEnabled(), name);

        Key(Qt::Key_F10);
        QCOMPARE(Sent().size(), 8);
        QCOMPARE(Panel(2), QStringLiteral(" Paused at line 9"));
        QCOMPARE(Editor()->PausedLine(), 9);

        Key(Qt::Key_F5);
        QCOMPARE(Sent().size(), 20);
        QCOMPARE(Controller()->State(), TRunState::Idle);
        QCOMPARE(Editor()->PausedLine(), 0);
        QVERIFY(Editor()->extraSelections().isEmpty());
        QCOMPARE(Panel(2), QStringLiteral(" Line 20 of 20"));
        QCOMPARE(LogLines(), plainRun);
        QVERIFY(apply->isEnabled());
    }

    // Stop while paused closes the run as a stop before that line; a close while paused waits for nothing.
    void stopOrCloseWhilePausedEndTheRunWithItsClosingSteps()
    {
        for (const bool close : {false, true}) {
            QVERIFY(Start());
            const std::string script = ".power_on\r\n" + TwentyLines();
            AddRecords({{"twenty", script.c_str()}});
            Model()->SetCurrentRow(0);
            Editor()->setFocus();
            CaretTo(5);
            Key(Qt::Key_F9);
            Key(Qt::Key_F5);
            QCOMPARE(Controller()->State(), TRunState::Paused);
            QVERIFY(Action("acStop")->isEnabled());
            if (close) {
                form_->close();
                QVERIFY(!form_->isVisible());
            } else {
                Key(Qt::Key_F5, Qt::ShiftModifier);
                QCOMPARE(Controller()->State(), TRunState::Idle);
                QCOMPARE(PanelColour(2), QColor(Qt::red));
            }
            QVERIFY(!card_->Connected);
            QVERIFY(LogLines().contains("Run stopped before line 5 of 21"));
            QCOMPARE(Sent().size(), 3);
            TearDownWindow();
            SetUpWindow();
        }
    }

    // F10 with nothing running starts the run and pauses after its first line.
    void stepWhenIdleStartsTheRunAndPausesAfterItsFirstLine()
    {
        QVERIFY(Start());
        const std::string script = TwentyLines();
        AddRecords({{"twenty", script.c_str()}});
        Model()->SetCurrentRow(0);
        Editor()->setFocus();
        Key(Qt::Key_F10);
        QCOMPARE(Sent(), QStringList({"00A4040001"}));
        QCOMPARE(Panel(2), QStringLiteral(" Paused at line 2"));
        Key(Qt::Key_F5);
        QCOMPARE(Sent().size(), 20);
    }
};

QTEST_MAIN(TWindowSessionTest)
#include "WindowSessionTest.moc"
