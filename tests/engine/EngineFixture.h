// Shared set-up of the engine tests: an engine over the in-memory card, logging into a recorder.
#pragma once

#include "ManualClock.h"
#include "MemoryCard.h"
#include "RecordingSink.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon::test {

class EngineTest : public ::testing::Test
{
protected:
    EngineTest()
    {
        auto memoryCard = std::make_unique<TMemoryCard>();
        card = memoryCard.get();
        engine = std::make_unique<TApduEngine>(&sink, std::move(memoryCard));
        engine->SetClock(&clock);
    }

    /// Runs lines in order and returns the result of the last one.
    int Run(const std::vector<std::string>& lines)
    {
        int result = 0;
        for (const auto& line : lines)
            result = engine->ExecuteLine(line, response);
        return result;
    }

    /// Lists the readers and powers on, then forgets what that logged.
    void PowerOnCard()
    {
        ASSERT_TRUE(engine->ListReaders());
        engine->SetReaderName(card->Readers.front());
        ASSERT_TRUE(engine->PowerOn());
        sink.Clear();
    }

    TRecordingSink sink;
    TManualClock clock;
    TMemoryCard* card = nullptr;
    std::unique_ptr<TApduEngine> engine;
    std::string response;
};

/// A dump line as the log shows it: the label, then the byte columns padded to the character column.
inline std::string DumpLine(const std::string& labelAndBytes, const std::string& chars)
{
    std::string line = labelAndBytes;
    line.resize(66, ' ');
    return line + "| " + chars;
}

} // namespace quillon::test
