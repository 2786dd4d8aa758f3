// Where the card's challenges come from: the system's random source, a seeded generator or a fixed value.
#pragma once

#include "Bytes.h"

#include <cstdint>
#include <random>

namespace quillon::vcard {

/// Produces card challenges; seeded and fixed sources make a card run repeatable.
class TChallengeSource
{
public:
    /// Unpredictable challenges from the system's random source.
    static TChallengeSource Random();
    /// The same sequence of challenges for the same seed.
    static TChallengeSource Seeded(std::uint64_t seed);
    /// Every challenge is `value` (repeated or cut to the length asked for).
    static TChallengeSource Fixed(TBytes value);

    /// The next `count` challenge bytes.
    TBytes Next(std::size_t count);
    bool IsFixed() const { return mode_ == EMode::Fixed; }

private:
    enum class EMode
    {
        Random,
        Seeded,
        Fixed
    };
    explicit TChallengeSource(EMode mode) : mode_(mode) {}

    EMode mode_;
    std::mt19937_64 generator_;
    TBytes fixed_;
};

} // namespace quillon::vcard
