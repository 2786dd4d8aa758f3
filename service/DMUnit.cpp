// Request dispatcher and TCP server of the daemon.
#include "DMUnit.h"

#include "WireCodec.h"
#include "WireMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

bool SendAll(int socket, std::string_view bytes)
{
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(bytes.size());
}

} // namespace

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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Settings.Port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!Settings.ListenAddress.empty() && inet_pton(AF_INET, Settings.ListenAddress.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: \"" + Settings.ListenAddress + "\"";
        return false;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A restarted daemon must not wait for the old connections' TIME_WAIT to expire.
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, Settings.Backlog) != 0) {
        error = "cannot listen on " +
                (Settings.ListenAddress.empty() ? std::string("0.0.0.0") : Settings.ListenAddress) + ":" +
                std::to_string(Settings.Port) + ": " + std::strerror(errno);
        ::close(listener);
        return false;
    }
    sockaddr_in bound{};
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
    BoundPort = ntohs(bound.sin_port);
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

        sockaddr_in peer{};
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
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
        if (!Settings.AllowedClients.Allows(ntohl(peer.sin_addr.s_addr))) {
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

bool TDM::WaitReadable(int client, int timeoutMs) const
{
    pollfd fds[2] = {{client, POLLIN, 0}, {StopEvent, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A hang-up or error also counts as readable: the recv that follows reports it.
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

TDM::TRead TDM::ReadPiece(int client, char* target, size_t room, size_t& got,
                          std::chrono::steady_clock::time_point deadline) const
{
    for (;;) {
        // Most pieces are already there when asked for: take them without a poll first.
        const ssize_t ready = ::recv(client, target, room, MSG_DONTWAIT);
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

TDM::TRead TDM::ReadExactly(int client, char* target, size_t count,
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
                const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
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
                problem = "negative frame length";
                break;
            }
            if (status == TFrameStatus::TooLarge) {
                if (frameSize - wire::LENGTH_SIZE > dunmere::MAX_DRAINED_PAYLOAD) {
                    problem = "frame too large";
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
                if (!SendAll(client, EncodeField(EncodeResultOnly(dunmere::RESULT_FRAME_TOO_LARGE))))
                    break;
                continue;
            }

            const std::string_view payload = FramePayload(received, frameSize);
            const bool sent = payload.empty() ? SendAll(client, wire::KEEP_ALIVE_FRAME)
                                              : SendAll(client, EncodeField(dunmeres.HandleRequest(payload)));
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
    if (problem != nullptr)
        Log(FormatLine(Connections.load(), (std::string("Bad request (") + problem + ")").c_str(), peer));
    Log(FormatLine(Connections.fetch_sub(1), "Disconnect", peer));
}

} // namespace quillon
