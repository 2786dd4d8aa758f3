// The request and reply of every network reader operation, built and read through one definition
// by the remote reader client and the daemon alike.
#pragma once

#include "WireCodec.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

namespace wire {
/// Operation names: field 1 of every request, compared case-sensitively.
inline constexpr std::string_view OP_ESTABLISH_CONTEXT = "SCardEstablishContext";
inline constexpr std::string_view OP_LIST_READERS = "SCardListReadersA";
inline constexpr std::string_view OP_RELEASE_CONTEXT = "SCardReleaseContext";
inline constexpr std::string_view OP_CONNECT = "SCardConnectA";
inline constexpr std::string_view OP_DISCONNECT = "SCardDisconnect";
inline constexpr std::string_view OP_STATE = "SCardState";
inline constexpr std::string_view OP_TRANSMIT = "SCardTransmit";
} // namespace wire

/// The operations a request can name; Unknown for an empty or unrecognised name.
enum class TWireOperation
{
    EstablishContext,
    ListReaders,
    ReleaseContext,
    Connect,
    Disconnect,
    State,
    Transmit,
    Unknown,
};

/// The operation named by field 1 of a request payload (Unknown for an empty payload or an unknown name).
TWireOperation RequestOperation(std::string_view payload);
/// The name that stands for `operation` on the wire; empty for Unknown.
std::string_view OperationName(TWireOperation operation);

// Requests. Encode gives the payload (name and parameters; frame it with EncodeField). Decode reads a
// whole payload, name included, and returns false when the name is not the operation's or a 32-bit
// parameter is not a 4-byte field. Even then every member is filled from what is there (see TakeU32;
// a missing block is empty), so a caller may choose to go on. Fields after the last parameter are ignored.

struct TEstablishContextRequest
{
    uint32_t Scope = 0;
};
struct TListReadersRequest
{
    uint32_t Context = 0;
};
struct TReleaseContextRequest
{
    uint32_t Context = 0;
};
struct TConnectRequest
{
    uint32_t Context = 0;
    std::string Reader; ///< without a terminating NUL
    uint32_t ShareMode = 0;
    uint32_t PreferredProtocols = 0;
};
struct TDisconnectRequest
{
    uint32_t Card = 0;
    uint32_t Disposition = 0;
};
struct TStateRequest
{
    uint32_t Card = 0;
};
/// The send PCI travels as an 8-byte block: protocol word, then the header's length (8).
/// The receive PCI is always sent as an empty field and never read.
struct TTransmitRequest
{
    uint32_t Card = 0;
    uint32_t PciProtocol = 0;
    uint32_t PciLength = static_cast<uint32_t>(wire::PCI_SIZE);
    std::string Command;
};

std::string Encode(const TEstablishContextRequest& request);
std::string Encode(const TListReadersRequest& request);
std::string Encode(const TReleaseContextRequest& request);
std::string Encode(const TConnectRequest& request);
std::string Encode(const TDisconnectRequest& request);
std::string Encode(const TStateRequest& request);
std::string Encode(const TTransmitRequest& request);
/// The longest command a transmit request carries in a frame of at most `maxFrame` bytes (length bytes included).
size_t MaxTransmitCommand(size_t maxFrame);

bool Decode(std::string_view payload, TEstablishContextRequest& request);
bool Decode(std::string_view payload, TListReadersRequest& request);
bool Decode(std::string_view payload, TReleaseContextRequest& request);
bool Decode(std::string_view payload, TConnectRequest& request);
bool Decode(std::string_view payload, TDisconnectRequest& request);
bool Decode(std::string_view payload, TStateRequest& request);
/// Also false when the send PCI block is not 8 bytes.
bool Decode(std::string_view payload, TTransmitRequest& request);

// Replies. Field 1 is the result code; the outputs follow. Decode returns false when the result or a
// 32-bit output it reads is not a 4-byte field; a block cut short yields the bytes present and a
// missing block an empty one. A receiver should not trust a reply that decoded to false.

struct TEstablishContextReply
{
    int32_t Result = 0;
    uint32_t Context = 0;
};
struct TListReadersReply
{
    int32_t Result = 0;
    std::string Names; ///< each name NUL-ended, the list ended by one more NUL; empty after a failure
};
struct TReleaseContextReply
{
    int32_t Result = 0;
};
struct TConnectReply
{
    int32_t Result = 0;
    uint32_t Card = 0;
    uint32_t ActiveProtocol = 0;
};
struct TDisconnectReply
{
    int32_t Result = 0;
};
/// All fields travel whatever the result; Decode reads State, Protocol and Atr only when Result is 0.
struct TStateReply
{
    int32_t Result = 0;
    uint32_t State = 0;
    uint32_t Protocol = 0;
    std::string Atr;
};
/// An empty receive PCI field travels between the result and the response.
struct TTransmitReply
{
    int32_t Result = 0;
    std::string Response; ///< SW1 SW2 last; empty after a failure
};

std::string Encode(const TEstablishContextReply& reply);
std::string Encode(const TListReadersReply& reply);
std::string Encode(const TReleaseContextReply& reply);
std::string Encode(const TConnectReply& reply);
std::string Encode(const TDisconnectReply& reply);
std::string Encode(const TStateReply& reply);
std::string Encode(const TTransmitReply& reply);

bool Decode(std::string_view payload, TEstablishContextReply& reply);
bool Decode(std::string_view payload, TListReadersReply& reply);
bool Decode(std::string_view payload, TReleaseContextReply& reply);
bool Decode(std::string_view payload, TConnectReply& reply);
bool Decode(std::string_view payload, TDisconnectReply& reply);
bool Decode(std::string_view payload, TStateReply& reply);
bool Decode(std::string_view payload, TTransmitReply& reply);

/// A reply payload holding only `result`: the answer to a request that cannot be carried out.
std::string EncodeResultOnly(int32_t result);

} // namespace quillon
