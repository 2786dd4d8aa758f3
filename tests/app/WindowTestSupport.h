// What the window tests share: a scratch folder with the window's files, an in-memory card the test keeps hold
// of while the window's engine uses it, a started window and the ways a user drives it.
#pragma once

#include "Dialogs.h"
#include "LogView.h"
#include "Main_U.h"
#include "ManualClock.h"
#include "MemoryCard.h"
#include "RecordModel.h"
#include "RunController.h"
#include "Widgets.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace quillon::test {

/// The seam forwarded to a card the test owns, so that it outlives every engine built on it.
class TSharedCard final : public TPcscApi
{
public:
    // Holds the card by shared pointer, so every engine made by the factory in SetUpWindow shares
    // the fixture's one card and cannot outlive it.
    explicit TSharedCard(std::shared_ptr<TMemoryCard> card) : card_(std::move(card)) {}
    int32_t EstablishContext(uint32_t scope, uint32_t& context) override
    {
        // Counts each context opened through any instance, since the counter is static;
        // SetUpWindow sets it back to zero for each test.
        ++Established;
        return card_->EstablishContext(scope, context);
    }
    int32_t ReleaseContext(uint32_t context) override { return card_->ReleaseContext(context); }
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override
    {
        return card_->ListReaders(context, names, length);
    }
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferred, uint32_t& card,
                    uint32_t& protocol) override
    {
        return card_->Connect(context, reader, shareMode, preferred, card, protocol);
    }
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        return card_->State(card, state, protocol, atr, atrLength);
    }
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t length, uint8_t* response,
                     uint32_t& responseLength) override
    {
        return card_->Transmit(card, protocol, command, length, response, responseLength);
    }
    int32_t Disconnect(uint32_t card, uint32_t disposition) override { return card_->Disconnect(card, disposition); }
    int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count) override
    {
        return card_->GetStatusChange(context, timeoutMs, states, count);
    }

    // Only EstablishContext adds to this count; the other calls are forwarded without being
    // counted.
    static inline int Established = 0;

private:
    std::shared_ptr<TMemoryCard> card_;
};

inline void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // QVERIFY returns from this void function on failure, so nothing is written when the file
    // cannot be opened.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using namespace quillon::ui;

/// The window over an in-memory card with two readers that answers SELECT with 9000; slots init and cleanup call
/// SetUpWindow and TearDownWindow.
class TWindowFixture : public QObject
{
    Q_OBJECT

protected:
    void SetUpWindow()
    {
        // A fresh scratch folder for every test; the old one is removed when the pointer replaces
        // it.
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        card_ = std::make_shared<TMemoryCard>();
        card_->Readers = {"Reader A", "Reader B"};
        // Commands that match this pattern get a 9000 status word, so a select succeeds on either
        // reader.
        card_->Answer("00A4*", "9000");
        // The factory ignores all of its arguments and copies the card pointer into every seam it
        // makes, so the test still sees the commands the engine sent after the engine is gone.
        TRunController::PcscFactory() = [card = card_](bool, const std::string&, const std::string&,
                                                       const TRemoteTlsOptions&) {
            return std::make_unique<TSharedCard>(card);
        };
        TDialogScript::Begin();
        TSharedCard::Established = 0;
    }

    void TearDownWindow()
    {
        // Hides the window before destroying it; the clock and the card stay alive until the
        // fixture itself goes.
        if (form_)
            form_->hide();
        form_.reset();
        TDialogScript::End();
        // Sets the working directory to the system temp folder at the end of every test.
        QDir::setCurrent(QDir::tempPath());
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::shared_ptr<TMemoryCard> card_;
    std::unique_ptr<TMainForm> form_;
    TManualClock clock_;

    QString Path(const QString& name) const { return dir_->filePath(name); }
    TStartOptions Options(const std::string& computer = "TESTPC") const
    {
        TStartOptions options;
        // Both files sit in the scratch folder, so the files a test writes with WriteBytes before
        // Start are the ones the window reads.
        options.Paths.SettingsFile = Path("quillon.ini").toStdString();
        options.Paths.CollectionFile = Path("quillon.rss").toStdString();
        options.ComputerName = computer;
        options.VersionText = " 9.8.7";
        return options;
    }
    TMainForm* Start(const std::string& computer = "TESTPC")
    {
        form_ = std::make_unique<TMainForm>(Options(computer));
        form_->show();
        // Returns null when the window is never shown; the result of waiting for activation is
        // ignored, so a window that is shown but inactive still counts as started.
        if (!QTest::qWaitForWindowExposed(form_.get()))
            return nullptr;
        form_->activateWindow();
        (void)QTest::qWaitForWindowActive(form_.get());
        // The manual clock is installed only when the controller already has an engine, so a test
        // that runs before one exists keeps the engine's own clock.
        if (Engine() != nullptr)
            Engine()->SetClock(&clock_);
        return form_.get();
    }
    template <typename T> T* Find(const char* name) const
    {
        T* widget = form_->findChild<T*>(QString::fromLatin1(name));
        // qFatal aborts the whole test run, not just the current test, when no child has that
        // object name.
        if (widget == nullptr)
            qFatal("no child %s", name);
        return widget;
    }
    QAction* Action(const char* name) const { return Find<QAction>(name); }
    TRunController* Controller() const { return Find<TRunController>("RunController"); }
    // Goes through Find, so a window without a child named RunController aborts here rather than
    // returning null.
    TApduEngine* Engine() const { return Controller()->Engine(); }
    TRecordModel* Model() const { return Find<TRecordModel>("RecordModel"); }
    const std::vector<TScriptRecord>& Records() const { return Model()->Table().Records(); }
    // As a user runs a record: select it in the list, then Run.
    void RunRecord(int recId)
    {
        // QVERIFY returns early when the id is not in the list, so Run is never triggered for a
        // missing record.
        QVERIFY(Model()->LocateId(recId));
        Action("acRun")->trigger();
    }
    // Stop as the user gives it: Shift+F5, delivered by the event loop while the run pumps it.
    void PressStopLater()
    {
        // A zero-delay timer fires only once control returns to the event loop; call this before
        // RunRecord, so the key arrives while the run is pumping events.
        QTimer::singleShot(0, form_.get(), [this] { QTest::keyClick(form_.get(), Qt::Key_F5, Qt::ShiftModifier); });
    }
    TLogView* Log() const { return Find<TLogView>("RichView_Log"); }
    QStringList LogLines() const
    {
        QStringList lines;
        // Reads every line from index zero up to the current count, in display order.
        for (int64_t i = 0; i < Log()->LineCount(); ++i)
            lines << Log()->LineText(i);
        return lines;
    }
    QString Panel(int index) const
    {
        // The status bar's panels are labels whose object names end in the panel index.
        return Find<QLabel>(qPrintable(QStringLiteral("dxStatusBar1Panel%1").arg(index)))->text();
    }
    QString PanelTip(int index) const
    {
        return Find<QLabel>(qPrintable(QStringLiteral("dxStatusBar1Panel%1").arg(index)))->toolTip();
    }
    QColor PanelColour(int index) const
    {
        return Find<QLabel>(qPrintable(QStringLiteral("dxStatusBar1Panel%1").arg(index)))
            ->palette()
            .color(QPalette::WindowText);
    }
    void AddRecords(std::initializer_list<std::pair<const char*, const char*>> records)
    {
        // Appends all the records first and reloads once, so the list shows them only after
        // Reload.
        for (const auto& [cmt, script] : records)
            Model()->Table().Append(cmt, script);
        Model()->Reload();
    }
    // Sent commands as hex, for short comparisons.
    QStringList Sent() const
    {
        QStringList sent;
        // One hex string per command, in the order the card received them.
        for (const auto& command : card_->Sent)
            sent << QString::fromStdString(ToHex(command));
        return sent;
    }
    void SelectSingleFile(const QString& file)
    {
        // Fills in the file name first, then checks the single-file option.
        Find<QLineEdit>("cxButtonEdit2")->setText(file);
        Find<QRadioButton>("cxRadioButton2")->setChecked(true);
    }
};

} // namespace quillon::test
