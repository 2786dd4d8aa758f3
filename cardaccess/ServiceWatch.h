// A card path that notes why the reader service could not be reached, so that quillon-cli can say so on
// standard error and the window in its status bar, and an unreachable service (exit status 3) is told from a
// card that answered wrongly.
#pragma once

#include "PcscPassThrough.h"

#include <memory>
#include <string>
#include <vector>

namespace quillon {

class TRemoteReaders;

/// Passes every call on unchanged. A call that gets -1 from the remote client, or the code of a service that is not
/// running or has stopped, makes the service unreachable until a call that needs it succeeds; every call that fails
/// meanwhile is counted.
class TServiceWatch final : public TPcscPassThrough
{
public:
    /// `remote` is the remote client inside `inner` when the reader is remote, else null.
    TServiceWatch(std::unique_ptr<TPcscApi> inner, TRemoteReaders* remote);

    /// Messages not handed out before, each distinct message once for the life of the watch.
    std::vector<std::string> TakeMessages();
    /// Calls that failed while the service was unreachable, since the start.
    int UnreachableFailures() const { return unreachableFailures_; }

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    int32_t ReleaseContext(uint32_t context) override;
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;
    int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count) override;

private:
    // Only a success that needed the service shows it back: releasing a handle may succeed without it.
    int32_t Note(int32_t result, bool reachedService = true);
    void AddMessage(std::string message);

    TRemoteReaders* remote_;
    bool unreachable_ = false;
    int unreachableFailures_ = 0;
    std::string lastReader_;
    std::vector<std::string> messages_;
    size_t handedOut_ = 0;
};

} // namespace quillon
