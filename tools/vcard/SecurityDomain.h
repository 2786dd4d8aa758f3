// The card's issuer security domain: GlobalPlatform card data, GET STATUS of itself, the SCP01, SCP02 and SCP03
// handshakes with the secure messaging that follows them, and the card content commands its registry answers.
#pragma once

#include "Applet.h"
#include "ChallengeSource.h"
#include "ContentRegistry.h"

#include <memory>
#include <optional>

namespace quillon::vcard {

/// Secure channel protocols the security domain can speak (one at a time).
enum class EScp
{
    Scp01 = 1,
    Scp02 = 2,
    Scp03 = 3
};

/// How the static keys come from the master keys the card is given.
enum class EDiversification
{
    None,   ///< the keys given are the card's own
    EmvCps, ///< EMV CPS: bytes 4-9 of the key diversification data (triple DES keys)
    Visa2,  ///< VISA2: bytes 0-1 and 4-7 of the key diversification data (triple DES keys)
    Kdf     ///< AES-CMAC counter-mode KDF over the whole key diversification data (AES keys)
};

/// The security domain's keys and protocol choices.
struct TSecurityDomainConfig
{
    EScp scp = EScp::Scp02;
    /// SCP02 implementation option: 0x15 (random card challenge) or 0x55 (pseudo-random card challenge).
    std::uint8_t scp02Option = 0x15;
    /// Static ENC, MAC and DEK keys; master keys when `diversification` names a scheme.
    TBytes keyEnc, keyMac, keyDek;
    /// Derive the static keys from the master keys and the key diversification data by this scheme.
    EDiversification diversification = EDiversification::None;
    std::uint8_t keyVersion = 0x01;
    /// Key diversification data, 10 bytes, the first field of the INITIALIZE UPDATE answer.
    TBytes diversificationData;
    /// First sequence counter value (2 bytes used by SCP02, 3 by SCP03).
    std::uint32_t sequenceCounter = 1;
};

/// Key used for all three static keys unless the card is told otherwise (the host's default key too).
TBytes DefaultStaticKey();
/// Default key diversification data of the virtual card.
TBytes DefaultDiversificationData();

/// AIDs of the issuer security domain (current and earlier registrations).
TBytes IsdAid();
TBytes LegacyIsdAid();

/// EMV CPS key diversification from a master key, bytes 4-9 of the key diversification data
/// and the key number (1 ENC, 2 MAC, 3 DEK).
TBytes DiversifyKey(const TBytes& master, const TBytes& kdd, std::uint8_t keyNumber);
/// The static key `keyNumber` (1 ENC, 2 MAC, 3 DEK) by `scheme` from a master key and the 10-byte key
/// diversification data; None gives the master key.
TBytes DiversifyKey(EDiversification scheme, const TBytes& master, const TBytes& kdd, std::uint8_t keyNumber);

/// SCP03 data derivation (counter mode, AES-CMAC): `lengthBits` of output (64 or 128) for `constant` and `context`.
TBytes Scp03Kdf(const TBytes& key, std::uint8_t constant, std::uint16_t lengthBits, const TBytes& context);

/// The issuer security domain applet.
class TSecurityDomain : public TApplet
{
public:
    /// Without a registry the card-content commands are not known (6D00).
    TSecurityDomain(TSecurityDomainConfig config, TChallengeSource& challenges,
                    std::shared_ptr<TContentRegistry> registry = nullptr);

    std::vector<TBytes> Aids() const override;
    TResponse Select(const TBytes& aid) override;
    void Deselect() override;
    void Reset() override;
    std::optional<std::uint16_t> Admit(TCommandApdu& command) override;
    TResponse Process(const TCommandApdu& command) override;
    TResponse Seal(const TCommandApdu& command, TResponse response) override;

    /// True while an authenticated secure channel session is open.
    bool SessionOpen() const { return authenticated_; }
    /// True while later commands must carry a C-MAC.
    bool MacSessionOpen() const { return macSession_.has_value() || scp03Session_.has_value(); }
    /// Security level of the SCP03 session that unwraps commands; 0 when none does.
    std::uint8_t Scp03Level() const { return scp03Session_ ? scp03Session_->level : 0; }
    std::uint32_t SequenceCounter() const { return counter_; }

private:
    struct TStaticKeys
    {
        TBytes enc, mac, dek;
    };
    // Between INITIALIZE UPDATE and EXTERNAL AUTHENTICATE.
    struct THandshake
    {
        TBytes hostChallenge;
        TBytes cardChallenge; // SCP02: sequence counter and card challenge together
        TBytes sessionEnc, sessionMac;
        TBytes sessionRmac; // SCP03 only
    };
    struct TMacSession
    {
        TBytes sessionMac;
        TBytes chainingValue;
    };

    // SCP03 secure messaging at a level above 00 (Amendment D, S8 mode).
    struct TScp03Session
    {
        std::uint8_t level = 0;
        TBytes sessionEnc, sessionMac, sessionRmac;
        TBytes chainingValue;      // whole CMAC of the last command
        std::uint32_t counter = 0; // encryption counter of the last command
        bool answerSealed = false; // the command being answered came wrapped
    };

    TStaticKeys StaticKeys() const;
    std::optional<std::uint16_t> AdmitScp03(TCommandApdu& command);
    TBytes Scp03Icv(bool response) const;
    TResponse GetStatus(const TCommandApdu& command) const;
    TResponse ManageContent(const TCommandApdu& command);
    TResponse GetData(const TCommandApdu& command) const;
    TResponse InitializeUpdate(const TCommandApdu& command);
    TResponse ExternalAuthenticate(const TCommandApdu& command);
    TBytes CardData() const;
    TBytes KeyInformation() const;
    TBytes Cplc() const;
    void CloseSession(const std::string& why);

    TSecurityDomainConfig config_;
    TChallengeSource& challenges_;
    std::shared_ptr<TContentRegistry> registry_;
    TBytes selectedAid_;
    std::uint32_t counter_;
    std::optional<THandshake> handshake_;
    std::optional<TMacSession> macSession_;
    std::optional<TScp03Session> scp03Session_;
    bool authenticated_ = false;
};

} // namespace quillon::vcard
