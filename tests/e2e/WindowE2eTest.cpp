// The window against the real PC/SC stack: pcscd with the two virtual readers and the virtual card in the first,
// locally and through the reader daemon on loopback.
#include "DMUnit.h"
#include "Dialogs.h"
#include "LocalPcsc.h"
#include "Main_U.h"
#include "RunController.h"
#include "SecureChannelProcedures.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

using namespace quillon;
using namespace quillon::ui;

class TWindowE2eTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<TMainForm> form_;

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
        RegisterSecureChannelProcedures();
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
};

QTEST_MAIN(TWindowE2eTest)
#include "WindowE2eTest.moc"
