// The plug-in point of the virtual card: an applet answers the commands sent while it is selected.
#pragma once

#include "Apdu.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::vcard {

/// Receives one line of trace text (what the card did and why it refused something).
using TTrace = std::function<void(const std::string&)>;

/// An application on the card, selected by one of its AIDs.
class TApplet
{
public:
    virtual ~TApplet() = default;

    /// The AIDs this applet answers to; the first is its own.
    virtual std::vector<TBytes> Aids() const = 0;

    /// SELECT chose this applet under `aid` (one of `Aids()`); the answer's data is its FCI.
    virtual TResponse Select(const TBytes& aid) = 0;

    /// Another SELECT moved away from this applet.
    virtual void Deselect() {}

    /// Power-on or reset of the card.
    virtual void Reset() {}

    /// Admits a command before the card acts on it: checks and strips secure messaging. Returns the status word
    /// that refuses the command, or nothing to let it through (possibly changed). Without secure messaging of
    /// its own an applet refuses every command that claims it.
    virtual std::optional<std::uint16_t> Admit(TCommandApdu& command)
    {
        if (command.cla & CLA_SECURE_MESSAGING)
            return sw::SM_NOT_SUPPORTED;
        return std::nullopt;
    }

    /// Gives the answer to a command this applet admitted its secure-messaging form, e.g. with an R-MAC.
    virtual TResponse Seal(const TCommandApdu& command, TResponse response)
    {
        (void)command;
        return response;
    }

    /// Answers a command that the card itself does not handle.
    virtual TResponse Process(const TCommandApdu& command) = 0;

    void SetTrace(TTrace trace) { trace_ = std::move(trace); }

protected:
    void Note(const std::string& text) const
    {
        if (trace_)
            trace_(text);
    }

private:
    TTrace trace_;
};

} // namespace quillon::vcard
