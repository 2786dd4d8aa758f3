// An in-memory card layer for the daemon's tests: two readers, one card, handles it hands out and checks.
#pragma once

#include "PcscApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillon::test {

/// Thread-safe, as the daemon calls it from several connections at once.
class TFakePcsc final : public TPcscApi
{
public:
    // Contexts are numbered upwards from FIRST_CONTEXT and cards from FIRST_CARD, with no reuse
    // after release, so on a fresh fake the first context and card have these values, which the
    // server tests rely on.
    static constexpr uint32_t FIRST_CONTEXT = 0x00001000;
    static constexpr uint32_t FIRST_CARD = 0x00010000;

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        // Checked before the service state, so a bad scope is refused even while the service is
        // down.
        if (scope > 2)
            return static_cast<int32_t>(0x80100011u); // SCARD_E_INVALID_VALUE
        if (ServiceDown)
            return pcsc::E_NO_SERVICE;
        context = NextContext++;
        Contexts.insert(context);
        return pcsc::S_SUCCESS;
    }

    int32_t ReleaseContext(uint32_t context) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        // Recorded before the outcome is known, so EndsMade lists failed releases too.
        Ends.push_back("release " + std::to_string(context));
        // A context forgotten by Restart answers E_NO_SERVICE once and is then dropped from
        // Forgotten, so releasing it again gets E_INVALID_HANDLE.
        if (Forgotten.erase(context) == 1)
            return pcsc::E_NO_SERVICE;
        return Contexts.erase(context) == 1 ? pcsc::S_SUCCESS : pcsc::E_INVALID_HANDLE;
    }

    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        if (Forgotten.count(context) != 0)
            return pcsc::E_NO_SERVICE;
        if (Contexts.count(context) == 0)
            return pcsc::E_INVALID_HANDLE;
        if (Readers.empty())
            return pcsc::E_NO_READERS_AVAILABLE;
        // length is the caller's buffer size on entry and the number of bytes written on success;
        // the whole multi-string must fit.
        if (Readers.size() > length)
            return pcsc::E_INSUFFICIENT_BUFFER;
        std::memcpy(names, Readers.data(), Readers.size());
        length = static_cast<uint32_t>(Readers.size());
        return pcsc::S_SUCCESS;
    }

    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        if (Forgotten.count(context) != 0)
            return pcsc::E_NO_SERVICE;
        if (Contexts.count(context) == 0)
            return pcsc::E_INVALID_HANDLE;
        // Checks run in this order: forgotten context, unknown context, parameters, reader. A
        // request with both a bad context and share mode 0 therefore gets E_INVALID_HANDLE. Share
        // modes 1 to 3 pass, and the preferred protocols need at least one of the two low bits.
        if (shareMode == 0 || shareMode > 3 || (preferredProtocols & 3) == 0)
            return pcsc::E_INVALID_PARAMETER;
        if (!ReaderKnown(reader))
            return pcsc::E_UNKNOWN_READER;
        LastReader = reader;
        card = NextCard++;
        Cards.insert(card);
        // T1 whenever the caller allows it, otherwise T0.
        activeProtocol = (preferredProtocols & pcsc::PROTOCOL_T1) != 0 ? pcsc::PROTOCOL_T1 : pcsc::PROTOCOL_T0;
        return pcsc::S_SUCCESS;
    }

    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        // State and Transmit consult only Cards, which Restart empties, so after a restart every
        // card answers E_INVALID_HANDLE rather than E_NO_SERVICE.
        if (Cards.count(card) == 0)
            return pcsc::E_INVALID_HANDLE;
        if (CardRemoved)
            return pcsc::W_REMOVED_CARD;
        if (Atr.size() > atrLength)
            return pcsc::E_INSUFFICIENT_BUFFER;
        std::copy(Atr.begin(), Atr.end(), atr);
        atrLength = static_cast<uint32_t>(Atr.size());
        state = CardState;
        protocol = CardProtocol;
        return pcsc::S_SUCCESS;
    }

    /// Answers every command with ResponseData followed by 90 00.
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        if (Cards.count(card) == 0)
            return pcsc::E_INVALID_HANDLE;
        if (CardRemoved)
            return pcsc::W_REMOVED_CARD;
        // Recorded before the buffer check, so even a refused reply leaves LastProtocol and
        // LastCommand set.
        LastProtocol = protocol;
        LastCommand.assign(command, command + commandLength);
        std::vector<uint8_t> answer = ResponseData;
        answer.push_back(0x90);
        answer.push_back(0x00);
        if (answer.size() > responseLength)
            return pcsc::E_INSUFFICIENT_BUFFER;
        std::copy(answer.begin(), answer.end(), response);
        responseLength = static_cast<uint32_t>(answer.size());
        return pcsc::S_SUCCESS;
    }

    int32_t Disconnect(uint32_t card, uint32_t disposition) override
    {
        std::lock_guard lock(Mutex);
        ++Calls;
        // Recorded before the outcome, as releases are, so the order of ends is kept even for
        // unknown cards.
        Ends.push_back("disconnect " + std::to_string(card) + " disposition " + std::to_string(disposition));
        return Cards.erase(card) == 1 ? pcsc::S_SUCCESS : pcsc::E_INVALID_HANDLE;
    }

    /// A restart of the PC/SC service: every context and card handed out is forgotten, and calls on those contexts
    /// answer SCARD_E_NO_SERVICE as the client library's do. `down` keeps the service away (no new context).
    void Restart(bool down = false)
    {
        std::lock_guard lock(Mutex);
        // Only live contexts move to Forgotten; cards are simply dropped.
        Forgotten.insert(Contexts.begin(), Contexts.end());
        Contexts.clear();
        Cards.clear();
        ServiceDown = down;
    }

    void ComeBack()
    {
        std::lock_guard lock(Mutex);
        // Only the down flag is lifted: forgotten contexts stay forgotten, so their calls go on
        // answering E_NO_SERVICE.
        ServiceDown = false;
    }

    size_t OpenContexts()
    {
        std::lock_guard lock(Mutex);
        return Contexts.size();
    }

    size_t OpenCards()
    {
        std::lock_guard lock(Mutex);
        return Cards.size();
    }

    /// Disconnects and releases in the order they were made: "disconnect CARD disposition N", "release CONTEXT".
    std::vector<std::string> EndsMade()
    {
        std::lock_guard lock(Mutex);
        return Ends;
    }

    /// Every call made, failed ones included.
    std::atomic<int> Calls{0};

    // Set before the daemon serves; read back after a request.
    std::string Readers{"Fake Reader 0\0Fake Reader 1\0\0", 29};
    // Four bytes; State refuses with E_INSUFFICIENT_BUFFER when the caller's ATR buffer is
    // shorter.
    std::vector<uint8_t> Atr{0x3B, 0x02, 0x14, 0x50};
    uint32_t CardState = 6;
    uint32_t CardProtocol = pcsc::PROTOCOL_T1;
    std::vector<uint8_t> ResponseData;
    // Set by a test between requests; State and Transmit read it under Mutex after their handle
    // check.
    bool CardRemoved = false;
    std::string LastReader;
    uint32_t LastProtocol = 0;
    std::vector<uint8_t> LastCommand;

private:
    std::vector<std::string> Ends;
    // Walks the multi-string, taking each name up to its NUL and stopping at the empty name that
    // closes the list. With the default list: "Fake Reader 0" at 0 moves pos to 14, "Fake Reader
    // 1" moves it to 28, and Readers[28] is the closing NUL. An empty Readers matches nothing.
    bool ReaderKnown(const char* reader) const
    {
        for (size_t pos = 0; pos < Readers.size() && Readers[pos] != '\0';) {
            const std::string name(Readers.c_str() + pos);
            if (name == reader)
                return true;
            pos += name.size() + 1;
        }
        return false;
    }

    // Guards the handle sets, Ends, the counters and the Last* fields written during calls.
    std::mutex Mutex;
    std::set<uint32_t> Contexts;
    std::set<uint32_t> Cards;
    std::set<uint32_t> Forgotten;
    bool ServiceDown = false;
    uint32_t NextContext = FIRST_CONTEXT;
    uint32_t NextCard = FIRST_CARD;
};

} // namespace quillon::test
