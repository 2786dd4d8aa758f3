// quillon-vcard --replay: a recorded run answered behind pcscd, for the window and other programs.
#pragma once

#include "LinkedCard.h"
#include "ReplayCard.h"

#include <functional>
#include <string>

namespace quillon::vcard {

/// The replayed card on the vpcd link: the ATR of the recording's first power-on, the recorded answers.
class TReplayedCard final : public TLinkedCard
{
public:
    /// Opens the recording; false with `error` set when it cannot be read or holds no power-on.
    bool Open(const std::string& path, replay::EMatch match, std::string& error);
    /// Where notes on answers that are not recorded ones go, as they happen.
    void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

    const TBytes& Atr() const override { return atr_; }
    // The recording stands for the card's whole life: power and reset change nothing in it.
    void PowerOn() override {}
    void PowerOff() override {}
    void Reset() override {}
    TBytes Transmit(const TBytes& command) override;

    /// What was asked and not found, for the end of the program: a count and the first commands.
    std::string MissedText() const;

private:
    replay::TReplayCard card_;
    replay::TReplayAnswer answer_;
    TBytes atr_;
    std::function<void(const std::string&)> trace_;
};

} // namespace quillon::vcard
