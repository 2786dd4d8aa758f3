// The remote reader client: each seam call as one request and one reply on a reused TCP connection.
#include "lib_RemoteReader.h"

#include "LocalPcsc.h"
#include "WireMessages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace quillon {

namespace {

// How long the destructor waits for a connection and for the daemon to answer each release of a
// context left open, so that closing a program never hangs on a daemon that stopped answering.
constexpr uint32_t RELEASE_ON_CLOSE_TIMEOUT_MS = 5000;

// A system error as the middle of a sentence: "connection refused".
std::string Reason(int error)
{
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string DurationText(uint32_t ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits until `socket` has data or an error to report, or `timeoutMs` has passed.
bool WaitReadable(int socket, uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A connection attempt that gives up after `timeoutMs` instead of the system's SYN retry limit.
bool ConnectWithin(int socket, const sockaddr* address, socklen_t addressLength, uint32_t timeoutMs, std::string& error)
{
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        error = Reason(errno);
        return false;
    }
    if (::connect(socket, address, addressLength) < 0) {
        if (errno != EINPROGRESS) {
            error = Reason(errno);
            return false;
        }
        pollfd entry{socket, POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            error = "connection timed out";
            return false;
        }
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &socketError, &length) < 0 || socketError != 0) {
            error = Reason(socketError != 0 ? socketError : errno);
            return false;
        }
    }
    return ::fcntl(socket, F_SETFL, flags) == 0;
}

// The result code of a reply, and whether its output fields can be used. A reply that is missing,
// empty or has no proper result field is the same as no reply. A success whose outputs are malformed
// cannot be trusted either; a failure code is passed on even if its outputs are malformed.
template <typename TReply>
int32_t ReadReply(const std::optional<std::string>& payload, TReply& reply, bool& outputsUsable)
{
    outputsUsable = false;
    if (!payload || payload->empty())
        return pcsc::REMOTE_NO_REPLY;
    std::string_view first = *payload;
    if (TakeField(first).size() != 4)
        return pcsc::REMOTE_NO_REPLY;
    outputsUsable = Decode(*payload, reply);
    if (!outputsUsable && reply.Result == pcsc::S_SUCCESS)
        return pcsc::REMOTE_NO_REPLY;
    return reply.Result;
}

// The framed request does not fit the request buffer of every service.
bool TooLongForDaemon(const std::string& payload)
{
    return payload.size() + wire::LENGTH_SIZE > wire::MAX_REQUEST_FRAME;
}

// What an older service's refusal of a long request frame means for a script.
std::string ShortFramesReason()
{
    return "the reader service takes commands of at most " +
           std::to_string(MaxTransmitCommand(wire::MAX_REQUEST_FRAME)) + " bytes";
}

} // namespace

uint32_t SystemTick()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

TRemoteReaders::TRemoteReaders(std::string host, std::string port, TRemoteReaderOptions options)
    : Host(std::move(host)), Port(std::move(port)), Options(std::move(options))
{
}

TRemoteReaders::~TRemoteReaders()
{
    // The daemon holds the contexts of every client session until they are released, and it can
    // hold only a limited number, so a session that ends gives back what it still holds.
    try {
        Options.ReplyTimeoutMs = std::min(Options.ReplyTimeoutMs, RELEASE_ON_CLOSE_TIMEOUT_MS);
        Options.ConnectTimeoutMs = std::min(Options.ConnectTimeoutMs, RELEASE_ON_CLOSE_TIMEOUT_MS);
        ApplyReplyTimeout();
        // A connection the daemon has dropped (idle limit, restart) is only found by the first release,
        // which then fails; the release is tried once more on a fresh connection. When that fails too
        // the daemon is out of reach and the rest are not tried. The reconnect rule still holds, so a
        // recent failed attempt makes no new one.
        bool retried = false;
        const std::set<uint32_t> contexts = OpenContexts;
        for (uint32_t context : contexts) {
            if (ReleaseContext(context) != pcsc::REMOTE_NO_REPLY || Host.empty())
                continue;
            if (retried || ReleaseContext(context) == pcsc::REMOTE_NO_REPLY)
                break;
            retried = true;
        }
    } catch (...) {
        // Nothing can be reported from here; the connection is still closed below.
    }
    CloseConnection();
}

uint32_t TRemoteReaders::Now() const
{
    return Options.Tick ? Options.Tick() : SystemTick();
}

TPcscApi& TRemoteReaders::LocalApi()
{
    if (!Options.Local)
        Options.Local = std::make_shared<TLocalPcsc>();
    return *Options.Local;
}

bool TRemoteReaders::OpenConnection()
{
    addrinfo hints{};
    // Host names that resolve to IPv6 only, and IPv6 literals, are as good as IPv4 ones.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(Host.c_str(), Port.c_str(), &hints, &found);
    if (lookup != 0) {
        LastErrorText = std::string("cannot resolve the address: ") + ::gai_strerror(lookup);
        return false;
    }
    std::string error = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (socket < 0) {
            error = Reason(errno);
            continue;
        }
        if (!ConnectWithin(socket, address->ai_addr, address->ai_addrlen, Options.ConnectTimeoutMs, error)) {
            ::close(socket);
            continue;
        }
        // Requests are single small frames answered before the next is sent: Nagle would only add delay.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (Options.Tls.Enabled && !StartTls(socket)) {
            // A TLS failure is the service's answer, not a wrong address: the next address would say the same.
            ::close(socket);
            ::freeaddrinfo(found);
            return false;
        }
        Socket = socket;
        ApplyReplyTimeout();
        break;
    }
    ::freeaddrinfo(found);
    if (Socket < 0)
        LastErrorText = error;
    return Socket >= 0;
}

bool TRemoteReaders::StartTls(int socket)
{
    std::string reason;
    if (!TlsContext) {
        TlsContext = TRemoteTls::Create(Options.Tls, reason);
        if (!TlsContext) {
            TlsFailure = TTlsFailure::ClientFiles;
            LastErrorText = reason;
            return false;
        }
    }
    Ssl = TlsContext->Connect(socket, Host, Options.ConnectTimeoutMs, TlsFailure, reason);
    if (!Ssl)
        LastErrorText = reason;
    return static_cast<bool>(Ssl);
}

void TRemoteReaders::CloseConnection()
{
    if (Socket < 0)
        return;
    Ssl.reset();
    ::shutdown(Socket, SHUT_RDWR);
    ::close(Socket);
    Socket = -1;
    // The next connection may reach another service, perhaps one that takes long frames.
    ShortFramesOnly = false;
}

bool TRemoteReaders::SendAll(std::string_view bytes)
{
    if (Ssl)
        return TlsSend(Ssl.get(), bytes, LastErrorText);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a connection the daemon has closed must give an error, not SIGPIPE.
        const ssize_t sent = ::send(Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            LastErrorText = "connection lost: " + Reason(errno);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Reads one frame. The first receive blocks up to the reply limit (the socket's receive timeout), so a
// reply that arrives whole costs one call; further pieces are waited for up to the piece limit each.
// The reply is given up, and the caller closes the connection, when it is still incomplete after a piece
// wait, declares a negative length or more than the reply buffer holds, or is followed by bytes that no
// request asked for: the stream could no longer be told apart from the next reply.
bool TRemoteReaders::ReceiveReply(std::string& payload)
{
    // Replies of the usual size arrive in this buffer; a longer one (a long answer) moves to a buffer of its own
    // size once its length is known, so nothing is read beyond it.
    std::array<char, wire::MAX_REPLY_FRAME> buffer;
    std::string longFrame;
    char* frame = buffer.data();
    size_t room = buffer.size();
    size_t have = 0;
    bool first = true;
    for (;;) {
        const ssize_t received =
            ReceiveSome(frame + have, room - have, first ? Options.ReplyTimeoutMs : Options.PieceTimeoutMs, first);
        if (received == -1) {
            LastErrorText = first ? "no reply within " + DurationText(Options.ReplyTimeoutMs) : "incomplete reply";
            return false;
        }
        if (received == -2)
            return false;
        if (received == 0) {
            LastErrorText = "connection closed by the service";
            return false;
        }
        first = false;
        have += static_cast<size_t>(received);
        const std::string_view receivedBytes(frame, have);
        size_t frameSize = 0;
        switch (CheckFrame(receivedBytes, wire::MAX_LONG_REPLY_FRAME, frameSize)) {
        case TFrameStatus::Complete:
            if (have > frameSize) {
                LastErrorText = "unexpected bytes after the reply";
                return false;
            }
            payload.assign(FramePayload(receivedBytes, frameSize));
            return true;
        case TFrameStatus::NeedMore:
            if (frameSize > room) {
                longFrame.resize(frameSize);
                std::memcpy(longFrame.data(), frame, have);
                frame = longFrame.data();
                room = frameSize;
            }
            break;
        case TFrameStatus::Malformed:
            LastErrorText = "reply with a negative length";
            return false;
        case TFrameStatus::TooLarge:
            LastErrorText = "reply longer than " + std::to_string(wire::MAX_LONG_REPLY_FRAME) + " bytes";
            return false;
        }
    }
}

ssize_t TRemoteReaders::ReceiveSome(char* target, size_t room, uint32_t timeoutMs, bool first)
{
    if (Ssl)
        return TlsReceive(Ssl.get(), target, room, timeoutMs, first, TlsFailure, LastErrorText);
    // The first receive blocks up to the reply limit through the socket's own time-out: one call for a
    // reply that arrives whole.
    if (!first && !WaitReadable(Socket, timeoutMs))
        return -1;
    for (;;) {
        const ssize_t received = ::recv(Socket, target, room, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        // A reset reads the same as a close to the caller: the service is gone.
        return std::max<ssize_t>(received, 0);
    }
}

void TRemoteReaders::ApplyReplyTimeout()
{
    if (Socket < 0)
        return;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(Options.ReplyTimeoutMs / 1000);
    limit.tv_usec = static_cast<suseconds_t>((Options.ReplyTimeoutMs % 1000) * 1000);
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::optional<std::string> TRemoteReaders::Exchange(std::string_view payload)
{
    if (Host.empty()) {
        LastErrorText = "no network reader host";
        return std::nullopt;
    }
    if (payload.size() + wire::LENGTH_SIZE > wire::MAX_LONG_REQUEST_FRAME) {
        LastErrorText = "request longer than the network reader service accepts";
        return std::nullopt;
    }
    Started = true;
    TlsFailure = TTlsFailure::None;
    struct TStamp
    {
        TRemoteReaders& Owner;
        ~TStamp() { Owner.LastExchange = Owner.Now(); }
    } stamp{*this};

    if (Socket < 0) {
        // Unsigned difference, so the wrap of the tick counter does no harm.
        if (LastConnectFailure && static_cast<uint32_t>(Now() - *LastConnectFailure) <= RECONNECT_DELAY_MS) {
            LastErrorText = "unreachable; next attempt only 10 s after a failed one";
            return std::nullopt;
        }
        if (!OpenConnection()) {
            LastConnectFailure = Now();
            return std::nullopt;
        }
        LastConnectFailure.reset();
    }

    std::string reply;
    if (!SendAll(EncodeField(payload)) || !ReceiveReply(reply)) {
        CloseConnection();
        return std::nullopt;
    }
    LastErrorText.clear();
    return reply;
}

void TRemoteReaders::KeepAlive()
{
    try {
        Exchange({});
    } catch (...) {
        // A keep-alive has no caller to report to; the next operation meets the same condition.
    }
}

void TRemoteReaders::Poll()
{
    if (Started && static_cast<uint32_t>(Now() - LastExchange) >= KEEP_ALIVE_INTERVAL_MS)
        KeepAlive();
}

int32_t TRemoteReaders::EstablishContext(uint32_t scope, uint32_t& context)
{
    if (Host.empty()) {
        const int32_t result = LocalApi().EstablishContext(scope, context);
        if (result == pcsc::S_SUCCESS)
            OpenContexts.insert(context);
        return result;
    }
    TEstablishContextReply reply;
    bool usable = false;
    const int32_t result = ReadReply(Exchange(Encode(TEstablishContextRequest{scope})), reply, usable);
    if (usable) {
        context = reply.Context;
        if (result == pcsc::S_SUCCESS)
            OpenContexts.insert(reply.Context);
    }
    return result;
}

int32_t TRemoteReaders::ReleaseContext(uint32_t context)
{
    int32_t result = pcsc::REMOTE_NO_REPLY;
    if (Host.empty()) {
        result = LocalApi().ReleaseContext(context);
    } else {
        TReleaseContextReply reply;
        bool usable = false;
        result = ReadReply(Exchange(Encode(TReleaseContextRequest{context})), reply, usable);
    }
    // Whatever the layer answered, the context is no longer one to give back; only a lost reply
    // leaves it for another try.
    if (result != pcsc::REMOTE_NO_REPLY)
        OpenContexts.erase(context);
    return result;
}

int32_t TRemoteReaders::ListReaders(uint32_t context, char* names, uint32_t& length)
{
    TListReadersReply reply;
    bool usable = false;
    const int32_t result = ReadReply(Exchange(Encode(TListReadersRequest{context})), reply, usable);
    if (usable) {
        const size_t capacity = names != nullptr ? length : 0;
        const size_t copied = std::min(reply.Names.size(), capacity);
        if (copied > 0)
            std::memcpy(names, reply.Names.data(), copied);
        length = static_cast<uint32_t>(copied);
    }
    return result;
}

int32_t TRemoteReaders::Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                                uint32_t& card, uint32_t& activeProtocol)
{
    if (reader == nullptr)
        return pcsc::E_INVALID_PARAMETER;
    const std::string request = Encode(TConnectRequest{context, reader, shareMode, preferredProtocols});
    if (TooLongForDaemon(request)) {
        LastErrorText = "reader name longer than the network reader service accepts";
        return pcsc::E_INVALID_PARAMETER;
    }
    TConnectReply reply;
    bool usable = false;
    const int32_t result = ReadReply(Exchange(request), reply, usable);
    if (usable) {
        card = reply.Card;
        activeProtocol = reply.ActiveProtocol;
    }
    return result;
}

int32_t TRemoteReaders::State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength)
{
    TStateReply reply;
    bool usable = false;
    const int32_t result = ReadReply(Exchange(Encode(TStateRequest{card})), reply, usable);
    if (!usable || result != pcsc::S_SUCCESS)
        return result;
    const size_t capacity = atr != nullptr ? atrLength : 0;
    if (reply.Atr.size() > capacity)
        return pcsc::E_INSUFFICIENT_BUFFER;
    state = reply.State;
    protocol = reply.Protocol;
    if (!reply.Atr.empty())
        std::memcpy(atr, reply.Atr.data(), reply.Atr.size());
    atrLength = static_cast<uint32_t>(reply.Atr.size());
    return result;
}

int32_t TRemoteReaders::Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                                 uint8_t* response, uint32_t& responseLength)
{
    FrameNote.clear();
    if (command == nullptr && commandLength > 0)
        return pcsc::E_INVALID_PARAMETER;
    // No APDU is longer; look at the size before building anything from it.
    if (commandLength > wire::MAX_EXTENDED_COMMAND) {
        LastErrorText = "command longer than the network reader service accepts";
        return pcsc::E_INVALID_PARAMETER;
    }
    TTransmitRequest transmit;
    transmit.Card = card;
    transmit.PciProtocol = protocol;
    if (commandLength > 0)
        transmit.Command.assign(reinterpret_cast<const char*>(command), commandLength);
    const std::string request = Encode(transmit);
    const bool longFrame = TooLongForDaemon(request);
    if (longFrame && ShortFramesOnly && Socket >= 0) {
        FrameNote = ShortFramesReason();
        responseLength = 0;
        return pcsc::E_INSUFFICIENT_BUFFER;
    }
    TTransmitReply reply;
    bool usable = false;
    int32_t result = ReadReply(Exchange(request), reply, usable);
    if (longFrame && result == pcsc::E_INSUFFICIENT_BUFFER && reply.Response.empty()) {
        // An older service reads request frames of 1,024 bytes at most and answers a longer one with this code
        // alone; a card's own answer never comes back this way, since this service's buffer takes any answer.
        ShortFramesOnly = true;
        FrameNote = ShortFramesReason();
        responseLength = 0;
    } else if (longFrame && result == pcsc::REMOTE_NO_REPLY &&
               (LastErrorText == "connection closed by the service" || LastErrorText.starts_with("connection lost"))) {
        // The oldest services end the connection on a frame that long instead.
        FrameNote = "the reader service ended the connection on a command of " + std::to_string(commandLength) +
                    " bytes (" + LastErrorText + "); an older service takes commands of at most " +
                    std::to_string(MaxTransmitCommand(wire::MAX_REQUEST_FRAME)) + " bytes";
    }
    if (!usable)
        return result;
    const size_t capacity = response != nullptr ? responseLength : 0;
    if (reply.Response.size() > capacity) {
        responseLength = 0;
        return pcsc::E_INSUFFICIENT_BUFFER;
    }
    if (!reply.Response.empty())
        std::memcpy(response, reply.Response.data(), reply.Response.size());
    responseLength = static_cast<uint32_t>(reply.Response.size());
    return result;
}

std::string TRemoteReaders::TakeNote()
{
    return std::exchange(FrameNote, {});
}

int32_t TRemoteReaders::Disconnect(uint32_t card, uint32_t disposition)
{
    if (Host.empty())
        return LocalApi().Disconnect(card, disposition);
    TDisconnectReply reply;
    bool usable = false;
    return ReadReply(Exchange(Encode(TDisconnectRequest{card, disposition})), reply, usable);
}

} // namespace quillon
