// The daemon's core, along a request's way: the server accepts a connection and hands it to a worker
// (DMServer.cpp), the connection reads its request frames and sends the replies (DMConnection.cpp), and the request
// handler runs each request on this machine's PC/SC layer with the handles that connection holds (DMRequests.cpp,
// DMHandles.h).
#pragma once

#include "AddressFilter.h"
#include "DMHandles.h"
#include "PcscApi.h"
#include "TlsServer.h"
#include "WireCodec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon {

namespace dunmere {
/// Port the daemon listens on when the settings name none.
inline constexpr std::string_view DEFAULT_PORT = "2007";
/// A connection with no request for this long is closed.
constexpr int DEFAULT_IDLE_LIMIT_MS = 10000;
/// What a connection held is freed this long after it ended, unless its client takes it up again: as long as the
/// service waits for an idle client, so that a client that is away no longer than that finds its cards as it left
/// them.
constexpr int DEFAULT_GRACE_MS = DEFAULT_IDLE_LIMIT_MS;
/// Longest time one request frame may take to arrive, from its first byte to its last: a client that
/// dribbles a frame a byte at a time, each sooner than the piece wait, is cut off here.
constexpr int DEFAULT_FRAME_LIMIT_MS = 10000;
/// Longest time a TLS client may take from its connection to the end of its handshake: a client that connects
/// and says nothing holds a worker no longer than this.
constexpr int DEFAULT_HANDSHAKE_LIMIT_MS = 5000;
/// How long the reader of a frame waits for each further piece of it.
constexpr int DEFAULT_PIECE_WAIT_MS = 50;
/// Connections served at once; further ones wait in the listen backlog.
constexpr int DEFAULT_MAX_WORKERS = 10;
constexpr int DEFAULT_BACKLOG = 5;
/// An oversized request up to this many payload bytes is read to its end and refused with a reply;
/// anything longer ends the connection, so no client can keep a worker reading for long.
constexpr size_t MAX_DRAINED_PAYLOAD = 128 * 1024;
/// ATR and response buffers of one request. A command in extended form gets a buffer of the longest answer
/// instead, for that request only.
constexpr uint32_t ATR_BUFFER_SIZE = 1024;
constexpr uint32_t RESPONSE_BUFFER_SIZE = 1024;
/// Largest reader list that still fits the client's reply frame: what is left of the largest reply frame
/// after the frame's length, the result field (length and value) and the list field's length.
constexpr uint32_t READER_LIST_BUFFER_SIZE =
    static_cast<uint32_t>(wire::MAX_REPLY_FRAME - wire::LENGTH_SIZE - (wire::LENGTH_SIZE + 4) - wire::LENGTH_SIZE);
/// Result of a request that names no known operation.
constexpr int32_t RESULT_UNKNOWN_OPERATION = pcsc::E_INVALID_PARAMETER;
/// Result of a request frame longer than the receive buffer.
constexpr int32_t RESULT_FRAME_TOO_LARGE = pcsc::E_INSUFFICIENT_BUFFER;
} // namespace dunmere

/// Executes the requests of one client connection on this machine's PC/SC layer. It keeps the contexts and card
/// handles that its connection obtained; a request that names any other handle is answered with
/// SCARD_E_INVALID_HANDLE without reaching the PC/SC layer, unless the handle waits, in `sessions`, for this same
/// client after one of its earlier connections ended: then that connection's handles all become this one's.
/// Calls of different connections run concurrently; the PC/SC binding serialises what its library needs.
class TDunmeres
{
public:
    /// `client` names who is connected, for taking handles up again: the client certificate's digest under TLS, else
    /// the address. Without `sessions` nothing is taken up.
    explicit TDunmeres(TPcscApi& pcsc, TDMSessions* sessions = nullptr, std::string client = {});
    /// Frees what the connection still holds (the server hands it to the sessions before, so that it can wait).
    ~TDunmeres();
    TDunmeres(const TDunmeres&) = delete;
    TDunmeres& operator=(const TDunmeres&) = delete;

    /// Runs the request payload (operation name first) and returns the reply payload. Never empty:
    /// an empty or unknown operation name runs nothing and is answered with RESULT_UNKNOWN_OPERATION alone.
    std::string HandleRequest(std::string_view request);

    /// What this connection holds; the connection hands it to the sessions when it ends.
    THandleTable& Handles() { return Table; }
    const std::string& Client() const { return ClientName; }

    /// Told once per connection when the PC/SC service restarted under it and its contexts were renewed; may be
    /// empty.
    std::function<void(const std::string&)> OnNotice;

    // The handlers take the whole payload, name included, since the shared message layouts decode
    // from it. Fields cut short are filled as the codec fills them and the call is made anyway:
    // the PC/SC layer's own checks answer for bad values.

    /// SCardEstablishContext: result, context.
    std::string DoEstablishContext(std::string_view request);
    /// SCardListReaders: result, reader list (empty after a failure).
    std::string DoListReaders(std::string_view request);
    /// SCardReleaseContext: result.
    std::string DoReleaseContext(std::string_view request);
    /// SCardConnect: result, card handle, active protocol. The reader name ends at its first NUL.
    std::string DoConnect(std::string_view request);
    /// SCardDisconnect: result.
    std::string DoDisconnect(std::string_view request);
    /// State query: result, state, protocol, ATR (zeros and empty after a failure).
    std::string DoState(std::string_view request);
    /// SCardTransmit: result, empty receive PCI, response (empty after a failure).
    std::string DoTransmit(std::string_view request);

private:
    bool OwnsContext(uint32_t context);
    bool OwnsCard(uint32_t card);
    /// Runs `call` on the PC/SC context behind the client's `context`; when the service says it went away and a
    /// new context can be had, the client's context stands for the new one and `call` runs again on it.
    int32_t OnContext(uint32_t context, const std::function<int32_t(uint32_t)>& call);

    TPcscApi& Pcsc;
    TDMSessions* Sessions;
    std::string ClientName;
    THandleTable Table;
    bool RenewalTold = false;
};

/// What the server listens on and how it treats connections.
struct TDMSettings
{
    /// IPv4 or IPv6 address to listen on; empty listens on all IPv4 interfaces, "::" on all interfaces of
    /// both families.
    std::string ListenAddress;
    /// TCP port; 0 lets the system choose one (see TDM::LocalPort).
    uint16_t Port = 2007;
    /// Clients allowed to connect; an empty filter allows every client.
    TAddressFilter AllowedClients;
    int IdleLimitMs = dunmere::DEFAULT_IDLE_LIMIT_MS;
    int PieceWaitMs = dunmere::DEFAULT_PIECE_WAIT_MS;
    /// A request frame must arrive whole within this of its first byte.
    int FrameLimitMs = dunmere::DEFAULT_FRAME_LIMIT_MS;
    /// Longest request frame served, length bytes included; a longer one is read to its end and refused with
    /// SCARD_E_INSUFFICIENT_BUFFER. Frames up to 1,024 bytes are read into the connection's own buffer; a longer
    /// one gets a buffer of its size, freed once it is answered.
    size_t MaxRequestFrame = wire::MAX_LONG_REQUEST_FRAME;
    int MaxWorkers = dunmere::DEFAULT_MAX_WORKERS;
    int Backlog = dunmere::DEFAULT_BACKLOG;
    /// TLS under the frames when a certificate is set; the frames themselves stay the same.
    TDMTlsSettings Tls;
    int HandshakeLimitMs = dunmere::DEFAULT_HANDSHAKE_LIMIT_MS;
    /// How long what a connection held waits for its client after the connection ended; 0 frees it at once.
    int GraceMs = dunmere::DEFAULT_GRACE_MS;
};

/// "ADDRESS:PORT" as the daemon names where it listens ("[::]:2007" for IPv6).
std::string ListenText(const std::string& address, uint16_t port);
/// Whether the address reaches this machine only (127.0.0.0/8, ::1); empty means all interfaces.
bool IsLoopbackAddress(const std::string& address);

class TDMConnection;

/// The TCP server: an accepting thread and a pool of reusable connection workers, each of which
/// serves one connection at a time with its own TDunmeres.
class TDM
{
public:
    explicit TDM(TPcscApi& pcsc, TDMSettings settings = {});
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    /// Loads the TLS files when set, creates the socket, binds, listens and starts accepting. False with
    /// `error` set when the address cannot be used (port taken, bad address, no permission) or a TLS file
    /// cannot be.
    bool Activate(std::string& error);
    /// Stops accepting, ends every connection and joins all threads. Safe to call more than once.
    void Deactivate();

    /// The port actually listened on (the chosen one when the settings asked for 0).
    uint16_t LocalPort() const { return BoundPort; }
    /// Connections being served at the moment.
    int32_t ConnectionCount() const { return Connections.load(); }

    /// Receives the connection log lines, from the worker and accepting threads: must be thread-safe.
    /// Set it before Activate; when empty the lines are discarded.
    std::function<void(const std::string&)> OnLog;
    /// Receives what is always worth saying: what a vanished client held and was freed, replies that could not be
    /// sent, workers that could not start, errors inside a worker. Same threads and rules as OnLog.
    std::function<void(const std::string&)> OnNotice;
    /// Starts each worker thread; a test replaces it to make a start fail. A start that throws costs the service
    /// only the connection that the worker was for.
    std::function<std::thread(std::function<void()>)> StartWorker = [](std::function<void()> work) {
        return std::thread(std::move(work));
    };

    /// Tables of ended connections waiting for their clients.
    size_t WaitingSessions() const { return Sessions.Waiting(); }

private:
    /// Neither throws nor lets a handler's exception out: a log line never ends a thread.
    void Log(const std::string& line) const;
    void Notice(const std::string& line) const;
    void AcceptLoop();
    /// Takes the next connection and hands it to a worker; false when the server stops.
    bool AcceptNext();
    void WorkerLoop();
    /// The connection loop of one accepted client; closes nothing, the worker closes the socket.
    void TcpServer1Accept(int client, const std::string& peer);
    /// Reads request frames and sends the replies until the connection ends; the log text of a problem, if any, and
    /// in `unsent` why a reply could not be sent.
    const char* ServeRequests(TDMConnection& connection, TDunmeres& dunmeres, std::string& unsent);
    /// Reads the rest of a frame longer than the connection's buffer (`start` holds what has arrived), runs it and
    /// sends the reply. False when the connection ends: `problem` says why a frame could not be read, `unsent` why
    /// a reply could not be sent.
    bool ServeLongFrame(TDMConnection& connection, TDunmeres& dunmeres, std::string_view start, size_t frameSize,
                        std::chrono::steady_clock::time_point deadline, const char*& problem, std::string& unsent);

    enum class TRead
    {
        Done,
        Closed,     ///< peer closed, error, or the server is stopping
        Incomplete, ///< no further piece arrived within the piece wait
        TooSlow,    ///< the frame's time limit ran out before its last byte
    };
    /// Reads what has arrived, at most `room` bytes, waiting within the piece wait and before `deadline`.
    TRead ReadPiece(TDMConnection& client, char* target, size_t room, size_t& got,
                    std::chrono::steady_clock::time_point deadline) const;
    /// Reads `count` bytes, each piece within the piece wait and all of them before `deadline`.
    TRead ReadExactly(TDMConnection& client, char* target, size_t count,
                      std::chrono::steady_clock::time_point deadline) const;
    bool WaitReadable(TDMConnection& client, int timeoutMs) const;
    /// The log text of a frame that could not be read; none when the peer simply went away.
    static const char* ReadProblem(TRead read, const char* incomplete);

    TPcscApi& Pcsc;
    TDMSettings Settings;
    TDMSessions Sessions;
    std::unique_ptr<TTlsServer> Tls;
    int ListenSocket = -1;
    /// Becomes readable, and stays so, when the server stops: wakes every poll at once.
    int StopEvent = -1;
    uint16_t BoundPort = 0;
    std::atomic<int32_t> Connections{0};

    std::thread Acceptor;
    std::mutex PoolMutex;
    std::condition_variable PoolChanged;
    std::vector<std::thread> Workers;
    struct TPending
    {
        int Socket;
        std::string Peer;
    };
    std::deque<TPending> Pending;
    /// Sockets of the connections being served, shut down by Deactivate.
    std::vector<int> Serving;
    /// Accepted connections not yet finished (queued or being served); never above MaxWorkers.
    int Assigned = 0;
    bool Stopping = false;
};

} // namespace quillon
