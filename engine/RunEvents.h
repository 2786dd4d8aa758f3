// What a run tells its listeners as it goes: the run and each of its lines starting and ending, every exchange
// with the card. The log, the report, JUnit and the live table each listen; none reads another's output.
#pragma once

#include "ScriptRun.h"

#include <cstdint>
#include <span>
#include <string>

namespace quillon {

/// One command on the wire and its answer.
struct TExchangeEvent
{
    std::span<const uint8_t> Command;  ///< as sent, wrapped by a secure channel when one is open
    std::span<const uint8_t> Response; ///< as received (data, SW1 SW2); empty when the exchange failed
    int32_t Result = 0;                ///< the card path's result code
    int64_t Microseconds = 0;
    bool Automatic = false; ///< a GET RESPONSE or a command sent again that the engine made by itself
};

/// How a run ended.
enum class ERunEnd
{
    Done,    ///< every line ran
    Stopped, ///< a stop request ended it
    Failed   ///< a line failed, or something other than a line (an exception) ended it
};

/// Listens to the runs of one engine (TApduEngine::AddObserver). Lines are the run's own lines, numbered from 1;
/// the lines of a .call'ed file belong to their .call line, and so do their exchanges.
class TRunObserver
{
public:
    virtual ~TRunObserver() = default;
    /// A run, or a card session's first piece, starts on `reader`.
    virtual void RunStarted(const std::string& /*reader*/) {}
    virtual void LineStarted(int /*number*/, const std::string& /*text*/) {}
    virtual void ExchangeDone(const TExchangeEvent& /*exchange*/) {}
    /// The card was powered on with `atr`, on PC/SC protocol `protocol` (pcsc::PROTOCOL_T0 or _T1).
    virtual void CardPoweredOn(std::span<const uint8_t> /*atr*/, uint32_t /*protocol*/) {}
    /// `result` is what ExecuteLine returned (0 or -1); `reason` says why a failed line failed.
    virtual void LineEnded(int /*number*/, int /*result*/, const TLineReason& /*reason*/) {}
    /// After the run's closing lines; `outcome` carries its counters, time and the failed line's reason.
    virtual void RunEnded(ERunEnd /*end*/, const TRunOutcome& /*outcome*/) {}
};

/// What every runner does around the run and each of its lines, so that all of them tell their observers alike.
/// RunObservedLine executes line `number` between its start and end events and keeps the reason of a failure in
/// `outcome`; an exception from the line ends it as failed with the exception's text, and is passed on.
void NotifyRunStarted(TApduEngine& engine, const std::string& reader);
int RunObservedLine(TApduEngine& engine, const std::string& line, int number, std::string& response,
                    TRunOutcome& outcome);
void NotifyRunEnded(TApduEngine& engine, ERunEnd end, const TRunOutcome& outcome);
/// The end of a run as its outcome tells it.
ERunEnd RunEndOf(const TRunOutcome& outcome);

/// Registers an observer with an engine for as long as it lives.
class TObserverScope
{
public:
    TObserverScope(TApduEngine& engine, TRunObserver& observer) : engine_(engine), observer_(observer)
    {
        engine_.AddObserver(&observer_);
    }
    ~TObserverScope() { engine_.RemoveObserver(&observer_); }
    TObserverScope(const TObserverScope&) = delete;
    TObserverScope& operator=(const TObserverScope&) = delete;

private:
    TApduEngine& engine_;
    TRunObserver& observer_;
};

} // namespace quillon
