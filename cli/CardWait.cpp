// The card wait: slices of the status-change call, each starting from the state the last one saw, so a change
// between two slices is still reported at once.
#include "CardWait.h"

#include <algorithm>
#include <chrono>

namespace quillon::cli {

// When the context cannot be established, the result keeps its default End of Failed with that
// call's Code; in every other case the context is released before returning.
TCardWaitResult WaitForCard(TPcscApi& pcsc, const std::string& reader, bool wantCard, uint32_t timeoutMs,
                            const std::function<bool()>& stopped)
{
    using Clock = std::chrono::steady_clock;
    TCardWaitResult result;
    uint32_t context = 0;
    result.Code = pcsc.EstablishContext(pcsc::SCOPE_USER, context);
    if (result.Code != pcsc::S_SUCCESS)
        return result;
    const auto start = Clock::now();
    TReaderState entry{};
    entry.Reader = reader.c_str();
    for (;;) {
        uint32_t slice = CARD_WAIT_SLICE_MS;
        if (timeoutMs != pcsc::WAIT_FOREVER) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // The slice is the time left, capped at CARD_WAIT_SLICE_MS: with timeoutMs 500 and 420
            // ms spent, the slice is 80; once the time is spent it is 0.
            slice = static_cast<uint32_t>(std::clamp<long long>(timeoutMs - spent, 0, CARD_WAIT_SLICE_MS));
        }
        const int32_t rc = pcsc.GetStatusChange(context, slice, &entry, 1);
        if (rc == pcsc::S_SUCCESS) {
            // The state just seen, with its changed flag cleared, becomes the state the next slice
            // waits to change from.
            entry.CurrentState = entry.EventState & ~pcsc::STATE_CHANGED;
            const bool present = (entry.EventState & pcsc::STATE_PRESENT) != 0;
            if (present == wantCard) {
                result.End = TCardWaitEnd::Reached;
                if (present)
                    result.Atr.assign(entry.Atr, entry.Atr + std::min(entry.AtrLength, pcsc::ATR_CAPACITY));
                break;
            }
        } else if (rc != pcsc::E_TIMEOUT) {
            result.End = TCardWaitEnd::Failed;
            result.Code = rc;
            break;
        }
        if (stopped && stopped()) {
            result.End = TCardWaitEnd::Stopped;
            break;
        }
        if (timeoutMs != pcsc::WAIT_FOREVER && Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            result.End = TCardWaitEnd::TimedOut;
            break;
        }
    }
    pcsc.ReleaseContext(context);
    return result;
}

} // namespace quillon::cli
