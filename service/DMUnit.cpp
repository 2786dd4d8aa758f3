// Request dispatcher and TCP server of the daemon.
#include "DMUnit.h"

#include "TlsSocketBio.h"

#include "WireCodec.h"
#include "WireMessages.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace quillon {

// ---------------------------------------------------------------------------------------------
// TDunmeres

namespace {

// pcsc-lite refreshes one process-wide table of reader states inside every listing and state query,
// under a lock of the calling context only, so two connections doing either at once write that table
// together. These two calls are rare (a listing and a power-on per session); every other call still
// runs concurrently.
std::mutex ReaderTableMutex;

} // namespace

TDunmeres::TDunmeres(TPcscApi& pcsc) : Pcsc(pcsc) {}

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

std::string TDunmeres::DoEstablishContext(std::string_view request)
{
    TEstablishContextRequest in;
    Decode(request, in);
    TEstablishContextReply out;
    out.Result = Pcsc.EstablishContext(in.Scope, out.Context);
    return Encode(out);
}

std::string TDunmeres::DoListReaders(std::string_view request)
{
    TListReadersRequest in;
    Decode(request, in);
    auto names = std::make_unique<char[]>(dunmere::READER_LIST_BUFFER_SIZE);
    uint32_t length = dunmere::READER_LIST_BUFFER_SIZE;
    TListReadersReply out;
    {
        std::lock_guard lock(ReaderTableMutex);
        out.Result = Pcsc.ListReaders(in.Context, names.get(), length);
    }
    if (out.Result == pcsc::S_SUCCESS)
        out.Names.assign(names.get(), std::min(length, dunmere::READER_LIST_BUFFER_SIZE));
    return Encode(out);
}

std::string TDunmeres::DoReleaseContext(std::string_view request)
{
    TReleaseContextRequest in;
    Decode(request, in);
    TReleaseContextReply out;
    out.Result = Pcsc.ReleaseContext(in.Context);
    return Encode(out);
}

std::string TDunmeres::DoConnect(std::string_view request)
{
    TConnectRequest in;
    Decode(request, in);
    TConnectReply out;
    out.Result =
        Pcsc.Connect(in.Context, in.Reader.c_str(), in.ShareMode, in.PreferredProtocols, out.Card, out.ActiveProtocol);
    return Encode(out);
}

std::string TDunmeres::DoDisconnect(std::string_view request)
{
    TDisconnectRequest in;
    Decode(request, in);
    TDisconnectReply out;
    out.Result = Pcsc.Disconnect(in.Card, in.Disposition);
    return Encode(out);
}

std::string TDunmeres::DoState(std::string_view request)
{
    TStateRequest in;
    Decode(request, in);
    std::array<uint8_t, dunmere::ATR_BUFFER_SIZE> atr{};
    uint32_t atrLength = dunmere::ATR_BUFFER_SIZE;
    uint32_t state = 0;
    uint32_t protocol = 0;
    TStateReply out;
    {
        std::lock_guard lock(ReaderTableMutex);
        out.Result = Pcsc.State(in.Card, state, protocol, atr.data(), atrLength);
    }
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
    std::array<uint8_t, dunmere::RESPONSE_BUFFER_SIZE> response{};
    uint32_t responseLength = dunmere::RESPONSE_BUFFER_SIZE;
    TTransmitReply out;
    // The send PCI chooses T=0 or T=1 framing; the layer fills in the header length itself.
    out.Result = Pcsc.Transmit(in.Card, in.PciProtocol, reinterpret_cast<const uint8_t*>(in.Command.data()),
                               static_cast<uint32_t>(in.Command.size()), response.data(), responseLength);
    if (out.Result == pcsc::S_SUCCESS)
        out.Response.assign(reinterpret_cast<const char*>(response.data()),
                            std::min(responseLength, dunmere::RESPONSE_BUFFER_SIZE));
    return Encode(out);
}

// ---------------------------------------------------------------------------------------------
// TDM

namespace {

std::string LocalDateTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    // ISO form: unambiguous whatever the locale, and sorts as text.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return {};
    return text;
}

std::string FormatLine(int32_t count, const char* what, const std::string& peer)
{
    char text[256];
    std::snprintf(text, sizeof text, "%d %s %s: %s", count, LocalDateTime().c_str(), what, peer.c_str());
    return text;
}

// The first bytes a TLS client sends: a handshake record of major version 3. A plain port that sees them
// reads a frame length far beyond its limit; the log says why instead.
bool LooksLikeTls(std::string_view received)
{
    return received.size() >= 2 && received[0] == '\x16' && received[1] == '\x03';
}

// An address as the log and the filter see it: an IPv4 client of a dual-stack listener in dotted form.
std::string PeerText(const sockaddr_storage& peer, in6_addr& mapped)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        mapped = TAddressFilter::MapIpv4(ntohl(v4.sin_addr.s_addr));
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    mapped = v6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    else
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return text;
}

// A TLS 1.3 client hears that its certificate was refused only in its first read, after it has sent its
// request. Closing with that request unread would reset the connection and throw the alert away; a short
// drain lets the alert reach the client.
void DrainBeforeClose(int socket)
{
    constexpr int DRAIN_LIMIT_MS = 200;
    ::shutdown(socket, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_LIMIT_MS);
    char scratch[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{socket, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
            return;
        const ssize_t got = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

} // namespace

// One accepted connection, plain or TLS: the connection loop reads and writes through it alone, so the frames
// are the same bytes either way, and so are the waits: a blocking receive under the idle limit for the start
// of a request, reads of what is there for the rest of it.
class TDMConnection
{
public:
    TDMConnection(int socket, TSslPtr ssl) : Socket(socket), Ssl(std::move(ssl)) {}
    ~TDMConnection()
    {
        // Tells a TLS client that the end is on purpose; nothing is waited for.
        if (Ssl) {
            tlsbio::SetDontWait(Ssl.get(), true);
            SSL_shutdown(Ssl.get());
        }
        ERR_clear_error();
    }

    /// Bytes already there, at once: > 0 bytes, 0 closed, -1 with errno EAGAIN when nothing has arrived.
    ssize_t ReceiveNow(char* target, size_t room) { return Receive(target, room, true); }

    /// The start of the next request, waiting up to the idle limit: > 0 bytes, else the connection is over.
    ssize_t ReceiveWaiting(char* target, size_t room) { return Receive(target, room, false); }

    /// Decrypted bytes waiting inside the TLS layer, which a poll of the socket cannot see.
    bool Buffered() const { return Ssl && tlsbio::Buffered(Ssl.get()); }

    /// The whole of `bytes`, or false; a client that reads nothing fails it after the idle limit.
    bool SendAll(std::string_view bytes)
    {
        if (!Ssl) {
            const ssize_t sent = ::send(Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return sent == static_cast<ssize_t>(bytes.size());
        }
        tlsbio::SetDontWait(Ssl.get(), false);
        if (SSL_write(Ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0)
            return true;
        // Cleared only after a failure, so the queue is empty for the next call; clearing costs a
        // thread-local look-up on every frame otherwise.
        ERR_clear_error();
        return false;
    }

    const int Socket;

private:
    ssize_t Receive(char* target, size_t room, bool dontWait)
    {
        if (!Ssl)
            return ::recv(Socket, target, room, dontWait ? MSG_DONTWAIT : 0);
        tlsbio::SetDontWait(Ssl.get(), dontWait);
        const int got = SSL_read(Ssl.get(), target, static_cast<int>(std::min<size_t>(room, INT_MAX)));
        if (got > 0)
            return got;
        const int error = SSL_get_error(Ssl.get(), got);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        errno = ECONNRESET;
        return -1;
    }

    TSslPtr Ssl;
};

std::string ListenText(const std::string& address, uint16_t port)
{
    if (address.empty())
        return "0.0.0.0:" + std::to_string(port);
    if (address.find(':') != std::string::npos)
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

bool IsLoopbackAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

TDM::TDM(TPcscApi& pcsc, TDMSettings settings) : Pcsc(pcsc), Settings(std::move(settings)) {}

TDM::~TDM()
{
    Deactivate();
}

bool TDM::Activate(std::string& error)
{
    if (ListenSocket >= 0) {
        error = "already listening";
        return false;
    }
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    const bool v6 = Settings.ListenAddress.find(':') != std::string::npos;
    if (v6) {
        auto& v6Address = reinterpret_cast<sockaddr_in6&>(address);
        v6Address.sin6_family = AF_INET6;
        v6Address.sin6_port = htons(Settings.Port);
        addressLength = sizeof v6Address;
        if (inet_pton(AF_INET6, Settings.ListenAddress.c_str(), &v6Address.sin6_addr) != 1) {
            error = "not an IPv6 address: \"" + Settings.ListenAddress + "\"";
            return false;
        }
    } else {
        auto& v4Address = reinterpret_cast<sockaddr_in&>(address);
        v4Address.sin_family = AF_INET;
        v4Address.sin_port = htons(Settings.Port);
        v4Address.sin_addr.s_addr = htonl(INADDR_ANY);
        addressLength = sizeof v4Address;
        if (!Settings.ListenAddress.empty() &&
            inet_pton(AF_INET, Settings.ListenAddress.c_str(), &v4Address.sin_addr) != 1) {
            error = "not an IPv4 address: \"" + Settings.ListenAddress + "\"";
            return false;
        }
    }
    if (Settings.Tls.Enabled()) {
        Tls = TTlsServer::Load(Settings.Tls, error);
        if (!Tls)
            return false;
    }

    const int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A restarted daemon must not wait for the old connections' TIME_WAIT to expire.
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) {
        // "::" serves IPv4 clients too (as mapped addresses), whatever the system's default says.
        const int v6Only = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr) ? 0 : 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        ::listen(listener, Settings.Backlog) != 0) {
        error = "cannot listen on " + ListenText(Settings.ListenAddress, Settings.Port) + ": " + std::strerror(errno);
        ::close(listener);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);

    const int stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(listener);
        return false;
    }
    ListenSocket = listener;
    StopEvent = stopEvent;
    BoundPort = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                         : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    {
        std::lock_guard lock(PoolMutex);
        Stopping = false;
    }
    Acceptor = std::thread(&TDM::AcceptLoop, this);
    return true;
}

void TDM::Deactivate()
{
    if (ListenSocket < 0)
        return;
    {
        // A worker may be blocked in a receive or in a send to a client that reads nothing; shutting the
        // connections down returns it from either at once.
        std::lock_guard lock(PoolMutex);
        Stopping = true;
        for (const int socket : Serving)
            ::shutdown(socket, SHUT_RDWR);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(StopEvent, &one, sizeof one);
    PoolChanged.notify_all();
    if (Acceptor.joinable())
        Acceptor.join();
    for (std::thread& worker : Workers)
        worker.join();
    Workers.clear();
    for (const TPending& pending : Pending)
        ::close(pending.Socket);
    Pending.clear();
    Assigned = 0;
    ::close(ListenSocket);
    ::close(StopEvent);
    ListenSocket = -1;
    StopEvent = -1;
}

void TDM::Log(const std::string& line) const
{
    if (OnLog)
        OnLog(line);
}

void TDM::AcceptLoop()
{
    for (;;) {
        {
            // While every worker is taken, leave further connections in the listen backlog.
            std::unique_lock lock(PoolMutex);
            PoolChanged.wait(lock, [this] { return Stopping || Assigned < Settings.MaxWorkers; });
            if (Stopping)
                return;
        }
        pollfd fds[2] = {{ListenSocket, POLLIN, 0}, {StopEvent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int client = ::accept4(ListenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or a connection reset before it was taken: try again shortly
            // rather than spin on a listener that stays readable.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                pollfd stop{StopEvent, POLLIN, 0};
                ::poll(&stop, 1, 100);
            }
            continue;
        }
        // Before any TLS work: a client outside the list costs no handshake.
        in6_addr filtered{};
        const std::string dotted = PeerText(peer, filtered);
        if (!Settings.AllowedClients.Allows(filtered)) {
            Log(FormatLine(Connections.load(), "Refused", dotted));
            ::close(client);
            continue;
        }

        std::lock_guard lock(PoolMutex);
        if (Stopping) {
            ::close(client);
            return;
        }
        Pending.push_back({client, dotted});
        ++Assigned;
        // Workers stay alive after their connection and take the next one; start a new one only
        // when every existing worker already has a connection.
        if (static_cast<int>(Workers.size()) < Assigned)
            Workers.emplace_back(&TDM::WorkerLoop, this);
        PoolChanged.notify_all();
    }
}

void TDM::WorkerLoop()
{
    for (;;) {
        TPending job;
        {
            std::unique_lock lock(PoolMutex);
            PoolChanged.wait(lock, [this] { return Stopping || !Pending.empty(); });
            if (Stopping)
                return;
            job = std::move(Pending.front());
            Pending.pop_front();
            Serving.push_back(job.Socket);
        }
        TcpServer1Accept(job.Socket, job.Peer);
        {
            // Off the list before the close, so that a stop never shuts down a number the system has reused.
            std::lock_guard lock(PoolMutex);
            Serving.erase(std::find(Serving.begin(), Serving.end(), job.Socket));
            --Assigned;
        }
        ::close(job.Socket);
        PoolChanged.notify_all();
    }
}

bool TDM::WaitReadable(TDMConnection& client, int timeoutMs) const
{
    if (client.Buffered())
        return true;
    pollfd fds[2] = {{client.Socket, POLLIN, 0}, {StopEvent, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A hang-up or error also counts as readable: the recv that follows reports it.
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

TDM::TRead TDM::ReadPiece(TDMConnection& client, char* target, size_t room, size_t& got,
                          std::chrono::steady_clock::time_point deadline) const
{
    for (;;) {
        // Most pieces are already there when asked for: take them without a poll first.
        const ssize_t ready = client.ReceiveNow(target, room);
        if (ready > 0) {
            got = static_cast<size_t>(ready);
            return TRead::Done;
        }
        if (ready == 0)
            return TRead::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return TRead::Closed;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return TRead::TooSlow;
        const int wait = static_cast<int>(std::min<int64_t>(left, Settings.PieceWaitMs));
        if (!WaitReadable(client, wait)) {
            pollfd stop{StopEvent, POLLIN, 0};
            if (::poll(&stop, 1, 0) > 0)
                return TRead::Closed;
            return wait < Settings.PieceWaitMs ? TRead::TooSlow : TRead::Incomplete;
        }
    }
}

TDM::TRead TDM::ReadExactly(TDMConnection& client, char* target, size_t count,
                            std::chrono::steady_clock::time_point deadline) const
{
    // Only the bytes asked for are taken from the socket, so nothing of a following frame is lost.
    for (size_t have = 0, got = 0; have < count; have += got) {
        if (const TRead read = ReadPiece(client, target + have, count - have, got, deadline); read != TRead::Done)
            return read;
    }
    return TRead::Done;
}

const char* TDM::ReadProblem(TRead read, const char* incomplete)
{
    if (read == TRead::TooSlow)
        return "frame too slow";
    return read == TRead::Incomplete ? incomplete : nullptr;
}

void TDM::TcpServer1Accept(int client, const std::string& peer)
{
    Log(FormatLine(Connections.fetch_add(1) + 1, "Connect", peer));
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The wait for the next request is a plain blocking receive, one call per request; the idle limit is its
    // time-out, and a stop shuts the socket down, which ends the wait at once. A peer that stops reading its
    // replies must not hold the worker in send for ever either.
    const timeval idleLimit{Settings.IdleLimitMs / 1000, (Settings.IdleLimitMs % 1000) * 1000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idleLimit, sizeof idleLimit);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &idleLimit, sizeof idleLimit);

    std::string problem;
    TSslPtr ssl;
    if (Tls) {
        ssl = Tls->Accept(client, Settings.HandshakeLimitMs, StopEvent, problem);
        if (!ssl) {
            problem = "TLS handshake failed (" + problem + ")";
            DrainBeforeClose(client);
        }
    }
    if (!Tls || ssl) {
        TDMConnection connection(client, std::move(ssl));
        if (const char* bad = ServeRequests(connection); bad != nullptr)
            problem = std::string("Bad request (") + bad + ")";
    }
    if (!problem.empty())
        Log(FormatLine(Connections.load(), problem.c_str(), peer));
    Log(FormatLine(Connections.fetch_sub(1), "Disconnect", peer));
}

const char* TDM::ServeRequests(TDMConnection& client)
{
    const char* problem = nullptr;
    try {
        // Bytes received and not yet used: the start of a frame, or a whole frame and what a client that did
        // not wait for its reply sent after it.
        std::array<char, wire::MAX_REQUEST_FRAME> buffer;
        size_t have = 0;
        TDunmeres dunmeres(Pcsc);
        // Piece waits alone would let a client that sends a byte now and then keep a worker on one frame for
        // as long as it likes; the whole frame has a limit of its own, from its first byte.
        auto frameDeadline = std::chrono::steady_clock::time_point::max();
        const auto frameStarts = [this] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings.FrameLimitMs);
        };
        for (;;) {
            const std::string_view received(buffer.data(), have);
            size_t frameSize = 0;
            const TFrameStatus status = CheckFrame(received, wire::MAX_REQUEST_FRAME, frameSize);
            if (status == TFrameStatus::NeedMore && have == 0) {
                const ssize_t got = client.ReceiveWaiting(buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break; // idle limit, peer gone or server stopping
                have = static_cast<size_t>(got);
                frameDeadline = frameStarts();
                continue;
            }
            if (status == TFrameStatus::NeedMore) {
                size_t got = 0;
                const TRead read = ReadPiece(client, buffer.data() + have, buffer.size() - have, got, frameDeadline);
                if (read != TRead::Done) {
                    // What did arrive is dropped unexecuted: the rest may still come and cannot be told
                    // from a new frame, so the connection ends here.
                    problem =
                        ReadProblem(read, have < wire::LENGTH_SIZE ? "incomplete frame length" : "incomplete frame");
                    break;
                }
                have += got;
                continue;
            }
            if (status == TFrameStatus::Malformed) {
                // Nothing after a negative length can be located in the stream.
                problem = LooksLikeTls(received) ? "TLS handshake on a plain port" : "negative frame length";
                break;
            }
            if (status == TFrameStatus::TooLarge) {
                if (frameSize - wire::LENGTH_SIZE > dunmere::MAX_DRAINED_PAYLOAD) {
                    problem = LooksLikeTls(received) ? "TLS handshake on a plain port" : "frame too large";
                    break;
                }
                // Read the oversized request to its end in buffer-sized pieces, so the stream stays in step,
                // and refuse it with a reply the client can show.
                TRead read = TRead::Done;
                for (size_t left = frameSize - have; left > 0 && read == TRead::Done;) {
                    const size_t piece = std::min(left, buffer.size());
                    read = ReadExactly(client, buffer.data(), piece, frameDeadline);
                    left -= piece;
                }
                have = 0;
                if (read != TRead::Done) {
                    problem = ReadProblem(read, "incomplete frame");
                    break;
                }
                if (!client.SendAll(EncodeField(EncodeResultOnly(dunmere::RESULT_FRAME_TOO_LARGE))))
                    break;
                continue;
            }

            const std::string_view payload = FramePayload(received, frameSize);
            const bool sent = payload.empty() ? client.SendAll(wire::KEEP_ALIVE_FRAME)
                                              : client.SendAll(EncodeField(dunmeres.HandleRequest(payload)));
            if (!sent)
                break;
            have -= frameSize;
            if (have > 0) {
                std::memmove(buffer.data(), buffer.data() + frameSize, have);
                frameDeadline = frameStarts();
            }
        }
    } catch (const std::exception&) {
        problem = "internal error";
    }
    return problem;
}

} // namespace quillon
