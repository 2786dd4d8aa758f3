// A stand-in network reader daemon for client tests: listens on 127.0.0.1, serves one connection at a
// time, records every request frame and answers through a handler the test provides.
#pragma once

#include "PcscApi.h"
#include "WireCodec.h"
#include "WireMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

class TTestWireServer
{
public:
    /// Gets a request payload; returns the raw bytes to send back (usually EncodeField of a reply
    /// payload), or no value to close the connection without answering.
    using THandler = std::function<std::optional<std::string>(const std::string& payload)>;

    /// Listens on `port`, or on an ephemeral port when 0. A request frame longer than `maxFrame` is read to its end
    /// and refused with SCARD_E_INSUFFICIENT_BUFFER, as an older service refuses a frame over 1,024 bytes.
    explicit TTestWireServer(THandler handler, uint16_t port = 0, size_t maxFrame = wire::MAX_LONG_REQUEST_FRAME)
        : Handler(std::move(handler)), MaxFrame(maxFrame)
    {
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(Listener, 5) < 0)
            throw std::runtime_error("test server cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        BoundPort = ntohs(address.sin_port);
        Worker = std::thread([this] { Serve(); });
    }

    ~TTestWireServer()
    {
        Stopping = true;
        Worker.join();
        ::close(Listener);
    }

    TTestWireServer(const TTestWireServer&) = delete;
    TTestWireServer& operator=(const TTestWireServer&) = delete;

    uint16_t Port() const { return BoundPort; }
    std::string PortText() const { return std::to_string(BoundPort); }
    int Accepted() const { return AcceptCount; }

    /// Every request frame received so far, length bytes included.
    std::vector<std::string> Frames()
    {
        std::lock_guard lock(Guard);
        return ReceivedFrames;
    }

private:
    bool WaitReadable(int socket)
    {
        while (!Stopping) {
            pollfd entry{socket, POLLIN, 0};
            if (::poll(&entry, 1, 10) > 0)
                return true;
        }
        return false;
    }

    bool ReadExactly(int socket, char* target, size_t count)
    {
        size_t have = 0;
        while (have < count) {
            if (!WaitReadable(socket))
                return false;
            const ssize_t received = ::recv(socket, target + have, count - have, 0);
            if (received <= 0)
                return false;
            have += static_cast<size_t>(received);
        }
        return true;
    }

    void ServeConnection(int socket)
    {
        for (;;) {
            char header[4];
            if (!ReadExactly(socket, header, 4))
                return;
            const int32_t declared = static_cast<int32_t>(BytesToU32(std::string_view(header, 4)));
            if (declared < 0)
                return;
            std::string payload(static_cast<size_t>(declared), '\0');
            if (declared > 0 && !ReadExactly(socket, payload.data(), payload.size()))
                return;
            {
                std::lock_guard lock(Guard);
                ReceivedFrames.push_back(std::string(header, 4) + payload);
            }
            const std::optional<std::string> answer = payload.size() + 4 > MaxFrame
                                                          ? EncodeField(EncodeResultOnly(pcsc::E_INSUFFICIENT_BUFFER))
                                                          : Handler(payload);
            if (!answer)
                return;
            if (!answer->empty() && ::send(socket, answer->data(), answer->size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }

    void Serve()
    {
        while (WaitReadable(Listener)) {
            const int socket = ::accept(Listener, nullptr, nullptr);
            if (socket < 0)
                continue;
            ++AcceptCount;
            ServeConnection(socket);
            ::close(socket);
        }
    }

    THandler Handler;
    size_t MaxFrame;
    int Listener = -1;
    uint16_t BoundPort = 0;
    std::atomic<bool> Stopping{false};
    std::atomic<int> AcceptCount{0};
    std::mutex Guard;
    std::vector<std::string> ReceivedFrames;
    std::thread Worker;
};

} // namespace quillon::test
