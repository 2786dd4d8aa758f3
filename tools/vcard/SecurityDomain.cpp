// The issuer security domain: card data objects, GET STATUS, and the card side of the SCP01, SCP02 and SCP03
// handshakes, with the C-MAC check of every command while an SCP02 session with integrity is open and the whole
// secure messaging of an SCP03 session above level 00.
#include "SecurityDomain.h"

#include "CardCrypto.h"

namespace quillon::vcard {

namespace {

// Commands are checked against the class nibble only (cla & F0), so any CLA from 80 to 8F passes,
// whatever its secure-messaging and channel bits.
constexpr std::uint8_t CLA_PROPRIETARY = 0x80;
constexpr std::uint8_t CLA_CLASS_MASK = 0xF0;
constexpr std::uint8_t INS_INITIALIZE_UPDATE = 0x50;
constexpr std::uint8_t INS_EXTERNAL_AUTHENTICATE = 0x82;
constexpr std::uint8_t INS_GET_DATA = 0xCA;
constexpr std::uint8_t INS_GET_STATUS = 0xF2;
constexpr std::uint8_t INS_INSTALL = 0xE6;
constexpr std::uint8_t INS_LOAD = 0xE8;
constexpr std::uint8_t INS_DELETE = 0xE4;
// Not GlobalPlatform: a test instruction that answers the data as the card read them (deciphered, without their
// C-MAC), so that a host can see what arrived through a secure channel.
constexpr std::uint8_t INS_ECHO = 0xEC;

// GET STATUS P1 80 asks for the security domain itself and is answered here; any other P1 goes to
// the registry. P2 00 is the legacy format and 02 the tag format.
constexpr std::uint8_t GET_STATUS_ISD = 0x80;
constexpr std::uint8_t GET_STATUS_LEGACY = 0x00;
constexpr std::uint8_t GET_STATUS_TLV = 0x02;
constexpr std::uint8_t TAG_AID = 0x4F;
// These are the life cycle and privileges reported for the security domain in both GET STATUS
// formats.
constexpr std::uint8_t LIFE_CYCLE_SECURED = 0x0F;
constexpr std::uint8_t PRIVILEGES_ISD = 0x9E;

// GET DATA takes its tag from P1 P2, so the one-byte tags arrive with P1 00.
constexpr std::uint16_t TAG_CPLC = 0x9F7F;
constexpr std::uint16_t TAG_CARD_DATA = 0x0066;
constexpr std::uint16_t TAG_KEY_INFORMATION = 0x00E0;
constexpr std::uint16_t TAG_KDD = 0x00CF;

// The key identifiers 1, 2 and 3 also serve as the key numbers in diversification and in the key
// information entries. Every key is reported as 16 bytes long.
constexpr std::uint8_t KEY_ID_ENC = 0x01;
constexpr std::uint8_t KEY_ID_MAC = 0x02;
constexpr std::uint8_t KEY_ID_DEK = 0x03;
constexpr std::uint8_t KEY_TYPE_DES = 0x80;
constexpr std::uint8_t KEY_TYPE_AES = 0x88;
constexpr std::uint8_t KEY_LENGTH = 0x10;

// The SCP02 card challenge is 6 bytes because the 2-byte sequence counter goes before it, which
// makes the 8-byte challenge the card sends.
constexpr std::size_t HOST_CHALLENGE_LENGTH = 8;
constexpr std::size_t CRYPTOGRAM_LENGTH = 8;
constexpr std::size_t MAC_LENGTH = 8;
constexpr std::size_t SCP02_CARD_CHALLENGE_LENGTH = 6;
constexpr std::size_t CARD_CHALLENGE_LENGTH = 8;

// SCP02 session key derivation constants.
const TBytes kScp02EncConstant{0x01, 0x82};
const TBytes kScp02MacConstant{0x01, 0x01};

// SCP03 data derivation constants.
constexpr std::uint8_t SCP03_CARD_CRYPTOGRAM = 0x00;
// Each constant is the byte that Scp03Kdf places after its 11 zero bytes.
constexpr std::uint8_t SCP03_HOST_CRYPTOGRAM = 0x01;
constexpr std::uint8_t SCP03_CARD_CHALLENGE = 0x02;
constexpr std::uint8_t SCP03_S_ENC = 0x04;
constexpr std::uint8_t SCP03_S_MAC = 0x06;
constexpr std::uint8_t SCP03_S_RMAC = 0x07;
// Security level bits of SCP03 secure messaging.
constexpr std::uint8_t SCP03_C_DECRYPTION = 0x02;
// The C-MAC bit 01 has no name because AdmitScp03 checks the MAC whenever a session exists, and
// ExternalAuthenticate creates a session only for levels other than 00.
constexpr std::uint8_t SCP03_R_MAC = 0x10;
constexpr std::uint8_t SCP03_R_ENCRYPTION = 0x20;
constexpr std::size_t AES_BLOCK = 16;
// The card computes its SCP03 challenges from its sequence counter (and says so in the i parameter).
constexpr std::uint8_t SCP03_OPTION_PSEUDO_RANDOM = 0x10;
// These are the i values reported in the card data. SCP02 reports the configured option instead,
// whose 40 bit makes InitializeUpdate derive the challenge rather than draw it.
constexpr std::uint8_t SCP01_OPTION = 0x05;
constexpr std::uint8_t SCP02_OPTION_PSEUDO_RANDOM_BIT = 0x40;

// Object identifiers of the card recognition data: 1.2.840.114283.n
const TBytes kGpOid{0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B};

// The length is written as a single byte with no 81/82 long form, so every value passed here must
// stay under 256 bytes.
TBytes Tlv(std::initializer_list<std::uint8_t> tag, const TBytes& value)
{
    TBytes out(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Each tail byte is written as one arc, so every arc must be below 128.
TBytes Oid(std::initializer_list<std::uint8_t> tail)
{
    return Tlv({0x06}, Concat({kGpOid, TBytes(tail)}));
}

// The 2-byte constant, the 2-byte counter and 12 zero bytes make 16 bytes, two DES blocks. They
// are encrypted in CBC under the static key, and the result is the 16-byte session key.
TBytes Scp02SessionKey(const TBytes& staticKey, const TBytes& sequence, const TBytes& constant)
{
    return TdesCbcEncrypt(staticKey, Concat({constant, sequence, TBytes(12, 0x00)}));
}

// The 16 bytes are card challenge 4-7, host 0-3, card 0-3 and host 4-7, encrypted in ECB.
TBytes Scp01SessionKey(const TBytes& staticKey, const TBytes& hc, const TBytes& cc)
{
    return TdesEncryptEcb(staticKey, Concat({Slice(cc, 4, 4), Slice(hc, 0, 4), Slice(cc, 0, 4), Slice(hc, 4, 4)}));
}

// EXTERNAL AUTHENTICATE refuses any other P1 with WRONG_P1P2.
bool IsScp03Level(std::uint8_t level)
{
    return level == 0x00 || level == 0x01 || level == 0x03 || level == 0x11 || level == 0x13 || level == 0x33;
}

/// Takes off padding method 2; nothing when the padding is missing or longer than a block.
std::optional<TBytes> Unpad80(TBytes data)
{
    // Walks back over at most 16 bytes. Zeros are dropped, and the first 80 ends the padding. Any
    // other byte, running out of data, or 16 zeros with no 80 gives nothing. For example, "41 80
    // 00 00" becomes "41".
    for (std::size_t stripped = 0; !data.empty() && stripped < AES_BLOCK; ++stripped) {
        const std::uint8_t last = data.back();
        data.pop_back();
        if (last == 0x80)
            return data;
        if (last != 0x00)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

TBytes DefaultStaticKey()
{
    return Hex("6B19D2E7305CA58F91E6072B5D3C8FA4");
}

TBytes DefaultDiversificationData()
{
    return Hex("0000515600010203AA55");
}

TBytes IsdAid()
{
    return Hex("A000000151000000");
}

TBytes LegacyIsdAid()
{
    return Hex("A0000000030000");
}

// d6 is bytes 4-9 of the data, so the data must be at least 10 bytes, which the constructor
// ensures. The block d6 F0 n d6 0F n is encrypted in ECB under the master key.
TBytes DiversifyKey(const TBytes& master, const TBytes& kdd, std::uint8_t keyNumber)
{
    const TBytes d6 = Slice(kdd, 4, 6);
    return TdesEncryptEcb(master, Concat({d6, {0xF0, keyNumber}, d6, {0x0F, keyNumber}}));
}

// With EDiversification::None the master key is returned unchanged.
TBytes DiversifyKey(EDiversification scheme, const TBytes& master, const TBytes& kdd, std::uint8_t keyNumber)
{
    switch (scheme) {
    case EDiversification::EmvCps:
        return DiversifyKey(master, kdd, keyNumber);
    case EDiversification::Visa2: {
        // The last two bytes of the security domain's AID, then the IC serial number.
        const TBytes d6 = Concat({Slice(kdd, 0, 2), Slice(kdd, 4, 4)});
        return TdesEncryptEcb(master, Concat({d6, {0xF0, keyNumber}, d6, {0x0F, keyNumber}}));
    }
    case EDiversification::Kdf:
        // Counter 01 first, label 00 00 00 and the key number, separator 00, the data as context; no length field.
        return AesCmac(master, Concat({{0x01, 0x00, 0x00, 0x00, keyNumber, 0x00}, kdd}));
    case EDiversification::None:
        break;
    }
    return master;
}

// The data are 11 zero bytes, the constant, a 00 separator, the length in bits on 2 bytes, counter
// 01 and the context. One CMAC yields 16 bytes, so lengthBits is at most 128; with 64 the first 8
// bytes are taken.
TBytes Scp03Kdf(const TBytes& key, std::uint8_t constant, std::uint16_t lengthBits, const TBytes& context)
{
    const TBytes data = Concat({TBytes(11, 0x00), {constant, 0x00}, BigEndian(lengthBits, 2), {0x01}, context});
    return Slice(AesCmac(key, data), 0, lengthBits / 8);
}

TSecurityDomain::TSecurityDomain(TSecurityDomainConfig config, TChallengeSource& challenges,
                                 std::shared_ptr<TContentRegistry> registry)
    : config_(std::move(config)), challenges_(challenges), registry_(std::move(registry)), selectedAid_(IsdAid()),
      counter_(config_.sequenceCounter)
{
    // The registry's notes go out through this domain's Note. The lambda captures this, so the
    // trace must not be called after this domain is gone.
    if (registry_)
        registry_->SetTrace([this](const std::string& text) { Note(text); });
    // Missing keys cascade: MAC takes ENC and DEK takes MAC, so a single configured key serves all
    // three.
    if (config_.keyEnc.empty())
        config_.keyEnc = DefaultStaticKey();
    if (config_.keyMac.empty())
        config_.keyMac = config_.keyEnc;
    if (config_.keyDek.empty())
        config_.keyDek = config_.keyMac;
    // Data of any length other than 10 are replaced, because DiversifyKey and Cplc slice up to
    // byte 9.
    if (config_.diversificationData.size() != 10)
        config_.diversificationData = DefaultDiversificationData();
}

// Both AIDs select this domain. Select records which one was used, and that AID feeds the SCP02
// and SCP03 derived challenges.
std::vector<TBytes> TSecurityDomain::Aids() const
{
    return {IsdAid(), LegacyIsdAid()};
}

TResponse TSecurityDomain::Select(const TBytes& aid)
{
    // Any SELECT drops a session or handshake in progress, silently since no reason is given.
    CloseSession("");
    selectedAid_ = aid;
    // FCI: DF name, proprietary data with the largest command data field the card takes.
    const TBytes proprietary = Tlv({0x9F, 0x65}, {0xFF});
    return TResponse::Ok(Tlv({0x6F}, Concat({Tlv({0x84}, aid), Tlv({0xA5}, proprietary)})));
}

void TSecurityDomain::Deselect()
{
    CloseSession("security domain deselected");
}

void TSecurityDomain::Reset()
{
    CloseSession("");
    // After power-on the security domain is the implicitly selected application.
    selectedAid_ = IsdAid();
}

// A note is written only when a reason is given and something was open. EndSession on the registry
// is called every time, so a pending load or listing never survives into another channel.
void TSecurityDomain::CloseSession(const std::string& why)
{
    if (!why.empty() && (authenticated_ || macSession_ || scp03Session_ || handshake_))
        Note("secure channel closed: " + why);
    handshake_.reset();
    macSession_.reset();
    scp03Session_.reset();
    authenticated_ = false;
    if (registry_)
        registry_->EndSession();
}

// Each static key is diversified with its own key number, recomputed from the config on every
// call.
TSecurityDomain::TStaticKeys TSecurityDomain::StaticKeys() const
{
    const EDiversification scheme = config_.diversification;
    const TBytes& kdd = config_.diversificationData;
    return {DiversifyKey(scheme, config_.keyEnc, kdd, KEY_ID_ENC),
            DiversifyKey(scheme, config_.keyMac, kdd, KEY_ID_MAC),
            DiversifyKey(scheme, config_.keyDek, kdd, KEY_ID_DEK)};
}

// Returns a status word to answer in place of running the command, or nothing to let it through.
// An admitted command may have its data unwrapped and its secure-messaging bit cleared.
// answerSealed is cleared first, so a rejected command, or EXTERNAL AUTHENTICATE, gets no R-MAC
// from Seal.
std::optional<std::uint16_t> TSecurityDomain::Admit(TCommandApdu& command)
{
    const bool wrapped = command.cla & CLA_SECURE_MESSAGING;
    // EXTERNAL AUTHENTICATE carries the MAC of the handshake it ends; it checks that itself.
    if (scp03Session_)
        scp03Session_->answerSealed = false;
    // A wrapped EXTERNAL AUTHENTICATE skips every check here, even inside a session, because its
    // MAC is computed with the handshake's keys.
    if (command.ins == INS_EXTERNAL_AUTHENTICATE && wrapped)
        return std::nullopt;
    if (scp03Session_)
        return AdmitScp03(command);
    // Without an SCP02 MAC session (SCP01, level 00 or no channel), plain commands pass and
    // wrapped ones are refused.
    if (!macSession_) {
        if (wrapped) {
            Note("command with secure messaging but no secure channel open");
            return sw::SECURITY_STATUS;
        }
        return std::nullopt;
    }
    // Inside a MAC session only INITIALIZE UPDATE may come plain. Any other plain command ends the
    // session.
    if (!wrapped) {
        // A new handshake may start in plain; the running session stays until it is authenticated.
        if (command.ins == INS_INITIALIZE_UPDATE)
            return std::nullopt;
        CloseSession("command without C-MAC");
        return sw::SECURITY_STATUS;
    }
    if (command.data.size() < MAC_LENGTH) {
        CloseSession("command too short to hold a C-MAC");
        return sw::SECURITY_STATUS;
    }
    // The C-MAC is the last 8 bytes. It covers the header with Lc and the data that precede it.
    const std::size_t plainLength = command.data.size() - MAC_LENGTH;
    const TBytes received = Slice(command.data, plainLength, MAC_LENGTH);
    const TBytes macInput = Concat({command.HeaderWithLc(), Slice(command.data, 0, plainLength)});
    // The chaining value is encrypted with the first half of the MAC key before it seeds the next MAC.
    const TBytes icv = DesEncryptBlock(Slice(macSession_->sessionMac, 0, 8), macSession_->chainingValue);
    // For the first command after EXTERNAL AUTHENTICATE, the chaining value is that command's MAC,
    // set when the session opened.
    const TBytes expected = RetailMac(macSession_->sessionMac, macInput, icv);
    if (expected != received) {
        CloseSession("C-MAC " + ToHex(received) + " wrong, expected " + ToHex(expected));
        return sw::SECURITY_STATUS;
    }
    // Each verified MAC seeds the next command's ICV. Any failure above closes the session, so
    // every later command fails until a new handshake.
    macSession_->chainingValue = expected;
    command.data.resize(plainLength);
    command.cla = static_cast<std::uint8_t>(command.cla & ~CLA_SECURE_MESSAGING);
    return std::nullopt;
}

// The block is 12 zero bytes followed by the counter on 4 bytes, encrypted under S-ENC. For
// example, counter 3 gives 00…00 00000003, and for a response the first byte becomes 80.
TBytes TSecurityDomain::Scp03Icv(bool response) const
{
    TBytes block = Concat({TBytes(AES_BLOCK - 4, 0x00), BigEndian(scp03Session_->counter, 4)});
    if (response)
        block[0] = 0x80;
    return AesEncryptBlock(scp03Session_->sessionEnc, block);
}

std::optional<std::uint16_t> TSecurityDomain::AdmitScp03(TCommandApdu& command)
{
    TScp03Session& session = *scp03Session_;
    if (!(command.cla & CLA_SECURE_MESSAGING)) {
        if (command.ins == INS_INITIALIZE_UPDATE)
            return std::nullopt;
        CloseSession("command without C-MAC");
        return sw::SECURITY_STATUS;
    }
    if (command.data.size() < MAC_LENGTH) {
        CloseSession("command too short to hold a C-MAC");
        return sw::SECURITY_STATUS;
    }
    // Every command moves the counter, whether it carries data or not.
    ++session.counter;
    const std::size_t sentLength = command.data.size() - MAC_LENGTH;
    const TBytes received = Slice(command.data, sentLength, MAC_LENGTH);
    TBytes data = Slice(command.data, 0, sentLength);
    // The CMAC covers the 16-byte chaining value, the header with Lc and the still-encrypted data.
    // The full tag becomes the next chaining value, and only its first 8 bytes are compared.
    const TBytes tag = AesCmac(session.sessionMac, Concat({session.chainingValue, command.HeaderWithLc(), data}));
    if (Slice(tag, 0, MAC_LENGTH) != received) {
        CloseSession("C-MAC " + ToHex(received) + " wrong, expected " + ToHex(Slice(tag, 0, MAC_LENGTH)));
        return sw::SECURITY_STATUS;
    }
    session.chainingValue = tag;
    // Data are deciphered only when the level has C-DECRYPTION and there are data. They must be a
    // multiple of 16 bytes with valid padding, or the session closes.
    if ((session.level & SCP03_C_DECRYPTION) && !data.empty()) {
        std::optional<TBytes> plain;
        if (data.size() % AES_BLOCK == 0)
            plain = Unpad80(AesCbcDecrypt(session.sessionEnc, Scp03Icv(false), data));
        if (!plain) {
            CloseSession("command data do not decrypt");
            return sw::SECURITY_STATUS;
        }
        data = std::move(*plain);
    }
    command.data = std::move(data);
    command.cla = static_cast<std::uint8_t>(command.cla & ~CLA_SECURE_MESSAGING);
    // Only commands that passed every check get their answer sealed by Seal.
    session.answerSealed = true;
    return std::nullopt;
}

TResponse TSecurityDomain::Seal(const TCommandApdu& command, TResponse response)
{
    (void)command;
    // Answers stay untouched unless a session exists, this command was admitted through it and the
    // level asks for R-MAC.
    if (!scp03Session_ || !scp03Session_->answerSealed || !(scp03Session_->level & SCP03_R_MAC))
        return response;
    const TScp03Session& session = *scp03Session_;
    const std::uint8_t sw1 = static_cast<std::uint8_t>(response.sw >> 8);
    // Only these carry an R-MAC; every other status word goes back alone.
    if (!(response.sw == sw::OK || sw1 == 0x62 || sw1 == 0x63)) {
        // The data are dropped from any status word other than 9000, 62xx or 63xx.
        response.data.clear();
        return response;
    }
    // Empty data stay empty: no padding block is enciphered. Otherwise the data are padded to 16
    // bytes and enciphered in CBC with the response ICV.
    if ((session.level & SCP03_R_ENCRYPTION) && !response.data.empty())
        response.data = AesCbcEncrypt(session.sessionEnc, Scp03Icv(true), Pad80(response.data, AES_BLOCK));
    // The R-MAC covers the command's full C-MAC tag, the response data (enciphered if they were)
    // and SW1 SW2. The chaining value is not changed by the response.
    const TBytes rmac =
        AesCmac(session.sessionRmac, Concat({session.chainingValue, response.data, BigEndian(response.sw, 2)}));
    response.data = Concat({response.data, Slice(rmac, 0, MAC_LENGTH)});
    return response;
}

TResponse TSecurityDomain::Process(const TCommandApdu& command)
{
    // Only the class nibble is checked. GET DATA is answered for any class.
    const std::uint8_t cls = command.cla & CLA_CLASS_MASK;
    switch (command.ins) {
    case INS_GET_DATA:
        return GetData(command);
    case INS_GET_STATUS:
        if (cls != CLA_PROPRIETARY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED);
        // Without a registry, a P1 other than 80 reaches GetStatus, which refuses it with
        // WRONG_P1P2.
        if (command.p1 != GET_STATUS_ISD && registry_)
            return ManageContent(command);
        return GetStatus(command);
    case INS_INSTALL:
    case INS_LOAD:
    case INS_DELETE:
        if (!registry_)
            return TResponse::Status(sw::INS_NOT_SUPPORTED);
        if (cls != CLA_PROPRIETARY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED);
        return ManageContent(command);
    case INS_ECHO:
        if (cls != CLA_PROPRIETARY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED);
        if (command.data.empty())
            return TResponse::Status(sw::WRONG_LENGTH);
        // The data echoed are those left after Admit, already deciphered and without their C-MAC.
        return TResponse::Ok(command.data);
    case INS_INITIALIZE_UPDATE:
        if (cls != CLA_PROPRIETARY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED);
        return InitializeUpdate(command);
    case INS_EXTERNAL_AUTHENTICATE:
        if (cls != CLA_PROPRIETARY)
            return TResponse::Status(sw::CLA_NOT_SUPPORTED);
        return ExternalAuthenticate(command);
    default:
        return TResponse::Status(sw::INS_NOT_SUPPORTED);
    }
}

TResponse TSecurityDomain::ManageContent(const TCommandApdu& command)
{
    // As on an issued card, the content is managed only through an authenticated channel; Admit has checked
    // (and taken off) the command's C-MAC when the channel's level asks for one.
    if (!authenticated_) {
        Note("card content command without an open secure channel");
        return TResponse::Status(sw::SECURITY_STATUS);
    }
    switch (command.ins) {
    case INS_INSTALL:
        return registry_->Install(command);
    case INS_LOAD:
        return registry_->Load(command);
    case INS_DELETE:
        return registry_->Delete(command);
    default:
        return registry_->GetStatus(command);
    }
}

TResponse TSecurityDomain::GetData(const TCommandApdu& command) const
{
    switch (static_cast<std::uint16_t>(command.p1 << 8 | command.p2)) {
    case TAG_CPLC:
        return TResponse::Ok(Cplc());
    case TAG_CARD_DATA:
        return TResponse::Ok(CardData());
    case TAG_KEY_INFORMATION:
        return TResponse::Ok(KeyInformation());
    case TAG_KDD:
        // The diversification data are returned under tag CF, always 10 bytes after the
        // constructor.
        return TResponse::Ok(Tlv({0xCF}, config_.diversificationData));
    default:
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
}

TResponse TSecurityDomain::GetStatus(const TCommandApdu& command) const
{
    // The registry holds the security domain alone.
    if (command.p1 != GET_STATUS_ISD || (command.p2 != GET_STATUS_LEGACY && command.p2 != GET_STATUS_TLV))
        return TResponse::Status(sw::WRONG_P1P2);
    const TBytes& criteria = command.data;
    // The criteria must begin with a 4F object whose length fits the data. Anything after that
    // object is ignored.
    if (criteria.size() < 2 || criteria[0] != TAG_AID || criteria[1] + 2u > criteria.size())
        return TResponse::Status(sw::WRONG_DATA);
    const TBytes wanted = Slice(criteria, 2, criteria[1]);
    const TBytes aid = IsdAid();
    // The AID matches by prefix, so "4F 00" matches the security domain.
    if (wanted.size() > aid.size() || Slice(aid, 0, wanted.size()) != wanted)
        return TResponse::Status(sw::DATA_NOT_FOUND);
    // The legacy form is the AID length, the AID, the life cycle and the privileges. The tag form
    // wraps 4F, 9F70 and C5 in E3.
    if (command.p2 == GET_STATUS_LEGACY)
        return TResponse::Ok(
            Concat({{static_cast<std::uint8_t>(aid.size())}, aid, {LIFE_CYCLE_SECURED, PRIVILEGES_ISD}}));
    return TResponse::Ok(Tlv({0xE3}, Concat({Tlv({TAG_AID}, aid), Tlv({0x9F, 0x70}, {LIFE_CYCLE_SECURED}),
                                             Tlv({0xC5}, {PRIVILEGES_ISD, 0xFE, 0x80})})));
}

TBytes TSecurityDomain::Cplc() const
{
    const TBytes& kdd = config_.diversificationData;
    // IC fabricator, IC type, OS identifier, OS release date and level, IC fabrication date, IC serial number,
    // IC batch, then module, embedding, pre-personalisation and personalisation fields left blank.
    const TBytes value = Concat({Hex("5155 0001 5156 4350 0100 4300"), Slice(kdd, 4, 4), Hex("0001"),
                                 TBytes(2 + 2 + 2 + 2 + 2 + 2 + 4 + 2 + 2 + 4, 0x00)});
    return Tlv({0x9F, 0x7F}, value);
}

TBytes TSecurityDomain::CardData() const
{
    std::uint8_t option = SCP01_OPTION;
    TBytes version{0x02, 0x01, 0x01};
    if (config_.scp == EScp::Scp02)
        option = config_.scp02Option;
    if (config_.scp == EScp::Scp03) {
        option = SCP03_OPTION_PSEUDO_RANDOM;
        version = {0x02, 0x02, 0x01};
    }
    // The protocol byte is the EScp enumerator's numeric value, so that value is what a host reads
    // as the protocol number.
    const std::uint8_t scp = static_cast<std::uint8_t>(config_.scp);
    const TBytes recognition = Concat({
        Oid({0x01}),
        Tlv({0x60}, Oid({0x02, version[0], version[1], version[2]})),
        Tlv({0x63}, Oid({0x03})),
        Tlv({0x64}, Oid({0x04, scp, option})),
    });
    return Tlv({0x66}, Tlv({0x73}, recognition));
}

TBytes TSecurityDomain::KeyInformation() const
{
    // Three C0 entries follow, one per key: id, version, type and length 16, with AES type under
    // SCP03 and DES otherwise.
    const std::uint8_t type = config_.scp == EScp::Scp03 ? KEY_TYPE_AES : KEY_TYPE_DES;
    TBytes entries;
    for (std::uint8_t id : {KEY_ID_ENC, KEY_ID_MAC, KEY_ID_DEK}) {
        const TBytes entry = Tlv({0xC0}, {id, config_.keyVersion, type, KEY_LENGTH});
        entries.insert(entries.end(), entry.begin(), entry.end());
    }
    return Tlv({0xE0}, entries);
}

TResponse TSecurityDomain::InitializeUpdate(const TCommandApdu& command)
{
    if (command.data.size() != HOST_CHALLENGE_LENGTH)
        return TResponse::Status(sw::WRONG_LENGTH);
    // P1 00 accepts any key version. A different non-zero version is reported as DATA_NOT_FOUND.
    if (command.p1 != 0x00 && command.p1 != config_.keyVersion) {
        Note("INITIALIZE UPDATE for key version " + ToHex({command.p1}) + ", card has " + ToHex({config_.keyVersion}));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    if (command.p2 != 0x00)
        return TResponse::Status(sw::WRONG_P1P2);

    // Content commands are refused from here until EXTERNAL AUTHENTICATE succeeds. A running MAC
    // session is kept until then.
    authenticated_ = false;
    const TStaticKeys keys = StaticKeys();
    const TBytes& hc = command.data;
    const TBytes keyInfo{config_.keyVersion, static_cast<std::uint8_t>(config_.scp)};
    THandshake hs;
    hs.hostChallenge = hc;
    TBytes answer;

    switch (config_.scp) {
    case EScp::Scp01: {
        // The SCP01 card cryptogram is a 3DES CBC-MAC of the host challenge followed by the card
        // challenge, under S-ENC. The answer is 10 + 2 + 8 + 8 = 28 bytes.
        hs.cardChallenge = challenges_.Next(CARD_CHALLENGE_LENGTH);
        hs.sessionEnc = Scp01SessionKey(keys.enc, hc, hs.cardChallenge);
        hs.sessionMac = Scp01SessionKey(keys.mac, hc, hs.cardChallenge);
        const TBytes cryptogram = TdesCbcMac(hs.sessionEnc, Concat({hc, hs.cardChallenge}));
        answer = Concat({config_.diversificationData, keyInfo, hs.cardChallenge, cryptogram});
        break;
    }
    case EScp::Scp02: {
        // The SCP02 counter is not moved here but only by a successful EXTERNAL AUTHENTICATE, so
        // repeated INITIALIZE UPDATEs derive the same session keys.
        const TBytes sequence = BigEndian(counter_, 2);
        hs.sessionEnc = Scp02SessionKey(keys.enc, sequence, kScp02EncConstant);
        hs.sessionMac = Scp02SessionKey(keys.mac, sequence, kScp02MacConstant);
        TBytes challenge;
        // With the option's 40 bit set and a challenge source that is not fixed, the challenge is
        // the first 6 bytes of a retail MAC of the selected AID under S-MAC with a zero ICV.
        if ((config_.scp02Option & SCP02_OPTION_PSEUDO_RANDOM_BIT) && !challenges_.IsFixed())
            challenge = Slice(RetailMac(hs.sessionMac, selectedAid_, TBytes(8, 0x00)), 0, SCP02_CARD_CHALLENGE_LENGTH);
        else
            challenge = challenges_.Next(SCP02_CARD_CHALLENGE_LENGTH);
        hs.cardChallenge = Concat({sequence, challenge});
        const TBytes cryptogram = TdesCbcMac(hs.sessionEnc, Concat({hc, hs.cardChallenge}));
        answer = Concat({config_.diversificationData, keyInfo, hs.cardChallenge, cryptogram});
        break;
    }
    case EScp::Scp03: {
        const TBytes sequence = BigEndian(counter_, 3);
        // Unless the source is fixed, the challenge is 64 bits of KDF output over the 3-byte
        // counter and the selected AID. The answer is 10 + 2 + 1 + 8 + 8 + 3 = 32 bytes.
        hs.cardChallenge = challenges_.IsFixed()
                               ? challenges_.Next(CARD_CHALLENGE_LENGTH)
                               : Scp03Kdf(keys.enc, SCP03_CARD_CHALLENGE, 64, Concat({sequence, selectedAid_}));
        const TBytes context = Concat({hc, hs.cardChallenge});
        hs.sessionEnc = Scp03Kdf(keys.enc, SCP03_S_ENC, 128, context);
        hs.sessionMac = Scp03Kdf(keys.mac, SCP03_S_MAC, 128, context);
        hs.sessionRmac = Scp03Kdf(keys.mac, SCP03_S_RMAC, 128, context);
        // The card cryptogram is derived under S-MAC with constant 00, over the host challenge
        // followed by the card challenge.
        const TBytes cryptogram = Scp03Kdf(hs.sessionMac, SCP03_CARD_CRYPTOGRAM, 64, context);
        answer = Concat({config_.diversificationData,
                         keyInfo,
                         {SCP03_OPTION_PSEUDO_RANDOM},
                         hs.cardChallenge,
                         cryptogram,
                         sequence});
        // Every challenge the card gives out uses a new counter value.
        ++counter_;
        break;
    }
    }
    Note("INITIALIZE UPDATE answered, card challenge " + ToHex(hs.cardChallenge));
    // This replaces any earlier handshake, so only the last INITIALIZE UPDATE can be completed.
    handshake_ = std::move(hs);
    return TResponse::Ok(answer);
}

TResponse TSecurityDomain::ExternalAuthenticate(const TCommandApdu& command)
{
    if (!(command.cla & CLA_SECURE_MESSAGING)) {
        CloseSession("EXTERNAL AUTHENTICATE without C-MAC");
        return TResponse::Status(sw::SECURITY_STATUS);
    }
    if (!handshake_) {
        Note("EXTERNAL AUTHENTICATE without INITIALIZE UPDATE");
        return TResponse::Status(sw::CONDITIONS_OF_USE);
    }
    // The handshake is copied before CloseSession clears it. A failed attempt therefore leaves no
    // channel, and the same handshake cannot be tried again.
    const THandshake hs = *handshake_;
    // Whatever happens now, the handshake is used up and an earlier session ends.
    CloseSession("");
    // The data must be the 8-byte host cryptogram followed by the 8-byte C-MAC.
    if (command.data.size() != CRYPTOGRAM_LENGTH + MAC_LENGTH)
        return TResponse::Status(sw::WRONG_LENGTH);
    if (command.p2 != 0x00)
        return TResponse::Status(sw::WRONG_P1P2);

    const TBytes hostCryptogram = Slice(command.data, 0, CRYPTOGRAM_LENGTH);
    const TBytes receivedMac = Slice(command.data, CRYPTOGRAM_LENGTH, MAC_LENGTH);
    const TBytes macInput = Concat({command.HeaderWithLc(), hostCryptogram});
    TBytes expectedCryptogram, expectedMac, tag;
    switch (config_.scp) {
    case EScp::Scp01:
    case EScp::Scp02:
        // The host cryptogram puts the card challenge before the host challenge, the reverse of
        // the card cryptogram.
        expectedCryptogram = TdesCbcMac(hs.sessionEnc, Concat({hs.cardChallenge, hs.hostChallenge}));
        // SCP01 uses a full 3DES CBC-MAC, while SCP02 uses a retail MAC with a zero ICV.
        expectedMac = config_.scp == EScp::Scp01 ? TdesCbcMac(hs.sessionMac, macInput)
                                                 : RetailMac(hs.sessionMac, macInput, TBytes(8, 0x00));
        break;
    case EScp::Scp03:
        expectedCryptogram =
            Scp03Kdf(hs.sessionMac, SCP03_HOST_CRYPTOGRAM, 64, Concat({hs.hostChallenge, hs.cardChallenge}));
        // The first chaining value is 16 zero bytes. The full tag becomes the session's chaining
        // value for the first wrapped command.
        tag = AesCmac(hs.sessionMac, Concat({TBytes(16, 0x00), macInput}));
        expectedMac = Slice(tag, 0, MAC_LENGTH);
        break;
    }
    if (hostCryptogram != expectedCryptogram) {
        Note("host cryptogram " + ToHex(hostCryptogram) + " not verified");
        return TResponse::Status(sw::SECURITY_STATUS);
    }
    if (receivedMac != expectedMac) {
        Note("EXTERNAL AUTHENTICATE C-MAC " + ToHex(receivedMac) + " not verified");
        return TResponse::Status(sw::SECURITY_STATUS);
    }
    // The level is checked only after both MACs. An SCP03 level outside the list still leaves the
    // handshake used up.
    const std::uint8_t level = command.p1;
    if (config_.scp == EScp::Scp03 && !IsScp03Level(level)) {
        Note("SCP03 security level " + ToHex({level}) + " not supported (00, 01, 03, 11, 13, 33)");
        return TResponse::Status(sw::WRONG_P1P2);
    }
    authenticated_ = true;
    if (config_.scp == EScp::Scp02) {
        // The SCP02 counter moves once per successful authentication, whatever the level.
        ++counter_;
        // Any level above 00 asks for a C-MAC on every later command; the other level bits change nothing here.
        if (level != 0x00)
            macSession_ = TMacSession{hs.sessionMac, expectedMac};
    }
    // At level 00 no SCP03 session is created, so later commands pass plain through Admit. The
    // counter starts at 0, and AdmitScp03 raises it before use, so the first command uses 1.
    if (config_.scp == EScp::Scp03 && level != 0x00)
        scp03Session_ = TScp03Session{level, hs.sessionEnc, hs.sessionMac, hs.sessionRmac, tag, 0, false};
    Note("secure channel open, security level " + ToHex({level}));
    return TResponse::Status(sw::OK);
}

} // namespace quillon::vcard
