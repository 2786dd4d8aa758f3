// The daemon's connection loop: reads the request frames of one client, has its request handler run them and sends
// the replies; a connection ends on the idle limit, the peer's close or reset, a bad frame, a failed send or a stop.
#include "DMConnection.h"
#include "DMUnit.h"

#include "TlsSocketBio.h"

#include "WireCodec.h"
#include "WireMessages.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// The first bytes a TLS client sends: a handshake record of major version 3. A plain port that sees them
// reads a frame length far beyond its limit; the log says why instead.
bool LooksLikeTls(std::string_view received)
{
    return received.size() >= 2 && received[0] == '\x16' && received[1] == '\x03';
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

std::string FormatLine(int32_t count, const std::string& what, const std::string& peer)
{
    return std::to_string(count) + " " + LocalDateTime() + " " + what + ": " + peer;
}

TDMConnection::~TDMConnection()
{
    // Tells a TLS client that the end is on purpose; nothing is waited for.
    if (Ssl) {
        tlsbio::SetDontWait(Ssl.get(), true);
        SSL_shutdown(Ssl.get());
    }
    ERR_clear_error();
}

bool TDMConnection::Buffered() const
{
    return Ssl && tlsbio::Buffered(Ssl.get());
}

bool TDMConnection::SendAll(std::string_view bytes, std::string& reason)
{
    if (!Ssl) {
        const ssize_t sent = ::send(Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size()))
            return true;
        if (sent < 0)
            reason = errno == EAGAIN || errno == EWOULDBLOCK ? "the client read nothing within the idle limit"
                                                             : std::strerror(errno);
        else
            reason = "only " + std::to_string(sent) + " of " + std::to_string(bytes.size()) + " bytes sent";
        return false;
    }
    tlsbio::SetDontWait(Ssl.get(), false);
    const int written = SSL_write(Ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (written > 0)
        return true;
    // Cleared only after a failure, so the queue is empty for the next call; clearing costs a
    // thread-local look-up on every frame otherwise.
    const int error = SSL_get_error(Ssl.get(), written);
    const int saved = errno;
    reason = error == SSL_ERROR_SYSCALL && saved != 0 ? std::string("TLS: ") + std::strerror(saved)
                                                      : "TLS: " + TlsErrorText("connection closed");
    ERR_clear_error();
    return false;
}

std::string TDMConnection::CertificateDigest() const
{
    if (!Ssl)
        return {};
    X509* certificate = SSL_get0_peer_certificate(Ssl.get());
    if (certificate == nullptr)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0F];
    }
    return text;
}

ssize_t TDMConnection::ReceiveTls(char* target, size_t room, bool dontWait)
{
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
    // Whatever ends the connection, even an error inside it, its count goes down and what it held is handed on.
    std::unique_ptr<TDunmeres> dunmeres;
    std::string problem;
    std::string unsent;
    try {
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The wait for the next request is a plain blocking receive, one call per request; the idle limit is its
        // time-out, and a stop shuts the socket down, which ends the wait at once. A peer that stops reading its
        // replies must not hold the worker in send for ever either.
        const timeval idleLimit{Settings.IdleLimitMs / 1000, (Settings.IdleLimitMs % 1000) * 1000};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idleLimit, sizeof idleLimit);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &idleLimit, sizeof idleLimit);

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
            // Who may take this connection's handles up after it ends: the holder of the same certificate, or
            // without one the same address; a port number says nothing, a reconnecting client gets a new one.
            const std::string digest = connection.CertificateDigest();
            dunmeres = std::make_unique<TDunmeres>(Pcsc, &Sessions,
                                                   digest.empty() ? "address " + peer : "certificate " + digest);
            dunmeres->OnNotice = [this, &peer](const std::string& text) {
                Notice(FormatLine(Connections.load(), text, peer));
            };
            if (const char* bad = ServeRequests(connection, *dunmeres, unsent); bad != nullptr)
                problem = std::string("Bad request (") + bad + ")";
        }
    } catch (const std::exception& error) {
        problem = std::string("Internal error (") + error.what() + ")";
    } catch (...) {
        problem = "Internal error";
    }
    if (dunmeres) {
        try {
            Sessions.Leave(dunmeres->Client(), peer, std::move(dunmeres->Handles()));
        } catch (...) {
            // No room on the waiting list: freed at once rather than never.
            dunmeres->Handles().Release(Pcsc, THandleTable::TClock::now(), nullptr);
            problem = "Internal error (handles freed at once)";
        }
    }
    try {
        if (!unsent.empty())
            Notice(FormatLine(Connections.load(), "Reply not sent (" + unsent + ")", peer));
        if (problem.starts_with("Internal error"))
            Notice(FormatLine(Connections.load(), problem, peer));
        else if (!problem.empty())
            Log(FormatLine(Connections.load(), problem, peer));
    } catch (...) {
        // A line that could not even be formatted is lost; the count below must still go down.
    }
    const int32_t counted = Connections.fetch_sub(1);
    try {
        Log(FormatLine(counted, "Disconnect", peer));
    } catch (...) {
    }
}

bool TDM::ServeLongFrame(TDMConnection& client, TDunmeres& dunmeres, std::string_view start, size_t frameSize,
                         std::chrono::steady_clock::time_point deadline, const char*& problem, std::string& unsent)
{
    // Only a command that needs it makes a frame this long; its buffer lives for this request alone, so an idle
    // connection holds no more than the short buffer.
    std::string frame(frameSize, '\0');
    std::memcpy(frame.data(), start.data(), start.size());
    const TRead read = ReadExactly(client, frame.data() + start.size(), frameSize - start.size(), deadline);
    if (read != TRead::Done) {
        problem = ReadProblem(read, "incomplete frame");
        return false;
    }
    return client.SendAll(EncodeField(dunmeres.HandleRequest(FramePayload(frame, frameSize))), unsent);
}

const char* TDM::ServeRequests(TDMConnection& client, TDunmeres& dunmeres, std::string& unsent)
{
    const char* problem = nullptr;
    // Bytes received and not yet used: the start of a frame, or a whole frame and what a client that did
    // not wait for its reply sent after it.
    std::array<char, wire::MAX_REQUEST_FRAME> buffer;
    size_t have = 0;
    // Piece waits alone would let a client that sends a byte now and then keep a worker on one frame for
    // as long as it likes; the whole frame has a limit of its own, from its first byte.
    auto frameDeadline = std::chrono::steady_clock::time_point::max();
    const auto frameStarts = [this] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings.FrameLimitMs);
    };
    for (;;) {
        const std::string_view received(buffer.data(), have);
        size_t frameSize = 0;
        const TFrameStatus status = CheckFrame(received, Settings.MaxRequestFrame, frameSize);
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
        if (status == TFrameStatus::NeedMore && frameSize > buffer.size()) {
            if (!ServeLongFrame(client, dunmeres, received, frameSize, frameDeadline, problem, unsent))
                break;
            have = 0;
            continue;
        }
        if (status == TFrameStatus::NeedMore) {
            size_t got = 0;
            const TRead read = ReadPiece(client, buffer.data() + have, buffer.size() - have, got, frameDeadline);
            if (read != TRead::Done) {
                // What did arrive is dropped unexecuted: the rest may still come and cannot be told
                // from a new frame, so the connection ends here.
                problem = ReadProblem(read, have < wire::LENGTH_SIZE ? "incomplete frame length" : "incomplete frame");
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
            // A TLS record's first bytes always read as a length beyond the limit.
            if (LooksLikeTls(received) || frameSize - wire::LENGTH_SIZE > dunmere::MAX_DRAINED_PAYLOAD) {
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
            if (!client.SendAll(EncodeField(EncodeResultOnly(dunmere::RESULT_FRAME_TOO_LARGE)), unsent))
                break;
            continue;
        }

        const std::string_view payload = FramePayload(received, frameSize);
        const bool sent = payload.empty() ? client.SendAll(wire::KEEP_ALIVE_FRAME, unsent)
                                          : client.SendAll(EncodeField(dunmeres.HandleRequest(payload)), unsent);
        if (!sent)
            break;
        have -= frameSize;
        if (have > 0) {
            std::memmove(buffer.data(), buffer.data() + frameSize, have);
            frameDeadline = frameStarts();
        }
    }
    return problem;
}

} // namespace quillon
