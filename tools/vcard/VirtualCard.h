// The simulated card: ATR, power state, applet selection and the T=0 / T=1 shaping of every answer.
#pragma once

#include "Applet.h"
#include "ChallengeSource.h"
#include "LinkedCard.h"

#include <memory>
#include <vector>

namespace quillon::vcard {

/// Transmission protocol the card announces in its ATR and follows in its answers.
enum class ETransport
{
    T0,
    T1
};

/// The ATR the card uses unless told otherwise: it announces only the given protocol.
/// On T=1 its historical bytes also announce command chaining and extended Lc and Le fields (card capabilities),
/// unless `announceExtended` is false; T=0 carries no extended commands and never announces them.
TBytes DefaultAtr(ETransport transport, bool announceExtended = true);

/// A card with applets; bytes in, bytes out, no I/O of its own.
class TVirtualCard final : public TLinkedCard
{
public:
    TVirtualCard(TBytes atr, ETransport transport, TChallengeSource challenges);

    /// Adds an applet; the first one added is selected at power-on.
    void Install(std::unique_ptr<TApplet> applet);

    const TBytes& Atr() const override { return atr_; }
    ETransport Transport() const { return transport_; }
    TChallengeSource& Challenges() { return challenges_; }

    /// Power-on, power-off and warm reset all bring the card to its power-on state.
    void PowerOn() override;
    void PowerOff() override;
    void Reset() override;

    /// Answers one command APDU with its data and SW1 SW2.
    TBytes Transmit(const TBytes& command) override;

    /// Trace lines of the card and its applets.
    void SetTrace(TTrace trace);

    /// Fault injection, as a noisy line would do it: the N-th command to arrive (counted from 1 since the card
    /// was built) has the lowest bit of its first data byte (its last byte when it has no data) flipped before the
    /// card reads it, and the N-th answer the lowest bit of its first byte. 0 leaves the exchanges alone.
    void SetFaults(std::uint64_t garbleCommand, std::uint64_t garbleResponse);

private:
    TBytes Answer(const TBytes& raw);
    TResponse Dispatch(const TCommandApdu& command);
    TResponse SelectByName(const TCommandApdu& command);
    TResponse GetChallenge(const TCommandApdu& command);
    TResponse GetResponse(const TCommandApdu& command);
    TResponse Shape(const TCommandApdu& command, TResponse response);
    void Note(const std::string& text) const;

    TBytes atr_;
    ETransport transport_;
    TChallengeSource challenges_;
    std::vector<std::unique_ptr<TApplet>> applets_;
    TApplet* selected_ = nullptr;
    // T=0: data waiting for GET RESPONSE and the status word that ends it.
    TBytes pending_;
    std::uint16_t pendingSw_ = sw::OK;
    TTrace trace_;
    std::uint64_t transmitted_ = 0;
    std::uint64_t garbleCommand_ = 0;
    std::uint64_t garbleResponse_ = 0;
};

} // namespace quillon::vcard
