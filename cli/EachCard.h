// quillon-cli --each-card: the scripts run on every card inserted into one reader, card after card, each card
// with its own log and report.
#pragma once

#include "CliApp.h"
#include "CliOptions.h"
#include "JunitReport.h"
#include "ReaderRun.h"

#include <string>
#include <vector>

namespace quillon::cli {

/// Waits for a card in the job's reader, runs the scripts on it, waits for it to be taken out, and again, until
/// a stop request or `options.CardCount` cards. A lost PC/SC service is waited out with a new context. Returns the
/// worst exit status over the cards (a stop request while waiting is the normal end and adds nothing).
int RunEachCard(const TReaderJob& job, const TCliOptions& options, const std::vector<TScript>& scripts,
                TCliEnvironment& environment, TJunitReport& junit, const std::string& started);

/// The file name stem of the `number`th card: "003-3B8A800180" (the number, then the ATR's first bytes in hex).
std::string CardFileStem(unsigned number, const std::vector<uint8_t>& atr);

} // namespace quillon::cli
