// The recording card path of the run report.
#include "RecordingPcsc.h"

#include "HexText.h"

#include <chrono>
#include <utility>

namespace quillon::cli {

int32_t TRecordingPcsc::Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                                 uint8_t* response, uint32_t& responseLength)
{
    const uint32_t capacity = responseLength;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = Inner().Transmit(card, protocol, command, commandLength, response, responseLength);
    const auto stop = std::chrono::steady_clock::now();
    TExchangeRecord record;
    record.Command = HexText({command, commandLength});
    // A path that reports more than it was given room for is not trusted past the buffer's end.
    if (result == 0)
        record.Response = HexText({response, responseLength <= capacity ? responseLength : capacity});
    record.Result = result;
    record.Microseconds = std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count();
    exchanges_.push_back(std::move(record));
    return result;
}

} // namespace quillon::cli
