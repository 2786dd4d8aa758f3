// Fuzz target for the script line interpreter: every line of the input runs through ExecuteLine against the
// in-memory card. Whatever the text, a line must end with 0 or -1 and never touch memory it does not own.
#include "ManualClock.h"
#include "MemoryCard.h"
#include "RecordingSink.h"
#include "libApduEngine.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr uint8_t OptionSecureChannel = 0x01;
constexpr uint8_t OptionLoggingOff = 0x02;
constexpr uint8_t OptionNoCard = 0x04;
constexpr size_t LengthByte = 3;      // P2 chooses how long the answer of the catch-all rule is
constexpr size_t LongestAnswer = 260; // two more than the engine offers, so that the card can refuse

std::unique_ptr<quillon::test::TMemoryCard> MakeCard()
{
    using quillon::test::TByteVector;
    auto card = std::make_unique<quillon::test::TMemoryCard>();
    card->Answer("00A4 0400 07 A0000000031010", "6F 04 84 02 A0 00 90 00")
        .Answer("80CA 9F7F 00", "6C 02")
        .Answer("8482*", "90 00")
        .Answer([](std::span<const uint8_t> command) -> std::optional<TByteVector> {
            if (command.size() <= LengthByte)
                return std::nullopt;
            TByteVector answer(command[LengthByte] % LongestAnswer, 0x61);
            if (answer.size() >= 2) {
                answer[answer.size() - 2] = 0x90;
                answer[answer.size() - 1] = 0x00;
            }
            return answer;
        });
    return card;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quillon;
    if (size == 0)
        return 0;
    // The first byte sets up the engine; the rest is the script.
    const uint8_t options = data[0];
    const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);

    test::TRecordingSink sink;
    test::TManualClock clock;
    clock.Step = 3;
    auto card = MakeCard();
    card->RecordSent = false;
    card->CardPresent = (options & OptionNoCard) == 0;
    TApduEngine engine(&sink, std::move(card));
    engine.SetClock(&clock);
    engine.ListReaders();
    engine.SetReaderName("Memory Reader 0");
    engine.Buffer('J') = "404142434445464748494A4B4C4D4E4F";
    engine.Buffer('W') = "6A82";
    if ((options & OptionSecureChannel) != 0) {
        engine.SetSecurityLevel(1);
        engine.SetMacChainingValue("0000000000000000");
    }
    engine.SetLogEnabled((options & OptionLoggingOff) == 0);

    for (const std::string& line : SplitScriptLines(script)) {
        std::string response;
        const int result = engine.ExecuteLine(line, response);
        if (result != 0 && result != -1)
            __builtin_trap();
    }
    return 0;
}
