// The daemon's request handler: one remote PC/SC call per request, on the handles that its connection holds.
#include "DMUnit.h"

#include "WireCodec.h"
#include "WireMessages.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace quillon {

namespace {
// Where the extended form of a command shows: a fifth byte 00 in place of a short Lc or Le.
constexpr size_t EXTENDED_MARK_OFFSET = 4;
} // namespace

TDunmeres::TDunmeres(TPcscApi& pcsc, TDMSessions* sessions, std::string client)
    : Pcsc(pcsc), Sessions(sessions), ClientName(std::move(client))
{
}

TDunmeres::~TDunmeres()
{
    Table.Release(Pcsc, THandleTable::TClock::now(), nullptr);
}

bool TDunmeres::OwnsContext(uint32_t context)
{
    return Table.HasContext(context) || (Sessions != nullptr && Sessions->TakeUp(ClientName, context, false, Table));
}

bool TDunmeres::OwnsCard(uint32_t card)
{
    return Table.HasCard(card) || (Sessions != nullptr && Sessions->TakeUp(ClientName, card, true, Table));
}

// A restarted pcscd has forgotten every context it gave, and the client would fail on its context for good: a new
// one is put behind the client's handle, so that the client goes on, having lost only the cards it held.
int32_t TDunmeres::OnContext(uint32_t context, const std::function<int32_t(uint32_t)>& call)
{
    const int32_t result = call(Table.ContextFor(context));
    if (!ServiceLost(result))
        return result;
    uint32_t fresh = 0;
    if (Pcsc.EstablishContext(pcsc::SCOPE_USER, fresh) != pcsc::S_SUCCESS)
        return result;
    Pcsc.ReleaseContext(Table.ContextFor(context));
    Table.Renew(context, fresh);
    if (!RenewalTold && OnNotice) {
        RenewalTold = true;
        OnNotice("PC/SC service restarted: the client goes on with a new context");
    }
    return call(fresh);
}

std::string TDunmeres::HandleRequest(std::string_view request)
{
    switch (RequestOperation(request)) {
    case TWireOperation::EstablishContext:
        return DoEstablishContext(request);
    case TWireOperation::ListReaders:
        return DoListReaders(request);
    case TWireOperation::ReleaseContext:
        return DoReleaseContext(request);
    case TWireOperation::Connect:
        return DoConnect(request);
    case TWireOperation::Disconnect:
        return DoDisconnect(request);
    case TWireOperation::State:
        return DoState(request);
    case TWireOperation::Transmit:
        return DoTransmit(request);
    case TWireOperation::Unknown:
        break;
    }
    // The client waits for exactly one reply frame; an empty one would read as a keep-alive answer.
    return EncodeResultOnly(dunmere::RESULT_UNKNOWN_OPERATION);
}

// A refused handle gets the same reply as a handle that the PC/SC layer does not know: the result and the output
// fields that a failure carries.

std::string TDunmeres::DoEstablishContext(std::string_view request)
{
    TEstablishContextRequest in;
    Decode(request, in);
    TEstablishContextReply out;
    out.Result = Pcsc.EstablishContext(in.Scope, out.Context);
    if (out.Result == pcsc::S_SUCCESS)
        Table.AddContext(out.Context, THandleTable::TClock::now());
    return Encode(out);
}

std::string TDunmeres::DoListReaders(std::string_view request)
{
    TListReadersRequest in;
    Decode(request, in);
    TListReadersReply out;
    if (!OwnsContext(in.Context)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    auto names = std::make_unique<char[]>(dunmere::READER_LIST_BUFFER_SIZE);
    uint32_t length = dunmere::READER_LIST_BUFFER_SIZE;
    out.Result = OnContext(in.Context, [&](uint32_t context) {
        length = dunmere::READER_LIST_BUFFER_SIZE;
        return Pcsc.ListReaders(context, names.get(), length);
    });
    if (out.Result == pcsc::S_SUCCESS)
        out.Names.assign(names.get(), std::min(length, dunmere::READER_LIST_BUFFER_SIZE));
    return Encode(out);
}

std::string TDunmeres::DoReleaseContext(std::string_view request)
{
    TReleaseContextRequest in;
    Decode(request, in);
    TReleaseContextReply out;
    if (!OwnsContext(in.Context)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    out.Result = Pcsc.ReleaseContext(Table.ContextFor(in.Context));
    // A context the layer no longer knows is gone all the same; any other failure leaves it to be freed later.
    if (out.Result == pcsc::S_SUCCESS || out.Result == pcsc::E_INVALID_HANDLE)
        Table.RemoveContext(in.Context);
    return Encode(out);
}

std::string TDunmeres::DoConnect(std::string_view request)
{
    TConnectRequest in;
    Decode(request, in);
    TConnectReply out;
    if (!OwnsContext(in.Context)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    out.Result = OnContext(in.Context, [&](uint32_t context) {
        return Pcsc.Connect(context, in.Reader.c_str(), in.ShareMode, in.PreferredProtocols, out.Card,
                            out.ActiveProtocol);
    });
    if (out.Result == pcsc::S_SUCCESS)
        Table.AddCard(out.Card, in.Context, in.Reader.c_str(), THandleTable::TClock::now());
    return Encode(out);
}

std::string TDunmeres::DoDisconnect(std::string_view request)
{
    TDisconnectRequest in;
    Decode(request, in);
    TDisconnectReply out;
    if (!OwnsCard(in.Card)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    out.Result = Pcsc.Disconnect(in.Card, in.Disposition);
    if (out.Result == pcsc::S_SUCCESS || out.Result == pcsc::E_INVALID_HANDLE)
        Table.RemoveCard(in.Card);
    return Encode(out);
}

std::string TDunmeres::DoState(std::string_view request)
{
    TStateRequest in;
    Decode(request, in);
    TStateReply out;
    if (!OwnsCard(in.Card)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    std::array<uint8_t, dunmere::ATR_BUFFER_SIZE> atr{};
    uint32_t atrLength = dunmere::ATR_BUFFER_SIZE;
    uint32_t state = 0;
    uint32_t protocol = 0;
    out.Result = Pcsc.State(in.Card, state, protocol, atr.data(), atrLength);
    if (out.Result == pcsc::S_SUCCESS) {
        out.State = state;
        out.Protocol = protocol;
        out.Atr.assign(reinterpret_cast<const char*>(atr.data()), std::min(atrLength, dunmere::ATR_BUFFER_SIZE));
    }
    return Encode(out);
}

std::string TDunmeres::DoTransmit(std::string_view request)
{
    TTransmitRequest in;
    Decode(request, in);
    TTransmitReply out;
    if (!OwnsCard(in.Card)) {
        out.Result = pcsc::E_INVALID_HANDLE;
        return Encode(out);
    }
    // A short command keeps the buffer it always had; a command in extended form (a fifth byte 00 with more after
    // it) may be answered with up to 65,536 bytes, and gets a buffer of that size for this request alone.
    std::array<uint8_t, dunmere::RESPONSE_BUFFER_SIZE> shortResponse{};
    std::vector<uint8_t> longResponse;
    uint8_t* response = shortResponse.data();
    uint32_t capacity = dunmere::RESPONSE_BUFFER_SIZE;
    if (in.Command.size() > EXTENDED_MARK_OFFSET + 1 && in.Command[EXTENDED_MARK_OFFSET] == '\0') {
        longResponse.resize(wire::MAX_EXTENDED_ANSWER);
        response = longResponse.data();
        capacity = static_cast<uint32_t>(longResponse.size());
    }
    uint32_t responseLength = capacity;
    // The send PCI chooses T=0 or T=1 framing; the layer fills in the header length itself.
    out.Result = Pcsc.Transmit(in.Card, in.PciProtocol, reinterpret_cast<const uint8_t*>(in.Command.data()),
                               static_cast<uint32_t>(in.Command.size()), response, responseLength);
    if (out.Result == pcsc::S_SUCCESS)
        out.Response.assign(reinterpret_cast<const char*>(response), std::min(responseLength, capacity));
    return Encode(out);
}

} // namespace quillon
