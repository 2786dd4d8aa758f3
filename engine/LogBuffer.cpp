// The kept log: the newest lines back to back in memory, older ones in an unlinked scratch file, handed to a view and
// a host through two hooks.
#include "LogBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quillon {

namespace {

// A record of the scratch file: style byte, length (4 bytes, little-endian), the line's bytes.
constexpr size_t RECORD_HEAD = 5;
constexpr std::string_view SCRATCH_PREFIX = "quillon-log-";

bool WriteAll(int fd, const std::string& data, uint64_t offset)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

TLogBuffer::TLogBuffer(size_t memoryLines, size_t memoryBytes, std::string scratchFolder)
    : memoryLines_(std::max<size_t>(memoryLines, 2)), memoryBytes_(std::max<size_t>(memoryBytes, 1)),
      scratchFolder_(std::move(scratchFolder))
{
}

TLogBuffer::~TLogBuffer()
{
    if (scratch_ >= 0)
        ::close(scratch_);
}

bool TLogBuffer::OpenScratch()
{
    if (scratch_ >= 0)
        return true;
    if (scratchFailed_)
        return false;
    std::string folder = scratchFolder_;
    if (folder.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code tempError;
        folder =
            runtime != nullptr && *runtime == '/' ? runtime : std::filesystem::temp_directory_path(tempError).string();
    }
    // A name left by a window that died between making its file and unlinking it goes now. Removing the name of
    // a file another window still holds open is harmless: that window keeps its descriptor.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string leftover = entry.path().filename().string();
        if (leftover.size() == SCRATCH_PREFIX.size() + 6 && leftover.starts_with(SCRATCH_PREFIX))
            std::filesystem::remove(entry.path(), ec);
    }
    // Unlinked at once, readable by its owner only: the file goes when the window closes or dies, and the lines
    // of a run (keys among them, perhaps) never lie about under a name another program could open.
    std::string name = folder + "/" + std::string(SCRATCH_PREFIX) + "XXXXXX";
    scratch_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (scratch_ < 0) {
        scratchFailed_ = true;
        return false;
    }
    ::fchmod(scratch_, S_IRUSR | S_IWUSR);
    ::unlink(name.c_str());
    return true;
}

void TLogBuffer::AddLine(const std::string& text, int style)
{
    starts_.push_back(text_.size());
    text_.append(text);
    styles_.push_back(static_cast<uint8_t>(std::clamp(style, 0, logstyle::COUNT - 1)));
    widest_ = std::max(widest_, text.size());
    if (!scratchFailed_ && (styles_.size() >= 2 * memoryLines_ || text_.size() >= 2 * memoryBytes_) &&
        styles_.size() >= 2)
        Spill();
}

// The older half of the lines in memory goes to the end of the scratch file, in blocks of BLOCK_LINES lines.
void TLogBuffer::Spill()
{
    if (!OpenScratch())
        return;
    size_t count = styles_.size() / 2;
    // By bytes: as many old lines as make up half the text, at least one.
    if (text_.size() >= 2 * memoryBytes_) {
        const auto half = std::upper_bound(starts_.begin(), starts_.end(), text_.size() / 2);
        count = std::max<size_t>(1, static_cast<size_t>(half - starts_.begin()) - 1);
    }
    // Written in pieces, so that spilling costs little memory of its own.
    constexpr size_t PIECE = 1 << 20;
    std::string records;
    uint64_t written = 0;
    std::vector<TBlock> blocks;
    const uint64_t end = count < starts_.size() ? starts_[count] : text_.size();
    records.reserve(PIECE + RECORD_HEAD);
    for (size_t i = 0; i < count; ++i) {
        if (i % BLOCK_LINES == 0)
            blocks.push_back({spilledLines_ + i, scratchSize_ + written + records.size()});
        const uint64_t begin = starts_[i];
        const uint64_t next = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
        const auto length = static_cast<uint32_t>(next - begin);
        const char head[RECORD_HEAD] = {
            static_cast<char>(styles_[i]), static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
            static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
        records.append(head, RECORD_HEAD);
        records.append(text_, static_cast<size_t>(begin), length);
        if (records.size() >= PIECE || i + 1 == count) {
            // A full disk keeps the lines in memory: the log loses nothing, it only stops being bounded.
            if (!WriteAll(scratch_, records, scratchSize_ + written)) {
                scratchFailed_ = true;
                return;
            }
            written += records.size();
            records.clear();
        }
    }
    scratchSize_ += written;
    blocks_.insert(blocks_.end(), blocks.begin(), blocks.end());
    spilledLines_ += count;
    text_.erase(0, static_cast<size_t>(end));
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(count));
    for (uint64_t& start : starts_)
        start -= end;
    styles_.erase(styles_.begin(), styles_.begin() + static_cast<std::ptrdiff_t>(count));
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
    if (scratch_ >= 0 && ::ftruncate(scratch_, 0) != 0) {
        ::close(scratch_);
        scratch_ = -1;
    }
    scratchSize_ = 0;
    spilledLines_ = 0;
    blocks_.clear();
    blocks_.shrink_to_fit();
    for (TCachedBlock& cached : cache_)
        cached = TCachedBlock();
    if (onRefresh_)
        onRefresh_();
}

const TLogBuffer::TCachedBlock& TLogBuffer::Cached(uint64_t line, size_t& index) const
{
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), line,
                                        [](uint64_t l, const TBlock& block) { return l < block.FirstLine; });
    const auto block = static_cast<int64_t>(after - blocks_.begin()) - 1;
    index = static_cast<size_t>(line - blocks_[static_cast<size_t>(block)].FirstLine);
    for (const TCachedBlock& cached : cache_)
        if (cached.Block == block)
            return cached;
    TCachedBlock& cached = cache_[nextCache_];
    nextCache_ = (nextCache_ + 1) % std::size(cache_);
    cached = TCachedBlock();
    cached.Block = block;
    const uint64_t begin = blocks_[static_cast<size_t>(block)].Offset;
    const uint64_t end =
        static_cast<size_t>(block) + 1 < blocks_.size() ? blocks_[static_cast<size_t>(block) + 1].Offset : scratchSize_;
    std::string raw(static_cast<size_t>(end - begin), '\0');
    size_t done = 0;
    while (done < raw.size()) {
        const ssize_t got = ::pread(scratch_, raw.data() + done, raw.size() - done, static_cast<off_t>(begin + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            cached.Error = std::string("(log line lost: the scratch file cannot be read: ") +
                           (got < 0 ? std::strerror(errno) : "it is shorter than written") + ")";
            return cached;
        }
        done += static_cast<size_t>(got);
    }
    size_t pos = 0;
    while (pos + RECORD_HEAD <= raw.size()) {
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(raw[pos + i])); };
        const uint32_t length = byte(1) | (byte(2) << 8) | (byte(3) << 16) | (byte(4) << 24);
        if (length > raw.size() - pos - RECORD_HEAD)
            break;
        cached.Styles.push_back(static_cast<uint8_t>(byte(0)));
        cached.Starts.push_back(static_cast<uint32_t>(cached.Text.size()));
        cached.Text.append(raw, pos + RECORD_HEAD, length);
        pos += RECORD_HEAD + length;
    }
    return cached;
}

std::string_view TLogBuffer::LineBytes(int64_t line) const
{
    auto index = static_cast<uint64_t>(line);
    if (index < spilledLines_) {
        size_t at = 0;
        const TCachedBlock& cached = Cached(index, at);
        if (at >= cached.Styles.size())
            return cached.Error.empty() ? std::string_view("(log line lost: the scratch file is damaged)")
                                        : std::string_view(cached.Error);
        const size_t begin = cached.Starts[at];
        const size_t end = at + 1 < cached.Starts.size() ? cached.Starts[at + 1] : cached.Text.size();
        return std::string_view(cached.Text).substr(begin, end - begin);
    }
    index -= spilledLines_;
    const uint64_t begin = starts_[static_cast<size_t>(index)];
    const uint64_t end = index + 1 < starts_.size() ? starts_[static_cast<size_t>(index) + 1] : text_.size();
    return std::string_view(text_).substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

int TLogBuffer::LineStyle(int64_t line) const
{
    const auto index = static_cast<uint64_t>(line);
    if (index >= spilledLines_)
        return styles_[static_cast<size_t>(index - spilledLines_)];
    size_t at = 0;
    const TCachedBlock& cached = Cached(index, at);
    return at < cached.Styles.size() ? cached.Styles[at] : 0;
}

} // namespace quillon
