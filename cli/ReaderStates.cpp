// Reader states from a shared connect: its result code tells an empty slot, a card another program holds and a
// mute card apart.
#include "ReaderStates.h"

#include "libApduEngine.h"

#include <array>
#include <cstdio>

namespace quillon::cli {

namespace {

// Lists the readers through the card path and tells what each one holds, using only that path's
// calls. ListReaderNames opens a context, lists into a fixed buffer, splits the names out and
// releases the context. It counts "no readers" as an empty listing that succeeded. ProbeReaders
// takes those names, opens a second context, connects shared to each reader, turns the connect's
// result into a slot state, and reads the ATR only when the connect succeeded. After a good
// listing it returns true however the single connects ended, since each reader keeps its own code.
constexpr int32_t E_SHARING_VIOLATION = static_cast<int32_t>(0x8010000Bu);
constexpr int32_t E_UNSUPPORTED_CARD = static_cast<int32_t>(0x80100065u);
constexpr int32_t W_UNRESPONSIVE_CARD = static_cast<int32_t>(0x80100066u);
constexpr int32_t W_UNPOWERED_CARD = static_cast<int32_t>(0x80100067u);
constexpr uint32_t ANY_PROTOCOL = pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1;

// Upper-case pairs joined by blanks: the bytes 0x3B, 0x8F give "3B 8F". A zero length gives an
// empty string.
std::string AtrText(const uint8_t* atr, uint32_t length)
{
    std::string text;
    for (uint32_t i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", atr[i]);
        text += pair;
    }
    return text;
}

TSlotState StateOf(int32_t code)
{
    switch (code) {
    case pcsc::S_SUCCESS:
        return TSlotState::CardPresent;
    case pcsc::E_NO_SMARTCARD:
    case pcsc::W_REMOVED_CARD:
        return TSlotState::Empty;
    case E_SHARING_VIOLATION:
        return TSlotState::InUse;
    case E_UNSUPPORTED_CARD:
    case W_UNRESPONSIVE_CARD:
    case W_UNPOWERED_CARD:
        return TSlotState::Mute;
    // Any other code is Unknown, and the status keeps it for display.
    default:
        return TSlotState::Unknown;
    }
}

} // namespace

const char* SlotStateText(TSlotState state)
{
    switch (state) {
    case TSlotState::Empty:
        return "empty";
    case TSlotState::CardPresent:
        return "card present";
    case TSlotState::InUse:
        return "card in use by another program";
    case TSlotState::Mute:
        return "mute card";
    case TSlotState::Unknown:
        break;
    }
    return "unknown";
}

bool ListReaderNames(TPcscApi& pcsc, std::vector<std::string>& names, int32_t& code)
{
    uint32_t context = 0;
    code = pcsc.EstablishContext(pcsc::SCOPE_USER, context);
    if (code != pcsc::S_SUCCESS)
        return false;
    std::array<char, TApduEngine::ReaderBufferSize> buffer{};
    uint32_t length = buffer.size();
    code = pcsc.ListReaders(context, buffer.data(), length);
    if (code == pcsc::S_SUCCESS)
        MultiStringToList(names, buffer.data(), std::min<size_t>(length, buffer.size()));
    pcsc.ReleaseContext(context);
    // No reader is a listing too: an empty one.
    if (code == pcsc::E_NO_READERS_AVAILABLE) {
        names.clear();
        code = pcsc::S_SUCCESS;
    }
    return code == pcsc::S_SUCCESS;
}

bool ProbeReaders(TPcscApi& pcsc, std::vector<TReaderStatus>& readers, int32_t& code)
{
    std::vector<std::string> names;
    if (!ListReaderNames(pcsc, names, code))
        return false;
    uint32_t context = 0;
    code = pcsc.EstablishContext(pcsc::SCOPE_USER, context);
    if (code != pcsc::S_SUCCESS)
        return false;
    // The caller's list is replaced only once the listing and the context have both succeeded.
    readers.clear();
    for (const auto& name : names) {
        TReaderStatus status;
        status.Name = name;
        uint32_t card = 0;
        uint32_t protocol = 0;
        status.Code = pcsc.Connect(context, name.c_str(), pcsc::SHARE_SHARED, ANY_PROTOCOL, card, protocol);
        status.State = StateOf(status.Code);
        if (status.Code == pcsc::S_SUCCESS) {
            std::array<uint8_t, TApduEngine::AtrCapacity> atr{};
            uint32_t atrLength = atr.size();
            uint32_t state = 0;
            uint32_t cardProtocol = 0;
            // If State fails, the reader still counts as CardPresent, with an empty ATR.
            if (pcsc.State(card, state, cardProtocol, atr.data(), atrLength) == pcsc::S_SUCCESS)
                status.Atr = AtrText(atr.data(), std::min<uint32_t>(atrLength, atr.size()));
            pcsc.Disconnect(card, pcsc::LEAVE_CARD);
        }
        readers.push_back(std::move(status));
    }
    pcsc.ReleaseContext(context);
    // A connect's failure stays in that reader's Code, not in the returned code.
    code = pcsc::S_SUCCESS;
    return true;
}

} // namespace quillon::cli
