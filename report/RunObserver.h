// The run's events written into the JSON report and the JUnit suite of one reader: lines with their result and
// reason, and every exchange, as the run tells them.
#pragma once

#include "JunitReport.h"
#include "RunEvents.h"
#include "RunReport.h"

namespace quillon {

/// Listens to one engine's runs on behalf of a report and a JUnit suite (either may be null or not begun). The
/// host still begins and ends each script, since it knows the script's file and how its run ended.
class TReportObserver final : public TRunObserver
{
public:
    TReportObserver(const TApduEngine& engine, TRunReport* report, TJunitSuite* junit)
        : engine_(engine), report_(report), junit_(junit)
    {
    }

    /// The number the report gives the run's first line, for hosts whose runs are pieces of a longer one (a session
    /// of one line at a time); 1 by default.
    void SetFirstLineNumber(int number) { offset_ = number - 1; }

    void LineStarted(int number, const std::string& text) override;
    void ExchangeDone(const TExchangeEvent& exchange) override;
    void CardPoweredOn(std::span<const uint8_t> atr, uint32_t protocol) override;
    void LineEnded(int number, int result, const TLineReason& reason) override;

private:
    TReportCounters Counters() const;

    const TApduEngine& engine_;
    TRunReport* report_;
    TJunitSuite* junit_;
    int offset_ = 0;
    std::string command_;
    std::string response_;
};

} // namespace quillon
