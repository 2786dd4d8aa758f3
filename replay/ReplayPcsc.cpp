// The PC/SC operations of a replayed card.
#include "ReplayPcsc.h"

#include <algorithm>
#include <cstring>

namespace quillon::replay {
namespace {

// Implements the PC/SC calls over a TReplayCard, with one fixed context handle and one card
// handle, so there is a single reader holding a single card. Connect takes the next recorded
// power-on, whose ATR and protocol State then reports. Transmit asks the card for the recorded
// answer and keeps its note for TakeNote. Scopes, share modes, preferred protocols and
// dispositions are accepted and ignored.
constexpr uint32_t ContextHandle = 1;
constexpr uint32_t CardHandle = 1;
// SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC: a card in, powered, its protocol chosen.
constexpr uint32_t PoweredState = 0x0004 | 0x0010 | 0x0040;
constexpr const char* OwnReaderName = "Replay 00 00";

uint32_t ProtocolWord(const std::string& name)
{
    // Any protocol name other than "T=0", including an empty one, is reported as T=1.
    return name == "T=0" ? pcsc::PROTOCOL_T0 : pcsc::PROTOCOL_T1;
}

} // namespace

std::string TReplayPcsc::ReaderName() const
{
    return card_.ReaderName().empty() ? OwnReaderName : card_.ReaderName();
}

int32_t TReplayPcsc::EstablishContext(uint32_t /*scope*/, uint32_t& context)
{
    context = ContextHandle;
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::ReleaseContext(uint32_t /*context*/)
{
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::ListReaders(uint32_t /*context*/, char* names, uint32_t& length)
{
    const std::string name = ReaderName();
    // The list is a multi-string: the name, its terminator and one more NUL that ends the list.
    // For example, the 12-character own name needs 14 bytes.
    const auto needed = static_cast<uint32_t>(name.size() + 2);
    // A buffer that is too short gets the needed length back, so a caller can ask again with
    // enough room.
    if (length < needed) {
        length = needed;
        return pcsc::E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(names, name.c_str(), name.size() + 1);
    names[name.size() + 1] = '\0';
    length = needed;
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::Connect(uint32_t /*context*/, const char* reader, uint32_t /*shareMode*/,
                             uint32_t /*preferredProtocols*/, uint32_t& card, uint32_t& activeProtocol)
{
    // The reader name must match exactly; there is only the one.
    if (reader == nullptr || ReaderName() != reader)
        return pcsc::E_UNKNOWN_READER;
    // Each Connect takes the next recorded power-on, and once they are used up the last one is
    // repeated.
    if (!card_.PowerOn(powerOn_))
        return pcsc::E_NO_SMARTCARD;
    connected_ = true;
    card = CardHandle;
    activeProtocol = ProtocolWord(powerOn_.Protocol);
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength)
{
    if (!connected_ || card != CardHandle)
        return pcsc::E_INVALID_HANDLE;
    // The buffer size is checked before anything is written, so a short buffer leaves all outputs
    // unchanged.
    if (atrLength < powerOn_.Atr.size())
        return pcsc::E_INSUFFICIENT_BUFFER;
    state = PoweredState;
    protocol = ProtocolWord(powerOn_.Protocol);
    std::copy(powerOn_.Atr.begin(), powerOn_.Atr.end(), atr);
    atrLength = static_cast<uint32_t>(powerOn_.Atr.size());
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::Transmit(uint32_t card, uint32_t /*protocol*/, const uint8_t* command, uint32_t commandLength,
                              uint8_t* response, uint32_t& responseLength)
{
    if (!connected_ || card != CardHandle)
        return pcsc::E_INVALID_HANDLE;
    card_.Answer(std::span<const uint8_t>(command, commandLength), answer_);
    // The note is replaced on every Transmit, including a failed one, so TakeNote always reports
    // the last command.
    note_ = answer_.Note;
    // A recorded failure code is passed on as it is, with no response bytes.
    if (answer_.Result != pcsc::S_SUCCESS)
        return answer_.Result;
    if (responseLength < answer_.Response.size())
        return pcsc::E_INSUFFICIENT_BUFFER;
    std::copy(answer_.Response.begin(), answer_.Response.end(), response);
    responseLength = static_cast<uint32_t>(answer_.Response.size());
    return pcsc::S_SUCCESS;
}

int32_t TReplayPcsc::Disconnect(uint32_t /*card*/, uint32_t /*disposition*/)
{
    // The handle is not checked. After this, State and Transmit refuse until the next Connect.
    connected_ = false;
    return pcsc::S_SUCCESS;
}

std::string TReplayPcsc::TakeNote()
{
    std::string note;
    // Swapping empties note_, so each note can be taken only once.
    note.swap(note_);
    return note;
}

} // namespace quillon::replay
