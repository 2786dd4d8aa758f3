// A card's content registry for the procedure tests: INSTALL [for load] and LOAD blocks, INSTALL [for install and
// make selectable], DELETE and paged GET STATUS, answered as GlobalPlatform cards do, on plain commands.
#pragma once

#include "CipherPrimitives.h"
#include "GpCardModel.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon::test {

// The registry lives in public fields that tests seed and inspect; Answer parses plain content
// commands and leaves every other command to the caller.
class TContentCardModel
{
public:
    // A load file's AID and the module AIDs found in its Applet component.
    struct TLoadFile
    {
        TBytes Aid;
        std::vector<TBytes> Modules;
    };
    struct TInstance
    {
        TBytes Aid;
        // The AID of the load file this instance was made from; Delete uses it to find the
        // instances that depend on a load file.
        TBytes LoadFile;
        TBytes Privileges;
        TBytes Parameters;
    };

    // Always present: GET STATUS lists it for P1 0x80, and Present treats it as taken.
    TBytes IsdAid = HexToBytes("A000000151000000");
    std::size_t PageEntries = 2; ///< GET STATUS entries per answer before 6310
    bool T0 = false;             ///< GET STATUS answers 61xx and leaves its answer to GET RESPONSE
    std::vector<TLoadFile> LoadFiles;
    std::vector<TInstance> Instances;
    /// Size and P1 P2 of every LOAD block.
    std::vector<std::size_t> BlockSizes;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> BlockParameters;

    /// The answer to a plain command, or nothing when it is not a content command.
    std::optional<TBytes> Answer(const TBytes& cmd)
    {
        // A GET RESPONSE releases the held GET STATUS answer once; with nothing held, it fails the
        // class check below and is not answered here.
        if (cmd.size() == 5 && cmd[0] == 0x00 && cmd[1] == 0xC0 && heldAnswer_) {
            TBytes held = std::move(*heldAnswer_);
            heldAnswer_.reset();
            return held;
        }
        // Accepts class 80 or 84, because bit 0x04 is masked out; commands shorter than a header
        // are not answered.
        if (cmd.size() < 5 || (cmd[0] & 0xFB) != 0x80)
            return std::nullopt;
        // Short APDUs only, with a one-byte Lc; bytes after the data, such as Le, are ignored.
        const std::size_t lc = cmd[4];
        if (cmd.size() < 5 + lc)
            return Status(0x67, 0x00);
        const TBytes data(cmd.begin() + 5, cmd.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        switch (cmd[1]) {
        case 0xE6:
            // P1 02 selects INSTALL [for load], and any other P1 is treated as for install and
            // make selectable.
            return cmd[2] == 0x02 ? InstallForLoad(data) : InstallForInstall(data);
        case 0xE8:
            return Load(cmd[2], cmd[3], data);
        case 0xE4:
            return Delete(cmd[3], data);
        case 0xF2: {
            TBytes answer = GetStatus(cmd[2], cmd[3]);
            // Under T=0 an answer with data is held back and replaced by 61xx, where xx is the
            // data length: 40 bytes plus 9000 gives 61 28.
            if (!T0 || answer.size() <= 2)
                return answer;
            heldAnswer_ = answer;
            return Status(0x61, static_cast<std::uint8_t>(answer.size() - 2));
        }
        default:
            return std::nullopt;
        }
    }

private:
    static TBytes Status(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }
    static TBytes Ok(TBytes data = {})
    {
        data.push_back(0x90);
        data.push_back(0x00);
        return data;
    }

    // Splits length-value fields of one length byte followed by that many bytes; a field running
    // past the end stops the split, so 02 AA BB 05 CC gives only AA BB.
    static std::vector<TBytes> Lvs(const TBytes& data)
    {
        std::vector<TBytes> out;
        for (std::size_t at = 0; at < data.size() && at + 1 + data[at] <= data.size(); at += 1 + data[at])
            out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             data.begin() + static_cast<std::ptrdiff_t>(at + 1 + data[at]));
        return out;
    }

    bool Present(const TBytes& aid) const
    {
        return aid == IsdAid ||
               std::any_of(LoadFiles.begin(), LoadFiles.end(), [&](const auto& f) { return f.Aid == aid; }) ||
               std::any_of(Instances.begin(), Instances.end(), [&](const auto& i) { return i.Aid == aid; });
    }

    TBytes InstallForLoad(const TBytes& data)
    {
        // Expects five fields, the first being the load file AID, which must not already be on the
        // card.
        const std::vector<TBytes> fields = Lvs(data);
        if (fields.size() != 5 || Present(fields[0]))
            return Status(0x6A, 0x80);
        pendingAid_ = fields[0];
        // Starting a load discards any load left unfinished.
        pending_.clear();
        nextBlock_ = 0;
        return Ok();
    }

    TBytes Load(std::uint8_t p1, std::uint8_t p2, const TBytes& data)
    {
        // Recorded before any check, so refused blocks also appear in the tests' lists.
        BlockSizes.push_back(data.size());
        BlockParameters.emplace_back(p1, p2);
        // A block with no pending INSTALL [for load], or with a P2 out of sequence, is refused
        // with 6985; the expected number still advances on a mismatch.
        if (!pendingAid_ || p2 != static_cast<std::uint8_t>(nextBlock_++))
            return Status(0x69, 0x85);
        pending_.insert(pending_.end(), data.begin(), data.end());
        // Blocks before the one with P1 0x80 are only gathered.
        if (p1 != 0x80)
            return Ok();
        // C4, its BER length, then the components; the Applet component names the modules.
        std::size_t at = 1;
        std::size_t size = 0;
        if (pending_.size() > 2 && pending_[1] == 0x82) {
            size = static_cast<std::size_t>(pending_[2] << 8 | pending_[3]);
            at = 4;
        } else if (pending_.size() > 1 && pending_[1] == 0x81) {
            size = pending_[2];
            at = 3;
        } else if (pending_.size() > 1) {
            size = pending_[1];
            at = 2;
        }
        // The gathered bytes must hold exactly the declared content, no more and no less.
        if (pending_.empty() || pending_[0] != 0xC4 || pending_.size() != at + size)
            return Status(0x6A, 0x80);
        TLoadFile file{*pendingAid_, {}};
        // Each component is a tag byte and a 2-byte big-endian size, followed by its content.
        while (at + 3 <= pending_.size()) {
            const std::size_t componentSize = static_cast<std::size_t>(pending_[at + 1] << 8 | pending_[at + 2]);
            if (pending_[at] == 3) {
                // The Applet component starts with a count byte, which is skipped; each entry is
                // an AID length, the AID and a 2-byte install method offset, hence the step 1 +
                // length + 2.
                const TBytes applets(pending_.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     pending_.begin() + static_cast<std::ptrdiff_t>(at + 3 + componentSize));
                for (std::size_t a = 0; a < applets.size(); a += 1 + applets[a] + 2)
                    file.Modules.emplace_back(applets.begin() + static_cast<std::ptrdiff_t>(a + 1),
                                              applets.begin() + static_cast<std::ptrdiff_t>(a + 1 + applets[a]));
            }
            at += 3 + componentSize;
        }
        LoadFiles.push_back(file);
        pendingAid_.reset();
        return Ok();
    }

    TBytes InstallForInstall(const TBytes& data)
    {
        // Six fields: load file AID, module AID, instance AID, privileges, parameters, and one
        // more that is not read.
        const std::vector<TBytes> fields = Lvs(data);
        if (fields.size() != 6)
            return Status(0x6A, 0x80);
        const auto file =
            std::find_if(LoadFiles.begin(), LoadFiles.end(), [&](const auto& f) { return f.Aid == fields[0]; });
        // An unknown load file, or a module not in it, gives 6A88; an instance AID already in use
        // gives 6A80.
        if (file == LoadFiles.end() ||
            std::find(file->Modules.begin(), file->Modules.end(), fields[1]) == file->Modules.end())
            return Status(0x6A, 0x88);
        if (Present(fields[2]))
            return Status(0x6A, 0x80);
        Instances.push_back({fields[2], fields[0], fields[3], fields[4]});
        return Ok();
    }

    TBytes Delete(std::uint8_t p2, const TBytes& data)
    {
        // The data must be exactly tag 4F, its length and the AID.
        if (data.size() < 2 || data[0] != 0x4F || data.size() != 2u + data[1])
            return Status(0x6A, 0x80);
        const TBytes aid(data.begin() + 2, data.end());
        // If the AID names an instance, that instance is deleted first, and the answer is one 00
        // byte followed by 9000.
        if (std::erase_if(Instances, [&](const auto& i) { return i.Aid == aid; }) > 0)
            return Ok({0x00});
        const auto file = std::find_if(LoadFiles.begin(), LoadFiles.end(), [&](const auto& f) { return f.Aid == aid; });
        if (file == LoadFiles.end())
            return Status(0x6A, 0x88);
        const bool used =
            std::any_of(Instances.begin(), Instances.end(), [&](const auto& i) { return i.LoadFile == aid; });
        // A load file with instances is removed only when P2 0x80 asks for related objects, and
        // its instances then go with it.
        if (used && p2 != 0x80)
            return Status(0x69, 0x85);
        std::erase_if(Instances, [&](const auto& i) { return i.LoadFile == aid; });
        LoadFiles.erase(file);
        return Ok({0x00});
    }

    // Tags above FF take two bytes and the length is a single byte, so 9F70 with value 07 gives 9F
    // 70 01 07.
    static void Tlv(TBytes& out, std::uint16_t tag, const TBytes& value)
    {
        if (tag > 0xFF)
            out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(tag));
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }

    TBytes GetStatus(std::uint8_t p1, std::uint8_t p2)
    {
        // P2 02 starts a search and builds every entry of the kind that P1 names; P2 03 hands out
        // the next page of that search.
        if (p2 == 0x02) {
            entries_.clear();
            auto entry = [&](const TBytes& aid, std::uint8_t lifeCycle, const TBytes* privileges,
                             const std::vector<TBytes>* modules) {
                TBytes inner;
                Tlv(inner, 0x4F, aid);
                Tlv(inner, 0x9F70, {lifeCycle});
                if (privileges != nullptr)
                    Tlv(inner, 0xC5, *privileges);
                for (const TBytes& m : modules != nullptr ? *modules : std::vector<TBytes>{})
                    Tlv(inner, 0x84, m);
                TBytes e;
                Tlv(e, 0xE3, inner);
                entries_.push_back(e);
            };
            const TBytes isdPrivileges = HexToBytes("9EFE80");
            // Each P1 value is compared on its own: 80 is the security domain, 40 the instances,
            // 10 the load files with their modules, so combined bits list nothing and give 6A88.
            if (p1 == 0x80)
                entry(IsdAid, 0x0F, &isdPrivileges, nullptr);
            for (const TInstance& i : p1 == 0x40 ? Instances : std::vector<TInstance>{})
                entry(i.Aid, 0x07, &i.Privileges, nullptr);
            for (const TLoadFile& f : p1 == 0x10 ? LoadFiles : std::vector<TLoadFile>{})
                entry(f.Aid, 0x01, nullptr, &f.Modules);
            if (entries_.empty())
                return Status(0x6A, 0x88);
        } else if (p2 != 0x03 || entries_.empty()) {
            // A continuation with no search under way, or any other P2, gives 6A86.
            return Status(0x6A, 0x86);
        }
        TBytes page;
        // Pages hold PageEntries entries each and end in 6310 while more remain and 9000 on the
        // last, so three entries at one per page answer 6310, 6310, 9000.
        const std::size_t n = std::min(PageEntries, entries_.size());
        for (std::size_t i = 0; i < n; ++i)
            page.insert(page.end(), entries_[i].begin(), entries_[i].end());
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
        page.push_back(entries_.empty() ? 0x90 : 0x63);
        page.push_back(entries_.empty() ? 0x00 : 0x10);
        return page;
    }

    std::optional<TBytes> heldAnswer_;
    // Set from INSTALL [for load] until the final LOAD block; pending_ gathers the block data and
    // nextBlock_ holds the expected P2.
    std::optional<TBytes> pendingAid_;
    TBytes pending_;
    std::size_t nextBlock_ = 0;
    // Entries of the current GET STATUS search that have not yet been sent.
    std::vector<TBytes> entries_;
};

/// A card with both models: secure messaging taken off before the registry sees a command (the SCP02 C-MAC
/// checked by the card model, an SCP03 C-MAC cut off: its computation has tests of its own), the rest answered by
/// the security domain.
inline std::optional<TBytes> AnswerContentCard(TGpCardModel& gp, TContentCardModel& content,
                                               std::span<const std::uint8_t> command)
{
    // Copied because the MAC and the Le byte may be cut off.
    TBytes cmd(command.begin(), command.end());
    // A command counts as wrapped when a channel is open with a level above 0, it is long enough
    // for a header, data and an 8-byte MAC, the class has the secure-messaging bit, and INS is not
    // 82, which the security domain model takes whole.
    const bool wrapped = gp.Open && gp.Level > 0 && cmd.size() > 13 && (cmd[0] & 0x04) != 0 && cmd[1] != 0x82;
    if (wrapped) {
        // Le is present when the length is header plus data plus one.
        if (cmd.size() == 6u + cmd[4])
            cmd.pop_back(); // Le, which the C-MAC does not cover
        if (gp.Scp == TGpCardModel::EScp::Scp02) {
            // The card model checks the SCP02 C-MAC; no answer, or any answer other than 9000, is
            // passed back as the card's reply.
            const std::optional<TBytes> verdict = gp.Answer(cmd);
            if (!verdict || *verdict != TBytes{0x90, 0x00})
                return verdict;
        }
        // The 8-byte MAC comes off, the class bit is cleared and Lc shrinks by 8, so 84 ... Lc 20
        // becomes 80 ... Lc 18.
        cmd.resize(cmd.size() - 8);
        cmd[0] &= 0xFB;
        cmd[4] = static_cast<std::uint8_t>(cmd[4] - 8);
    }
    // The registry sees the command first, and what it does not answer goes to the security domain
    // model.
    if (std::optional<TBytes> answer = content.Answer(cmd))
        return answer;
    return gp.Answer(cmd);
}

} // namespace quillon::test
