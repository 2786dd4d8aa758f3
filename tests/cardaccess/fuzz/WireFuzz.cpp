// Fuzz target for the wire codec: frames, fields and every reply and request layout. Decoding arbitrary
// bytes must stay inside the input, and whatever decodes as well-formed must encode back to a payload
// that decodes to the same values.
#include "WireMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// std::abort makes the fuzzer report the input as a crash, so every failed check here is fatal.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// Only payloads that decode as well-formed are checked: encode, decode again, and compare the two
// encodings byte for byte, which needs no equality operator on the message types.
template <typename TMessage> void DecodeAndRoundTrip(std::string_view payload)
{
    TMessage message;
    if (!quillon::Decode(payload, message))
        return;
    TMessage again;
    Require(quillon::Decode(quillon::Encode(message), again));
    Require(quillon::Encode(again) == quillon::Encode(message));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quillon;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Without a complete frame within MAX_REPLY_FRAME, the whole input is used as the payload.
    size_t frameSize = 0;
    std::string_view payload = input;
    const TFrameStatus status = CheckFrame(input, wire::MAX_REPLY_FRAME, frameSize);
    if (status == TFrameStatus::Complete) {
        Require(frameSize <= input.size() && frameSize <= wire::MAX_REPLY_FRAME);
        payload = FramePayload(input, frameSize);
    }

    // The same payload is walked twice in lockstep, through a view and through an owned copy, so
    // both TakeField forms must return the same bytes and consume the same amount.
    std::string owned(payload);
    std::string_view rest = payload;
    while (!rest.empty()) {
        const std::string_view field = TakeField(rest);
        // A field taken from a view must point inside the payload and never past its end.
        Require(field.empty() ||
                (field.data() >= payload.data() && field.data() + field.size() <= payload.data() + payload.size()));
        const std::string copy = TakeField(owned);
        Require(copy == field && owned.size() == rest.size());
    }

    // Replies carry no operation name, so every reply layout is tried on the same bytes.
    DecodeAndRoundTrip<TEstablishContextReply>(payload);
    DecodeAndRoundTrip<TListReadersReply>(payload);
    DecodeAndRoundTrip<TReleaseContextReply>(payload);
    DecodeAndRoundTrip<TConnectReply>(payload);
    DecodeAndRoundTrip<TDisconnectReply>(payload);
    DecodeAndRoundTrip<TStateReply>(payload);
    DecodeAndRoundTrip<TTransmitReply>(payload);

    // Requests lead with their name, so only the layout that the name selects is decoded.
    switch (RequestOperation(payload)) {
    case TWireOperation::EstablishContext:
        DecodeAndRoundTrip<TEstablishContextRequest>(payload);
        break;
    case TWireOperation::ListReaders:
        DecodeAndRoundTrip<TListReadersRequest>(payload);
        break;
    case TWireOperation::ReleaseContext:
        DecodeAndRoundTrip<TReleaseContextRequest>(payload);
        break;
    case TWireOperation::Connect:
        DecodeAndRoundTrip<TConnectRequest>(payload);
        break;
    case TWireOperation::Disconnect:
        DecodeAndRoundTrip<TDisconnectRequest>(payload);
        break;
    case TWireOperation::State:
        DecodeAndRoundTrip<TStateRequest>(payload);
        break;
    case TWireOperation::Transmit:
        DecodeAndRoundTrip<TTransmitRequest>(payload);
        break;
    case TWireOperation::Unknown:
        break;
    }
    return 0;
}
