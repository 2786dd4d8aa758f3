// A GlobalPlatform security domain for the procedure tests: answers INITIALIZE UPDATE and EXTERNAL
// AUTHENTICATE for SCP01, SCP02 and SCP03 and checks the C-MAC chain of an SCP02 session.
#pragma once

#include "ScpComputations.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon::test {

// Fields above the private part are public so a test can set the card's keys and behaviour before
// a run and read what happened after it.
class TGpCardModel
{
public:
    enum class EScp
    {
        Scp01,
        Scp02,
        Scp03
    };

    static constexpr std::uint8_t StatusMoreData = 0x61;

    // Selects the response layout and the derivations in both InitializeUpdate and
    // ExternalAuthenticate.
    EScp Scp = EScp::Scp02;
    TBytes Enc = HexToBytes("6B19D2E7305CA58F91E6072B5D3C8FA4");
    // Mac and Kek copy Enc at construction; assigning Enc later leaves them unchanged.
    TBytes Mac = Enc;
    TBytes Kek = Enc;
    // The ten bytes that open every INITIALIZE UPDATE answer, followed by Kvn.
    TBytes Kdd = HexToBytes("00010203040506070809");
    // Sent back as is; the P1 of INITIALIZE UPDATE is only recorded in RequestedKvn and never
    // compared with it.
    std::uint8_t Kvn = 0x20;
    TBytes SequenceCounter = HexToBytes("0010");
    TBytes Challenge = HexToBytes("1122334455667788"); // SCP02 uses the first six bytes
    bool T0 = false;                                   // INITIALIZE UPDATE answers 61xx
    bool RejectExternalAuthenticate = false;

    // What happened.
    TBytes HostChallenge;
    std::uint8_t RequestedKvn = 0;
    // Set by a verified EXTERNAL AUTHENTICATE; cleared by any INITIALIZE UPDATE and by a C-MAC
    // failure.
    bool Open = false;
    // P1 of the last EXTERNAL AUTHENTICATE, stored before its checks, so a refused one still
    // changes it.
    std::uint8_t Level = 0;
    // Hex of the last verified MAC, the chaining value for the next C-MAC check.
    std::string Icv;
    int VerifiedMacs = 0;
    int MacFailures = 0;
    // Commands that matched no case and were not C-MAC checked.
    std::vector<TBytes> PlainCommands;

    /// The session keys of the last INITIALIZE UPDATE.
    TBytes SessionEnc;
    TBytes SessionMac;

    // Dispatch order matters: INITIALIZE UPDATE needs 5 header bytes plus an 8-byte host
    // challenge, EXTERNAL AUTHENTICATE 5 plus 8 cryptogram plus 8 MAC bytes, and both, like GET
    // RESPONSE, are matched before the C-MAC check, so none of them is ever checked against the
    // chain.
    std::optional<TBytes> Answer(std::span<const std::uint8_t> command)
    {
        const TBytes cmd(command.begin(), command.end());
        if (cmd.size() >= 13 && cmd[0] == 0x80 && cmd[1] == 0x50)
            return InitializeUpdate(cmd);
        if (cmd.size() == 5 && cmd[0] == 0x00 && cmd[1] == 0xC0)
            return GetResponse(cmd[4]);
        if (cmd.size() >= 21 && cmd[0] == 0x84 && cmd[1] == 0x82)
            return ExternalAuthenticate(cmd);
        if (Open && Scp == EScp::Scp02 && Level > 0)
            return CheckCmac(cmd);
        PlainCommands.push_back(cmd);
        return Ok({});
    }

    /// Card data of SCP02: the sequence counter and six bytes of challenge.
    TBytes Scp02CardData() const
    {
        // Two counter bytes and six challenge bytes, eight in all; Challenge needs at least six
        // bytes.
        TBytes data = SequenceCounter;
        data.insert(data.end(), Challenge.begin(), Challenge.begin() + 6);
        return data;
    }

private:
    static TBytes Ok(TBytes data)
    {
        data.push_back(0x90);
        data.push_back(0x00);
        return data;
    }
    static TBytes Status(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }
    static void Append(TBytes& to, const TBytes& from) { to.insert(to.end(), from.begin(), from.end()); }

    TBytes InitializeUpdate(const TBytes& cmd)
    {
        RequestedKvn = cmd[2];
        HostChallenge.assign(cmd.begin() + 5, cmd.begin() + 13);
        // A new INITIALIZE UPDATE ends any open session, even when no EXTERNAL AUTHENTICATE
        // follows.
        Open = false;
        TBytes data = Kdd;
        data.push_back(Kvn);
        switch (Scp) {
        case EScp::Scp02: {
            data.push_back(0x02);
            const TBytes cardData = Scp02CardData();
            Append(data, cardData);
            SessionEnc = Scp02DeriveSessionKey(Enc, SequenceCounter, Scp02ConstantEnc);
            SessionMac = Scp02DeriveSessionKey(Mac, SequenceCounter, Scp02ConstantMac);
            Append(data, Scp02CardCryptogram(SessionEnc, HostChallenge, cardData));
            break;
        }
        case EScp::Scp03: {
            data.push_back(0x03);
            data.push_back(0x00);
            Append(data, Challenge);
            SessionEnc = Scp03Derive(Enc, Scp03ConstantEnc, Scp03KeyBits, HostChallenge, Challenge);
            SessionMac = Scp03Derive(Mac, Scp03ConstantMac, Scp03KeyBits, HostChallenge, Challenge);
            // Unlike SCP01 and SCP02, the SCP03 card cryptogram comes from the session MAC key.
            Append(data, Scp03CardCryptogram(SessionMac, HostChallenge, Challenge));
            Append(data, {0x00, 0x00, 0x2A});
            break;
        }
        case EScp::Scp01: {
            data.push_back(0x01);
            Append(data, Challenge);
            SessionEnc = Scp01DeriveSessionKey(Enc, HostChallenge, Challenge);
            SessionMac = Scp01DeriveSessionKey(Mac, HostChallenge, Challenge);
            Append(data, Scp01CardCryptogram(SessionEnc, HostChallenge, Challenge));
            break;
        }
        }
        if (!T0)
            return Ok(data);
        // On T=0 the data wait in pending_ and the answer is 61 followed by their length.
        pending_ = data;
        return Status(StatusMoreData, static_cast<std::uint8_t>(data.size()));
    }

    TBytes GetResponse(std::uint8_t le)
    {
        if (!pending_)
            return Status(0x6F, 0x00);
        // A wrong Le gets 6C with the right length and keeps the data, so a repeat with that Le
        // succeeds; after success a second GET RESPONSE gets 6F00.
        if (le != pending_->size())
            return Status(0x6C, static_cast<std::uint8_t>(pending_->size()));
        TBytes data = *pending_;
        pending_.reset();
        return Ok(data);
    }

    TBytes ExternalAuthenticate(const TBytes& cmd)
    {
        Level = cmd[2];
        const TBytes hcr(cmd.begin() + 5, cmd.begin() + 13);
        const TBytes mac(cmd.begin() + 13, cmd.begin() + 21);
        TBytes expectedHcr;
        TBytes expectedMac;
        switch (Scp) {
        case EScp::Scp02: {
            expectedHcr = Scp02HostCryptogram(SessionEnc, HostChallenge, Scp02CardData());
            const TBytes header(cmd.begin(), cmd.begin() + 13);
            // The SCP02 MAC covers the 13 bytes of header and host cryptogram, with an empty ICV.
            expectedMac = RetailMac(header, SessionMac, "");
            break;
        }
        case EScp::Scp03: {
            expectedHcr = Scp03HostCryptogram(SessionMac, HostChallenge, Challenge);
            expectedMac = Scp03ExternalAuthMac(TBytes(16, 0), SessionMac, expectedHcr, Level);
            // The SCP03 MAC starts from sixteen zero bytes and only its first eight bytes are
            // compared.
            expectedMac.resize(8);
            break;
        }
        case EScp::Scp01: {
            expectedHcr = Scp01HostCryptogram(SessionEnc, HostChallenge, Challenge);
            expectedMac = Scp01ExternalAuthMac(SessionMac, BytesToHex({Level}), expectedHcr);
            break;
        }
        }
        if (RejectExternalAuthenticate || hcr != expectedHcr || mac != expectedMac)
            return Status(0x69, 0x82);
        Open = true;
        // The accepted MAC seeds the C-MAC chain that CheckCmac continues.
        Icv = BytesToHex(mac);
        return Ok({});
    }

    TBytes CheckCmac(const TBytes& cmd)
    {
        // Requires the CLA bit 04 and an Lc equal to the remaining length, so a trailing Le byte
        // fails; a 5-byte 80CA006600 fails and closes the session.
        const bool wellFormed = cmd.size() >= 13 && (cmd[0] & 0x04) != 0 && cmd[4] == cmd.size() - 5;
        if (wellFormed) {
            // The MAC covers the whole command except its last eight bytes, header included.
            const TBytes macInput(cmd.begin(), cmd.end() - 8);
            const std::string expected = ComputeCMac(BytesToHex(macInput), BytesToHex(SessionMac), Icv);
            if (expected == BytesToHex(TBytes(cmd.end() - 8, cmd.end()))) {
                Icv = expected;
                ++VerifiedMacs;
                return Ok({});
            }
        }
        ++MacFailures;
        // With Open false, later commands skip the check and land in PlainCommands.
        Open = false;
        return Status(0x69, 0x82);
    }

    std::optional<TBytes> pending_;
};

} // namespace quillon::test
