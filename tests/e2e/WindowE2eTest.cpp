// The window against the real PC/SC stack: pcscd with the two virtual readers and the virtual card in the first,
// locally and through the reader daemon on loopback; a card session and a run that pauses at a breakpoint.
#include "DMUnit.h"
#include "Dialogs.h"
#include "LocalPcsc.h"
#include "LogView.h"
#include "Main_U.h"
#include "RunController.h"
#include "ScriptEditor.h"
#include "SecureChannelProcedures.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using namespace quillon;
using namespace quillon::ui;

class TWindowE2eTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<TMainForm> form_;
    bool swappedCard_ = false;

    template <typename T> T* Find(const char* name) const { return form_->findChild<T*>(QString::fromLatin1(name)); }
    QStringList Readers() const
    {
        QStringList names;
        auto* box = Find<QComboBox>("cxComboBox_Reader");
        for (int i = 0; i < box->count(); ++i)
            names << box->itemText(i);
        return names;
    }
    void RunExample()
    {
        Find<QLineEdit>("cxButtonEdit2")->setText(QStringLiteral(QUILLON_EXAMPLE));
        Find<QRadioButton>("cxRadioButton2")->setChecked(true);
        Find<QComboBox>("cxComboBox_Reader")->setCurrentText("Virtual PCD 00 00");
        Find<QAction>("acRun")->trigger();
    }
    // Runs the harness with these arguments; the event loop goes on meanwhile, so that the window sees what it does.
    void Stack(const QStringList& arguments)
    {
        QProcess stack;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUILLON_BUILD", QUILLON_BUILD_DIR);
        env.insert("QUILLON_E2E_STATE", QUILLON_E2E_STATE_DIR);
        stack.setProcessEnvironment(env);
        stack.start("bash", QStringList{QUILLON_STACK_SCRIPT} + arguments);
        QTRY_VERIFY_WITH_TIMEOUT(stack.state() == QProcess::NotRunning, 60000);
        QVERIFY2(stack.exitCode() == 0, stack.readAllStandardError().constData());
    }
    // Restarts the card on the first reader with these options (none: the default card).
    void UseCard(const QStringList& options)
    {
        Stack(QStringList{"card-up", "0"} + options);
        swappedCard_ = !options.isEmpty();
    }
    // Shows a script of the single-file mode in the editor, on the first reader.
    void ShowScript(const char* name, const QByteArray& text)
    {
        QFile file(dir_.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        Find<QRadioButton>("cxRadioButton3")->setChecked(true);
        Find<QLineEdit>("cxButtonEdit2")->setText(file.fileName());
        Find<QRadioButton>("cxRadioButton2")->setChecked(true);
        Find<QComboBox>("cxComboBox_Reader")->setCurrentText("Virtual PCD 00 00");
        Editor()->setFocus();
    }
    TScriptEditor* Editor() const { return Find<TScriptEditor>("SynEdit_Script"); }
    // Runs editor lines first..last in the card session, with the keys a user presses.
    void RunLines(int first, int last)
    {
        QTextCursor cursor(Editor()->document()->findBlockByNumber(first - 1));
        cursor.setPosition(Editor()->document()->findBlockByNumber(last - 1).position(), QTextCursor::KeepAnchor);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        Editor()->setTextCursor(cursor);
        QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier);
    }
    QString LogText() const
    {
        auto* log = Find<TLogView>("RichView_Log");
        QStringList lines;
        for (int64_t i = 0; i < log->LineCount(); ++i)
            lines << log->LineText(i);
        return lines.join('\n');
    }
    QString Panel(int index) const
    {
        return Find<QLabel>(qPrintable(QStringLiteral("dxStatusBar1Panel%1").arg(index)))->text();
    }
    TApduEngine* Engine() const { return Find<TRunController>("RunController")->Engine(); }
    void ExpectCompleted()
    {
        auto* panel = Find<QLabel>("dxStatusBar1Panel2");
        const QStringList parts = panel->text().split(' ', Qt::SkipEmptyParts);
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts[1], parts[3]); // " Line N of N"
        QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(0x00, 0x00, 0x80));
        QCOMPARE(Find<TRunController>("RunController")->Engine()->ErrorCount(), 0);
    }

private slots:
    void initTestCase()
    {
        TDialogScript::Begin();
        TStartOptions options;
        options.Paths.SettingsFile = dir_.filePath("quillon.ini").toStdString();
        options.Paths.CollectionFile = dir_.filePath("quillon.rss").toStdString();
        form_ = std::make_unique<TMainForm>(options);
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }
    void cleanupTestCase()
    {
        if (swappedCard_)
            UseCard({});
        form_.reset();
        TDialogScript::End();
    }

    void listsBothVirtualReadersAndRunsTheExample()
    {
        const QStringList readers = Readers();
        QVERIFY2(readers.contains("Virtual PCD 00 00") && readers.contains("Virtual PCD 00 01"),
                 qPrintable(readers.join(", ")));
        RunExample();
        ExpectCompleted();
    }

    void statusBarFollowsTheCardTakenOutAndPutBack()
    {
        Find<QComboBox>("cxComboBox_Reader")->setCurrentText("Virtual PCD 00 00");
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
        QVERIFY2(Find<QLabel>("dxStatusBar1Panel5")->toolTip().startsWith("ATR 3B "),
                 qPrintable(Find<QLabel>("dxStatusBar1Panel5")->toolTip()));
        Stack({"card-out", "0"});
        QTRY_COMPARE(Panel(5), QStringLiteral("No card"));
        QCOMPARE(Find<QLabel>("dxStatusBar1Panel5")->toolTip(), QString());
        Stack({"card-in", "0"});
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
    }

    void manyAppliesLeaveTheResourceManagerUsable()
    {
        // pcscd serves about 200 contexts to all its clients: a context kept per Apply would run it out.
        auto* apply = Find<QPushButton>("cxButton_Apply");
        for (int i = 0; i < 300; ++i) {
            apply->setEnabled(true);
            apply->click();
        }
        QVERIFY(Readers().contains("Virtual PCD 00 00"));
        QVERIFY(TDialogScript::Shown().empty());
    }

    void runsThroughTheReaderDaemon()
    {
        TLocalPcsc pcsc;
        TDMSettings settings;
        settings.ListenAddress = "127.0.0.1";
        settings.Port = 0;
        TDM service(pcsc, settings);
        std::string error;
        QVERIFY2(service.Activate(error), error.c_str());
        Find<QRadioButton>("cxRadioButton_RemoteReader")->setChecked(true);
        Find<QLineEdit>("cxTextEdit_ReaderIP")->setText("127.0.0.1");
        Find<QLineEdit>("cxTextEdit_ReaderPort")->setText(QString::number(service.LocalPort()));
        Find<QPushButton>("cxButton_Apply")->click();
        QVERIFY(Find<QLabel>("Label_Failed")->isHidden());
        QVERIFY(Readers().contains("Virtual PCD 00 00"));
        RunExample();
        ExpectCompleted();
        Find<QRadioButton>("cxRadioButton1")->setChecked(true);
        Find<QPushButton>("cxButton_Apply")->click(); // back to local: the remote engine releases its context
        service.Deactivate();
    }

    // A channel opened by one selection wraps the commands of the next ones: the card checks each C-MAC in the
    // chain, so both pass only when the chaining value was carried over. A full run then ends the session first.
    void selectionRunsKeepTheScp02ChannelAndAFullRunEndsTheSession()
    {
        UseCard({"--scp", "02", "--challenge", "0102030405060708"});
        ShowScript("scp02.txt", ".power_on\n00A4 0400 08 A000000151000000 (9000)\n.define %SEC_LEVEL 1\n"
                                ".call open_secure_channel_scp02.cmd\n80CA 0066 00 (9000)\n");
        RunLines(1, 4);
        QVERIFY2(LogText().contains("Secure Channel opened successfully"), qPrintable(LogText()));
        QCOMPARE(Panel(0), QStringLiteral("Session, SCP02 1"));
        for (int run = 0; run < 2; ++run)
            RunLines(5, 5);
        // The log kept what ran before the session; the session's own part starts at its first separator.
        const QString log = LogText().mid(LogText().indexOf("---------- Selection"));
        QCOMPARE(log.count("80CA 0066 00 (9000)"), 2);
        QCOMPARE(log.count("Command     84 CA 00 66"), 2);
        QCOMPARE(Engine()->ErrorCount(), 0);
        QVERIFY(Engine()->CardConnected());

        QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!Engine()->CardConnected());
        QVERIFY(LogText().contains(QRegularExpression("\\.POWER_OFF\nScript execution time: [0-9.-]+$")));
        QCOMPARE(Panel(0), QString());

        // Again in a session, then F5: the full run starts from a powered-off card and completes.
        RunLines(1, 4);
        QCOMPARE(Panel(0), QStringLiteral("Session, SCP02 1"));
        QTest::keyClick(Editor(), Qt::Key_F5);
        QCOMPARE(Panel(0), QString());
        QVERIFY(LogText().startsWith("Started: "));
        QVERIFY(!LogText().contains("Selection"));
        ExpectCompleted();
    }

    // A breakpoint in a 20-line script: the run pauses before its line, F10 runs one line, F5 goes to the end.
    void breakpointPausesAStepAndContinueFinishTheRun()
    {
        UseCard({});
        QByteArray script = ".power_on\n00A4 0400 09 F05155494C4C4F4E01 (9000)\n";
        for (int line = 3; line <= 20; ++line)
            script += "00B0 8100 00 (9X0X)\n";
        ShowScript("twenty.txt", script);
        Editor()->setTextCursor(QTextCursor(Editor()->document()->findBlockByNumber(9)));
        QTest::keyClick(Editor(), Qt::Key_F9);
        QTest::keyClick(Editor(), Qt::Key_F5);
        QCOMPARE(Panel(2), QStringLiteral(" Paused at line 10"));
        QCOMPARE(Editor()->PausedLine(), 10);
        QVERIFY(Engine()->CardConnected());
        const qsizetype before = LogText().count("Command     00 B0 81 00");
        QCOMPARE(before, 7);
        QTest::keyClick(Editor(), Qt::Key_F10);
        QCOMPARE(Panel(2), QStringLiteral(" Paused at line 11"));
        QCOMPARE(LogText().count("Command     00 B0 81 00"), before + 1);
        QTest::keyClick(Editor(), Qt::Key_F5);
        QCOMPARE(Panel(2), QStringLiteral(" Line 20 of 20"));
        QCOMPARE(LogText().count("Command     00 B0 81 00"), 18);
        QVERIFY(!Engine()->CardConnected());
        ExpectCompleted();
        QTest::keyClick(Editor(), Qt::Key_F9); // leaves no mark for a later run of the file
    }
};

QTEST_MAIN(TWindowE2eTest)
#include "WindowE2eTest.moc"
