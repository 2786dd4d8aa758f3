// The kept log within bounded memory: older lines go to the scratch file and read back the same, styles included;
// a folder that cannot take the file keeps every line in memory.
#include "LogBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, removed again in TearDown. The first test can then
// require the folder to be empty at its end.
class LogBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id in the folder name keeps separate test processes from sharing one scratch
        // folder.
        folder_ = fs::temp_directory_path() / ("quillon-logbuffer-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string Line(int i)
    {
        return "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x');
    }
    // Cycles through every style value, so styles stored in the scratch file are checked as well
    // as the text.
    static int Style(int i) { return i % logstyle::COUNT; }

    static void ExpectEvery(const TLogBuffer& log, int count, int from = 0)
    {
        ASSERT_EQ(log.LineCount(), count - from);
        for (int i = from; i < count; ++i) {
            ASSERT_EQ(log.LineBytes(i - from), Line(i)) << "line " << i;
            ASSERT_EQ(log.LineStyle(i - from), Style(i)) << "line " << i;
        }
    }

    fs::path folder_;
};

TEST_F(LogBufferTest, OlderLinesReadBackFromTheScratchFileInAnyOrder)
{
    // The first argument bounds the lines kept in memory and the second the bytes, as the
    // byte-limited test below shows. Here only 64 lines may stay in memory.
    TLogBuffer log(64, 1 << 20, folder_.string());
    constexpr int COUNT = 5000;
    for (int i = 0; i < COUNT; ++i)
        log.AddLine(Line(i), Style(i));
    // With at most 64 lines held, well over 4872 of the 5000 must have gone to the scratch file.
    EXPECT_GT(log.SpilledLineCount(), COUNT - 128);
    ExpectEvery(log, COUNT);
    // Scrolling jumps about: blocks come and go from the cache.
    std::mt19937 random(1);
    // A fixed seed makes the jumps the same on every run, so a failure can be repeated.
    for (int n = 0; n < 2000; ++n) {
        const int i = static_cast<int>(random() % COUNT);
        ASSERT_EQ(log.LineBytes(i), Line(i));
        ASSERT_EQ(log.LineStyle(i), Style(i));
    }
    size_t widest = 0;
    for (int i = 0; i < COUNT; ++i)
        widest = std::max(widest, Line(i).size());
    // Widest must count spilled lines too, not only those still in memory.
    EXPECT_EQ(log.Widest(), widest);
    // The file is never there under a name: nothing is left behind, even when the window dies.
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(LogBufferTest, ScratchFileLeftByADeadWindowGoesAtTheNextRun)
{
    // One file has a scratch-like name and one has an extension. The test then checks that the
    // cleanup removes only the first.
    std::ofstream(folder_ / "quillon-log-AbC123") << "old lines";
    std::ofstream(folder_ / "quillon-log-notes.txt") << "not ours";
    TLogBuffer log(4, 1 << 20, folder_.string());
    for (int i = 0; i < 20; ++i)
        log.AddLine(Line(i), Style(i));
    // The stale file is checked only after something has spilled, since that is when the scratch
    // file comes into use.
    ASSERT_GT(log.SpilledLineCount(), 0);
    EXPECT_FALSE(fs::exists(folder_ / "quillon-log-AbC123"));
    EXPECT_TRUE(fs::exists(folder_ / "quillon-log-notes.txt"));
}

TEST_F(LogBufferTest, LongLinesSpillByBytes)
{
    // With a 1000-byte bound and lines of about 702 bytes, at most one line fits in memory. The
    // line-count bound is set too high to matter.
    TLogBuffer log(1 << 20, 1000, folder_.string());
    const std::string longLine(700, 'L');
    for (int i = 0; i < 50; ++i)
        log.AddLine(longLine + std::to_string(i), logstyle::COUNT - 1);
    EXPECT_GE(log.SpilledLineCount(), 45);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(log.LineBytes(i), longLine + std::to_string(i));
}

TEST_F(LogBufferTest, ClearStartsAfreshAfterSpilling)
{
    TLogBuffer log(16, 1 << 20, folder_.string());
    for (int i = 0; i < 500; ++i)
        log.AddLine("old " + std::to_string(i), 0);
    // After Clear, both counts must read zero, including lines that were already in the scratch
    // file.
    log.Clear();
    EXPECT_EQ(log.LineCount(), 0);
    EXPECT_EQ(log.SpilledLineCount(), 0);
    for (int i = 0; i < 300; ++i)
        log.AddLine(Line(i), Style(i));
    ExpectEvery(log, 300);
}

TEST_F(LogBufferTest, UnusableScratchFolderKeepsEveryLineInMemory)
{
    // The folder does not exist, so nothing can spill. All 200 lines stay readable despite the
    // 8-line bound.
    TLogBuffer log(8, 1 << 20, (folder_ / "missing").string());
    for (int i = 0; i < 200; ++i)
        log.AddLine(Line(i), Style(i));
    EXPECT_EQ(log.SpilledLineCount(), 0);
    ExpectEvery(log, 200);
}

} // namespace
} // namespace quillon
