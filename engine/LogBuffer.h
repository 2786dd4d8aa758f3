// A log sink that keeps every line with its style for a view to paint and for find, copy and save to read. The
// newest lines stay in memory, compactly (one byte string and two small arrays); older ones go to a scratch file in
// the user's runtime folder and are read back, a block at a time, when asked for. Plain C++: the window paints it,
// a runner without a window can keep its log in it the same way.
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
    /// Lines kept in memory before the older half goes to the scratch file, and the same bound in bytes.
    static constexpr size_t DEFAULT_MEMORY_LINES = 1 << 16;
    static constexpr size_t DEFAULT_MEMORY_BYTES = 8 << 20;

    /// `scratchFolder` empty: $XDG_RUNTIME_DIR, else the system's temporary folder.
    explicit TLogBuffer(size_t memoryLines = DEFAULT_MEMORY_LINES, size_t memoryBytes = DEFAULT_MEMORY_BYTES,
                        std::string scratchFolder = {});
    ~TLogBuffer() override;
    TLogBuffer(const TLogBuffer&) = delete;
    TLogBuffer& operator=(const TLogBuffer&) = delete;

    /// Copies the line; a view shows it at the next Refresh.
    void AddLine(const std::string& text, int style) override;
    /// Tells the view (SetOnRefresh) that lines were added.
    void Refresh() override;
    /// Hands the engine's per-line pause to the host (SetOnPump), which decides how often to handle events.
    void PumpEvents() override;

    /// Called by Refresh and Clear; the view lays out the lines added so far.
    void SetOnRefresh(std::function<void()> hook) { onRefresh_ = std::move(hook); }
    void SetOnPump(std::function<void()> hook) { onPump_ = std::move(hook); }

    /// Drops every line, empties the scratch file and gives the memory back.
    void Clear();
    int64_t LineCount() const { return static_cast<int64_t>(spilledLines_ + styles_.size()); }
    /// The line's bytes as the engine wrote them; `line` must be below LineCount. The view stays valid until the
    /// next call of LineBytes or LineStyle that reads another part of the scratch file, or until lines are added.
    std::string_view LineBytes(int64_t line) const;
    int LineStyle(int64_t line) const;
    /// Length in bytes of the longest line, for a horizontal scroll range.
    size_t Widest() const { return widest_; }
    /// Lines now in the scratch file (the oldest ones).
    int64_t SpilledLineCount() const { return static_cast<int64_t>(spilledLines_); }

private:
    /// Lines of the scratch file read back together.
    static constexpr size_t BLOCK_LINES = 256;
    struct TBlock
    {
        uint64_t FirstLine = 0;
        uint64_t Offset = 0; ///< in the scratch file
    };
    struct TCachedBlock
    {
        int64_t Block = -1;
        std::string Text;
        std::vector<uint32_t> Starts;
        std::vector<uint8_t> Styles;
        std::string Error; ///< why the block could not be read back
    };

    void Spill();
    bool OpenScratch();
    const TCachedBlock& Cached(uint64_t line, size_t& index) const;

    size_t memoryLines_;
    size_t memoryBytes_;
    std::string scratchFolder_;
    int scratch_ = -1;           // descriptor of the scratch file, unlinked as soon as it is made
    bool scratchFailed_ = false; // once the file cannot be written, every line stays in memory
    uint64_t scratchSize_ = 0;
    uint64_t spilledLines_ = 0;
    std::vector<TBlock> blocks_;
    mutable TCachedBlock cache_[2];
    mutable size_t nextCache_ = 0;

    std::string text_;             // the lines in memory, back to back
    std::vector<uint64_t> starts_; // where each line in memory begins in text_
    std::vector<uint8_t> styles_;
    size_t widest_ = 0;
    std::function<void()> onRefresh_;
    std::function<void()> onPump_;
};

} // namespace quillon
