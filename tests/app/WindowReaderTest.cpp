// The window and the reader as it changes: the status bar's reader state, the reader box following readers plugged
// in and out, a run that waits for a card, and a PC/SC service that goes away and comes back. Offscreen, over the
// in-memory card.
#include "WindowTestSupport.h"

#include <QComboBox>

using namespace quillon;
using namespace quillon::ui;

class TWindowReaderTest : public test::TWindowFixture
{
    Q_OBJECT

private:
    QStringList BoxItems() const
    {
        auto* box = Find<QComboBox>("cxComboBox_Reader");
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        return items;
    }
    int Count(const QString& text) const
    {
        int found = 0;
        for (const QString& line : LogLines())
            found += line.contains(text) ? 1 : 0;
        return found;
    }

private slots:
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void statusBarShowsTheReaderStateAsItChanges()
    {
        QVERIFY(Start());
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
        QCOMPARE(PanelTip(5), QStringLiteral("ATR 3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75"));
        const struct
        {
            bool Present;
            uint32_t Extra;
            const char* Shown;
        } changes[] = {
            {false, 0, "No card"},
            {true, pcsc::STATE_EXCLUSIVE | pcsc::STATE_INUSE, "Card in use by another program"},
            {true, pcsc::STATE_MUTE, "Mute card"},
            {true, 0, "Card present"},
        };
        for (const auto& change : changes) {
            card_->CardPresent = change.Present;
            card_->ExtraCardState = change.Extra;
            QTRY_COMPARE(Panel(5), QString::fromLatin1(change.Shown));
        }
        card_->CardPresent = false;
        QTRY_COMPARE(Panel(5), QStringLiteral("No card"));
        QCOMPARE(PanelTip(5), QString()); // no card, no ATR
    }

    void readerBoxFollowsReadersPluggedInAndOutKeepingTheChoiceByName()
    {
        QVERIFY(Start());
        auto* box = Find<QComboBox>("cxComboBox_Reader");
        box->setCurrentIndex(1);
        QCOMPARE(box->currentText(), QStringLiteral("Reader B"));
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present")); // the watch has looked: what follows is a change

        card_->Readers = {"Reader B"}; // A unplugged: B moves up and stays chosen
        QTRY_COMPARE(BoxItems(), QStringList{"Reader B"});
        QCOMPARE(box->currentText(), QStringLiteral("Reader B"));

        card_->Readers = {"Reader A", "Reader C"}; // B unplugged: the choice waits for it, shown as gone
        QTRY_COMPARE(BoxItems(), (QStringList{"Reader A", "Reader C"}));
        QCOMPARE(box->currentIndex(), -1);
        QTRY_COMPARE(Panel(5), QStringLiteral("No reader"));
        QCOMPARE(Panel(1), QStringLiteral("Reader B"));

        card_->Readers = {"Reader A", "Reader B", "Reader C"}; // B back: chosen again, and watched again
        QTRY_COMPARE(BoxItems().size(), 3);
        QCOMPARE(box->currentText(), QStringLiteral("Reader B"));
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
        QCOMPARE(Engine()->ReaderName(), std::string("Reader B"));
    }

    void runOnAnEmptyReaderWaitsForACard()
    {
        QVERIFY(Start());
        AddRecords({{"select", ".power_on\r\n00A4 0400 00 (9000)\r\n"}});
        card_->CardPresent = false;
        QString shownWhileWaiting;
        QTimer::singleShot(300, form_.get(), [&] {
            shownWhileWaiting = Panel(2);
            card_->CardPresent = true;
        });
        RunRecord(Records().front().RecId);
        QCOMPARE(shownWhileWaiting, QStringLiteral(" Insert a card"));
        QCOMPARE(Sent(), QStringList{"00A4040000"});
        QVERIFY(Controller()->Idle());
        QCOMPARE(Panel(2), QStringLiteral(" Line 2 of 2"));
    }

    void stopEndsTheWaitForACardWithNothingSent()
    {
        QVERIFY(Start());
        AddRecords({{"select", ".power_on\r\n00A4 0400 00 (9000)\r\n"}});
        card_->CardPresent = false;
        QTimer::singleShot(300, form_.get(), [this] { QTest::keyClick(form_.get(), Qt::Key_F5, Qt::ShiftModifier); });
        RunRecord(Records().front().RecId);
        QVERIFY(Sent().isEmpty());
        QCOMPARE(card_->Connects, 0);
        QVERIFY(Controller()->Idle());
        QCOMPARE(Panel(2), QString()); // the wait's words are gone with it
    }

    void lostServiceIsSaidOnceAndTheWindowGoesOnWhenItIsBack()
    {
        QVERIFY(Start());
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
        // The service stops: the watch's wait fails, and new contexts fail until it is back.
        card_->Fail(test::TPcscCall::GetStatusChange, pcsc::E_SERVICE_STOPPED, 1);
        card_->Fail(test::TPcscCall::EstablishContext, pcsc::E_NO_SERVICE, 5);
        QTRY_COMPARE(Count("PC/SC service lost"), 1);
        QTRY_COMPARE(Count("PC/SC service back"), 1);
        QTRY_COMPARE(Panel(5), QStringLiteral("Card present"));
        QCOMPARE(Count("PC/SC service lost"), 1);
        QCOMPARE(Panel(3), QString());
        // A run goes on with the context established when the service came back.
        AddRecords({{"select", ".power_on\r\n00A4 0400 00 (9000)\r\n"}});
        RunRecord(Records().front().RecId);
        QCOMPARE(Sent(), QStringList{"00A4040000"});
    }
};

QTEST_MAIN(TWindowReaderTest)
#include "WindowReaderTest.moc"
