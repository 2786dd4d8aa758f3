// The card's side of the vpcd reader driver: a TCP client that carries control codes and APDUs to the card.
#pragma once

#include "VirtualCard.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace quillon::vcard {

/// vpcd control codes (one-byte messages).
namespace vpcd {
constexpr std::uint8_t POWER_OFF = 0;
constexpr std::uint8_t POWER_ON = 1;
constexpr std::uint8_t RESET = 2;
constexpr std::uint8_t GET_ATR = 4;
} // namespace vpcd

/// Where to connect and how to behave.
struct TLinkOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 35963;
    std::uint64_t removeAfter = 0; ///< close and stop after this many command APDUs; 0: never
    int verbosity = 0;
};

/// Connects to vpcd and serves the card until `stop` is set or the card is taken out; reconnects whenever the
/// connection closes or cannot be made (pcscd restarting). Returns the process exit status.
int RunVpcdLink(TLinkedCard& card, const TLinkOptions& options, const std::atomic<bool>& stop);

} // namespace quillon::vcard
