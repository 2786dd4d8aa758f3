// pcsc-lite binding of the card seam.
#include "LocalPcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quillon {
namespace {

// pcsc-lite keeps handles in a `long` but its own protocol carries them as 32-bit values,
// so every genuine handle fits; anything else would be a handle we could not give back.
bool ToHandle32(LONG value, uint32_t& out)
{
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<uint32_t>(static_cast<int32_t>(value));
    return true;
}

LONG FromHandle32(uint32_t value)
{
    return static_cast<LONG>(static_cast<int32_t>(value));
}

int32_t ToResult(LONG rv)
{
    return static_cast<int32_t>(static_cast<uint32_t>(rv));
}

// The client library keeps one table of reader states for the whole process and refreshes it (listing, connect,
// status) under each context's own lock, so two threads with two contexts race on it (ThreadSanitizer shows a
// listing overwriting the ATR a status query copies). Those calls are quick and rare: they go one at a time.
// Transmit, which waits for the card, does not take the lock, so readers in parallel still overlap.
std::mutex ReaderTableMutex;

} // namespace

int32_t TLocalPcsc::EstablishContext(uint32_t scope, uint32_t& context)
{
    SCARDCONTEXT ctx = 0;
    LONG rv = 0;
    {
        const std::lock_guard lock(ReaderTableMutex);
        rv = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
    }
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    if (!ToHandle32(ctx, context)) {
        SCardReleaseContext(ctx);
        return pcsc::F_INTERNAL_ERROR;
    }
    return pcsc::S_SUCCESS;
}

int32_t TLocalPcsc::ReleaseContext(uint32_t context)
{
    const std::lock_guard lock(ReaderTableMutex);
    return ToResult(SCardReleaseContext(FromHandle32(context)));
}

int32_t TLocalPcsc::ListReaders(uint32_t context, char* names, uint32_t& length)
{
    DWORD len = length;
    LONG rv = 0;
    {
        const std::lock_guard lock(ReaderTableMutex);
        rv = SCardListReaders(FromHandle32(context), nullptr, names, &len);
    }
    if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER))
        length = static_cast<uint32_t>(std::min<DWORD>(len, UINT32_MAX));
    return ToResult(rv);
}

int32_t TLocalPcsc::Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                            uint32_t& card, uint32_t& activeProtocol)
{
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    LONG rv = 0;
    {
        const std::lock_guard lock(ReaderTableMutex);
        rv = SCardConnect(FromHandle32(context), reader, shareMode, preferredProtocols, &handle, &active);
    }
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    if (!ToHandle32(handle, card)) {
        SCardDisconnect(handle, SCARD_LEAVE_CARD);
        return pcsc::F_INTERNAL_ERROR;
    }
    activeProtocol = static_cast<uint32_t>(active);
    return pcsc::S_SUCCESS;
}

int32_t TLocalPcsc::State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength)
{
    // pcsc-lite has no state query of its own; SCardStatus reports the same three values.
    BYTE buffer[MAX_ATR_SIZE];
    DWORD bufferLength = sizeof buffer;
    DWORD readerLength = 0;
    DWORD st = 0;
    DWORD proto = 0;
    LONG rv = 0;
    {
        const std::lock_guard lock(ReaderTableMutex);
        rv = SCardStatus(FromHandle32(card), nullptr, &readerLength, &st, &proto, buffer, &bufferLength);
    }
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    if (bufferLength > atrLength)
        return pcsc::E_INSUFFICIENT_BUFFER;
    std::memcpy(atr, buffer, bufferLength);
    atrLength = static_cast<uint32_t>(bufferLength);
    state = static_cast<uint32_t>(st);
    protocol = static_cast<uint32_t>(proto);
    return pcsc::S_SUCCESS;
}

int32_t TLocalPcsc::Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                             uint8_t* response, uint32_t& responseLength)
{
    SCARD_IO_REQUEST sendPci{protocol, sizeof(SCARD_IO_REQUEST)};
    DWORD len = responseLength;
    LONG rv = SCardTransmit(FromHandle32(card), &sendPci, command, commandLength, nullptr, response, &len);
    responseLength = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(len) : 0;
    return ToResult(rv);
}

int32_t TLocalPcsc::Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t outCapacity, uint32_t& outLength)
{
    DWORD len = 0;
    const LONG rv = SCardControl(FromHandle32(card), controlCode, in, inLength, out, outCapacity, &len);
    outLength = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(len) : 0;
    return ToResult(rv);
}

int32_t TLocalPcsc::Disconnect(uint32_t card, uint32_t disposition)
{
    const std::lock_guard lock(ReaderTableMutex);
    return ToResult(SCardDisconnect(FromHandle32(card), disposition));
}

int32_t TLocalPcsc::GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count)
{
    std::vector<SCARD_READERSTATE> table(count);
    for (uint32_t i = 0; i < count; ++i) {
        table[i].szReader = states[i].Reader;
        table[i].dwCurrentState = states[i].CurrentState;
    }
    // Not under the reader-table lock: the wait may last seconds and would hold every other thread's connect.
    // Its callers (the card-state watches) each wait from one thread on a context of their own.
    const LONG rv = SCardGetStatusChange(FromHandle32(context), timeoutMs, table.data(), count);
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    for (uint32_t i = 0; i < count; ++i) {
        states[i].EventState = static_cast<uint32_t>(table[i].dwEventState);
        states[i].AtrLength = static_cast<uint32_t>(std::min<DWORD>(table[i].cbAtr, pcsc::ATR_CAPACITY));
        std::memcpy(states[i].Atr, table[i].rgbAtr, states[i].AtrLength);
    }
    return pcsc::S_SUCCESS;
}

} // namespace quillon
