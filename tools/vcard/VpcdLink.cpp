// The vpcd TCP link: 2-byte big-endian length framing, control codes, reconnection, and the socket options that
// keep an APDU round trip well below a millisecond.
#include "VpcdLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillon::vcard {

namespace {

constexpr int RECONNECT_DELAY_MS = 200;
constexpr int POLL_SLICE_MS = 250;
constexpr std::size_t LENGTH_PREFIX = 2;
constexpr std::size_t MAX_FRAME = 0xFFFF;

void Say(const std::string& text)
{
    std::cerr << "quillon-vcard: " << text << std::endl;
}

void SetOption(int fd, int level, int name)
{
    const int one = 1;
    setsockopt(fd, level, name, &one, sizeof one);
}

int Connect(const TLinkOptions& options)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0)
        // vpcd sends the length and the APDU in two writes: without these the kernel's delayed
        // acknowledgement meets Nagle's algorithm and every APDU waits about 50 ms.
        SetOption(fd, IPPROTO_TCP, TCP_NODELAY);
    return fd;
}

enum class ERead
{
    Done,
    Closed,
    Stopped
};

bool TakenOut(const TLinkOptions& options)
{
    return options.takenOut != nullptr && *options.takenOut;
}

// Reads exactly `count` bytes, waking up regularly to notice a stop request or the card taken out.
ERead ReadExactly(int fd, std::uint8_t* buffer, std::size_t count, const std::atomic<bool>& stop,
                  const TLinkOptions& options)
{
    std::size_t got = 0;
    while (got < count) {
        if (stop || TakenOut(options))
            return ERead::Stopped;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, POLL_SLICE_MS);
        if (ready < 0 && errno != EINTR)
            return ERead::Closed;
        if (ready <= 0)
            continue;
        const ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n == 0)
            return ERead::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ERead::Closed;
        }
        got += static_cast<std::size_t>(n);
        // Linux drops quick-ack mode by itself, so it is asked for again after every read.
        SetOption(fd, IPPROTO_TCP, TCP_QUICKACK);
    }
    return ERead::Done;
}

bool SendMessage(int fd, const TBytes& payload)
{
    // One write for prefix and payload, so the peer never waits for the second half.
    TBytes frame{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void SleepUnlessStopped(const std::atomic<bool>& stop)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(RECONNECT_DELAY_MS);
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string ControlName(std::uint8_t code)
{
    switch (code) {
    case vpcd::POWER_OFF:
        return "power off";
    case vpcd::POWER_ON:
        return "power on";
    case vpcd::RESET:
        return "reset";
    case vpcd::GET_ATR:
        return "ATR requested";
    default:
        return "unknown control code " + std::to_string(code);
    }
}

} // namespace

int RunVpcdLink(TLinkedCard& card, const TLinkOptions& options, const std::atomic<bool>& stop)
{
    const std::string where = options.host + ":" + std::to_string(options.port);
    std::uint64_t commands = 0;
    bool waitingReported = false;
    while (!stop) {
        if (TakenOut(options)) {
            // Out on command: no connection means an empty reader, until the command to go back in.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const int fd = Connect(options);
        if (fd < 0) {
            if (!waitingReported)
                Say("waiting for vpcd on " + where);
            waitingReported = true;
            SleepUnlessStopped(stop);
            continue;
        }
        waitingReported = false;
        Say("card inserted into " + where);
        card.PowerOff();
        bool removed = false;
        // pcscd powers a new card and reads its ATR when it notices it: from then on clients can connect.
        enum class EReadiness
        {
            Inserted,
            Powered,
            Announced
        } readiness = EReadiness::Inserted;
        while (!stop) {
            std::uint8_t prefix[LENGTH_PREFIX];
            ERead r = ReadExactly(fd, prefix, LENGTH_PREFIX, stop, options);
            if (r != ERead::Done)
                break;
            TBytes message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
            if (!message.empty() && ReadExactly(fd, message.data(), message.size(), stop, options) != ERead::Done)
                break;
            if (message.empty())
                continue;
            if (message.size() == 1) {
                const std::uint8_t code = message[0];
                if (options.verbosity >= 2)
                    Say(ControlName(code));
                if (code == vpcd::POWER_OFF) {
                    card.PowerOff();
                } else if (code == vpcd::POWER_ON) {
                    card.PowerOn();
                    if (readiness == EReadiness::Inserted)
                        readiness = EReadiness::Powered;
                } else if (code == vpcd::RESET) {
                    card.Reset();
                } else if (code == vpcd::GET_ATR) {
                    if (!SendMessage(fd, card.Atr()))
                        break;
                    if (readiness == EReadiness::Powered) {
                        readiness = EReadiness::Announced;
                        Say("card ready in " + where);
                    }
                }
                continue;
            }
            TBytes answer = card.Transmit(message);
            // vpcd's two-byte length cannot frame a longer answer: a wrong length is what the host can read.
            if (answer.size() > MAX_FRAME) {
                Say("answer of " + std::to_string(answer.size()) + " bytes is longer than vpcd carries: 6700 instead");
                answer = {0x67, 0x00};
            }
            if (options.verbosity >= 1)
                Say("> " + ToHex(message) + "\nquillon-vcard: < " + ToHex(answer));
            if (!SendMessage(fd, answer))
                break;
            if (options.removeAfter && ++commands >= options.removeAfter) {
                removed = true;
                break;
            }
        }
        close(fd);
        card.PowerOff();
        if (removed) {
            Say("card taken out after " + std::to_string(commands) + " command APDUs");
            return 0;
        }
        if (TakenOut(options)) {
            Say("card taken out of " + where + " on command");
        } else if (!stop) {
            Say("connection to " + where + " closed; reconnecting");
            SleepUnlessStopped(stop);
        }
    }
    Say("stopped");
    return 0;
}

} // namespace quillon::vcard
