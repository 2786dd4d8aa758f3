// The kept log: lines stored back to back, handed to a view and a host through two hooks.
#include "LogBuffer.h"

#include <algorithm>

namespace quillon {

void TLogBuffer::AddLine(const std::string& text, int style)
{
    starts_.push_back(text_.size());
    text_.append(text);
    styles_.push_back(static_cast<uint8_t>(std::clamp(style, 0, logstyle::COUNT - 1)));
    widest_ = std::max(widest_, text.size());
}

void TLogBuffer::Refresh()
{
    if (onRefresh_)
        onRefresh_();
}

void TLogBuffer::PumpEvents()
{
    if (onPump_)
        onPump_();
}

void TLogBuffer::Clear()
{
    // A long run's log can hold hundreds of megabytes; a new run should not keep them reserved.
    text_.clear();
    text_.shrink_to_fit();
    starts_.clear();
    starts_.shrink_to_fit();
    styles_.clear();
    styles_.shrink_to_fit();
    widest_ = 0;
    if (onRefresh_)
        onRefresh_();
}

std::string_view TLogBuffer::LineBytes(int64_t line) const
{
    const auto index = static_cast<size_t>(line);
    const uint64_t begin = starts_[index];
    const uint64_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
    return std::string_view(text_).substr(begin, end - begin);
}

} // namespace quillon
