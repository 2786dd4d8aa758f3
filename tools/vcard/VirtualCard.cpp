// Command dispatch of the virtual card: class checks, secure messaging through the selected applet, the commands
// the card answers itself (SELECT by name, GET CHALLENGE, GET RESPONSE) and the length rules of T=0 and T=1.
#include "VirtualCard.h"

#include <algorithm>

namespace quillon::vcard {

namespace {

constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_GET_CHALLENGE = 0x84;
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
constexpr std::uint8_t SELECT_BY_NAME = 0x04;
constexpr std::uint8_t SELECT_FIRST_OR_ONLY = 0x00;
constexpr std::uint8_t SELECT_RETURN_FCP = 0x04;
constexpr std::uint8_t SELECT_RETURN_NOTHING = 0x0C;

constexpr std::uint8_t CLA_INTERINDUSTRY = 0x00;
constexpr std::uint8_t CLA_PROPRIETARY = 0x80;
constexpr std::uint8_t CLA_CLASS_MASK = 0xF0;

constexpr std::size_t DEFAULT_CHALLENGE_LENGTH = 8;
constexpr std::size_t SHORT_MAX = 256;

std::uint16_t WithLength(std::uint16_t status, std::size_t length)
{
    return static_cast<std::uint16_t>(status | (length >= SHORT_MAX ? 0 : length));
}

bool StartsWith(const TBytes& whole, const TBytes& prefix)
{
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

} // namespace

TBytes DefaultAtr(ETransport transport, bool announceExtended)
{
    // Historical bytes "Quillon". T=1: TD1 announces T=1, TD2 gives IFSC 254 and the waiting times; TCK closes it.
    if (transport == ETransport::T0)
        return Hex("3B07517569 6C6C6F6E");
    // Announcing: category 80, then compact TLV objects: "Quillon" as the card issuer's data (57) and the card
    // capabilities (73): selection by full DF name; data unit of one byte; command chaining, extended Lc and Le.
    TBytes atr =
        announceExtended ? Hex("3B8D8131FE45 80 57517569 6C6C6F6E 738001C0") : Hex("3B878131FE45517569 6C6C6F6E");
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

TVirtualCard::TVirtualCard(TBytes atr, ETransport transport, TChallengeSource challenges)
    : atr_(std::move(atr)), transport_(transport), challenges_(std::move(challenges))
{
}

void TVirtualCard::Install(std::unique_ptr<TApplet> applet)
{
    applet->SetTrace(trace_);
    applets_.push_back(std::move(applet));
    if (!selected_)
        selected_ = applets_.front().get();
}

void TVirtualCard::SetTrace(TTrace trace)
{
    trace_ = std::move(trace);
    for (auto& a : applets_)
        a->SetTrace(trace_);
}

void TVirtualCard::Note(const std::string& text) const
{
    if (trace_)
        trace_(text);
}

void TVirtualCard::PowerOn()
{
    Reset();
}

void TVirtualCard::PowerOff()
{
    Reset();
}

void TVirtualCard::Reset()
{
    pending_.clear();
    for (auto& a : applets_)
        a->Reset();
    selected_ = applets_.empty() ? nullptr : applets_.front().get();
}

void TVirtualCard::SetFaults(std::uint64_t garbleCommand, std::uint64_t garbleResponse)
{
    garbleCommand_ = garbleCommand;
    garbleResponse_ = garbleResponse;
}

TBytes TVirtualCard::Transmit(const TBytes& command)
{
    constexpr std::size_t FIRST_DATA_BYTE = 5;
    ++transmitted_;
    TBytes raw = command;
    if (transmitted_ == garbleCommand_ && !raw.empty()) {
        raw[raw.size() > FIRST_DATA_BYTE ? FIRST_DATA_BYTE : raw.size() - 1] ^= 0x01;
        Note("command " + std::to_string(transmitted_) + " garbled on the way in");
    }
    TBytes answer = Answer(raw);
    if (transmitted_ == garbleResponse_ && !answer.empty()) {
        answer[0] ^= 0x01;
        Note("answer " + std::to_string(transmitted_) + " garbled on the way out");
    }
    return answer;
}

TBytes TVirtualCard::Answer(const TBytes& raw)
{
    auto parsed = ParseCommand(raw);
    if (!parsed) {
        pending_.clear();
        return TResponse::Status(sw::WRONG_LENGTH).Serialise();
    }
    TCommandApdu command = std::move(*parsed);
    // T=0 carries no extended command without an envelope, and this card takes none.
    if (transport_ == ETransport::T0 && command.extended) {
        pending_.clear();
        Note("extended command refused on T=0");
        return TResponse::Status(sw::WRONG_LENGTH).Serialise();
    }
    const std::uint8_t cls = command.cla & CLA_CLASS_MASK;
    if (cls != CLA_INTERINDUSTRY && cls != CLA_PROPRIETARY) {
        pending_.clear();
        return TResponse::Status(sw::CLA_NOT_SUPPORTED).Serialise();
    }
    if (command.cla & CLA_CHANNEL_MASK) {
        pending_.clear();
        return TResponse::Status(sw::CHANNEL_NOT_SUPPORTED).Serialise();
    }
    // In T=0 GET RESPONSE belongs to the transport, not to the application: it fetches the pending answer without
    // touching a secure channel session, so it never carries a C-MAC and its class is 00. One in another class
    // (a host that MACs every command sends 04C0) is refused before any session sees it, and the data stay.
    if (transport_ == ETransport::T0 && command.ins == INS_GET_RESPONSE) {
        if (command.cla != CLA_INTERINDUSTRY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED).Serialise();
        return GetResponse(command).Serialise();
    }
    // The applet that admitted the command gives its answer the secure-messaging form, even when the command
    // selected another one.
    TApplet* admitting = selected_;
    if (selected_) {
        if (auto refusal = selected_->Admit(command)) {
            pending_.clear();
            return TResponse::Status(*refusal).Serialise();
        }
    } else if (command.cla & CLA_SECURE_MESSAGING) {
        return TResponse::Status(sw::SM_NOT_SUPPORTED).Serialise();
    }
    pending_.clear();
    TResponse answer = Dispatch(command);
    if (admitting)
        answer = admitting->Seal(command, std::move(answer));
    return Shape(command, std::move(answer)).Serialise();
}

TResponse TVirtualCard::Dispatch(const TCommandApdu& command)
{
    const bool interindustry = (command.cla & CLA_CLASS_MASK) == CLA_INTERINDUSTRY;
    if (interindustry && command.ins == INS_SELECT && command.p1 == SELECT_BY_NAME)
        return SelectByName(command);
    if (interindustry && command.ins == INS_GET_CHALLENGE)
        return GetChallenge(command);
    if (!selected_)
        return TResponse::Status(sw::INS_NOT_SUPPORTED);
    return selected_->Process(command);
}

TResponse TVirtualCard::SelectByName(const TCommandApdu& command)
{
    const std::uint8_t p2 = command.p2;
    if (p2 != SELECT_FIRST_OR_ONLY && p2 != SELECT_RETURN_FCP && p2 != SELECT_RETURN_NOTHING)
        return TResponse::Status(sw::WRONG_P1P2);
    TApplet* target = nullptr;
    TBytes aid;
    if (command.data.empty() && !applets_.empty()) {
        // SELECT without a name goes back to the application selected at power-on.
        target = applets_.front().get();
        aid = target->Aids().front();
    }
    for (auto& a : applets_) {
        if (target)
            break;
        for (const auto& candidate : a->Aids()) {
            if (!command.data.empty() && StartsWith(candidate, command.data)) {
                target = a.get();
                aid = candidate;
                break;
            }
        }
    }
    if (!target) {
        Note("SELECT: no application " + ToHex(command.data));
        return TResponse::Status(sw::FILE_NOT_FOUND);
    }
    if (selected_)
        selected_->Deselect();
    selected_ = target;
    TResponse fci = target->Select(aid);
    if (p2 == SELECT_RETURN_NOTHING)
        fci.data.clear();
    return fci;
}

TResponse TVirtualCard::GetChallenge(const TCommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return TResponse::Status(sw::WRONG_P1P2);
    if (!command.le || !command.data.empty())
        return TResponse::Status(sw::WRONG_LENGTH);
    const std::size_t count = command.LeIsMaximum() ? DEFAULT_CHALLENGE_LENGTH : *command.le;
    return TResponse::Ok(challenges_.Next(count));
}

TResponse TVirtualCard::GetResponse(const TCommandApdu& command)
{
    if (pending_.empty())
        return TResponse::Status(sw::CONDITIONS_OF_USE);
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return TResponse::Status(sw::WRONG_P1P2);
    const std::size_t available = pending_.size();
    // Without Le (a wrapped GET RESPONSE loses it to the C-MAC) the host takes whatever is waiting.
    const std::size_t wanted = command.le ? *command.le : std::min(available, SHORT_MAX);
    if (wanted > available)
        return TResponse::Status(WithLength(sw::WRONG_LE, available));
    TResponse out{Slice(pending_, 0, wanted), pendingSw_};
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
    if (!pending_.empty())
        out.sw = WithLength(sw::BYTES_AVAILABLE, pending_.size());
    return out;
}

TResponse TVirtualCard::Shape(const TCommandApdu& command, TResponse response)
{
    if (response.data.empty())
        return response;
    const std::size_t size = response.data.size();
    const bool exactLeWrong = command.le && !command.LeIsMaximum() && *command.le != size;
    if (transport_ == ETransport::T1) {
        // A short response carries at most 256 bytes: the host is told to ask for that much (6C00).
        if (exactLeWrong || (size > SHORT_MAX && !command.extended))
            return TResponse::Status(WithLength(sw::WRONG_LE, std::min(size, SHORT_MAX)));
        return response;
    }
    // T=0 can only return data to a command that sends none, and only with the exact length.
    if (command.data.empty() && command.le) {
        if (exactLeWrong)
            return TResponse::Status(WithLength(sw::WRONG_LE, size));
        if (*command.le == size)
            return response;
    }
    pending_ = std::move(response.data);
    pendingSw_ = response.sw;
    return TResponse::Status(WithLength(sw::BYTES_AVAILABLE, size));
}

} // namespace quillon::vcard
