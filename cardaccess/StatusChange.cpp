// The status-change wait for card paths that have no such call of their own (the remote client): the state is
// looked at over the ordinary operations at a modest interval, so the wire needs nothing new.
#include "PcscApi.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

// Splits a list of names that are each ended by a NUL, with an empty name closing the list,
// without reading past `length`. For example, "A\0B\0\0" with length 5 gives "A" at 0 and "B" at
// 2, then stops at the empty name at 4.
std::vector<std::string> SplitReaderList(const char* list, uint32_t length)
{
    std::vector<std::string> names;
    uint32_t at = 0;
    while (at < length && list[at] != '\0') {
        const std::string name(list + at, strnlen(list + at, length - at));
        // The + 1 steps over the NUL. A last name that runs to `length` without a NUL is bounded
        // by strnlen, and this step then carries `at` past `length`, which ends the loop.
        at += static_cast<uint32_t>(name.size()) + 1;
        names.push_back(name);
    }
    return names;
}

// What one reader holds, by connecting to it as another program would; the card is left as it was.
int32_t LookAtReader(TPcscApi& api, uint32_t context, TReaderState& entry)
{
    uint32_t card = 0;
    uint32_t protocol = 0;
    const int32_t rc =
        api.Connect(context, entry.Reader, pcsc::SHARE_SHARED, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, card, protocol);
    // Cleared before the connect, so an entry that ends up empty, in use or mute carries no ATR
    // from an earlier look.
    entry.AtrLength = 0;
    if (rc == pcsc::S_SUCCESS) {
        uint32_t state = 0;
        // Capacity going in and bytes written coming out; the entry counts as present even when
        // State fails, and its ATR length then stays 0.
        uint32_t atrLength = sizeof entry.Atr;
        if (api.State(card, state, protocol, entry.Atr, atrLength) == pcsc::S_SUCCESS)
            entry.AtrLength = atrLength;
        api.Disconnect(card, pcsc::LEAVE_CARD);
        entry.EventState = pcsc::STATE_PRESENT;
    } else if (rc == pcsc::E_NO_SMARTCARD || rc == pcsc::W_REMOVED_CARD) {
        entry.EventState = pcsc::STATE_EMPTY;
    } else if (rc == pcsc::E_SHARING_VIOLATION) {
        // Another program holds the card alone, so it is reported present, exclusive and in use
        // without its ATR.
        entry.EventState = pcsc::STATE_PRESENT | pcsc::STATE_EXCLUSIVE | pcsc::STATE_INUSE;
    } else if (rc == pcsc::W_UNRESPONSIVE_CARD || rc == pcsc::W_UNPOWERED_CARD) {
        entry.EventState = pcsc::STATE_PRESENT | pcsc::STATE_MUTE;
    } else if (rc == pcsc::E_UNKNOWN_READER) {
        entry.EventState = pcsc::STATE_UNKNOWN;
    } else {
        // Any other connect failure ends the whole look and goes back to the caller unchanged.
        return rc;
    }
    return pcsc::S_SUCCESS;
}

// One look at every entry; true when some entry differs from what its caller knows.
int32_t LookOnce(TPcscApi& api, uint32_t context, TReaderState* states, uint32_t count, bool& changed)
{
    std::vector<char> list(4096);
    uint32_t length = static_cast<uint32_t>(list.size());
    int32_t rc = api.ListReaders(context, list.data(), length);
    // No readers is not a failure: the list is taken as empty, so every named entry below becomes
    // unknown.
    if (rc == pcsc::E_NO_READERS_AVAILABLE)
        length = 0;
    else if (rc != pcsc::S_SUCCESS)
        return rc;
    const std::vector<std::string> readers = SplitReaderList(list.data(), length);
    changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        TReaderState& entry = states[i];
        if (entry.CurrentState & pcsc::STATE_IGNORE)
            continue;
        // A null reader is matched as an empty name.
        const std::string name = entry.Reader != nullptr ? entry.Reader : "";
        bool differs = false;
        // The notification entry carries the reader count in its upper 16 bits. With 2 readers
        // EventState becomes 0x20000; a caller whose CurrentState holds 0x10000 sees a difference.
        if (name == pcsc::PNP_NOTIFICATION) {
            entry.EventState = static_cast<uint32_t>(readers.size()) << 16;
            differs = (entry.EventState >> 16) != (entry.CurrentState >> 16);
        } else {
            bool known = false;
            for (const std::string& reader : readers)
                known = known || reader == name;
            // A reader missing from the list is marked unknown without a connect attempt.
            if (!known) {
                entry.EventState = pcsc::STATE_UNKNOWN;
                entry.AtrLength = 0;
            } else if (rc = LookAtReader(api, context, entry); rc != pcsc::S_SUCCESS) {
                return rc;
            }
            // An unaware caller always counts as a change; otherwise only the bits under
            // STATE_KIND_MASK are compared.
            differs = entry.CurrentState == pcsc::STATE_UNAWARE ||
                      (entry.EventState & pcsc::STATE_KIND_MASK) != (entry.CurrentState & pcsc::STATE_KIND_MASK);
        }
        if (differs)
            entry.EventState |= pcsc::STATE_CHANGED;
        changed = changed || differs;
    }
    return pcsc::S_SUCCESS;
}

} // namespace

int32_t PollStatusChange(TPcscApi& api, uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count,
                         uint32_t intervalMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is taken once on the steady clock, so changes to the wall clock do not stretch
    // or cut the wait.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool changed = false;
        if (const int32_t rc = LookOnce(api, context, states, count, changed); rc != pcsc::S_SUCCESS)
            return rc;
        if (changed)
            return pcsc::S_SUCCESS;
        const auto now = Clock::now();
        // The check comes after a look, so a time-out of 0 still makes one look before E_TIMEOUT.
        if (timeoutMs != pcsc::WAIT_FOREVER && now >= until)
            return pcsc::E_TIMEOUT;
        auto pause = std::chrono::milliseconds(intervalMs);
        // The pause is capped at the time left plus 1 ms. With an interval of 500 and 120 ms left,
        // it sleeps 121 ms, looks once more and then returns E_TIMEOUT if nothing changed.
        if (timeoutMs != pcsc::WAIT_FOREVER)
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                        std::chrono::milliseconds(1));
        std::this_thread::sleep_for(pause);
    }
}

int32_t TPcscApi::GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count)
{
    // Leaves out the interval, so the declaration's default interval applies.
    return PollStatusChange(*this, context, timeoutMs, states, count);
}

} // namespace quillon
