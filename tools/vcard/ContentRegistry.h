// The card's content registry: the load files, modules and application instances that LOAD, INSTALL and DELETE
// manage and GET STATUS lists. Only the registry is kept: the card never runs the code of a load file.
#pragma once

#include "Applet.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quillon::vcard {

/// Largest GET STATUS page: a short answer of 256 bytes still holds it after an R-MAC and R-ENCRYPTION's padding.
constexpr std::size_t STATUS_PAGE_MAX = 232;
/// Smallest GET STATUS page that an option may ask for (paging tests use it).
constexpr std::size_t STATUS_PAGE_MIN = 16;

/// Load files and instances, with the card-content commands the security domain hands over once a secure channel
/// is open. Lives for the life of the card program: power cycles and resets leave it as it is.
class TContentRegistry
{
public:
    /// `reserved`: AIDs the card has from the start (security domain, sample application), never installed over
    /// nor deleted. `isdAid`: the security domain every load file and instance is associated with.
    TContentRegistry(std::vector<TBytes> reserved, TBytes isdAid, std::size_t statusPage = STATUS_PAGE_MAX);

    /// INSTALL [for load], [for install] (with or without [for make selectable]) and [for make selectable].
    TResponse Install(const TCommandApdu& command);
    /// One LOAD block of the load file announced by the last INSTALL [for load].
    TResponse Load(const TCommandApdu& command);
    /// DELETE of an instance or a load file (with its instances when P2 asks for related objects).
    TResponse Delete(const TCommandApdu& command);
    /// GET STATUS of the applications (P1 40), load files (20) or load files and modules (10), tag format.
    TResponse GetStatus(const TCommandApdu& command);

    /// The secure channel that carried the commands ended: a load or a listing under way is dropped, so that a
    /// later channel cannot finish a load file that another began.
    void EndSession();

    /// AIDs of the instances that answer SELECT.
    std::vector<TBytes> SelectableAids() const;

    void SetTrace(TTrace trace) { trace_ = std::move(trace); }

private:
    struct TLoadFile
    {
        TBytes aid;
        TBytes version; // major, minor: the package's version from its header
        std::vector<TBytes> modules;
    };
    struct TInstance
    {
        TBytes aid;
        TBytes loadFile;
        TBytes module;
        TBytes privileges; // 3 bytes
        std::uint8_t lifeCycle = 0;
    };
    struct TPendingLoad
    {
        TBytes aid;
        std::uint8_t nextBlock = 0;
        TBytes data;
    };
    struct TStatusPaging
    {
        std::uint8_t p1 = 0;
        TBytes search;
        std::size_t next = 0; // index of the first entry not yet sent
    };

    TResponse InstallForLoad(const std::vector<TBytes>& fields);
    TResponse InstallForInstall(const std::vector<TBytes>& fields, bool selectable);
    TResponse MakeSelectable(const std::vector<TBytes>& fields);
    TResponse FinishLoad();
    bool Taken(const TBytes& aid) const;
    const TLoadFile* FindLoadFile(const TBytes& aid) const;
    TInstance* FindInstance(const TBytes& aid);
    std::vector<TBytes> StatusEntries(std::uint8_t p1, const TBytes& search) const;
    void Note(const std::string& text) const;

    std::vector<TBytes> reserved_;
    TBytes isdAid_;
    std::size_t statusPage_;
    std::vector<TLoadFile> loadFiles_;
    std::vector<TInstance> instances_;
    std::optional<TPendingLoad> pending_;
    std::optional<TStatusPaging> paging_;
    TTrace trace_;
};

/// The instances of the registry as one applet: each answers SELECT with an FCI naming it and refuses every
/// other command, since no applet code runs on this card.
class TInstalledApplets : public TApplet
{
public:
    explicit TInstalledApplets(std::shared_ptr<const TContentRegistry> registry);

    std::vector<TBytes> Aids() const override;
    TResponse Select(const TBytes& aid) override;
    TResponse Process(const TCommandApdu& command) override;

private:
    std::shared_ptr<const TContentRegistry> registry_;
    TBytes selected_;
};

} // namespace quillon::vcard
