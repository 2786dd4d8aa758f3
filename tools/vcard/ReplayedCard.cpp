// The replayed card behind the vpcd link.
#include "ReplayedCard.h"

namespace quillon::vcard {

// Opens the recording through the replay card, then takes the ATR from its first recorded
// power-on. If either step fails, `error` says why and the ATR stays as it was.
bool TReplayedCard::Open(const std::string& path, replay::EMatch match, std::string& error)
{
    if (!card_.Open(path, match, error))
        return false;
    replay::TRecordedPowerOn on;
    if (!card_.PowerOn(on)) {
        error = path + ": the recording holds no power-on, so no ATR to answer with";
        return false;
    }
    atr_ = on.Atr;
    return true;
}

TBytes TReplayedCard::Transmit(const TBytes& command)
{
    // Answer writes into the member answer_. Its Result, Note and Response are all read below, and
    // Response is what goes back over vpcd.
    card_.Answer(command, answer_);
    // vpcd carries answers only: an exchange that failed in the recording cannot fail the same way here.
    if (answer_.Result != 0 && answer_.Note.empty()) {
        answer_.Response = {replay::NotFoundSw1, replay::NotFoundSw2};
        answer_.Note = "the recorded exchange failed on its card path; answered 6F00";
    }
    if (!answer_.Note.empty() && trace_)
        trace_(answer_.Note);
    return answer_.Response;
}

// MissedCount can exceed the size of Missed, which holds only the first commands. The last line
// reports the difference: for example, 12 missed with 10 listed adds "... and 2 more".
std::string TReplayedCard::MissedText() const
{
    if (card_.MissedCount() == 0)
        return "every command asked was found in the recording\n";
    std::string text = std::to_string(card_.MissedCount()) + " command(s) asked and not found in the recording:\n";
    for (const auto& command : card_.Missed())
        text += "  " + command + "\n";
    if (card_.MissedCount() > card_.Missed().size())
        text += "  ... and " + std::to_string(card_.MissedCount() - card_.Missed().size()) + " more\n";
    return text;
}

} // namespace quillon::vcard
