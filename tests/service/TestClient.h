// A raw TCP client for the daemon's tests: sends any bytes and reads reply frames with a time limit.
#pragma once

#include "WireCodec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon::test {

// Blocking IPv4 loopback socket whose reads are bounded by poll against a deadline. A failed
// connect does not throw; it only leaves Connected false, so tests assert on that field first.
class TTestClient
{
public:
    explicit TTestClient(uint16_t port)
    {
        // If socket() fails, Socket stays -1; connect then fails and Connected reports it.
        Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = ::connect(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int on = 1;
        // Disables Nagle's algorithm so small frames go out at once instead of waiting to be
        // coalesced, which would eat into the read time limits.
        setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~TTestClient() { Close(); }
    // Copying is deleted because two copies would each close the same descriptor in their
    // destructors.
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    // Can be called more than once: setting -1 keeps a second call or the destructor from closing
    // a descriptor number the process has since reused.
    void Close()
    {
        if (Socket >= 0)
            ::close(Socket);
        Socket = -1;
    }

    bool Send(const std::string& bytes)
    {
        // Makes one send call with no retry, so a partial write counts as failure. MSG_NOSIGNAL
        // turns a write to a closed peer into an error return instead of a SIGPIPE that would end
        // the test process.
        return ::send(Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Sends `payload` as one frame.
    bool SendFrame(const std::string& payload) { return Send(EncodeField(payload)); }
    // Half-close: the daemon sees end of stream while this side can still read its replies.
    void ShutdownWrite() { ::shutdown(Socket, SHUT_WR); }

    /// The payload of the next reply frame; nothing when the connection closes or the limit passes first.
    std::optional<std::string> ReadFrame(int timeoutMs = 3000)
    {
        // One deadline covers both reads, so the whole frame must arrive within timeoutMs, not
        // each part.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string length;
        if (!ReadExactly(length, 4, deadline))
            return std::nullopt;
        int32_t size = 0;
        StringToBytes(&size, 4, length);
        std::string payload;
        // A negative length is rejected before the cast to size_t, which would turn it into a huge
        // read. A length of 0 passes and yields an empty payload, because ReadExactly returns at
        // once.
        if (size < 0 || !ReadExactly(payload, static_cast<size_t>(size), deadline))
            return std::nullopt;
        return payload;
    }

    /// A request and its reply payload.
    std::optional<std::string> Call(const std::string& payload, int timeoutMs = 3000)
    {
        if (!SendFrame(payload))
            return std::nullopt;
        // Reached only when the whole frame was sent; a failed send never waits for a reply.
        return ReadFrame(timeoutMs);
    }

    /// Waits up to `timeoutMs` for the daemon to close the connection, discarding anything it sends.
    bool ClosedWithin(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char scratch[256];
        for (;;) {
            const int left = MillisecondsLeft(deadline);
            pollfd fd{Socket, POLLIN, 0};
            // A poll timeout or error means the connection stayed open, so the result is false.
            if (left <= 0 || ::poll(&fd, 1, left) <= 0)
                return false;
            const ssize_t got = ::recv(Socket, scratch, sizeof scratch, 0);
            // Both an orderly close (0) and a reset (negative) count as closed; any data that
            // arrives is read and dropped.
            if (got <= 0)
                return true;
        }
    }

    bool Connected = false;
    int Socket = -1;

private:
    // Truncates toward zero, so less than 1 ms left gives 0 and ends the wait; past the deadline
    // the value is negative.
    static int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
    {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    }

    // The target is resized up front and filled in place. On failure it keeps that size with only
    // a partial fill, so callers must ignore it.
    bool ReadExactly(std::string& target, size_t count, std::chrono::steady_clock::time_point deadline)
    {
        target.resize(count);
        size_t have = 0;
        while (have < count) {
            const int left = MillisecondsLeft(deadline);
            pollfd fd{Socket, POLLIN, 0};
            // Each poll gets only the time still left, so repeated short reads cannot stretch the
            // total wait.
            if (left <= 0 || ::poll(&fd, 1, left) <= 0)
                return false;
            const ssize_t got = ::recv(Socket, target.data() + have, count - have, 0);
            if (got <= 0)
                return false;
            have += static_cast<size_t>(got);
        }
        return true;
    }
};

} // namespace quillon::test
