// What is in each reader: found by connecting in shared mode, so it works the same for this machine's readers
// and for those of a network reader daemon, through the card seam alone.
#pragma once

#include "PcscApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::cli {

/// A reader's state as -l -v shows it.
enum class TSlotState
{
    Empty,
    CardPresent,
    InUse, ///< another program holds the card exclusively
    Mute,  ///< a card that does not answer the reset
    Unknown,
};

/// The state's words in the listing.
const char* SlotStateText(TSlotState state);

struct TReaderStatus
{
    std::string Name;
    TSlotState State = TSlotState::Unknown;
    std::string Atr;  ///< upper-case hex pairs with blanks; empty when no card answered
    int32_t Code = 0; ///< the connect's result code, for the Unknown state
    bool HoldsCard() const
    {
        return State == TSlotState::CardPresent || State == TSlotState::InUse || State == TSlotState::Mute;
    }
};

/// Lists the readers of `pcsc` with their states. A card found is left as it was (connect and disconnect
/// without reset). False with `code` set when the listing itself failed.
bool ProbeReaders(TPcscApi& pcsc, std::vector<TReaderStatus>& readers, int32_t& code);

/// Only the names of the readers; false with `code` set when the listing failed.
bool ListReaderNames(TPcscApi& pcsc, std::vector<std::string>& names, int32_t& code);

} // namespace quillon::cli
