// The daemon's server: listens, admits clients by address, and hands each accepted connection to a worker of a
// pool of reusable threads; a stop ends every connection and frees what their clients held.
#include "DMConnection.h"
#include "DMUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillon {

namespace {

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

} // namespace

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

TDM::TDM(TPcscApi& pcsc, TDMSettings settings)
    : Pcsc(pcsc), Settings(std::move(settings)),
      Sessions(pcsc, Settings.GraceMs, [this](const std::string& what, const std::string& peer) {
          Notice(FormatLine(Connections.load(), what, peer));
      })
{
}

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
    try {
        {
            std::lock_guard lock(PoolMutex);
            Stopping = false;
            // Never more connections are served than workers may run: the list of their sockets never grows
            // inside a worker, where running out of memory would leave a connection counted but unserved.
            Serving.reserve(static_cast<size_t>(std::max(Settings.MaxWorkers, 1)));
        }
        Sessions.Start();
        Acceptor = std::thread(&TDM::AcceptLoop, this);
    } catch (const std::exception& failure) {
        error = std::string("cannot start the service's threads: ") + failure.what();
        Sessions.Stop();
        ::close(listener);
        ::close(stopEvent);
        ListenSocket = -1;
        StopEvent = -1;
        return false;
    }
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
    // Every connection has ended and handed on what it held: a stopping service waits for no client.
    Sessions.Stop();
}

void TDM::Log(const std::string& line) const
{
    try {
        if (OnLog)
            OnLog(line);
    } catch (...) {
        // A line that could not be written is lost; the connection it was about goes on.
    }
}

void TDM::Notice(const std::string& line) const
{
    try {
        if (OnNotice)
            OnNotice(line);
    } catch (...) {
        // As in Log.
    }
}

void TDM::AcceptLoop()
{
    for (;;) {
        try {
            if (!AcceptNext())
                return;
        } catch (const std::exception& failure) {
            // Out of memory, most likely: the connection being taken is lost, the service is not.
            Notice(FormatLine(Connections.load(), std::string("Internal error (") + failure.what() + ")", "accept"));
            pollfd stop{StopEvent, POLLIN, 0};
            ::poll(&stop, 1, 100);
        }
    }
}

bool TDM::AcceptNext()
{
    {
        // While every worker is taken, leave further connections in the listen backlog.
        std::unique_lock lock(PoolMutex);
        PoolChanged.wait(lock, [this] { return Stopping || Assigned < Settings.MaxWorkers; });
        if (Stopping)
            return false;
    }
    pollfd fds[2] = {{ListenSocket, POLLIN, 0}, {StopEvent, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
            return true;
        return false;
    }
    if (fds[1].revents != 0)
        return false;
    if ((fds[0].revents & POLLIN) == 0)
        return true;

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
        return true;
    }
    // Before any TLS work: a client outside the list costs no handshake.
    in6_addr filtered{};
    const std::string dotted = PeerText(peer, filtered);
    if (!Settings.AllowedClients.Allows(filtered)) {
        Log(FormatLine(Connections.load(), "Refused", dotted));
        ::close(client);
        return true;
    }

    std::string notStarted;
    {
        std::lock_guard lock(PoolMutex);
        if (Stopping) {
            ::close(client);
            return false;
        }
        Pending.push_back({client, dotted});
        ++Assigned;
        // Workers stay alive after their connection and take the next one; start a new one only
        // when every existing worker already has a connection.
        if (static_cast<int>(Workers.size()) < Assigned) {
            try {
                // Room first: a thread that started must never be dropped unjoined by a failed push_back.
                Workers.reserve(Workers.size() + 1);
                Workers.push_back(StartWorker([this] { WorkerLoop(); }));
            } catch (const std::exception& failure) {
                notStarted = failure.what();
            } catch (...) {
                notStarted = "unknown error";
            }
            if (!notStarted.empty()) {
                // Out of threads (or memory): this client is turned away, the ones being served go on, and
                // the next connection tries again.
                Pending.pop_back();
                --Assigned;
                ::close(client);
            }
        }
    }
    PoolChanged.notify_all();
    if (!notStarted.empty())
        Notice(FormatLine(Connections.load(), "Worker not started (" + notStarted + "), closed", dotted));
    return true;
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
        try {
            TcpServer1Accept(job.Socket, job.Peer);
        } catch (...) {
            // TcpServer1Accept keeps its own errors; whatever still escapes it must not end the worker.
            try {
                Notice(FormatLine(Connections.load(), "Internal error", job.Peer));
            } catch (...) {
            }
        }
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

} // namespace quillon
