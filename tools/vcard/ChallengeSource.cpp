// Challenge generation of the virtual card.
#include "ChallengeSource.h"

namespace quillon::vcard {

// The factories fix a mode, and Next fills each request from it. Fixed repeats the stored bytes in
// a cycle. Seeded takes one byte from each draw of a 64-bit Mersenne Twister, so equal seeds give
// equal sequences. Random opens a std::random_device on every call.
TChallengeSource TChallengeSource::Random()
{
    return TChallengeSource(EMode::Random);
}

TChallengeSource TChallengeSource::Seeded(std::uint64_t seed)
{
    TChallengeSource s(EMode::Seeded);
    s.generator_.seed(seed);
    return s;
}

TChallengeSource TChallengeSource::Fixed(TBytes value)
{
    TChallengeSource s(EMode::Fixed);
    s.fixed_ = std::move(value);
    // An empty value becomes one zero byte so the modulo in Next has a nonzero divisor.
    if (s.fixed_.empty())
        s.fixed_.push_back(0x00);
    return s;
}

TBytes TChallengeSource::Next(std::size_t count)
{
    TBytes out(count);
    switch (mode_) {
    case EMode::Fixed:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = fixed_[i % fixed_.size()];
        break;
    case EMode::Seeded:
        for (auto& b : out)
            b = static_cast<std::uint8_t>(generator_() >> 56);
        break;
    case EMode::Random: {
        std::random_device device;
        for (auto& b : out)
            b = static_cast<std::uint8_t>(device());
        break;
    }
    }
    return out;
}

} // namespace quillon::vcard
