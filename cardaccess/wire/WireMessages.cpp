// Request and reply layouts of the seven network reader operations.
#include "WireMessages.h"

namespace quillon {

namespace {

// Pairs a wire name with its operation for lookups in both directions.
struct TNamedOperation
{
    std::string_view Name;
    TWireOperation Operation;
};

// In the order the daemon matches them.
constexpr TNamedOperation OPERATIONS[] = {
    {wire::OP_ESTABLISH_CONTEXT, TWireOperation::EstablishContext},
    {wire::OP_LIST_READERS, TWireOperation::ListReaders},
    {wire::OP_RELEASE_CONTEXT, TWireOperation::ReleaseContext},
    {wire::OP_CONNECT, TWireOperation::Connect},
    {wire::OP_DISCONNECT, TWireOperation::Disconnect},
    {wire::OP_STATE, TWireOperation::State},
    {wire::OP_TRANSMIT, TWireOperation::Transmit},
};

// Every request starts with the operation's name as a field.
std::string Request(std::string_view name)
{
    return EncodeField(name);
}

// Takes the name field and checks it names `name`; `rest` is left after it.
bool TakeName(std::string_view payload, std::string_view name, std::string_view& rest)
{
    rest = payload;
    // When the name does not match, `rest` is still past the first field, so callers go on reading
    // fields and only the result tells of the mismatch.
    return TakeField(rest) == name;
}

} // namespace

TWireOperation RequestOperation(std::string_view payload)
{
    // Only the first field is looked at. An empty payload or an unmatched name gives Unknown.
    const std::string_view name = TakeField(payload);
    for (const auto& entry : OPERATIONS)
        if (entry.Name == name)
            return entry.Operation;
    return TWireOperation::Unknown;
}

std::string_view OperationName(TWireOperation operation)
{
    // Operations missing from the table, such as Unknown, give an empty name.
    for (const auto& entry : OPERATIONS)
        if (entry.Operation == operation)
            return entry.Name;
    return {};
}

// Requests

std::string Encode(const TEstablishContextRequest& request)
{
    // Fields follow the name in a fixed order, and the matching Decode reads them in that same
    // order.
    return Request(wire::OP_ESTABLISH_CONTEXT) + EncodeU32Field(request.Scope);
}

std::string Encode(const TListReadersRequest& request)
{
    return Request(wire::OP_LIST_READERS) + EncodeU32Field(request.Context);
}

std::string Encode(const TReleaseContextRequest& request)
{
    return Request(wire::OP_RELEASE_CONTEXT) + EncodeU32Field(request.Context);
}

std::string Encode(const TConnectRequest& request)
{
    return Request(wire::OP_CONNECT) + EncodeU32Field(request.Context) + EncodeField(request.Reader) +
           EncodeU32Field(request.ShareMode) + EncodeU32Field(request.PreferredProtocols);
}

std::string Encode(const TDisconnectRequest& request)
{
    return Request(wire::OP_DISCONNECT) + EncodeU32Field(request.Card) + EncodeU32Field(request.Disposition);
}

std::string Encode(const TStateRequest& request)
{
    return Request(wire::OP_STATE) + EncodeU32Field(request.Card);
}

std::string Encode(const TTransmitRequest& request)
{
    // The PCI travels as one 8-byte field: the protocol word, then the header length, each
    // little-endian.
    const std::string pci = U32ToBytes(request.PciProtocol) + U32ToBytes(request.PciLength);
    // The closing empty field is the receive PCI, counted in TRANSMIT_REQUEST_OVERHEAD.
    return Request(wire::OP_TRANSMIT) + EncodeU32Field(request.Card) + EncodeField(pci) + EncodeField(request.Command) +
           EncodeField({});
}

size_t MaxTransmitCommand(size_t maxFrame)
{
    // An empty request has an empty command, so its size plus the frame's length bytes is
    // everything around the command. With the 13-byte name of TRANSMIT_REQUEST_OVERHEAD this is
    // 49, leaving 975 bytes of a 1,024-byte frame.
    const size_t overhead = wire::LENGTH_SIZE + Encode(TTransmitRequest{}).size();
    // A frame too small even for the overhead leaves room for no command at all.
    return maxFrame > overhead ? maxFrame - overhead : 0;
}

bool Decode(std::string_view payload, TEstablishContextRequest& request)
{
    std::string_view rest;
    // The `&=` steps run even after a failed step, so every output field is still filled from what
    // is present.
    bool ok = TakeName(payload, wire::OP_ESTABLISH_CONTEXT, rest);
    ok &= TakeU32(rest, request.Scope);
    return ok;
}

bool Decode(std::string_view payload, TListReadersRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_LIST_READERS, rest);
    ok &= TakeU32(rest, request.Context);
    return ok;
}

bool Decode(std::string_view payload, TReleaseContextRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_RELEASE_CONTEXT, rest);
    ok &= TakeU32(rest, request.Context);
    return ok;
}

bool Decode(std::string_view payload, TConnectRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_CONNECT, rest);
    ok &= TakeU32(rest, request.Context);
    // The reader field affects no check: a missing field gives an empty name while `ok` stays as
    // it was.
    request.Reader = std::string(TakeField(rest));
    ok &= TakeU32(rest, request.ShareMode);
    ok &= TakeU32(rest, request.PreferredProtocols);
    return ok;
}

bool Decode(std::string_view payload, TDisconnectRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_DISCONNECT, rest);
    ok &= TakeU32(rest, request.Card);
    ok &= TakeU32(rest, request.Disposition);
    return ok;
}

bool Decode(std::string_view payload, TStateRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_STATE, rest);
    ok &= TakeU32(rest, request.Card);
    return ok;
}

bool Decode(std::string_view payload, TTransmitRequest& request)
{
    std::string_view rest;
    bool ok = TakeName(payload, wire::OP_TRANSMIT, rest);
    ok &= TakeU32(rest, request.Card);
    const std::string_view pci = TakeField(rest);
    // Only an 8-byte PCI is well formed, yet a shorter one is still decoded below with its missing
    // bytes as zero.
    ok &= pci.size() == wire::PCI_SIZE;
    request.PciProtocol = BytesToU32(pci.substr(0, 4));
    // The size test keeps substr from starting beyond the end of a PCI shorter than 4 bytes, which
    // would throw.
    request.PciLength = BytesToU32(pci.size() > 4 ? pci.substr(4, 4) : std::string_view{});
    // The trailing receive PCI field is not read.
    request.Command = std::string(TakeField(rest));
    return ok;
}

// Replies

std::string EncodeResultOnly(int32_t result)
{
    // The result is sent as its two's-complement bits, so -1 goes as FF FF FF FF, and TakeI32
    // turns it back into -1.
    return EncodeU32Field(static_cast<uint32_t>(result));
}

std::string Encode(const TEstablishContextReply& reply)
{
    return EncodeResultOnly(reply.Result) + EncodeU32Field(reply.Context);
}

std::string Encode(const TListReadersReply& reply)
{
    // The names go as one field holding the list as the daemon had it.
    return EncodeResultOnly(reply.Result) + EncodeField(reply.Names);
}

std::string Encode(const TReleaseContextReply& reply)
{
    return EncodeResultOnly(reply.Result);
}

std::string Encode(const TConnectReply& reply)
{
    return EncodeResultOnly(reply.Result) + EncodeU32Field(reply.Card) + EncodeU32Field(reply.ActiveProtocol);
}

std::string Encode(const TDisconnectReply& reply)
{
    return EncodeResultOnly(reply.Result);
}

std::string Encode(const TStateReply& reply)
{
    return EncodeResultOnly(reply.Result) + EncodeU32Field(reply.State) + EncodeU32Field(reply.Protocol) +
           EncodeField(reply.Atr);
}

std::string Encode(const TTransmitReply& reply)
{
    // An empty receive PCI field sits between the result and the response.
    return EncodeResultOnly(reply.Result) + EncodeField({}) + EncodeField(reply.Response);
}

bool Decode(std::string_view payload, TEstablishContextReply& reply)
{
    bool ok = TakeI32(payload, reply.Result);
    ok &= TakeU32(payload, reply.Context);
    return ok;
}

bool Decode(std::string_view payload, TListReadersReply& reply)
{
    // The names are taken whatever the result.
    const bool ok = TakeI32(payload, reply.Result);
    reply.Names = std::string(TakeField(payload));
    return ok;
}

bool Decode(std::string_view payload, TReleaseContextReply& reply)
{
    return TakeI32(payload, reply.Result);
}

bool Decode(std::string_view payload, TConnectReply& reply)
{
    bool ok = TakeI32(payload, reply.Result);
    ok &= TakeU32(payload, reply.Card);
    ok &= TakeU32(payload, reply.ActiveProtocol);
    return ok;
}

bool Decode(std::string_view payload, TDisconnectReply& reply)
{
    return TakeI32(payload, reply.Result);
}

bool Decode(std::string_view payload, TStateReply& reply)
{
    bool ok = TakeI32(payload, reply.Result);
    // A failed result ends the decode with the other fields untouched, so a reply that carries
    // only its result still counts as well formed.
    if (!ok || reply.Result != 0)
        return ok;
    ok &= TakeU32(payload, reply.State);
    ok &= TakeU32(payload, reply.Protocol);
    reply.Atr = std::string(TakeField(payload));
    return ok;
}

bool Decode(std::string_view payload, TTransmitReply& reply)
{
    const bool ok = TakeI32(payload, reply.Result);
    // The receive PCI is skipped without any check.
    TakeField(payload);
    // The response is read even after a failure; a missing field gives an empty response.
    reply.Response = std::string(TakeField(payload));
    return ok;
}

} // namespace quillon
