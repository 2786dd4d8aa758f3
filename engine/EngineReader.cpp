// Reader access of the engine: listing readers, power on with the ATR, power off.
#include "PcscErrorText.h"
#include "RunEvents.h"
#include "libApduEngine.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quillon {
namespace {

constexpr uint32_t PreferredProtocols = pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1;
constexpr std::string_view AtrLabel = "ATR         ";
constexpr std::string_view PowerOffLine = ".POWER_OFF";
// On this system the PC/SC service is pcscd, and the hint says how to start it.
constexpr const char* NoReaderHint = "Make sure card reader connected, driver installed and pcscd running "
                                     "(sudo systemctl start pcscd)";

std::string CodeText(const char* operation, int32_t code)
{
    char head[64];
    std::snprintf(head, sizeof head, "%s : (%.8X) ", operation, static_cast<unsigned>(code));
    return head + PcscErrorText(code);
}

} // namespace

void MultiStringToList(std::vector<std::string>& list, const char* names, size_t capacity)
{
    list.clear();
    size_t pos = 0;
    while (pos < capacity && names[pos] != '\0') {
        const size_t begin = pos;
        while (pos < capacity && names[pos] != '\0')
            ++pos;
        list.emplace_back(names + begin, pos - begin);
        ++pos;
    }
}

bool TApduEngine::ListReaders(TReaderBox* box)
{
    uint32_t context = 0;
    int32_t code = pcsc_->EstablishContext(pcsc::SCOPE_USER, context);
    lastResult_ = code;
    if (code != pcsc::S_SUCCESS) {
        if (code == pcsc::REMOTE_NO_REPLY && useRemote_) {
            char tail[64];
            std::snprintf(tail, sizeof tail, " (%.8X)", static_cast<unsigned>(code));
            LogErrorLine("SCardEstablishContext : Failed to connect to remote service (" + remoteHost_ + ")" + tail);
        } else {
            LogErrorLine(CodeText("SCardEstablishContext", code));
        }
        return false;
    }
    // The resource manager holds a limited number of contexts for all its clients: give back the one
    // this listing replaces.
    if (contextHandle_ != 0 && contextHandle_ != context)
        pcsc_->ReleaseContext(contextHandle_);
    contextHandle_ = context;

    // The last byte is never handed out, so a listing cut short still ends in a NUL.
    readerBuffer_.fill('\0');
    uint32_t length = ReaderBufferSize - 1;
    code = pcsc_->ListReaders(contextHandle_, readerBuffer_.data(), length);
    lastResult_ = code;
    if (code != pcsc::S_SUCCESS) {
        LogErrorLine(CodeText("SCardListReadersA", code));
        LogErrorLine(NoReaderHint);
        return false;
    }
    MultiStringToList(readerList_, readerBuffer_.data(), ReaderBufferSize);
    if (box == nullptr)
        return true;
    box->ClearValue();
    box->SetItems(readerList_);
    if (readerList_.empty())
        return false;
    box->SelectIndex(0);
    return true;
}

int32_t TApduEngine::RenewContext()
{
    uint32_t context = 0;
    const int32_t code = pcsc_->EstablishContext(pcsc::SCOPE_USER, context);
    if (code != pcsc::S_SUCCESS)
        return code;
    // The old context went with the service that gave it; releasing it only tidies the client library's table.
    if (contextHandle_ != 0 && contextHandle_ != context)
        pcsc_->ReleaseContext(contextHandle_);
    contextHandle_ = context;
    if (cardConnected_) {
        EndScp03Messaging();
        messaging_.SetScp02Level(0);
        cardConnected_ = false;
    }
    return code;
}

bool TApduEngine::PowerOn()
{
    DisconnectCard();
    int32_t code = pcsc_->Connect(contextHandle_, readerName_.c_str(), pcsc::SHARE_EXCLUSIVE, PreferredProtocols,
                                  cardHandle_, activeProtocol_);
    lastResult_ = code;
    if (code != pcsc::S_SUCCESS) {
        LogLine(PcscErrorText(code), logstyle::ERROR);
        ++statusErrors_;
        return false;
    }
    atrLength_ = AtrCapacity;
    code = pcsc_->State(cardHandle_, cardState_, cardProtocol_, atr_.data(), atrLength_);
    lastResult_ = code;
    atrLength_ = std::min<uint32_t>(atrLength_, AtrCapacity);
    // After a failed query the ATR bytes are whatever the call left; showing them would mislead.
    if (code != pcsc::S_SUCCESS) {
        // The log stays silent, but the service would hold the card for this handle until the context goes.
        DisconnectCard();
        lastResult_ = code;
        return false;
    }
    HexDump(AtrLabel, atr_, 1, static_cast<int>(atrLength_), logstyle::HEADING);
    ExplainAtr();
    cardConnected_ = true;
    for (TRunObserver* observer : observers_)
        observer->CardPoweredOn(std::span<const uint8_t>(atr_.data(), atrLength_), activeProtocol_);
    ReadReaderProperties();
    return true;
}

// The reader's properties (ask for the feature list, then the TLV properties it names) say how many data bytes
// it takes in one APDU. Readers that answer neither request (vpcd, the reader service) leave it unknown.
void TApduEngine::ReadReaderProperties()
{
    readerMaxData_.reset();
    std::array<uint8_t, ReaderPropertiesSize> answer{};
    uint32_t length = 0;
    if (pcsc_->Control(cardHandle_, GetFeatureRequest, nullptr, 0, answer.data(), ReaderPropertiesSize, length) !=
        pcsc::S_SUCCESS)
        return;
    // Features: a tag byte, the length 4, then the control code big-endian.
    uint32_t propertiesCode = 0;
    for (size_t at = 0; at + 6 <= length && at + 6 <= answer.size(); at += 6) {
        if (answer[at] == FeatureTlvProperties && answer[at + 1] == 4)
            propertiesCode = static_cast<uint32_t>(answer[at + 2]) << 24 | static_cast<uint32_t>(answer[at + 3]) << 16 |
                             static_cast<uint32_t>(answer[at + 4]) << 8 | answer[at + 5];
    }
    if (propertiesCode == 0)
        return;
    if (pcsc_->Control(cardHandle_, propertiesCode, nullptr, 0, answer.data(), ReaderPropertiesSize, length) !=
        pcsc::S_SUCCESS)
        return;
    // Properties: a tag byte, a length byte, then the value little-endian.
    for (size_t at = 0; at + 2 <= length && at + 2 <= answer.size();) {
        const size_t size = answer[at + 1];
        if (at + 2 + size > length || at + 2 + size > answer.size())
            return;
        if (answer[at] == PropertyMaxApduDataSize && size == 4) {
            readerMaxData_ = static_cast<size_t>(answer[at + 2]) | static_cast<size_t>(answer[at + 3]) << 8 |
                             static_cast<size_t>(answer[at + 4]) << 16 | static_cast<size_t>(answer[at + 5]) << 24;
            return;
        }
        at += 2 + size;
    }
}

bool TApduEngine::ReaderTakes(const apdu::TApduForm& form, std::string& reason) const
{
    if (!form.Extended || !readerMaxData_)
        return true;
    if (*readerMaxData_ == 0) {
        reason = "the reader takes short APDUs only (its properties give no extended data size)";
        return false;
    }
    if (form.Lc > *readerMaxData_) {
        reason = "the reader takes at most " + std::to_string(*readerMaxData_) +
                 " data bytes in a command; this one has " + std::to_string(form.Lc);
        return false;
    }
    return true;
}

void TApduEngine::DisconnectCard()
{
    // A card powered down or reconnected has forgotten its session keys; wrapping on would only be refused.
    EndScp03Messaging();
    pcsc_->Disconnect(cardHandle_, pcsc::UNPOWER_CARD);
    cardConnected_ = false;
}

void TApduEngine::PowerOff()
{
    messaging_.SetScp02Level(0);
    LogLine(PowerOffLine, logstyle::NORMAL_TEXT);
    DisconnectCard();
}

} // namespace quillon
