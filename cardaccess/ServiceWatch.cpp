// Why the reader service could not be reached, noted from the results of the card path's calls.
#include "ServiceWatch.h"

#include "PcscErrorText.h"
#include "lib_RemoteReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quillon {

// `remote_` is not owned and may be null when the service is a local PC/SC one.
TServiceWatch::TServiceWatch(std::unique_ptr<TPcscApi> inner, TRemoteReaders* remote)
    : TPcscPassThrough(std::move(inner)), remote_(remote)
{
}

// Hands out only messages added since the last call. messages_ keeps them all, so AddMessage still
// drops repeats of ones already handed out. For example, after A and B are taken, adding B and
// then C makes the next call return only C.
std::vector<std::string> TServiceWatch::TakeMessages()
{
    std::vector<std::string> fresh(messages_.begin() + static_cast<ptrdiff_t>(handedOut_), messages_.end());
    handedOut_ = messages_.size();
    return fresh;
}

// An exact repeat of any earlier message is dropped, so a failure seen on every call is reported
// once.
void TServiceWatch::AddMessage(std::string message)
{
    if (std::find(messages_.begin(), messages_.end(), message) == messages_.end())
        messages_.push_back(std::move(message));
}

int32_t TServiceWatch::Note(int32_t result, bool reachedService)
{
    if (result == pcsc::S_SUCCESS) {
        // A success clears the unreachable state only when the call needed the service. With
        // reachedService false, the state stays as it was.
        unreachable_ = unreachable_ && !reachedService;
        return result;
    }
    // An IPv6 address is bracketed, as it is typed, so its port stays apart from it.
    const std::string host =
        remote_ != nullptr && remote_->Host.find(':') != std::string::npos ? "[" + remote_->Host + "]" : "";
    // Host "::1" with port "6000" gives "reader service [::1]:6000", and "reader1" gives "reader
    // service reader1:6000". Both texts are empty without a remote client.
    const std::string service =
        remote_ != nullptr ? "reader service " + (host.empty() ? remote_->Host : host) + ":" + remote_->Port : "";
    // REMOTE_NO_REPLY counts only with a remote client. The client's own last error says why, when
    // it has one.
    if (result == pcsc::REMOTE_NO_REPLY && remote_ != nullptr) {
        unreachable_ = true;
        AddMessage(service + ": " + (remote_->LastError().empty() ? "no reply" : remote_->LastError()));
    } else if (result == pcsc::E_NO_SERVICE || result == pcsc::E_SERVICE_STOPPED) {
        unreachable_ = true;
        if (remote_ != nullptr) {
            AddMessage(service + ": the PC/SC service on its machine is not running");
        } else if (const char* socket = std::getenv("PCSCLITE_CSOCK_NAME"); socket != nullptr && *socket != '\0') {
            AddMessage(std::string("PC/SC service: not running at ") + socket +
                       " (PCSCLITE_CSOCK_NAME); start pcscd there or unset the variable");
        } else {
            AddMessage("PC/SC service: not running; start it with 'sudo systemctl start pcscd'");
        }
    }
    // Counts every failure while unreachable, including the one that set it. A failure such as a
    // card's error code is counted only when the service is already unreachable, and a failure
    // never clears the state.
    if (unreachable_)
        ++unreachableFailures_;
    return result;
}

int32_t TServiceWatch::EstablishContext(uint32_t scope, uint32_t& context)
{
    return Note(Inner().EstablishContext(scope, context));
}

int32_t TServiceWatch::ReleaseContext(uint32_t context)
{
    // Releasing a context may succeed without the service, so its success does not count as
    // reaching it.
    return Note(Inner().ReleaseContext(context), false);
}

int32_t TServiceWatch::ListReaders(uint32_t context, char* names, uint32_t& length)
{
    return Note(Inner().ListReaders(context, names, length));
}

int32_t TServiceWatch::Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                               uint32_t& card, uint32_t& activeProtocol)
{
    // Kept so that a later State message can name the reader; a null name is stored as empty.
    lastReader_ = reader != nullptr ? reader : "";
    return Note(Inner().Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol));
}

int32_t TServiceWatch::State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength)
{
    const int32_t result = Inner().State(card, state, protocol, atr, atrLength);
    // The log says nothing here; a lost service is said by Note, any other code here.
    if (result != pcsc::S_SUCCESS && result != pcsc::REMOTE_NO_REPLY && result != pcsc::E_NO_SERVICE &&
        result != pcsc::E_SERVICE_STOPPED) {
        // The failing code goes into the message as eight upper-case hex digits in parentheses,
        // followed by its text.
        char code[16];
        std::snprintf(code, sizeof code, "(%.8X) ", static_cast<unsigned>(result));
        AddMessage("reader '" + lastReader_ + "': the card was connected but its state could not be read: " + code +
                   PcscErrorText(result));
    }
    return Note(result);
}

int32_t TServiceWatch::Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                                uint8_t* response, uint32_t& responseLength)
{
    return Note(Inner().Transmit(card, protocol, command, commandLength, response, responseLength));
}

int32_t TServiceWatch::Disconnect(uint32_t card, uint32_t disposition)
{
    // As with ReleaseContext, a successful disconnect does not show that the service is back.
    return Note(Inner().Disconnect(card, disposition), false);
}

int32_t TServiceWatch::GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count)
{
    const int32_t result = Inner().GetStatusChange(context, timeoutMs, states, count);
    // A wait that timed out still reached the service.
    if (result == pcsc::E_TIMEOUT) {
        Note(pcsc::S_SUCCESS);
        return result;
    }
    return Note(result);
}

} // namespace quillon
