// The chosen reader's state for the status bar, and readers plugged in or out, looked at on the window's thread by
// a timer with a zero time-out, so that the window never blocks on it; and the recovery of a restarted PC/SC service.
#pragma once

#include "PcscApi.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QTimer;

namespace quillon::ui {

/// What the status bar says of a reader.
enum class TCardState
{
    Unknown, ///< nothing looked at yet, or the service is away
    NoReader,
    Empty,
    Present,
    InUse, ///< another program holds the card exclusively
    Mute,
};

/// The status bar's words for a state.
QString CardStateText(TCardState state);

/// Looks at one reader and at the reader list on a context of its own, every interval while a card path is set.
class TReaderWatch final : public QObject
{
    Q_OBJECT
public:
    static constexpr int INTERVAL_MS = 200;

    explicit TReaderWatch(QObject* parent = nullptr);
    ~TReaderWatch() override;

    /// The card path to look through (null: none, the watch rests); its context is given back first.
    void SetPath(TPcscApi* pcsc);
    /// The reader to watch, by its name as listed.
    void SetReader(const std::string& reader);
    /// While paused (a remote reader during a run), ticks look at nothing: a look costs round trips on the wire.
    void SetPaused(bool paused) { paused_ = paused; }

    TCardState State() const { return state_; }
    const std::vector<uint8_t>& Atr() const { return atr_; }
    /// Whether the service was lost and is not back yet.
    bool ServiceAway() const { return away_; }

    /// One look now, waiting at most `timeoutMs` for a change (0: none); what it sees is signalled as a tick's is.
    void Look(uint32_t timeoutMs = 0);

signals:
    void StateChanged(quillon::ui::TCardState state, const QString& atr);
    /// The number of readers changed.
    void ReadersChanged();
    /// The PC/SC service went away (`reason`), or came back with a new context of the watch's own.
    void ServiceGone(const QString& reason);
    void ServiceBack();

private:
    void Release();
    void Show(TCardState state, const uint8_t* atr, uint32_t atrLength);

    QTimer* timer_ = nullptr;
    TPcscApi* pcsc_ = nullptr;
    uint32_t context_ = 0;
    std::string reader_;
    TReaderState entries_[2];
    TCardState state_ = TCardState::Unknown;
    std::vector<uint8_t> atr_;
    bool away_ = false;
    bool paused_ = false;
};

} // namespace quillon::ui
