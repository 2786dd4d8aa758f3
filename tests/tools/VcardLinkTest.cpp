// The vpcd link against a stand-in for vpcd on a local port: framing, control codes, reconnection, removal, stop.
#include "VcardTestSupport.h"
#include "VpcdLink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillon::vcard;
using namespace quillon::vcard::test;

namespace {

// Listens where vpcd would and plays its part of the conversation.
class TFakeVpcd
{
public:
    TFakeVpcd()
    {
        // Binding with the port field left at zero from the value-initialised sockaddr_in lets the
        // system choose a free loopback port, which getsockname then reads back into port_; a
        // backlog of one is enough because the card connects once at a time.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 1);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TFakeVpcd()
    {
        Drop();
        close(listener_);
    }
    std::uint16_t Port() const { return port_; }

    // Waits up to timeoutMs for the card to connect; false means nobody connected in time, which
    // the removal test uses to show that the card stays away.
    bool Accept(int timeoutMs = 5000)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        peer_ = accept(listener_, nullptr, nullptr);
        return peer_ >= 0;
    }
    // Marking peer_ as -1 makes a second Drop, and the one in the destructor, do nothing; closing
    // the peer is what the card sees as the reader going away.
    void Drop()
    {
        if (peer_ >= 0)
            close(peer_);
        peer_ = -1;
    }
    // Sends a message the way vpcd does: the length and the bytes in two writes.
    void SendMessage(const TBytes& payload)
    {
        // The two-byte length is big-endian: a 10-byte APDU goes out as 00 0A and then the ten
        // bytes.
        const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                                        static_cast<std::uint8_t>(payload.size())};
        ASSERT_EQ(send(peer_, prefix, 2, 0), 2);
        ASSERT_EQ(send(peer_, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    }
    // Reads one message; "closed" when the card hung up.
    std::string ReadMessage()
    {
        std::uint8_t prefix[2];
        // A five-second silence also reads as "closed", so a card that stops answering fails the
        // comparison instead of hanging the test.
        if (!ReadExactly(prefix, 2))
            return "closed";
        // For example, prefix 00 02 gives a two-byte body. A zero length gives an empty body,
        // which ReadExactly accepts at once and which comes back as an empty string.
        TBytes body(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        if (!ReadExactly(body.data(), body.size()))
            return "closed";
        return ToHex(body);
    }
    std::string Exchange(const std::string& apdu)
    {
        SendMessage(Hex(apdu));
        return ReadMessage();
    }

private:
    // Loops because recv may return fewer bytes than asked for; each pass waits up to five seconds
    // for more. A zero return (orderly close) and an error both end it with false.
    bool ReadExactly(std::uint8_t* out, std::size_t count)
    {
        for (std::size_t got = 0; got < count;) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            const ssize_t n = recv(peer_, out + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

const std::string kSelectIsd = "00A4040008A000000151000000";
const std::string kIsdAnswer = "6F108408A000000151000000A5049F6501FF9000";

TEST(VpcdLink, ServesControlCodesAndApdusAndReconnectsAfterTheReaderGoes)
{
    TFakeVpcd vpcd;
    auto card = MakeCard({"--t0"});
    std::atomic<bool> stop{false};
    TLinkOptions options;
    options.port = vpcd.Port();
    // The link runs on its own thread until stop is set or the card is removed; the test plays
    // vpcd on this thread.
    auto link = std::async(std::launch::async, [&] { return RunVpcdLink(*card, options, stop); });

    ASSERT_TRUE(vpcd.Accept());
    // GET_ATR is the only control code here that gets an answer; with --t0 it must be the default
    // T=0 ATR.
    vpcd.SendMessage({vpcd::GET_ATR});
    EXPECT_EQ(vpcd.ReadMessage(), ToHex(DefaultAtr(ETransport::T0)));
    // POWER_ON gets no reply: the next message read must already be the SELECT answer.
    vpcd.SendMessage({vpcd::POWER_ON});
    // Under T=0 the card keeps the answer and announces its length: kIsdAnswer carries 18 data
    // bytes before its status word, hence 6112.
    EXPECT_EQ(vpcd.Exchange(kSelectIsd), "6112");
    vpcd.SendMessage({vpcd::RESET});
    // This asks for those 18 pending bytes after a RESET, so getting 6985 shows that the reset
    // discarded them.
    EXPECT_EQ(vpcd.Exchange("00C0000012"), "6985") << "reset dropped the pending answer";

    // pcscd restarting: the connection goes away and the card comes back by itself.
    vpcd.Drop();
    // Accepting a second connection proves that the link reconnected by itself after losing the
    // first.
    ASSERT_TRUE(vpcd.Accept());
    vpcd.SendMessage({vpcd::POWER_ON});
    EXPECT_EQ(vpcd.Exchange(kSelectIsd), "6112");

    // Setting stop must make the link return 0 within five seconds, not block in a read.
    stop = true;
    ASSERT_EQ(link.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(link.get(), 0);
}

TEST(VpcdLink, RemovalAfterNCommandsClosesTheConnectionAndReturns)
{
    TFakeVpcd vpcd;
    auto card = MakeCard({});
    std::atomic<bool> stop{false};
    TLinkOptions options;
    options.port = vpcd.Port();
    // removeAfter counts command APDUs only; after the second one the card is taken out.
    options.removeAfter = 2;
    auto link = std::async(std::launch::async, [&] { return RunVpcdLink(*card, options, stop); });

    ASSERT_TRUE(vpcd.Accept());
    vpcd.SendMessage({vpcd::GET_ATR});
    EXPECT_NE(vpcd.ReadMessage(), "closed");
    EXPECT_EQ(vpcd.Exchange(kSelectIsd), kIsdAnswer) << "control codes do not count";
    EXPECT_EQ(vpcd.Exchange(kSelectIsd), kIsdAnswer);
    // Both answers arrive whole because this card uses the default T=1; after the second one the
    // link must hang up rather than wait for a third command.
    EXPECT_EQ(vpcd.ReadMessage(), "closed");
    ASSERT_EQ(link.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(link.get(), 0);
    // Half a second with no new connection shows that removal does not lead to a reconnect.
    EXPECT_FALSE(vpcd.Accept(500)) << "a removed card stays out";
}

TEST(VpcdLink, WaitsForTheReaderAndStopsWhileWaiting)
{
    // The fake vpcd is destroyed at the end of the block, so its listener is closed and nothing is
    // expected to be listening on the recorded port.
    std::uint16_t port;
    {
        TFakeVpcd closedAgain;
        port = closedAgain.Port();
    }
    auto card = MakeCard({});
    std::atomic<bool> stop{false};
    TLinkOptions options;
    options.port = port;
    auto link = std::async(std::launch::async, [&] { return RunVpcdLink(*card, options, stop); });
    // With nothing to connect to, the link must still be running after half a second, retrying;
    // the stop flag must then end it with status 0.
    EXPECT_EQ(link.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "keeps retrying";
    stop = true;
    ASSERT_EQ(link.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(link.get(), 0);
}

} // namespace
