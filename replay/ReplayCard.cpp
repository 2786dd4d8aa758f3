// The replayed card: answers looked up in a report read as a stream, or through an index of its commands.
#include "ReplayCard.h"

#include "HexText.h"

#include <algorithm>

namespace quillon::replay {
namespace {

// Serves recorded answers through two readers over the same file. powerOns_ walks ahead, skipping
// exchanges, to hand out power-ons. exchanges_ either steps through the exchanges in order
// (strict), or, after Open has indexed each exchange's command hash to its offset, seeks back to
// read candidates (loose). An answer that is not found gets status 6F 00 with a note and is
// counted, and only the first MaxMissedKept of them are kept as hex.
constexpr const char* EndsHere = "the recording ends here";

uint64_t CommandHash(std::span<const uint8_t> bytes)
{
    // FNV-1a, 64 bits: equal commands meet; the rare collision is told apart by reading the recording.
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

bool TReplayCard::Open(const std::string& path, EMatch match, std::string& error)
{
    match_ = match;
    // Two readers keep separate positions, so handing out power-ons never moves the exchange
    // stream.
    if (!exchanges_.Open(path, error) || !powerOns_.Open(path, error))
        return false;
    // The head comes before any record: reading to the first power-on gives the reader's name too.
    TRecordingReader::EItem item;
    // This reads up to the first power-on. When there is none the loop ends at End, and PowerOn
    // will later return false.
    while ((item = powerOns_.Next()) == TRecordingReader::EItem::Exchange) {
    }
    if (item == TRecordingReader::EItem::Error) {
        error = powerOns_.Error();
        return false;
    }
    // The power-on already read is kept pending, so that the first PowerOn call hands it out
    // instead of reading past it.
    powerOnPending_ = item == TRecordingReader::EItem::PowerOn;
    readerName_ = powerOns_.ReaderName();
    if (match_ == EMatch::Strict)
        return true;
    // The loose index is built from one full pass. Offsets are appended in file order, so each
    // deque starts with the earliest recording, and commands that share a hash share a deque.
    while ((item = exchanges_.Next()) != TRecordingReader::EItem::End) {
        if (item == TRecordingReader::EItem::Error) {
            error = exchanges_.Error();
            return false;
        }
        if (item == TRecordingReader::EItem::Exchange)
            unused_[CommandHash(exchanges_.Exchange().Command)].push_back(exchanges_.ItemOffset());
    }
    return true;
}

bool TReplayCard::PowerOn(TRecordedPowerOn& on)
{
    if (!powerOnPending_) {
        TRecordingReader::EItem item;
        while ((item = powerOns_.Next()) == TRecordingReader::EItem::Exchange) {
        }
        powerOnPending_ = item == TRecordingReader::EItem::PowerOn;
    }
    if (powerOnPending_) {
        lastPowerOn_ = powerOns_.PowerOn();
        hadPowerOn_ = true;
        powerOnPending_ = false;
    }
    // Once the power-ons are used up, the last one is handed out again; a recording without any
    // returns false.
    if (!hadPowerOn_)
        return false;
    on = lastPowerOn_;
    return true;
}

void TReplayCard::Answer(std::span<const uint8_t> command, TReplayAnswer& answer)
{
    answer.Result = 0;
    answer.Response.clear();
    answer.Note.clear();
    if (match_ == EMatch::Strict)
        AnswerStrict(command, answer);
    else
        AnswerLoose(command, answer);
}

void TReplayCard::Take(const TRecordedExchange& recorded, TReplayAnswer& answer)
{
    answer.Result = recorded.Result;
    answer.Response = recorded.Response;
}

void TReplayCard::NotFound(std::span<const uint8_t> command, std::string note, TReplayAnswer& answer)
{
    ++missedCount_;
    if (missed_.size() < MaxMissedKept)
        missed_.push_back(HexText(command));
    answer.Result = 0;
    // Result 0 makes the caller see a successful exchange whose status word is 6F 00.
    answer.Response = {NotFoundSw1, NotFoundSw2};
    answer.Note = std::move(note);
}

void TReplayCard::AnswerStrict(std::span<const uint8_t> command, TReplayAnswer& answer)
{
    // After the recording has ended or failed, every later command gets the same note without
    // reading again.
    if (ended_) {
        NotFound(command, endNote_, answer);
        return;
    }
    TRecordingReader::EItem item;
    while ((item = exchanges_.Next()) == TRecordingReader::EItem::PowerOn) {
    }
    if (item != TRecordingReader::EItem::Exchange) {
        ended_ = true;
        endNote_ = item == TRecordingReader::EItem::Error ? exchanges_.Error() : EndsHere;
        NotFound(command, endNote_, answer);
        return;
    }
    const TRecordedExchange& recorded = exchanges_.Exchange();
    // The reader has already moved past this recording, so after a mismatch the next command is
    // compared with the next recording; matching does not resynchronise.
    if (!std::equal(command.begin(), command.end(), recorded.Command.begin(), recorded.Command.end())) {
        NotFound(command,
                 "the recording has " + HexText(recorded.Command) + " here, the script sent " + HexText(command),
                 answer);
        return;
    }
    Take(recorded, answer);
}

void TReplayCard::AnswerLoose(std::span<const uint8_t> command, TReplayAnswer& answer)
{
    const auto found = unused_.find(CommandHash(command));
    if (found != unused_.end()) {
        auto& offsets = found->second;
        // Each candidate is read again and compared in full, because different commands can share
        // a hash. The first one with equal bytes wins.
        for (auto at = offsets.begin(); at != offsets.end(); ++at) {
            // A candidate that cannot be read again stops the search, and the command is then
            // reported as not found.
            if (exchanges_.ReadItemAt(*at) != TRecordingReader::EItem::Exchange)
                break;
            const TRecordedExchange& recorded = exchanges_.Exchange();
            if (!std::equal(command.begin(), command.end(), recorded.Command.begin(), recorded.Command.end()))
                continue;
            Take(recorded, answer);
            // The used offset is removed so that it is never answered twice. The method returns at
            // once, so the invalidated iterators are not touched again.
            offsets.erase(at);
            if (offsets.empty())
                unused_.erase(found);
            return;
        }
    }
    NotFound(command, "the recording has no unused " + HexText(command), answer);
}

} // namespace quillon::replay
