// The remote reader client: the card seam carried over TCP to a network reader daemon, one request
// and one reply per call on a single reused connection.
#pragma once

#include "PcscApi.h"
#include "RemoteTls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillon {

/// Millisecond tick counter (wraps at 2^32); replaceable so that tests can drive the time rules.
using TTickSource = std::function<uint32_t()>;

/// The system's monotonic clock in milliseconds, truncated to 32 bits.
uint32_t SystemTick();

/// Time limits and the platform facilities behind a remote reader client.
struct TRemoteReaderOptions
{
    /// Wait for the start of a reply.
    uint32_t ReplyTimeoutMs = 180000;
    /// Wait for each further piece of a reply; a reply still incomplete after one such wait is dropped.
    uint32_t PieceTimeoutMs = 50;
    /// Wait for a TCP connection to be accepted (a host that drops packets would otherwise hold the
    /// caller for the system's own limit of about two minutes).
    uint32_t ConnectTimeoutMs = 10000;
    /// Tick counter for the reconnect and keep-alive rules; empty means SystemTick.
    TTickSource Tick;
    /// The local path used when the host is empty; null means this machine's PC/SC layer.
    std::shared_ptr<TPcscApi> Local;
    /// TLS under the frames (the frames stay the same); the handshake shares ConnectTimeoutMs.
    TRemoteTlsOptions Tls;
};

/// Carries the card seam to a network reader daemon. Not thread-safe: every call, Poll included,
/// must come from one thread (the host program's event thread). Every network failure returns -1
/// (pcsc::REMOTE_NO_REPLY) and leaves the output parameters untouched; PC/SC codes from the daemon
/// are returned unchanged.
///
/// Keep-alive: there is no timer thread. The host program calls Poll() from its event loop (at least
/// every few hundred milliseconds while idle); once KEEP_ALIVE_INTERVAL_MS have passed since the last
/// exchange it sends the empty frame, which keeps the daemon from closing an idle connection and
/// finds a connection that the daemon has dropped.
///
/// Frames: a request frame is longer than 1,024 bytes only when its command needs it, and a reply frame longer
/// than 5,120 bytes is read only for a long answer. An older service refuses a longer request frame; its refusal
/// becomes the note of that Transmit (TCardNotes), and further long commands on the same connection are refused
/// with the same note without being sent.
class TRemoteReaders final : public TPcscApi, public TCardNotes
{
public:
    static constexpr uint32_t KEEP_ALIVE_INTERVAL_MS = 3000;
    /// No new connection attempt until more than this after a failed one.
    static constexpr uint32_t RECONNECT_DELAY_MS = 10000;

    /// Stores the daemon's host (name, IPv4 or IPv6 address; empty for the local path) and port (a decimal
    /// number or a service name). Opens nothing.
    TRemoteReaders(std::string host, std::string port, TRemoteReaderOptions options = {});
    /// Releases the contexts established through this client and not yet released (over the connection,
    /// opened anew once when the daemon has dropped it, or locally for the local path), then closes it.
    ~TRemoteReaders() override;
    TRemoteReaders(const TRemoteReaders&) = delete;
    TRemoteReaders& operator=(const TRemoteReaders&) = delete;

    /// Local PC/SC when the host is empty, else remote. -1 when no reply came.
    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    /// Local when the host is empty (it releases a context of the local path), else remote.
    int32_t ReleaseContext(uint32_t context) override;
    /// Copies at most `length` (the capacity) bytes of the daemon's list and sets `length` to the bytes copied.
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    /// Sends the reader name up to its NUL. SCARD_E_INVALID_PARAMETER, without sending, for a name too
    /// long for the daemon's request buffer.
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    /// Outputs are set only when the daemon's result is 0. An ATR longer than the capacity gives
    /// SCARD_E_INSUFFICIENT_BUFFER with every output untouched.
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    /// Sets the response and its length whatever the daemon's result (0 bytes after a failure). A response
    /// longer than the capacity gives SCARD_E_INSUFFICIENT_BUFFER with a length of 0; a command longer than the
    /// longest extended APDU (65,544 bytes) gives SCARD_E_INVALID_PARAMETER without sending. A service that
    /// refuses a command over 975 bytes gives SCARD_E_INSUFFICIENT_BUFFER with a note that says so.
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    /// Local when the host is empty, else remote.
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;
    /// Why the last Transmit failed when the service could not take its frame; empty otherwise.
    std::string TakeNote() override;

    /// One request frame out and one reply frame back; no value when no complete reply came.
    /// Connects first when needed and allowed by the reconnect rule.
    std::optional<std::string> Exchange(std::string_view payload);
    /// Sends the empty frame and discards the reply.
    void KeepAlive();
    /// To be called from the host program's event loop: runs KeepAlive once KEEP_ALIVE_INTERVAL_MS have
    /// passed since the last exchange. Does nothing before the first exchange.
    void Poll();

    /// Whether a connection to the daemon is open.
    bool Connected() const { return Socket >= 0; }
    /// Why the last exchange failed, as a reason without the host ("connection refused"); empty after a success.
    const std::string& LastError() const { return LastErrorText; }
    /// Which TLS failure the last exchange met, if that was its trouble; the detail is in LastError.
    TTlsFailure LastTlsFailure() const { return TlsFailure; }

    const std::string Host;
    const std::string Port;

private:
    bool OpenConnection();
    void CloseConnection();
    bool SendAll(std::string_view bytes);
    bool ReceiveReply(std::string& payload);
    /// One receive of a reply's bytes within `timeoutMs`: > 0 bytes, 0 closed, -1 time-out, -2 failure
    /// (LastErrorText set).
    ssize_t ReceiveSome(char* target, size_t room, uint32_t timeoutMs, bool first);
    bool StartTls(int socket);
    void ApplyReplyTimeout();
    uint32_t Now() const;
    TPcscApi& LocalApi();

    TRemoteReaderOptions Options;
    int Socket = -1;
    bool Started = false;
    // The uptime tick of the last failed connection attempt, when the last attempt failed.
    std::optional<uint32_t> LastConnectFailure;
    uint32_t LastExchange = 0;
    std::string LastErrorText;
    TTlsFailure TlsFailure = TTlsFailure::None;
    std::unique_ptr<TRemoteTls> TlsContext;
    TSslSession Ssl;
    std::set<uint32_t> OpenContexts;
    // The service on this connection refused a request frame over 1,024 bytes: an older one.
    bool ShortFramesOnly = false;
    std::string FrameNote;
};

} // namespace quillon
