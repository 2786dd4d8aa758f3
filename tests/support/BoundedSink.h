// A log sink for benchmarks: keeps the lines as a log view would, without layout, and starts over when full so
// that a long measurement costs the same per line.
#pragma once

#include "libApduEngine.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quillon {

template <std::size_t Capacity> class TBoundedSink final : public TLogSink
{
public:
    void AddLine(const std::string& text, int style) override
    {
        if (lines_.size() == Capacity)
            lines_.clear();
        lines_.push_back({text, style});
    }
    void Refresh() override {}
    void PumpEvents() override {}

private:
    struct TLine
    {
        std::string Text;
        int Style;
    };
    std::vector<TLine> lines_;
};

} // namespace quillon
