// Wrapping commands and unwrapping answers for the secure channel in force; the rules of which commands a channel
// leaves alone live here too, so that the engine only hands bytes over.
#include "SecureMessaging.h"

#include "ApduForm.h"

#include <stdexcept>

namespace quillon {
namespace {

constexpr std::size_t HeaderSize = 4;
constexpr std::size_t MacSize = 8;
constexpr std::size_t MaxShortLc = 255;
constexpr std::uint8_t InsGetResponse = 0xC0;
constexpr std::uint8_t ClaInterindustry = 0x00;
constexpr std::uint8_t ClaExternalAuthenticate = 0x84;
constexpr std::uint8_t InsExternalAuthenticate = 0x82;
// SCP02 marks a MACed command by a 4 in the class byte's low digit, whatever was there.
constexpr std::uint8_t Scp02ClassHigh = 0xF0;
constexpr std::uint8_t Scp02ClassMark = 0x04;

bool IsExternalAuthenticate(std::span<const std::uint8_t> command)
{
    return command.size() >= 2 && command[0] == ClaExternalAuthenticate && command[1] == InsExternalAuthenticate;
}

} // namespace

void TSecureMessaging::BeginScp03(const TScp03Messaging& session)
{
    scp03_ = std::make_unique<TScp03Messaging>(session);
    scp02Level_ = 0;
}

EWrap TSecureMessaging::Wrap(std::span<const std::uint8_t> command, const TWrapContext& context, TBytes& wrapped,
                             std::string& reason)
{
    unwrapNext_ = false;
    if (IsExternalAuthenticate(command))
        return EWrap::AsWritten;
    if (!scp03_)
        return WrapScp02(command, context, wrapped, reason);

    // On T=0 the card serves the waiting answer of a wrapped command to a plain GET RESPONSE; the answer is still
    // the wrapped command's and is unwrapped.
    unwrapNext_ = true;
    if (context.T0 && command.size() >= 2 && command[1] == InsGetResponse) {
        plainData_.clear();
        return EWrap::AsWritten;
    }
    try {
        wrapped =
            Scp03WrapCommand(*scp03_, TBytes(command.begin(), command.end()), &plainData_, context.CardTakesExtended);
    } catch (const std::invalid_argument& failure) {
        unwrapNext_ = false;
        reason = std::string("Command cannot be wrapped for secure messaging: ") + failure.what();
        return EWrap::Refused;
    }
    return EWrap::Wrapped;
}

EWrap TSecureMessaging::WrapScp02(std::span<const std::uint8_t> command, const TWrapContext& context, TBytes& wrapped,
                                  std::string& reason)
{
    if (scp02Level_ <= 0)
        return EWrap::AsWritten;
    // The transport's GET RESPONSE on T=0 is served outside the session: a C-MAC on it would be refused, and the
    // chain must not move.
    if (context.T0 && command.size() >= 2 && command[0] == ClaInterindustry && command[1] == InsGetResponse)
        return EWrap::AsWritten;
    if (command.size() < HeaderSize) {
        reason = "command too short to wrap";
        return EWrap::Malformed;
    }
    apdu::TApduForm form;
    if (!apdu::ReadForm(command, form, reason))
        return EWrap::Malformed;
    // A header and Le alone (no data) get the MAC as their data, as for Le 00; the Le itself is dropped.
    // Lc may claim more bytes than a short line gave; only those given are MACed and sent.
    const std::size_t dataAt = std::min(command.size(), form.LengthOffset);
    const std::size_t given = std::min(form.Lc, command.size() - dataAt);
    const std::size_t newLc = form.Lc + MacSize;
    const bool extended = form.Extended || (newLc > MaxShortLc && context.CardTakesExtended);
    if (!extended && newLc > MaxShortLc) {
        reason = "Command data too long for a C-MAC: Lc would be " + std::to_string(newLc) +
                 " and the card does not announce extended lengths";
        return EWrap::Refused;
    }
    if (newLc > apdu::MaxExtendedData) {
        reason = "Command data too long for a C-MAC: Lc would be " + std::to_string(newLc);
        return EWrap::Refused;
    }
    wrapped.assign(command.begin(), command.begin() + HeaderSize);
    wrapped[0] = static_cast<std::uint8_t>((wrapped[0] & Scp02ClassHigh) | Scp02ClassMark);
    // In extended form the MAC covers the whole Lc field: 00, then two bytes.
    if (extended) {
        wrapped.push_back(0);
        wrapped.push_back(static_cast<std::uint8_t>(newLc >> 8));
    }
    wrapped.push_back(static_cast<std::uint8_t>(newLc));
    wrapped.insert(wrapped.end(), command.begin() + static_cast<std::ptrdiff_t>(dataAt),
                   command.begin() + static_cast<std::ptrdiff_t>(dataAt + given));
    scp02Chain_ = Scp02CommandMac(wrapped, context.Scp02MacKey, scp02Chain_);
    wrapped.insert(wrapped.end(), scp02Chain_.begin(), scp02Chain_.end());
    return EWrap::Wrapped;
}

bool TSecureMessaging::Unwrap(std::span<const std::uint8_t> answer, TBytes& plain, std::string& reason) const
{
    if (!scp03_) {
        plain.assign(answer.begin(), answer.end());
        return true;
    }
    const TBytes received(answer.begin(), answer.end());
    switch (Scp03UnwrapResponse(*scp03_, received, plain)) {
    case EScp03Answer::Verified:
        return true;
    case EScp03Answer::MissingRmac:
        reason = "Response without its R-MAC";
        break;
    case EScp03Answer::WrongRmac: {
        const std::size_t dataLength = answer.size() - 2;
        const auto mac = answer.subspan(dataLength - MacSize, MacSize);
        reason = "R-MAC " + BytesToHex(TBytes(mac.begin(), mac.end())) + " of the response not verified";
        break;
    }
    case EScp03Answer::DataWithoutMac:
        reason = "Response data without an R-MAC";
        break;
    default:
        reason = "Response data do not decrypt";
        break;
    }
    plain = received;
    return false;
}

} // namespace quillon
