// The virtual card behind the real pcscd, on reader slot "Virtual PCD 00 01": listing, SELECT, removal.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The name pcscd gives slot 1 of the vpcd driver; TCardProcess starts the card on that slot.
const char* const kReader = "Virtual PCD 00 01";
constexpr int kPresenceTimeoutMs = 10000;

// Uppercase hex, two digits per byte, as the expected answers are written.
std::string Hex(const unsigned char* bytes, DWORD length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (DWORD i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// A running quillon-vcard process on slot 1; stopped with SIGTERM when the test ends.
class TCardProcess
{
public:
    explicit TCardProcess(const std::vector<std::string>& extra)
    {
        // QUILLON_VCARD_PROGRAM is a build-time macro and becomes argv[0], the path execv runs.
        std::vector<std::string> args{QUILLON_VCARD_PROGRAM, "--slot", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        // The child builds argv from its own copy of args, so the pointers stay valid until execv
        // replaces the process. _exit(127) ends a failed child without running the parent's exit
        // handlers.
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TCardProcess()
    {
        // Only a process that is still running is signalled; pid_ stays -1 when fork failed, and
        // exited_ is set once Wait has reaped it.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            Wait();
        }
    }
    /// Waits for the process to end and returns its exit status (-1 if it did not exit normally).
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        // A process ended by a signal gives -1 rather than an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Stop()
    {
        kill(pid_, SIGTERM);
        return Wait();
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

class VirtualCardThroughPcscd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
        // SCARD_E_NO_SERVICE means no daemon is running; the daemon is started and the context
        // retried every 100 ms, for at most 5 seconds.
        if (rc == static_cast<LONG>(SCARD_E_NO_SERVICE)) {
            // pcscd daemonises itself and stays for the other tests of the run.
            ASSERT_EQ(std::system("pcscd"), 0) << "could not start pcscd";
            for (int i = 0; i < 50 && rc != SCARD_S_SUCCESS; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
            }
        }
        ASSERT_EQ(rc, SCARD_S_SUCCESS) << "no PC/SC context";
        haveContext_ = true;
        char names[4096];
        DWORD length = sizeof names;
        // The reader list is NUL-separated names ending in an empty name, and the loop walks it
        // name by name. If the list fails, found stays false and the test is skipped rather than
        // failed.
        rc = SCardListReaders(context_, nullptr, names, &length);
        bool found = false;
        for (const char* n = names; rc == SCARD_S_SUCCESS && *n; n += std::strlen(n) + 1)
            found = found || std::string(n) == kReader;
        if (!found)
            GTEST_SKIP() << "pcscd lists no \"" << kReader << "\" (vpcd driver not loaded)";
        // pcscd notices a card going away by polling, so the previous test's card may still show for a moment.
        ASSERT_TRUE(CardPresent(kPresenceTimeoutMs, false)) << "another card sits in " << kReader;
    }

    void TearDown() override
    {
        if (handle_)
            SCardDisconnect(handle_, SCARD_LEAVE_CARD);
        if (haveContext_)
            SCardReleaseContext(context_);
    }

    // Waits up to `timeoutMs` for the reader to show a card (or, with `present` false, no card).
    bool CardPresent(int timeoutMs, bool present = true)
    {
        SCARD_READERSTATE state{};
        state.szReader = kReader;
        // SCARD_STATE_UNAWARE with a timeout of 0 makes each call report the current state at
        // once. The loop polls every 100 ms, so 10000 gives up to 101 checks.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        for (int waited = 0;; waited += 100) {
            if (SCardGetStatusChange(context_, 0, &state, 1) == SCARD_S_SUCCESS &&
                ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present)
                return true;
            if (waited >= timeoutMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void Connect()
    {
        ASSERT_TRUE(CardPresent(kPresenceTimeoutMs)) << "the card never showed up in " << kReader;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(context_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_,
                               &protocol),
                  SCARD_S_SUCCESS);
        protocol_ = protocol;
    }

    LONG Transmit(const std::vector<unsigned char>& command, std::string& answer)
    {
        // 256 bytes of data and a two-byte status word.
        unsigned char buffer[258];
        DWORD length = sizeof buffer;
        // The I/O header must match the protocol that SCardConnect negotiated.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        const LONG rc =
            SCardTransmit(handle_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, buffer, &length);
        answer = rc == SCARD_S_SUCCESS ? Hex(buffer, length) : "";
        return rc;
    }

    SCARDCONTEXT context_ = 0;
    bool haveContext_ = false;
    SCARDHANDLE handle_ = 0;
    DWORD protocol_ = 0;
};

const std::vector<unsigned char> kSelectIsd{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                            0x00, 0x01, 0x51, 0x00, 0x00, 0x00};

TEST_F(VirtualCardThroughPcscd, SelectAnswersWithFciAndSigtermEndsCleanly)
{
    TCardProcess card({"--seed", "1"});
    Connect();
    // Without --t0 the card offers T=1; the next test expects T=0 when it is given.
    EXPECT_EQ(protocol_, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    std::string answer;
    ASSERT_EQ(Transmit(kSelectIsd, answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "6F108408A000000151000000A5049F6501FF9000");
    // The handle is zeroed so that TearDown does not disconnect it a second time.
    SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    handle_ = 0;
    EXPECT_EQ(card.Stop(), 0);
    EXPECT_TRUE(CardPresent(kPresenceTimeoutMs, false)) << "the reader still shows a card after the card stopped";
}

TEST_F(VirtualCardThroughPcscd, RemovedAfterNCommandsGivesRemovedCardCode)
{
    TCardProcess card({"--t0", "--remove-after", "2"});
    Connect();
    EXPECT_EQ(protocol_, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    std::string answer;
    ASSERT_EQ(Transmit(kSelectIsd, answer), SCARD_S_SUCCESS);
    // Under T=0 the card first answers 61 12, and GET RESPONSE with Le 0x12 then fetches the
    // 18-byte answer that T=1 gives at once.
    EXPECT_EQ(answer, "6112");
    ASSERT_EQ(Transmit({0x00, 0xC0, 0x00, 0x00, 0x12}, answer), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, "6F108408A000000151000000A5049F6501FF9000");
    // --remove-after 2 makes the card program take the card out after its second command and then
    // exit with 0.
    EXPECT_EQ(card.Wait(), 0) << "the card program ends after taking the card out";
    // pcscd learns of the removal by polling the reader; a transmit before that fails as not transacted.
    ASSERT_TRUE(CardPresent(kPresenceTimeoutMs, false));
    EXPECT_EQ(Transmit(kSelectIsd, answer), static_cast<LONG>(SCARD_W_REMOVED_CARD));
}

} // namespace
