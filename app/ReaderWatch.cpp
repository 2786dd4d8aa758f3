// The reader watch: status-change looks with a zero time-out, each starting from what the last one saw.
#include "ReaderWatch.h"

#include "PcscErrorText.h"

#include <QTimer>

namespace quillon::ui {
namespace {

TCardState StateOf(uint32_t event)
{
    if ((event & (pcsc::STATE_UNKNOWN | pcsc::STATE_UNAVAILABLE)) != 0)
        return TCardState::NoReader;
    if ((event & pcsc::STATE_MUTE) != 0)
        return TCardState::Mute;
    if ((event & pcsc::STATE_PRESENT) != 0)
        return (event & pcsc::STATE_EXCLUSIVE) != 0 ? TCardState::InUse : TCardState::Present;
    if ((event & pcsc::STATE_EMPTY) != 0)
        return TCardState::Empty;
    return TCardState::Unknown;
}

QString Hex(const std::vector<uint8_t>& bytes)
{
    QString text;
    for (const uint8_t byte : bytes)
        text += QStringLiteral("%1 ").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    return text.trimmed();
}

} // namespace

QString CardStateText(TCardState state)
{
    switch (state) {
    case TCardState::NoReader:
        return QStringLiteral("No reader");
    case TCardState::Empty:
        return QStringLiteral("No card");
    case TCardState::Present:
        return QStringLiteral("Card present");
    case TCardState::InUse:
        return QStringLiteral("Card in use by another program");
    case TCardState::Mute:
        return QStringLiteral("Mute card");
    case TCardState::Unknown:
        break;
    }
    return {};
}

// The timer is only created here; SetPath starts it once a card path is set. A tick that comes
// while paused looks at nothing.
TReaderWatch::TReaderWatch(QObject* parent) : QObject(parent)
{
    setObjectName("ReaderWatch");
    timer_ = new QTimer(this);
    timer_->setObjectName("ReaderWatchTimer");
    timer_->setInterval(INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (!paused_)
            Look(0);
    });
}

TReaderWatch::~TReaderWatch()
{
    Release();
}

// The context is given back only when both a path and a context exist. Resetting it to 0 makes the
// next Look establish a new one.
void TReaderWatch::Release()
{
    if (pcsc_ != nullptr && context_ != 0)
        pcsc_->ReleaseContext(context_);
    context_ = 0;
}

// The old path's context is given back before switching. Everything seen is forgotten, so the
// first look on the new path starts unaware of the reader and of the list. The timer runs only
// while a path is set.
void TReaderWatch::SetPath(TPcscApi* pcsc)
{
    Release();
    pcsc_ = pcsc;
    away_ = false;
    state_ = TCardState::Unknown;
    atr_.clear();
    entries_[0] = TReaderState{};
    entries_[1] = TReaderState{};
    if (pcsc_ != nullptr)
        timer_->start();
    else
        timer_->stop();
}

// Setting the same name again keeps what was seen. A new name resets only the reader's entry, so
// the count of the plug-and-play entry stays and later changes to it are still noticed.
void TReaderWatch::SetReader(const std::string& reader)
{
    if (reader == reader_)
        return;
    reader_ = reader;
    entries_[0] = TReaderState{};
    state_ = TCardState::Unknown;
}

// At most ATR_CAPACITY bytes are copied. The ATR is kept only for Present and InUse, and
// StateChanged is emitted only when the state or the ATR differs from the last one shown.
void TReaderWatch::Show(TCardState state, const uint8_t* atr, uint32_t atrLength)
{
    std::vector<uint8_t> bytes(atr, atr + std::min(atrLength, pcsc::ATR_CAPACITY));
    if (state != TCardState::Present && state != TCardState::InUse)
        bytes.clear();
    if (state == state_ && bytes == atr_)
        return;
    state_ = state;
    atr_ = std::move(bytes);
    emit StateChanged(state_, Hex(atr_));
}

void TReaderWatch::Look(uint32_t timeoutMs)
{
    if (pcsc_ == nullptr)
        return;
    // The context is established lazily. On failure, a lost service is reported once, guarded by
    // away_; other failures are silent and tried again at the next tick.
    if (context_ == 0) {
        const int32_t code = pcsc_->EstablishContext(pcsc::SCOPE_USER, context_);
        if (code != pcsc::S_SUCCESS) {
            context_ = 0;
            if (ServiceLost(code) && !away_) {
                away_ = true;
                Show(TCardState::Unknown, nullptr, 0);
                emit ServiceGone(QString::fromStdString(PcscErrorText(code)));
            }
            return;
        }
        // A fresh context starts both entries over as unaware, so the next call reports the
        // current state instead of waiting for a change.
        entries_[0] = TReaderState{};
        entries_[1] = TReaderState{};
        if (away_) {
            away_ = false;
            emit ServiceBack();
        }
    }
    // The pointer is set on every look because reader_ may have been replaced by SetReader since
    // the last one.
    entries_[0].Reader = reader_.c_str();
    entries_[1].Reader = pcsc::PNP_NOTIFICATION;
    // Without a reader chosen, or with one that is not plugged in, only the list is watched: the service refuses the
    // whole call for a reader it does not know.
    const bool withReader = !reader_.empty() && state_ != TCardState::NoReader;
    TReaderState* first = withReader ? &entries_[0] : &entries_[1];
    const uint32_t count = withReader ? 2 : 1;
    // This is saved before the call, which overwrites the entry; the comparison below needs what
    // the last look saw.
    const uint32_t pnpBefore = entries_[1].CurrentState;
    int32_t code = pcsc_->GetStatusChange(context_, timeoutMs, first, count);
    // A reader the service does not know is shown as NoReader. From then on, withReader is false
    // and only the list is watched.
    if (code == pcsc::E_UNKNOWN_READER && withReader) {
        Show(TCardState::NoReader, nullptr, 0);
        return;
    }
    // A time-out means nothing changed since the last look.
    if (code == pcsc::E_TIMEOUT)
        return;
    if (code != pcsc::S_SUCCESS) {
        if (ServiceLost(code)) {
            // The next tick establishes a new context, once the service is back.
            Release();
            away_ = true;
            Show(TCardState::Unknown, nullptr, 0);
            emit ServiceGone(QString::fromStdString(PcscErrorText(code)));
        }
        return;
    }
    // Each entry's current state becomes what was just seen, without the changed flag, so the next
    // call waits for a change from here.
    for (uint32_t i = 0; i < count; ++i)
        first[i].CurrentState = first[i].EventState & ~pcsc::STATE_CHANGED;
    if (withReader)
        Show(StateOf(entries_[0].EventState), entries_[0].Atr, entries_[0].AtrLength);
    // The first look only learns the count; a later change of it is a reader plugged in or out.
    if (pnpBefore != pcsc::STATE_UNAWARE && (entries_[1].CurrentState >> 16) != (pnpBefore >> 16)) {
        emit ReadersChanged();
        // A reader that came back is watched again.
        if (state_ == TCardState::NoReader) {
            // Clearing NoReader makes withReader true again at the next look. The reset entry then
            // starts unaware of the returned reader.
            entries_[0] = TReaderState{};
            state_ = TCardState::Unknown;
        }
    }
}

} // namespace quillon::ui
