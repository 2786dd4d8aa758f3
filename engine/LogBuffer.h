// A log sink that keeps every line with its style, compactly (one byte string and two small arrays), for a view
// to paint and for find, copy and save to read. Plain C++: the window paints it, a runner without a window can
// keep its log in it the same way.
#pragma once

#include "libApduEngine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class TLogBuffer final : public TLogSink
{
public:
    /// Copies the line; a view shows it at the next Refresh.
    void AddLine(const std::string& text, int style) override;
    /// Tells the view (SetOnRefresh) that lines were added.
    void Refresh() override;
    /// Hands the engine's per-line pause to the host (SetOnPump), which decides how often to handle events.
    void PumpEvents() override;

    /// Called by Refresh and Clear; the view lays out the lines added so far.
    void SetOnRefresh(std::function<void()> hook) { onRefresh_ = std::move(hook); }
    void SetOnPump(std::function<void()> hook) { onPump_ = std::move(hook); }

    /// Drops every line and gives the memory back.
    void Clear();
    int64_t LineCount() const { return static_cast<int64_t>(styles_.size()); }
    /// The line's bytes as the engine wrote them; `line` must be below LineCount.
    std::string_view LineBytes(int64_t line) const;
    int LineStyle(int64_t line) const { return styles_[static_cast<size_t>(line)]; }
    /// Length in bytes of the longest line, for a horizontal scroll range.
    size_t Widest() const { return widest_; }

private:
    std::string text_;             // every line's bytes, back to back
    std::vector<uint64_t> starts_; // where each line begins in text_
    std::vector<uint8_t> styles_;
    size_t widest_ = 0;
    std::function<void()> onRefresh_;
    std::function<void()> onPump_;
};

} // namespace quillon
