// A small helper for the end-to-end harness: lists this machine's readers and waits for a card to
// appear in or leave a reader, so the shell scripts need no PC/SC tool of their own.
//   quillon-e2e-probe readers                       one reader name a line
//   quillon-e2e-probe wait-card READER TIMEOUT_MS    exit 0 once READER holds a card
//   quillon-e2e-probe wait-empty READER TIMEOUT_MS   exit 0 once READER holds no card
// Exit status: 0 done, 1 timed out or reader absent, 3 no PC/SC service or other PC/SC failure, 2 usage.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_NOT_YET = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_PCSC = 3;

std::vector<std::string> ListReaders(SCARDCONTEXT context, LONG& rv)
{
    std::vector<std::string> names;
    DWORD length = 0;
    rv = SCardListReaders(context, nullptr, nullptr, &length);
    if (rv != SCARD_S_SUCCESS)
        return names;
    std::string buffer(length, '\0');
    rv = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (rv != SCARD_S_SUCCESS)
        return names;
    for (size_t pos = 0; pos < buffer.size() && buffer[pos] != '\0';) {
        const std::string name(buffer.c_str() + pos);
        names.push_back(name);
        pos += name.size() + 1;
    }
    return names;
}

// Polls rather than blocking in SCardGetStatusChange so that a reader that appears late (pcscd still
// loading its drivers) is found too.
int WaitFor(SCARDCONTEXT context, const std::string& reader, bool wantCard, long timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        SCARD_READERSTATE state{};
        state.szReader = reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = SCardGetStatusChange(context, 0, &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (present == wantCard)
                return EXIT_DONE;
        } else if (rv != SCARD_E_TIMEOUT && rv != SCARD_E_UNKNOWN_READER) {
            std::fprintf(stderr, "SCardGetStatusChange: %08lX\n", static_cast<unsigned long>(rv));
            return EXIT_PCSC;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return EXIT_NOT_YET;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s readers | wait-card READER TIMEOUT_MS | wait-empty READER TIMEOUT_MS\n",
                     argv[0]);
        return EXIT_USAGE;
    }
    const std::string command = argv[1];
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "SCardEstablishContext: %08lX\n", static_cast<unsigned long>(rv));
        return EXIT_PCSC;
    }
    int status = EXIT_USAGE;
    if (command == "readers" && argc == 2) {
        const auto names = ListReaders(context, rv);
        if (rv == SCARD_S_SUCCESS || rv == SCARD_E_NO_READERS_AVAILABLE) {
            for (const auto& name : names)
                std::printf("%s\n", name.c_str());
            status = EXIT_DONE;
        } else {
            std::fprintf(stderr, "SCardListReaders: %08lX\n", static_cast<unsigned long>(rv));
            status = EXIT_PCSC;
        }
    } else if ((command == "wait-card" || command == "wait-empty") && argc == 4) {
        status = WaitFor(context, argv[2], command == "wait-card", std::strtol(argv[3], nullptr, 10));
    } else {
        std::fprintf(stderr, "%s: unknown command or wrong arguments\n", argv[0]);
    }
    SCardReleaseContext(context);
    return status;
}
