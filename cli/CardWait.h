// Waiting for a card to come into a reader or to be taken out of it, for --wait-card and --each-card: a wait on
// the card path's status-change call in short slices, so that Ctrl+C ends it.
#pragma once

#include "PcscApi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon::cli {

enum class TCardWaitEnd
{
    Reached,  ///< the reader is in the state waited for
    TimedOut, ///< the time ran out first
    Stopped,  ///< the stop request came first
    Failed,   ///< the card path failed (Code); a lost PC/SC service among others
};

struct TCardWaitResult
{
    TCardWaitEnd End = TCardWaitEnd::Failed;
    int32_t Code = pcsc::S_SUCCESS;
    std::vector<uint8_t> Atr; ///< the card's, when a card was waited for and came
};

/// How long a wait looks before it asks `stopped` again.
constexpr uint32_t CARD_WAIT_SLICE_MS = 200;

/// Waits on a context of its own (released before it returns) until `reader` holds a card (`wantCard`) or is
/// empty, for at most `timeoutMs` (pcsc::WAIT_FOREVER: no limit). A reader that is not there counts as empty.
TCardWaitResult WaitForCard(TPcscApi& pcsc, const std::string& reader, bool wantCard, uint32_t timeoutMs,
                            const std::function<bool()>& stopped);

} // namespace quillon::cli
