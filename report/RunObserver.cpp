// Feeding the report and JUnit from the run's events.
#include "RunObserver.h"

#include "HexText.h"

namespace quillon {

TReportCounters TReportObserver::Counters() const
{
    // Counters come in status, data, syntax order and are read from the engine on each call. So
    // the snapshots at a line's start and end bracket what that line added.
    return {engine_.StatusErrors(), engine_.DataErrors(), engine_.SyntaxErrors()};
}

void TReportObserver::LineStarted(int number, const std::string& text)
{
    if (report_ != nullptr && report_->Begun())
        report_->BeginLine(number + offset_, text, Counters());
    if (junit_ != nullptr)
        junit_->BeginLine(number + offset_, text, Counters());
}

void TReportObserver::ExchangeDone(const TExchangeEvent& exchange)
{
    if (report_ == nullptr || !report_->Begun())
        return;
    command_ = HexText(exchange.Command);
    response_ = HexText(exchange.Response);
    // AddExchange receives views of these member strings.
    report_->AddExchange(command_, response_, exchange.Result, exchange.Microseconds, exchange.Automatic);
}

void TReportObserver::CardPoweredOn(std::span<const uint8_t> atr, uint32_t protocol)
{
    if (report_ == nullptr || !report_->Begun())
        return;
    // PC/SC protocol constants become report names; any other value reports as "other".
    const char* name = protocol == pcsc::PROTOCOL_T0 ? "T=0" : protocol == pcsc::PROTOCOL_T1 ? "T=1" : "other";
    report_->AddPowerOn(HexText(atr), name);
}

void TReportObserver::LineEnded(int /*number*/, int result, const TLineReason& reason)
{
    if (report_ != nullptr && report_->Begun())
        report_->EndLine(result, Counters(), reason.Text);
    if (junit_ != nullptr)
        junit_->EndLine(result, Counters(), reason.Text);
}

} // namespace quillon
