// A card that answers from a recorded run: each command gets the recorded answer of the same command at the same
// place (strict), or of the first unused recording of that command (loose). Used in the process by quillon-cli
// and behind pcscd by quillon-vcard.
#pragma once

#include "RecordingReader.h"

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon::replay {

/// How commands find their recorded answers.
enum class EMatch
{
    Strict, ///< the command must be the one recorded at its place
    Loose   ///< any unused recording of the same command, the first one first
};

/// What the card answers to one command.
struct TReplayAnswer
{
    int32_t Result = 0; ///< the recorded result code (0: the exchange succeeded)
    TBytes Response;    ///< data, SW1 SW2
    std::string Note;   ///< why the answer is not a recorded one; empty when it is
};

/// The status word of an answer that is not in the recording.
constexpr uint8_t NotFoundSw1 = 0x6F;
constexpr uint8_t NotFoundSw2 = 0x00;

class TReplayCard
{
public:
    /// Opens the recording; false with `error` set when it cannot be read. Loose matching reads the report once
    /// here to index its commands (a few bytes a command; the answers stay in the file).
    bool Open(const std::string& path, EMatch match, std::string& error);

    /// The recorded reader's name.
    const std::string& ReaderName() const { return readerName_; }
    /// The next recorded power-on, or the last one again once they are used up; false when the recording has none.
    bool PowerOn(TRecordedPowerOn& on);
    /// The answer to `command`.
    void Answer(std::span<const uint8_t> command, TReplayAnswer& answer);

    /// Commands asked for and not found in the recording.
    uint64_t MissedCount() const { return missedCount_; }
    /// The first of them (up to MaxMissedKept), as hex.
    const std::vector<std::string>& Missed() const { return missed_; }
    static constexpr size_t MaxMissedKept = 100;

private:
    void NotFound(std::span<const uint8_t> command, std::string note, TReplayAnswer& answer);
    void AnswerStrict(std::span<const uint8_t> command, TReplayAnswer& answer);
    void AnswerLoose(std::span<const uint8_t> command, TReplayAnswer& answer);
    void Take(const TRecordedExchange& recorded, TReplayAnswer& answer);

    EMatch match_ = EMatch::Strict;
    std::string readerName_;
    TRecordingReader exchanges_;
    TRecordingReader powerOns_;
    bool powerOnPending_ = false;
    bool hadPowerOn_ = false;
    TRecordedPowerOn lastPowerOn_;
    bool ended_ = false;
    std::string endNote_;
    // Loose: where each command's unused recordings begin in the file, by a hash of the command.
    std::unordered_map<uint64_t, std::deque<uint64_t>> unused_;
    uint64_t missedCount_ = 0;
    std::vector<std::string> missed_;
};

} // namespace quillon::replay
