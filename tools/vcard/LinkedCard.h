// What the vpcd link drives: a card with power states, an ATR and answers, simulated or replayed.
#pragma once

#include "Bytes.h"

namespace quillon::vcard {

/// A card behind the vpcd link; bytes in, bytes out, no I/O of its own.
class TLinkedCard
{
public:
    virtual ~TLinkedCard() = default;
    virtual const TBytes& Atr() const = 0;
    /// Power-on, power-off and warm reset.
    virtual void PowerOn() = 0;
    virtual void PowerOff() = 0;
    virtual void Reset() = 0;
    /// Answers one command APDU with its data and SW1 SW2.
    virtual TBytes Transmit(const TBytes& command) = 0;
};

} // namespace quillon::vcard
