// The main window driven as a user drives it: start-up and close, settings, the reader panel, the script list
// and editor, and runs. Offscreen; dialogs are answered by the test.
#include "WindowTestSupport.h"

#include "DMUnit.h"
#include "FakePcsc.h"
#include "LogView.h"
#include "RecordModel.h"
#include "RunController.h"
#include "ScriptEditor.h"
#include "ScriptsPage.h"
#include "TestPki.h"
#include "Widgets.h"
#include "lib_RemoteReader.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillon;
using namespace quillon::ui;
using quillon::test::ReadBytes;
using quillon::test::TMemoryCard;
using quillon::test::TSharedCard;
using quillon::test::WriteBytes;

namespace {

// Converts a path shown in the window to std::string with QString::toStdString, which yields
// UTF-8.
std::string Bytes(const QString& text)
{
    return text.toStdString();
}

// A loopback port where nothing listens, for an unreachable reader service.
int ClosedPort()
{
    // Binding port 0 on loopback lets the kernel pick a free port. getsockname reads that port
    // back, and closing the socket leaves nothing listening on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

// Qt Test class. Each private slot is one test, run between init and cleanup, which build and tear
// down the window through the fixture.
class TWindowTest : public test::TWindowFixture
{
    Q_OBJECT

private:
    /// Remote engines through the real client (with short waits), local ones on an empty in-memory card.
    static void UseRemoteReaders()
    {
        TRunController::PcscFactory() = nullptr;
        // The factory gets the remote flag, host, port and TLS options. Each local engine gets a
        // fresh in-memory card, so local reader lists are empty under this factory.
        TRunController::PcscFactory() = [](bool remote, const std::string& host, const std::string& port,
                                           const TRemoteTlsOptions& tls) -> std::unique_ptr<TPcscApi> {
            if (!remote)
                return std::make_unique<TMemoryCard>();
            TRemoteReaderOptions options;
            // Three-second waits keep a refused or silent connection from holding a test for long.
            options.ConnectTimeoutMs = 3000;
            options.ReplyTimeoutMs = 3000;
            options.Tls = tls;
            return std::make_unique<TRemoteReaders>(host, port, std::move(options));
        };
    }

private slots:
    // init runs before every test slot and cleanup after it, so each test gets a new window.
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    // --- Start-up, settings and close -------------------------------------------------------------

    void firstStartUsesDefaultsAndCloseWritesEveryKey()
    {
        // Two readers give the reader box two entries to lay out.
        card_->Readers = {"Virtual PCD 00 00", "Virtual PCD 00 01"}; // a reader name as long as a real one
        QVERIFY(Start());
        const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
        // The default size matches the settings defaults. The minimum size hint must not exceed
        // it, or the window would grow past 600 by 500.
        QCOMPARE(form_->size(), QSize(600, 500));
        QVERIFY(form_->minimumSizeHint().width() <= 600 && form_->minimumSizeHint().height() <= 500);
        // At the default width the header's labels keep clear of the collection box, which shows its text.
        auto* panel = Find<QWidget>("Panel1");
        const QRect box = Find<QWidget>("cxButtonEdit3")->geometry();
        // None of the header controls may overlap the collection box, and each must lie inside
        // Panel1.
        for (const char* name : {"Label4", "Label6", "cxButton_Close", "cxButtonEdit2"}) {
            const QRect other = Find<QWidget>(name)->geometry();
            QVERIFY2(!other.intersects(box), name);
            QVERIFY2(panel->rect().contains(other), name);
        }
        QVERIFY(box.width() >= 150);
        // Centred exactly as DefaultWindowLeft and DefaultWindowTop compute it.
        QCOMPARE(form_->pos(), QPoint((screen.width() - 600) / 2, (screen.height() - 500) / 2));
        QCOMPARE(form_->windowTitle(), QStringLiteral("Quillon"));
        QCOMPARE(Panel(4), QStringLiteral(" 9.8.7"));
        QVERIFY(Find<QRadioButton>("cxRadioButton3")->isChecked());
        QVERIFY(Find<QRadioButton>("cxRadioButton1")->isChecked());
        // Apply is off until a reader setting changes.
        QVERIFY(!Find<QPushButton>("cxButton_Apply")->isEnabled());
        QCOMPARE(Find<QLineEdit>("cxTextEdit_ReaderPort")->text(), QStringLiteral("2007"));
        QCOMPARE(Find<QTabWidget>("cxPageControl1")->currentIndex(), 0);
        QVERIFY(form_->close());

        // After close the file holds exactly fourteen keys: six [Position] keys for the computer
        // TESTPC and eight [Settings] keys. There is no [RemoteTLS] group because TLS was never
        // used.
        QSettings ini(Path("quillon.ini"), QSettings::IniFormat);
        QStringList keys = ini.allKeys();
        keys.sort();
        QCOMPARE(keys, QStringList({"Position/TESTPC.Height", "Position/TESTPC.Left", "Position/TESTPC.PanelLeft",
                                    "Position/TESTPC.PanelTop", "Position/TESTPC.Top", "Position/TESTPC.Width",
                                    "Settings/ExplainAnswers", "Settings/ReaderIdx", "Settings/RemoteIP",
                                    "Settings/RemotePort", "Settings/RemoteReader", "Settings/SriptFile",
                                    "Settings/SriptFileName", "Settings/SriptSet"}));
        QCOMPARE(ini.value("Position/TESTPC.Width").toInt(), 600);
        QCOMPARE(ini.value("Position/TESTPC.PanelLeft").toInt(), 200);
        QCOMPARE(ini.value("Position/TESTPC.PanelTop").toInt(), 300);
        QCOMPARE(ini.value("Settings/SriptSet").toString(), QStringLiteral("1"));
        // With no records, closing does not create quillon.rss.
        QVERIFY(!QFile::exists(Path("quillon.rss"))); // an empty collection writes nothing
    }

    // Geometry is stored per computer name. BETA starts at the default size, and ALPHA's moved and
    // resized window comes back after BETA has closed.
    void geometryComesBackPerComputer()
    {
        QVERIFY(Start("ALPHA"));
        form_->move(10, 20);
        form_->resize(700, 520);
        QVERIFY(form_->close());
        QVERIFY(Start("BETA"));
        QCOMPARE(form_->size(), QSize(600, 500));
        form_->move(30, 40);
        QVERIFY(form_->close());
        QVERIFY(Start("ALPHA"));
        QCOMPARE(form_->pos(), QPoint(10, 20));
        QCOMPARE(form_->size(), QSize(700, 520));
    }

    void resizeCentresTheSettingsPages()
    {
        QVERIFY(Start());
        // QTRY waits until the resize has reached the widget.
        form_->resize(1000, 500);
        QTRY_COMPARE(form_->width(), 1000);
        const QRect pages = Find<QTabWidget>("cxPageControl2")->geometry();
        // At width 1000 the settings pages are 700 wide and centred: x = (1000-700)/2 = 150.
        QCOMPARE(pages.width(), 700);
        QCOMPARE(pages.x(), 150);
        auto* maker = Find<QLabel>("Label6");
        // Label6 ends 50 pixels from the right edge, and Label4 sits 10 pixels to its left.
        QCOMPARE(maker->x(), 1000 - maker->width() - 50);
        QCOMPARE(Find<QLabel>("Label4")->x(), maker->x() - Find<QLabel>("Label4")->width() - 10);
    }

    void readerIndexFromSettings_data()
    {
        // Each row gives the stored ReaderIdx text, the number of readers, and the index the box
        // must select.
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("readers");
        QTest::addColumn<int>("selected");
        QTest::newRow("second reader") << "1" << 2 << 1;
        QTest::newRow("zero-x hex") << "0x1" << 2 << 1;
        QTest::newRow("not a number") << "two" << 2 << 0;
        // "two" cannot be parsed and falls back to index 0. With no readers the empty box reports
        // -1.
        QTest::newRow("no readers") << "1" << 0 << -1;
    }
    void readerIndexFromSettings()
    {
        QFETCH(QString, value);
        QFETCH(int, readers);
        QFETCH(int, selected);
        if (readers == 0)
            card_->Readers.clear();
        WriteBytes(Path("quillon.ini"), ("[Settings]\nReaderIdx=" + value + "\n").toLatin1());
        QVERIFY(Start());
        auto* box = Find<QComboBox>("cxComboBox_Reader");
        QCOMPARE(box->count(), readers);
        QCOMPARE(box->currentIndex(), selected);
        // Status bar panel 1 always shows the reader the box selects.
        QCOMPARE(Panel(1), box->currentText());
    }

    // Double-clicking panel 1 lists the readers again but keeps index 1. It opens the reader
    // settings page, and the engine uses Reader B.
    void statusBarDoubleClickListsAgainAndKeepsTheSelection()
    {
        QVERIFY(Start());
        auto* box = Find<QComboBox>("cxComboBox_Reader");
        box->setCurrentIndex(1);
        QCOMPARE(Panel(1), QStringLiteral("Reader B"));
        QTest::mouseDClick(Find<QLabel>("dxStatusBar1Panel1"), Qt::LeftButton);
        QCOMPARE(box->currentIndex(), 1);
        QCOMPARE(Find<QTabWidget>("cxPageControl1")->currentIndex(), 1);
        QCOMPARE(Find<QTabWidget>("cxPageControl2")->currentIndex(), 0);
        QCOMPARE(Engine()->ReaderName(), std::string("Reader B"));
    }

    // Apply against a closed port shows Label_Failed, puts the reason in panel 3 and an error line
    // in the log, empties the reader list and turns Apply off. The engine still switches to
    // remote. A real service then makes the next Apply succeed.
    void applyReachesTheRemoteServiceOrSaysItFailed()
    {
        TRunController::PcscFactory() = nullptr;
        UseRemoteReaders();
        QVERIFY(Start());
        auto* remote = Find<QRadioButton>("cxRadioButton_RemoteReader");
        auto* address = Find<QLineEdit>("cxTextEdit_ReaderIP");
        auto* port = Find<QLineEdit>("cxTextEdit_ReaderPort");
        auto* apply = Find<QPushButton>("cxButton_Apply");
        auto* failed = Find<QLabel>("Label_Failed");
        QVERIFY(!address->isEnabled());
        remote->setChecked(true);
        QVERIFY(address->isEnabled() && port->isEnabled() && apply->isEnabled());
        QVERIFY(!Engine()->UseRemote()); // nothing changes before Apply

        // ClosedPort gives a loopback port where nothing listens, so the connection is refused.
        const QString closed = QString::number(ClosedPort());
        port->setText(closed);
        apply->click();
        QVERIFY(!failed->isHidden());
        // Why, as quillon-cli says it: in the status bar and as an error line of the log.
        const QString reason = Panel(3);
        QVERIFY2(reason.startsWith("reader service 127.0.0.1:" + closed + ": "), qPrintable(reason));
        // The log line must match the panel text exactly.
        const int at = static_cast<int>(LogLines().indexOf(reason));
        QVERIFY(at >= 0);
        QCOMPARE(Log()->LineStyle(at), logstyle::ERROR);
        QCOMPARE(Find<QComboBox>("cxComboBox_Reader")->count(), 0);
        QVERIFY(!apply->isEnabled());
        QVERIFY(Engine()->UseRemote());

        test::TFakePcsc pcsc;
        TDMSettings settings;
        settings.ListenAddress = "127.0.0.1";
        // Port 0 lets the service choose a free port, which LocalPort reports.
        settings.Port = 0;
        TDM service(pcsc, settings);
        std::string error;
        QVERIFY2(service.Activate(error), error.c_str());
        port->setText(QString::number(service.LocalPort()));
        apply->click();
        QVERIFY(failed->isHidden());
        QCOMPARE(Panel(3), QString());
        QCOMPARE(Find<QComboBox>("cxComboBox_Reader")->count(), 2);
        QCOMPARE(Panel(1), QStringLiteral("Fake Reader 0"));

        // A run through the service: the remote engine powers the card on and off.
        AddRecords({{"remote", ".power_on\r\n00A4 0400 00 (9000)\r\n"}});
        // Records are numbered from 1. A completed run ends with .POWER_OFF in the log and a navy
        // panel 2.
        RunRecord(1);
        QVERIFY2(LogLines().join('\n').contains(".POWER_OFF"), qPrintable(LogLines().join('\n')));
        QCOMPARE(PanelColour(2), QColor(0x00, 0x00, 0x80));
        form_.reset(); // releases the contexts over the connection while the service still runs
        // Deactivated only after the form is gone, so its contexts are released while the service
        // is still there.
        service.Deactivate();
    }

    // Two services share one fake PC/SC: a plain one and a TLS one that checks client certificates
    // against the CA. The TLS box is enabled only in remote mode, and its file fields only while
    // it is checked.
    void tlsChoiceReachesTheServiceAndIsKeptInItsOwnSection()
    {
        UseRemoteReaders();
        const test::TTestPki pki;
        test::TFakePcsc pcsc;
        TDMSettings plainSettings;
        plainSettings.ListenAddress = "127.0.0.1";
        plainSettings.Port = 0;
        TDMSettings tlsSettings = plainSettings;
        tlsSettings.Tls.Certificate = pki.Service.Cert;
        tlsSettings.Tls.Key = pki.Service.Key;
        tlsSettings.Tls.ClientCA = pki.CaFile;
        TDM plainService(pcsc, plainSettings);
        TDM tlsService(pcsc, tlsSettings);
        std::string error;
        QVERIFY2(plainService.Activate(error), error.c_str());
        QVERIFY2(tlsService.Activate(error), error.c_str());

        QVERIFY(Start());
        auto* tls = Find<QCheckBox>("cxCheckBox_Tls");
        auto* ca = Find<QLineEdit>("cxTextEdit_TlsCA");
        auto* cert = Find<QLineEdit>("cxTextEdit_TlsCert");
        auto* key = Find<QLineEdit>("cxTextEdit_TlsKey");
        auto* port = Find<QLineEdit>("cxTextEdit_ReaderPort");
        auto* apply = Find<QPushButton>("cxButton_Apply");
        QVERIFY(!tls->isEnabled() && !ca->isEnabled());
        Find<QRadioButton>("cxRadioButton_RemoteReader")->setChecked(true);
        QVERIFY(tls->isEnabled() && !ca->isEnabled());
        tls->setChecked(true);
        QVERIFY(ca->isEnabled() && cert->isEnabled() && key->isEnabled());

        // A plain service on the address: the window says that it is one, in the status bar and the log.
        ca->setText(QString::fromStdString(pki.CaFile));
        port->setText(QString::number(plainService.LocalPort()));
        apply->click();
        QVERIFY(!Find<QLabel>("Label_Failed")->isHidden());
        // A TLS client that reaches a plain service gets this reason, both in panel 3 and in the
        // log.
        QVERIFY2(Panel(3).contains("plain service on a TLS address"), qPrintable(Panel(3)));
        QVERIFY(LogLines().contains(Panel(3)));

        // The TLS service admits this client with its certificate.
        cert->setText(QString::fromStdString(pki.Client.Cert));
        key->setText(QString::fromStdString(pki.Client.Key));
        port->setText(QString::number(tlsService.LocalPort()));
        apply->click();
        // With the client certificate and key, Apply succeeds, clears panel 3 and lists the fake
        // service's two readers.
        QCOMPARE(Panel(3), QString());
        QCOMPARE(Find<QComboBox>("cxComboBox_Reader")->count(), 2);

        // The choice goes to a section of its own; the reader keys stay the seven they were.
        QVERIFY(form_->close());
        form_.reset(); // releases the contexts over the connection while the service still runs
        QSettings ini(Path("quillon.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value("RemoteTLS/Enabled").toString(), QStringLiteral("1"));
        QCOMPARE(ini.value("RemoteTLS/CAFile").toString(), QString::fromStdString(pki.CaFile));
        QCOMPARE(ini.value("RemoteTLS/CertificateFile").toString(), QString::fromStdString(pki.Client.Cert));
        QCOMPARE(ini.value("RemoteTLS/KeyFile").toString(), QString::fromStdString(pki.Client.Key));
        ini.beginGroup("Settings");
        // Eight is the count of [Settings] keys listed in the first test, so TLS adds no key to
        // that group.
        QCOMPARE(ini.childKeys().size(), 8); // the reader, script and explanation keys
        ini.endGroup();
        tlsService.Deactivate();
        plainService.Deactivate();
    }

    // Apply turns itself off after each click, so it is enabled again before every click.
    void everyApplyGivesItsContextBack()
    {
        QVERIFY(Start());
        auto* apply = Find<QPushButton>("cxButton_Apply");
        for (int i = 0; i < 1000; ++i) {
            apply->setEnabled(true);
            apply->click();
        }
        // The window holds exactly the live engine's context.
        QCOMPARE(TSharedCard::Established - static_cast<int>(card_->Released.size()), 1);
    }

    // A new path is imported as a new record. Importing the same path again replaces that record's
    // script in place. The record's comment is the file's path.
    void commandLineImportAddsOrReplacesByPath()
    {
        QVERIFY(Start());
        AddRecords({{"first", "00A4\r\n"}});
        const std::string path = Bytes(Path("import.cmd"));
        WriteBytes(Path("import.cmd"), "00B0 0000 00\n00B0 0001 00");
        QVERIFY(form_->ImportScriptFile(path));
        QCOMPARE(Records().size(), size_t(2));
        // LF breaks become CRLF, and a final CRLF is added where the file had none.
        QCOMPARE(Records()[1].script, std::string("00B0 0000 00\r\n00B0 0001 00\r\n"));
        AddRecords({{"last", ""}});
        WriteBytes(Path("import.cmd"), "80CA 9F7F 00\r\n");
        QVERIFY(form_->ImportScriptFile(path));
        QCOMPARE(Records().size(), size_t(3));
        QCOMPARE(Records()[1].cmt, path);
        QCOMPARE(Records()[1].script, std::string("80CA 9F7F 00\r\n"));

        // A missing file shows an error dialog and leaves the records as they were.
        QVERIFY(!form_->ImportScriptFile(Bytes(Path("missing.cmd"))));
        QCOMPARE(TDialogScript::Shown().back().Kind, TShownDialog::TKind::Error);
        QCOMPARE(Records().size(), size_t(3));
    }

    void unreadableCollectionIsMovedAsideNotOverwritten()
    {
        // Bytes that cannot be read as a collection make the window start with an empty list and
        // one dialog. The file is renamed to quillon.rss.unreadable-* with its bytes unchanged.
        const QByteArray damaged("v 0.01  this is not a collection file at all, nor is its tag right..");
        WriteBytes(Path("quillon.rss"), damaged);
        QVERIFY(Start());
        QVERIFY(Records().empty());
        QCOMPARE(TDialogScript::Shown().size(), size_t(1));
        QVERIFY(TDialogScript::Shown()[0].Text.contains("moved aside"));
        const QStringList aside = QDir(dir_->path()).entryList({"quillon.rss.unreadable-*"});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(ReadBytes(Path(aside[0])), damaged);

        AddRecords({{"new", "00A4\r\n"}});
        QVERIFY(form_->close());
        // The later save writes a new quillon.rss and leaves the moved-aside copy alone.
        QCOMPARE(ReadBytes(Path(aside[0])), damaged);
        QVERIFY(Start());
        QCOMPARE(Records().size(), size_t(1));
    }

    void failedCollectionSaveKeepsTheWindowOpen()
    {
        // A collection path below a plain file: it cannot be created, whoever runs the test.
        WriteBytes(Path("plain"), "x");
        auto options = Options();
        options.Paths.CollectionFile = Bytes(Path("plain/quillon.rss"));
        // The form is built directly, not through Start, so the changed collection path takes
        // effect.
        form_ = std::make_unique<TMainForm>(options);
        form_->show();
        AddRecords({{"keep me", "00A4\r\n"}});
        // When the collection cannot be saved, close returns false, the window stays and an error
        // dialog is shown.
        QVERIFY(!form_->close());
        QVERIFY(form_->isVisible());
        QCOMPARE(TDialogScript::Shown().back().Kind, TShownDialog::TKind::Error);
        QVERIFY(!QFile::exists(Path("quillon.ini"))); // the settings wait for a close that saves the scripts
        QCOMPARE(Records().size(), size_t(1));
    }

    // --- Script list and editor -------------------------------------------------------------------

    void addTypeSaveThenNameTheScript()
    {
        QVERIFY(Start());
        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        auto* grid = Find<QTableView>("dxDBGrid1");
        // Save is off until the editor holds an edit.
        QVERIFY(!Action("acSave")->isEnabled());
        Action("acAdd")->trigger();
        QCOMPARE(Records().size(), size_t(1));
        editor->setFocus();
        QTest::keyClicks(editor, "00A4 0400 00");
        QVERIFY(Action("acSave")->isEnabled());
        // Ctrl+S stores the editor text with CRLF appended and clears Modified.
        QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(Records()[0].script, std::string("00A4 0400 00\r\n"));
        QCOMPARE(Records()[0].cmt, std::string());
        QVERIFY(!editor->Modified());

        // F2 enters name editing. The 'S' typed on the grid opens the cell editor, and the rest
        // goes to whatever widget then has focus.
        QTest::keyClick(form_.get(), Qt::Key_F2);
        QVERIFY(Model()->EditMode());
        QTest::keyClick(grid, 'S');
        QTest::keyClicks(QApplication::focusWidget(), "elect");
        // Ctrl+S here commits the name and leaves edit mode.
        QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(!Model()->EditMode());
        QCOMPARE(Records()[0].cmt, std::string("Select"));
        QCOMPARE(Model()->data(Model()->index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("Select"));
    }

    void changingTheRecordDropsUnsavedEdits()
    {
        QVERIFY(Start());
        AddRecords({{"one", "00A4\r\n"}, {"two", "00B0\r\n"}});
        Model()->SetCurrentRow(0);
        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        // The stored final CRLF is not shown in the editor.
        QCOMPARE(editor->toPlainText(), QStringLiteral("00A4"));
        editor->setFocus();
        QTest::keyClicks(editor, " changed");
        // Moving to another row loads that record and drops the typed text without saving it.
        Find<QTableView>("dxDBGrid1")->setCurrentIndex(Model()->index(1, 1));
        QCOMPARE(editor->toPlainText(), QStringLiteral("00B0"));
        QVERIFY(!editor->Modified());
        QCOMPARE(Records()[0].script, std::string("00A4\r\n"));
    }

    void deleteAsksAboutTheCommentAndObeys()
    {
        QVERIFY(Start());
        AddRecords({{"", "00A4\r\n"}, {"two", "00B0\r\n"}});
        Model()->SetCurrentRow(0);
        // The queued answer decides the confirmation. An empty comment is quoted as "".
        TDialogScript::QueueAnswer(false);
        Action("acDelete")->trigger();
        QCOMPARE(TDialogScript::Shown().back().Text, QStringLiteral("Are you sure you want to delete script \"\" ?"));
        QCOMPARE(TDialogScript::Shown().back().Caption, QStringLiteral("Delete?"));
        QCOMPARE(Records().size(), size_t(2));
        TDialogScript::QueueAnswer(true);
        Action("acDelete")->trigger();
        QCOMPARE(Records().size(), size_t(1));
        // After the delete, the editor shows the remaining record.
        QCOMPARE(Find<TScriptEditor>("SynEdit_Script")->toPlainText(), QStringLiteral("00B0"));
    }

    void singleModeDisablesTheCollectionActions()
    {
        const QString before = QDir::currentPath();
        QVERIFY(Start());
        AddRecords({{"one", "00A4\r\n"}});
        WriteBytes(Path("single.cmd"), "80CA 9F7F 00\n");
        // Single-file mode turns off Add, Edit, Delete and the grid, but not Run. The editor shows
        // the file as written, final '\n' included, unlike a record.
        SelectSingleFile(Path("single.cmd"));
        QVERIFY(!Action("acAdd")->isEnabled() && !Action("acEdit")->isEnabled() && !Action("acDelete")->isEnabled());
        QVERIFY(Action("acRun")->isEnabled());
        QVERIFY(!Find<QTableView>("dxDBGrid1")->isEnabled());
        QCOMPARE(Find<TScriptEditor>("SynEdit_Script")->toPlainText(), QStringLiteral("80CA 9F7F 00\n"));
        QCOMPARE(QDir::currentPath(), before); // showing a script does not move the process
        Find<QRadioButton>("cxRadioButton3")->setChecked(true);
        // Going back to the collection enables its actions again and shows the record.
        QVERIFY(Action("acAdd")->isEnabled() && Action("acDelete")->isEnabled());
        QCOMPARE(Find<TScriptEditor>("SynEdit_Script")->toPlainText(), QStringLiteral("00A4"));
    }

    // Saving an unchanged file rewrites identical bytes, keeping the UTF-8 mark and CRLF. Text
    // typed after the last break is saved with no break added.
    void singleFileSavesInItsEncodingAndFailsSafely()
    {
        QVERIFY(Start());
        const QByteArray original("\xEF\xBB\xBF"
                                  "; caf\xC3\xA9\r\n00A4\r\n");
        WriteBytes(Path("mark.cmd"), original);
        SelectSingleFile(Path("mark.cmd"));
        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        editor->SetModified(true);
        Action("acSave")->trigger();
        QCOMPARE(ReadBytes(Path("mark.cmd")), original);
        editor->moveCursor(QTextCursor::End);
        editor->insertPlainText("00B0");
        Action("acSave")->trigger();
        QCOMPARE(ReadBytes(Path("mark.cmd")), original + "00B0");

        // Saving to a folder that does not exist shows an error and clears Modified. The earlier
        // file is not touched.
        Find<QLineEdit>("cxButtonEdit2")->setText(Path("missing-folder/x.cmd"));
        editor->insertPlainText(" 00");
        Action("acSave")->trigger();
        QCOMPARE(TDialogScript::Shown().back().Kind, TShownDialog::TKind::Error);
        QVERIFY(!editor->Modified()); // as before: Save stays off until the next edit
        QCOMPARE(ReadBytes(Path("mark.cmd")), original + "00B0");
    }

    void openDialogUsesTheScriptFilter()
    {
        QVERIFY(Start());
        Find<QRadioButton>("cxRadioButton2")->setChecked(true);
        WriteBytes(Path("chosen.pcom"), "00A4\n");
        TDialogScript::QueueFileName(Path("chosen.pcom"));
        // The open dialog gets a Qt-style filter, while ScriptFileFilter keeps the pipe-separated
        // form.
        emit Find<TButtonEdit>("cxButtonEdit2")->ButtonClicked();
        QCOMPARE(TDialogScript::Shown().back().Text,
                 QStringLiteral("APDU scripts (*.cmd *.pcom);;Text files (*.txt);;All files (*.*)"));
        QCOMPARE(Find<QLineEdit>("cxButtonEdit2")->text(), Path("chosen.pcom"));
        QCOMPARE(Find<TScriptEditor>("SynEdit_Script")->toPlainText(), QStringLiteral("00A4\n"));
        QCOMPARE(
            QString::fromLatin1(ScriptFileFilter),
            QStringLiteral("APDU scripts (*.cmd;*.pcom)|*.cmd;*.pcom|Text files (*.txt)|*.txt|All files (*.*)|*.*"));
    }

    void caretStaysAfterSaveAndTheGutterFollowsTheLines()
    {
        QVERIFY(Start());
        AddRecords({{"one", "00A4\r\n00B0\r\n"}});
        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        editor->setFocus();
        QTextCursor cursor = editor->textCursor();
        // The caret starts at position 2. After "XX" is typed it is at 4, and it stays there
        // through the save.
        cursor.setPosition(2);
        editor->setTextCursor(cursor);
        QTest::keyClicks(editor, "XX");
        QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(editor->textCursor().position(), 4);
        QCOMPARE(Records()[0].script, std::string("00XXA4\r\n00B0\r\n"));

        const std::pair<int, QString> cases[] = {{5, "05"}, {99, "99"}, {100, "100"}};
        for (const auto& [lines, last] : cases) {
            QStringList text;
            for (int i = 0; i < lines; ++i)
                text << QStringLiteral("00A4");
            editor->setPlainText(text.join('\n'));
            QCOMPARE(editor->LineNumberText(1), QString(last.size() == 2 ? "01" : "001"));
            QCOMPARE(editor->LineNumberText(lines), last);
        }
    }

    // --- Runs -------------------------------------------------------------------------------------

    void failingSecondLineStopsTheRunInRed()
    {
        card_->ClearRules();
        card_->Answer("00A4*", "6A82");
        QVERIFY(Start());
        AddRecords({{"three", ".power_on\r\n00A4 0400 00 (9000)\r\n00B0 0000 00 (9000)\r\n"}});
        Action("acRun")->trigger();
        const QStringList log = LogLines();
        // The first and last log lines are compared to constant texts.
        QCOMPARE(log.first(), QStringLiteral("Started: 05.03.2021 14-07-09.123"));
        QCOMPARE(log.last(), QStringLiteral("Script execution time: 00-00-00.000"));
        QCOMPARE(Log()->LineStyle(0), logstyle::KEYWORDS);
        QVERIFY(log.contains(".POWER_OFF"));
        QVERIFY(log.indexOf(".POWER_OFF") > log.indexOf(QRegularExpression(".*Status Error.*")));
        QCOMPARE(Sent(), QStringList({"00A4040000"}));
        QCOMPARE(Panel(2), QStringLiteral(" Line 2 of 3"));
        // Why it failed beside it, and in the tip for when the panel is too narrow.
        QCOMPARE(Panel(3), QStringLiteral("Line 2: status 6A82, expected 9000"));
        QCOMPARE(PanelTip(3), Panel(3));
        QCOMPARE(PanelColour(2), QColor(Qt::red));
        QCOMPARE(Log()->ShownLineCount(), Log()->LineCount());
        // The run's busy cursor must be gone afterwards.
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void completedRunIsNavyAndANewRunClearsTheLog()
    {
        QVERIFY(Start());
        AddRecords({{"two", "00A4 0400 00 (9000)\r\n00A4 0400 00 (9000)\r\n"}, {"empty", ""}});
        RunRecord(1);
        QCOMPARE(Panel(2), QStringLiteral(" Line 2 of 2"));
        // Panel 3 is empty after a completed run, even when the run before it failed.
        QCOMPARE(Panel(3), QString()); // the reason of the failed run before is gone
        QCOMPARE(PanelColour(2), QColor(0x00, 0x00, 0x80));
        RunRecord(2);
        // The empty record logs only its start and duration lines, and panel 2 keeps the text of
        // the run before.
        QCOMPARE(LogLines(), QStringList({"Started: 05.03.2021 14-07-09.123", "Script execution time: 00-00-00.000"}));
        QCOMPARE(Panel(2), QStringLiteral(" Line 2 of 2")); // an empty script leaves the panel's text
    }

    // F5 runs the stored script, not unsaved text in the editor.
    void unsavedEditsDoNotRun()
    {
        QVERIFY(Start());
        AddRecords({{"stored", "00A4 0400 00\r\n"}});
        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        editor->setPlainText("00B0 0000 00");
        QTest::keyClick(form_.get(), Qt::Key_F5);
        QCOMPARE(Sent(), QStringList({"00A4040000"}));
    }

    void quickRunKeysRunRecordsButNeverWhileTyping()
    {
        QVERIFY(Start());
        AddRecords({{"one", "00A4 0400 01\r\n"}, {"two", "00A4 0400 02\r\n"}, {"three", "00A4 0400 03\r\n"}});
        auto* grid = Find<QTableView>("dxDBGrid1");
        grid->setFocus();
        // A digit key on the grid runs that record, counting from 1, and selects it: key 3 gives
        // row 2. QTRY waits because the run may start later.
        QTest::keyClick(grid, Qt::Key_3);
        QTRY_COMPARE(Sent(), QStringList({"00A4040003"}));
        QCOMPARE(Model()->CurrentRow(), 2);

        // A digit with no record runs nothing and leaves no busy cursor.
        QTest::keyClick(grid, Qt::Key_9); // no record 9
        QTest::qWait(20);
        QCOMPARE(Sent().size(), 1);
        QVERIFY(QApplication::overrideCursor() == nullptr);

        auto* editor = Find<TScriptEditor>("SynEdit_Script");
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        // Inside the editor or the port field, digits are typed as text, not run.
        QTest::keyClick(editor, Qt::Key_3);
        QVERIFY(editor->toPlainText().endsWith('3'));

        Find<QRadioButton>("cxRadioButton_RemoteReader")->setChecked(true);
        auto* port = Find<QLineEdit>("cxTextEdit_ReaderPort");
        port->clear();
        port->setFocus();
        QTest::keyClicks(port, "2007");
        QTest::qWait(20);
        QCOMPARE(port->text(), QStringLiteral("2007"));
        QCOMPARE(Sent().size(), 1);
    }

    void nestedCallResolvesFromTheScriptFolderAndStopWorksInside()
    {
        QVERIFY(QDir(dir_->path()).mkdir("scripts"));
        // .call inner.cmd must resolve against main.cmd's folder even though the current folder is
        // moved to the temp directory.
        WriteBytes(Path("scripts/main.cmd"), "00A4 0400 01\r\n.call inner.cmd\r\n00A4 0400 09\r\n");
        WriteBytes(Path("scripts/inner.cmd"), "00A4 0400 02\r\n00A4 0400 03\r\n00A4 0400 04\r\n");
        QVERIFY(Start());
        QDir::setCurrent(QDir::tempPath());
        SelectSingleFile(Path("scripts/main.cmd"));
        // The user presses Stop while the card answers the nested file's second command.
        card_->ClearRules();
        // The third byte-5 command, 00A4 0400 03, is inner.cmd's second line, and it triggers
        // Stop. The sleep lets the run look at its events before sending the next line.
        card_->Answer([this](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
            if (command.size() == 5 && command[4] == 0x03) {
                PressStopLater();
                QTest::qSleep(30); // past the run's shortest pause between two looks at the window's events
            }
            return test::Hex("9000");
        });
        QVERIFY(!Action("acStop")->isEnabled());
        Action("acRun")->trigger();
        // Nothing is sent after the stopping command. The log reports the stop both in inner.cmd
        // and in main.cmd.
        QCOMPARE(Sent(), QStringList({"00A4040001", "00A4040002", "00A4040003"}));
        const QString log = LogLines().join('\n');
        QVERIFY2(log.contains("Run stopped before line 3 of file: inner.cmd"), qPrintable(log));
        QVERIFY(log.contains("Run stopped in line 2 of 3"));
        QCOMPARE(Panel(2), QStringLiteral(" Line 2 of 3"));
        QCOMPARE(PanelColour(2), QColor(Qt::red));
        QVERIFY(!Action("acStop")->isEnabled());

        // Stopped runs do not stop the next one.
        Action("acRun")->trigger();
        // The rule still presses Stop on the 03 command, so the second run also sends three
        // commands, six in all.
        QCOMPARE(Sent().size(), 6);
    }

    // While a run is in progress nothing it reads may change, the engine under it included; a close waits for
    // the run's closing steps and then saves as usual.
    void duringARunItsInputsAreLockedAndACloseWaits()
    {
        // The run lasts 1000 commands. At command 100 the rule records every control that is still
        // enabled and tries each way of changing the run's inputs; all must be ignored. At command
        // 500 it asks the window to close.
        QVERIFY(Start());
        std::string script;
        for (int i = 0; i < 1000; ++i)
            script += "00A4 0400 00 (9000)\r\n";
        AddRecords({{"long", script.c_str()}, {"other", "00B0\r\n"}});
        Model()->SetCurrentRow(0);
        TApduEngine* engine = Engine();
        int commands = 0;
        QStringList enabledDuringRun;
        card_->ClearRules();
        card_->Answer([&](std::span<const uint8_t>) -> std::optional<test::TByteVector> {
            ++commands;
            if (commands == 100) {
                for (const char* name : {"cxRadioButton2", "cxRadioButton3", "cxButton_Apply"})
                    if (Find<QWidget>(name)->isEnabled())
                        enabledDuringRun << name;
                for (const char* name : {"acAdd", "acEdit", "acSave", "acDelete", "acRun"})
                    if (Action(name)->isEnabled())
                        enabledDuringRun << name;
                Find<QRadioButton>("cxRadioButton_RemoteReader")->setChecked(true); // offered after the run
                Find<QPushButton>("cxButton_Apply")->click();
                emit Find<TStatusBar>("dxStatusBar1")->Panel1DoubleClicked();
                QTest::keyClick(Find<QTableView>("dxDBGrid1"), Qt::Key_Insert);
                Action("acRun")->trigger(); // a second start is ignored
            }
            if (commands == 500)
                form_->close();
            return test::Hex("9000");
        });
        Action("acRun")->trigger();
        // No control may be enabled during a run, and the engine must be the same object
        // afterwards.
        QCOMPARE(enabledDuringRun, QStringList());
        QCOMPARE(Engine(), engine);
        // The Insert key added no record.
        QCOMPARE(Records().size(), size_t(2));
        // The close ends the run right after command 500.
        QCOMPARE(card_->Sent.size(), size_t(500));
        QTRY_VERIFY(!form_->isVisible());
        // Once the run's closing steps are done, the close saves the collection and the settings
        // as usual.
        QVERIFY(QFile::exists(Path("quillon.rss")));
        QVERIFY(QFile::exists(Path("quillon.ini")));
    }

    // Under .list_off nothing reaches the log, yet Stop (Shift+F5) and a close are seen before the next line.
    void stopAndCloseReachAListOffRun()
    {
        // 3000 quiet commands. The run must still see Stop or a close within ten more commands and
        // log the stop.
        QVERIFY(Start());
        std::string script = ".list_off\r\n";
        for (int i = 0; i < 3000; ++i)
            script += "00A4 0400 00 (9000)\r\n";
        AddRecords({{"quiet", script.c_str()}});
        // Stop is tested first because the second pass, the close, ends the window.
        for (const bool close : {false, true}) {
            card_->Sent.clear();
            card_->ClearRules();
            int commands = 0;
            card_->Answer([&, close](std::span<const uint8_t>) -> std::optional<test::TByteVector> {
                if (++commands == 10) {
                    if (close)
                        QTimer::singleShot(0, form_.get(), [this] { form_->close(); });
                    else
                        PressStopLater();
                    QTest::qSleep(30); // past the run's shortest pause between two looks at the window's events
                }
                return test::Hex("9000");
            });
            Action("acRun")->trigger();
            QVERIFY2(card_->Sent.size() < 20, qPrintable(QString::number(card_->Sent.size())));
            QVERIFY(LogLines().join('\n').contains("Run stopped before line"));
            QCOMPARE(PanelColour(2), QColor(Qt::red));
        }
        // After the close pass the window goes away.
        QTRY_VERIFY(!form_->isVisible());
    }

    // The run's .call names resolve against the folder it was started with: switching modes (which shows
    // another folder's script) does not move a run under way.
    void modeSwitchDuringARunLeavesCallResolutionAlone()
    {
        // The run starts from a/main.cmd. At the first command the script path changes to
        // b/other.cmd and the modes are switched. The call must still load a/inner.cmd, giving 0A,
        // not 0B, and FF is never sent.
        QVERIFY(QDir(dir_->path()).mkpath("a"));
        QVERIFY(QDir(dir_->path()).mkpath("b"));
        WriteBytes(Path("a/main.cmd"), "00A4 0400 01\r\n.call inner.cmd\r\n");
        WriteBytes(Path("a/inner.cmd"), "00A4 0400 0A\r\n");
        WriteBytes(Path("b/inner.cmd"), "00A4 0400 0B\r\n");
        WriteBytes(Path("b/other.cmd"), "00A4 0400 FF\r\n");
        QVERIFY(Start());
        SelectSingleFile(Path("a/main.cmd"));
        card_->ClearRules();
        card_->Answer([this](std::span<const uint8_t> command) -> std::optional<test::TByteVector> {
            if (command.size() == 5 && command[4] == 0x01) {
                Find<QLineEdit>("cxButtonEdit2")->setText(Path("b/other.cmd"));
                Find<QRadioButton>("cxRadioButton3")->setChecked(true);
                Find<QRadioButton>("cxRadioButton2")->setChecked(true);
            }
            return test::Hex("9000");
        });
        Action("acRun")->trigger();
        QCOMPARE(Sent(), QStringList({"00A4040001", "00A404000A"}));
    }

    // Explained by default, right after what each line explains; the check box turns it off from the next run on and
    // is kept in the settings.
    void explanationLinesFollowTheAnswersAndTheCheckBoxIsKept()
    {
        card_->ClearRules();
        // The reply is an FCI template, tag 6F, holding tag 84 with one byte AA, followed by
        // status 9000.
        card_->Answer("00A4*", "6F038401AA9000");
        QVERIFY(Start());
        auto* box = Find<QCheckBox>("cxCheckBox_Explain");
        QVERIFY(box->isChecked());
        AddRecords({{"select", ".power_on\r\n00A4 0400 00 (9000)\r\n"}});
        RunRecord(1);
        const QStringList log = LogLines();
        const qsizetype atr = log.indexOf(QRegularExpression("^ATR .*"));
        QVERIFY(atr >= 0);
        // An explanation line follows the ATR line and the status line, indented twelve spaces,
        // with nested tags two spaces further in.
        QCOMPARE(Log()->LineStyle(atr + 1), logstyle::EXPLANATION);
        QVERIFY(log[atr + 1].startsWith("            3B  TS"));
        const qsizetype status = log.indexOf(QRegularExpression("^Status      90 00.*"));
        QVERIFY(status >= 0);
        QCOMPARE(Log()->LineStyle(status + 1), logstyle::EXPLANATION);
        QVERIFY(log[status + 1].startsWith("            9000: "));
        QCOMPARE(log[status + 2], QStringLiteral("            6F File control information (FCI template), 3 bytes"));
        QCOMPARE(log[status + 3], QStringLiteral("              84 DF name, 1 byte: AA"));
        // Find and the saved log both include explanation lines.
        QVERIFY(Log()->Find("DF name"));
        TDialogScript::QueueFileName(Path("run.log"));
        Action("acSaveLog")->trigger();
        QVERIFY(ReadBytes(Path("run.log")).contains("\n              84 DF name, 1 byte: AA\n"));

        // Unchecking the box stops explanations in the next run. The choice is saved as 0 and
        // comes back unchecked after a restart.
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!box->isChecked());
        RunRecord(1);
        for (int64_t i = 0; i < Log()->LineCount(); ++i)
            QVERIFY2(Log()->LineStyle(i) != logstyle::EXPLANATION, qPrintable(Log()->LineText(i)));
        QVERIFY(form_->close());
        QCOMPARE(QSettings(Path("quillon.ini"), QSettings::IniFormat).value("Settings/ExplainAnswers").toString(),
                 QStringLiteral("0"));
        QVERIFY(Start());
        QVERIFY(!Find<QCheckBox>("cxCheckBox_Explain")->isChecked());
    }

    void logFindAndSave()
    {
        QVERIFY(Start());
        AddRecords({{"two", "00A4 0400 00 (9000)\r\n; a comment\r\n"}});
        RunRecord(1);
        TLogView* log = Log();
        // Searching for "A COMMENT" finds "a comment", so the search ignores case here.
        QVERIFY(log->Find("A COMMENT"));
        QCOMPARE(log->SelectedText(), QStringLiteral("a comment"));
        QVERIFY(!log->Find("no such text"));
        QVERIFY(log->Find("00a4", true));
        TDialogScript::QueueFileName(Path("run.log"));
        Action("acSaveLog")->trigger();
        const QByteArray saved = ReadBytes(Path("run.log"));
        QVERIFY(saved.startsWith("Started: 05.03.2021 14-07-09.123\n"));
        QVERIFY(saved.endsWith("Script execution time: 00-00-00.000\n"));
        // Every line, the last one included, ends in '\n', so the newline count equals LineCount.
        QCOMPARE(saved.count('\n'), static_cast<qsizetype>(log->LineCount()));
    }
};

// QTEST_MAIN creates the application object and runs every slot. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TWindowTest)
#include "WindowTest.moc"
