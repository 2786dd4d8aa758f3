// Card content management on the virtual card: INSTALL, LOAD, DELETE and GET STATUS over a registry of load files
// and instances. A load file's bytes are read only for what the registry records (its package AID, version and
// applet AIDs from the header and applet components) and then dropped.
#include "ContentRegistry.h"

#include <algorithm>

namespace quillon::vcard {

namespace {

// The registry keeps load files and instances and answers INSTALL, LOAD, DELETE and GET STATUS
// from them. INSTALL [for load] opens a pending load, and LOAD blocks numbered from 0 append to
// it. The last block passes the bytes to FinishLoad, which skips DAP blocks, checks the C4 wrapper
// and reads the components into a load file. INSTALL [for install] creates instances from a load
// file's modules, and GET STATUS keeps paging state between its pages. EndSession drops the
// pending load and that paging state, and TInstalledApplets reports the selectable instances and
// answers SELECT for them.
constexpr std::uint8_t INSTALL_FOR_LOAD = 0x02;
constexpr std::uint8_t INSTALL_FOR_INSTALL = 0x04;
constexpr std::uint8_t INSTALL_FOR_MAKE_SELECTABLE = 0x08;
// Install masks this bit off P1, so P1 0x82 is handled exactly like 0x02.
constexpr std::uint8_t INSTALL_MORE_COMMANDS = 0x80;
constexpr std::uint8_t INSTALL_P2_COMBINED_END = 0x02;

constexpr std::uint8_t LOAD_LAST_BLOCK = 0x80;
// P1 00 marks a block with more to follow and 80 the last block; LOAD refuses any other P1.
constexpr std::uint8_t LOAD_MORE_BLOCKS = 0x00;

constexpr std::uint8_t DELETE_RELATED = 0x80;

constexpr std::uint8_t STATUS_APPLICATIONS = 0x40;
constexpr std::uint8_t STATUS_LOAD_FILES = 0x20;
constexpr std::uint8_t STATUS_LOAD_FILES_AND_MODULES = 0x10;
constexpr std::uint8_t STATUS_TAGS_FIRST = 0x02;
constexpr std::uint8_t STATUS_TAGS_NEXT = 0x03;
constexpr std::uint16_t SW_MORE_DATA = 0x6310;
constexpr std::uint16_t SW_NOT_ENOUGH_MEMORY = 0x6A84;

constexpr std::uint8_t TAG_AID = 0x4F;
constexpr std::uint8_t TAG_STATUS_ENTRY = 0xE3;
constexpr std::uint8_t TAG_PRIVILEGES = 0xC5;
constexpr std::uint8_t TAG_LOAD_FILE_AID = 0xC4;
constexpr std::uint8_t TAG_LOAD_FILE_VERSION = 0xCE;
constexpr std::uint8_t TAG_MODULE_AID = 0x84;
constexpr std::uint8_t TAG_SECURITY_DOMAIN_AID = 0xCC;
// Shares the value C4 with TAG_LOAD_FILE_AID: this one is read from LOAD data, and the other is
// written into GET STATUS entries.
constexpr std::uint8_t TAG_LOAD_FILE_DATA_BLOCK = 0xC4;
constexpr std::uint8_t TAG_DAP_BLOCK = 0xE2;

constexpr std::uint8_t LIFE_CYCLE_LOADED = 0x01;
constexpr std::uint8_t LIFE_CYCLE_INSTALLED = 0x03;
constexpr std::uint8_t LIFE_CYCLE_SELECTABLE = 0x07;

constexpr std::size_t AID_MIN = 5;
constexpr std::size_t AID_MAX = 16;
// More than any card of this kind holds; a host that sends more is told the card is full.
constexpr std::size_t LOAD_FILE_MAX = 1024 * 1024;

// Component tags of a load file and the header's magic number.
constexpr std::uint8_t COMPONENT_HEADER = 1;
constexpr std::uint8_t COMPONENT_APPLET = 3;
const TBytes kHeaderMagic{0xDE, 0xCA, 0xFF, 0xED};

// Tag, BER length, value: up to 7F the length is one byte, up to FF it is 81 and one byte, above
// that it is 82 and two bytes; a 200-byte value gets 81 C8.
TBytes Tlv(const TBytes& tag, const TBytes& value)
{
    TBytes out = tag;
    if (value.size() > 0xFF) {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8),
                               static_cast<std::uint8_t>(value.size() & 0xFF)});
    } else {
        if (value.size() > 0x7F)
            out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

/// A BER length at `pos` (one byte, or 81/82 and one or two bytes); moves `pos` past it.
std::optional<std::size_t> ReadLength(const TBytes& data, std::size_t& pos)
{
    // No byte left means no length; callers treat that as malformed data.
    if (pos >= data.size())
        return std::nullopt;
    const std::uint8_t first = data[pos++];
    if (first < 0x80)
        return first;
    // Only 81, 82 and 83 forms are taken; 80 and wider forms are refused, as is a form whose bytes
    // run past the data. For example, 82 01 00 gives 256 and moves pos three bytes.
    const std::size_t width = first & 0x7F;
    if (width == 0 || width > 3 || pos + width > data.size())
        return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < width; ++i)
        length = length << 8 | data[pos++];
    return length;
}

/// The length-prefixed fields of an INSTALL command, at most `most`; nothing when a length runs past the end.
std::optional<std::vector<TBytes>> Fields(const TBytes& data, std::size_t most)
{
    // Empty data gives zero fields, and each later check decides whether that is enough.
    std::vector<TBytes> fields;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // One field more than `most` rejects the whole data instead of ignoring the extra.
        if (fields.size() == most)
            return std::nullopt;
        const auto length = ReadLength(data, pos);
        // The length is compared with the bytes that remain, by subtraction, so pos plus length
        // cannot overflow.
        if (!length || *length > data.size() - pos)
            return std::nullopt;
        fields.push_back(Slice(data, pos, *length));
        pos += *length;
    }
    return fields;
}

// An AID is any 5 to 16 bytes; its content is not checked.
bool IsAid(const TBytes& aid)
{
    return aid.size() >= AID_MIN && aid.size() <= AID_MAX;
}

// An empty prefix matches every AID, which is how an empty GET STATUS search lists everything.
bool StartsWith(const TBytes& whole, const TBytes& prefix)
{
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

TResponse Confirmed()
{
    // No receipt: the answer is the single byte 00.
    return TResponse::Ok({0x00});
}

/// What a load file's components tell the registry.
struct TPackage
{
    TBytes aid;
    TBytes version;
    std::vector<TBytes> applets;
};

/// Reads the package AID and version from the header component and the applet AIDs from the applet component.
/// Components the registry has no use for are skipped; every length is checked before it is used.
std::optional<TPackage> ReadComponents(const TBytes& data, std::string& why)
{
    TPackage package;
    bool header = false;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // Each component is a tag byte and a two-byte big-endian size, so fewer than three bytes
        // cannot start one.
        if (data.size() - pos < 3) {
            why = "a component is cut short";
            return std::nullopt;
        }
        const std::uint8_t tag = data[pos];
        // For example, 03 00 0A is an applet component of 10 bytes.
        const std::size_t size = static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        if (size > data.size() - pos) {
            why = "component " + std::to_string(tag) + " runs past the end of the load file";
            return std::nullopt;
        }
        const TBytes info = Slice(data, pos, size);
        pos += size;
        // In the header, byte 9 is the package AID length and the AID starts at byte 10; the
        // version is kept as major then minor (bytes 8 and 7). A second header component
        // overwrites the first one's values.
        if (tag == COMPONENT_HEADER) {
            // magic, minor, major, flags, then the package: minor, major, AID length, AID.
            if (info.size() < 10 || Slice(info, 0, 4) != kHeaderMagic || info[9] > info.size() - 10 ||
                !IsAid(Slice(info, 10, info[9]))) {
                why = "the header component is not one";
                return std::nullopt;
            }
            package.version = {info[8], info[7]};
            package.aid = Slice(info, 10, info[9]);
            header = true;
        } else if (tag == COMPONENT_APPLET) {
            // The applet component is a count byte, then for each applet an AID length, the AID
            // and two bytes that are skipped. The check makes sure the length byte exists, the AID
            // fits and the two bytes follow it. A 6-byte AID moves `at` from 1 to 10.
            std::size_t at = 1;
            for (std::size_t n = info.empty() ? 0 : info[0]; n > 0; --n) {
                if (at >= info.size() || info[at] > info.size() - at - 1 || info.size() - at - 1 - info[at] < 2) {
                    why = "the applet component is cut short";
                    return std::nullopt;
                }
                package.applets.push_back(Slice(info, at + 1, info[at]));
                at += 1 + info[at] + 2;
            }
        }
    }
    // Applets alone are not enough; without a header there is no package AID to compare with the
    // announced one.
    if (!header) {
        why = "the load file has no header component";
        return std::nullopt;
    }
    return package;
}

} // namespace

// The page size is clamped into [STATUS_PAGE_MIN, STATUS_PAGE_MAX], so GET STATUS pages have
// bounded size whatever the options say.
TContentRegistry::TContentRegistry(std::vector<TBytes> reserved, TBytes isdAid, std::size_t statusPage)
    : reserved_(std::move(reserved)), isdAid_(std::move(isdAid)),
      statusPage_(std::clamp(statusPage, STATUS_PAGE_MIN, STATUS_PAGE_MAX))
{
}

void TContentRegistry::Note(const std::string& text) const
{
    if (trace_)
        trace_(text);
}

// An AID is taken if it is reserved, a load file or an instance. Because all three kinds are
// checked together, no two registry objects share an AID, and Delete relies on that.
bool TContentRegistry::Taken(const TBytes& aid) const
{
    const auto same = [&](const auto& item) { return item.aid == aid; };
    return std::find(reserved_.begin(), reserved_.end(), aid) != reserved_.end() ||
           std::any_of(loadFiles_.begin(), loadFiles_.end(), same) ||
           std::any_of(instances_.begin(), instances_.end(), same);
}

const TContentRegistry::TLoadFile* TContentRegistry::FindLoadFile(const TBytes& aid) const
{
    for (const auto& file : loadFiles_)
        if (file.aid == aid)
            return &file;
    return nullptr;
}

TContentRegistry::TInstance* TContentRegistry::FindInstance(const TBytes& aid)
{
    for (auto& instance : instances_)
        if (instance.aid == aid)
            return &instance;
    return nullptr;
}

// Leaves nothing half-done for the next session: a load whose last block never came is dropped,
// and GET STATUS must restart with P2 02.
void TContentRegistry::EndSession()
{
    if (pending_)
        Note("load of " + ToHex(pending_->aid) + " abandoned");
    pending_.reset();
    paging_.reset();
}

// Instances installed without make-selectable (life cycle 03) are left out until INSTALL [for make
// selectable] promotes them.
std::vector<TBytes> TContentRegistry::SelectableAids() const
{
    std::vector<TBytes> aids;
    for (const auto& instance : instances_)
        if (instance.lifeCycle == LIFE_CYCLE_SELECTABLE)
            aids.push_back(instance.aid);
    return aids;
}

TResponse TContentRegistry::Install(const TCommandApdu& command)
{
    // P2 is checked before the data are parsed, so a bad P2 answers WRONG_P1P2 even with malformed
    // data.
    if (command.p2 > INSTALL_P2_COMBINED_END)
        return TResponse::Status(sw::WRONG_P1P2);
    // Six fields at most: the last is the install token, which this card takes without checking.
    const auto fields = Fields(command.data, 6);
    if (!fields) {
        Note("INSTALL: the data are not length-prefixed fields");
        return TResponse::Status(sw::WRONG_DATA);
    }
    // With bit 80 masked off, 0x0C means install and make selectable in one step and 0x08 promotes
    // an existing instance.
    switch (command.p1 & ~INSTALL_MORE_COMMANDS) {
    case INSTALL_FOR_LOAD:
        return InstallForLoad(*fields);
    case INSTALL_FOR_INSTALL:
        return InstallForInstall(*fields, false);
    case INSTALL_FOR_INSTALL | INSTALL_FOR_MAKE_SELECTABLE:
        return InstallForInstall(*fields, true);
    case INSTALL_FOR_MAKE_SELECTABLE:
        return MakeSelectable(*fields);
    default:
        // Extradition, registry update, personalisation and the rest are not for this card.
        return TResponse::Status(sw::WRONG_P1P2);
    }
}

TResponse TContentRegistry::InstallForLoad(const std::vector<TBytes>& fields)
{
    // Load file AID, security domain AID, load file data block hash, load parameters, load token.
    if (fields.size() < 4 || !IsAid(fields[0])) {
        Note("INSTALL [for load]: no load file AID");
        return TResponse::Status(sw::WRONG_DATA);
    }
    // An empty security domain field means the issuer security domain; any other value must equal
    // isdAid_.
    if (!fields[1].empty() && fields[1] != isdAid_) {
        Note("INSTALL [for load]: no security domain " + ToHex(fields[1]));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    // A refused INSTALL [for load] also cancels any earlier pending load.
    if (Taken(fields[0])) {
        Note("INSTALL [for load]: AID " + ToHex(fields[0]) + " already on the card");
        pending_.reset();
        return TResponse::Status(sw::WRONG_DATA);
    }
    // A new INSTALL [for load] replaces any pending load, and block numbering starts again at 0.
    pending_ = TPendingLoad{fields[0], 0, {}};
    Note("INSTALL [for load] of " + ToHex(fields[0]));
    return Confirmed();
}

TResponse TContentRegistry::InstallForInstall(const std::vector<TBytes>& fields, bool selectable)
{
    // Load file AID, module AID, application AID, privileges, install parameters, install token.
    if (fields.size() < 5 || !IsAid(fields[0]) || !IsAid(fields[1]) || !IsAid(fields[2]) ||
        (fields[3].size() != 1 && fields[3].size() != 3)) {
        Note("INSTALL [for install]: malformed AIDs or privileges");
        return TResponse::Status(sw::WRONG_DATA);
    }
    const TLoadFile* file = FindLoadFile(fields[0]);
    if (!file) {
        Note("INSTALL [for install]: no load file " + ToHex(fields[0]));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    // The module AID must be one that the load file's applet component named.
    if (std::find(file->modules.begin(), file->modules.end(), fields[1]) == file->modules.end()) {
        Note("INSTALL [for install]: load file " + ToHex(fields[0]) + " has no module " + ToHex(fields[1]));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    if (Taken(fields[2])) {
        Note("INSTALL [for install]: AID " + ToHex(fields[2]) + " already on the card");
        return TResponse::Status(sw::WRONG_DATA);
    }
    TBytes privileges = fields[3];
    // A single privilege byte is padded with zeros, so 80 becomes 80 00 00, the form GET STATUS
    // reports.
    privileges.resize(3, 0x00);
    const std::uint8_t lifeCycle = selectable ? LIFE_CYCLE_SELECTABLE : LIFE_CYCLE_INSTALLED;
    instances_.push_back(TInstance{fields[2], fields[0], fields[1], privileges, lifeCycle});
    Note("instance " + ToHex(fields[2]) + " installed" + (selectable ? " and selectable" : ""));
    return Confirmed();
}

TResponse TContentRegistry::MakeSelectable(const std::vector<TBytes>& fields)
{
    // Two empty fields, then the application AID, privileges, parameters and token.
    if (fields.size() < 4 || !fields[0].empty() || !fields[1].empty() || !IsAid(fields[2])) {
        Note("INSTALL [for make selectable]: malformed data");
        return TResponse::Status(sw::WRONG_DATA);
    }
    TInstance* instance = FindInstance(fields[2]);
    if (!instance) {
        Note("INSTALL [for make selectable]: no instance " + ToHex(fields[2]));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    // Works from any life cycle; an instance that is already selectable stays so and is still
    // confirmed.
    instance->lifeCycle = LIFE_CYCLE_SELECTABLE;
    return Confirmed();
}

TResponse TContentRegistry::Load(const TCommandApdu& command)
{
    if (!pending_) {
        Note("LOAD without INSTALL [for load]");
        return TResponse::Status(sw::CONDITIONS_OF_USE);
    }
    // P2 must equal the block counter, so blocks come as 00, 01, 02 and so on. Every refusal from
    // here on also drops the pending load, and the host must begin again with INSTALL [for load].
    if ((command.p1 != LOAD_MORE_BLOCKS && command.p1 != LOAD_LAST_BLOCK) || command.p2 != pending_->nextBlock) {
        Note("LOAD block " + ToHex({command.p2}) + " out of order, expected " + ToHex({pending_->nextBlock}));
        pending_.reset();
        return TResponse::Status(sw::WRONG_P1P2);
    }
    if (command.data.empty()) {
        pending_.reset();
        return TResponse::Status(sw::WRONG_LENGTH);
    }
    // Written as a subtraction so it cannot overflow; since every block passes this check, the
    // collected data never exceed LOAD_FILE_MAX.
    if (command.data.size() > LOAD_FILE_MAX - pending_->data.size()) {
        Note("LOAD: the load file passes " + std::to_string(LOAD_FILE_MAX) + " bytes");
        pending_.reset();
        return TResponse::Status(SW_NOT_ENOUGH_MEMORY);
    }
    pending_->data.insert(pending_->data.end(), command.data.begin(), command.data.end());
    ++pending_->nextBlock;
    // A non-final block is acknowledged with OK and no data.
    if (command.p1 == LOAD_MORE_BLOCKS)
        return TResponse::Status(sw::OK);
    return FinishLoad();
}

TResponse TContentRegistry::FinishLoad()
{
    // The pending load is cleared before any check, so success and failure alike end it.
    const TPendingLoad load = std::move(*pending_);
    pending_.reset();
    const TBytes& data = load.data;
    std::size_t pos = 0;
    // DAP blocks may come first; this card verifies no signature and passes over them.
    while (pos < data.size() && data[pos] == TAG_DAP_BLOCK) {
        ++pos;
        const auto length = ReadLength(data, pos);
        if (!length || *length > data.size() - pos)
            break;
        pos += *length;
    }
    std::optional<std::size_t> length;
    if (pos < data.size() && data[pos] == TAG_LOAD_FILE_DATA_BLOCK) {
        ++pos;
        length = ReadLength(data, pos);
    }
    // The C4 length must reach exactly to the end of the collected data, so trailing bytes or a
    // short block are refused.
    if (!length || *length != data.size() - pos) {
        Note("LOAD: the blocks do not make one load file data block (C4 and its length)");
        return TResponse::Status(sw::WRONG_DATA);
    }
    std::string why;
    const auto package = ReadComponents(Slice(data, pos, *length), why);
    if (!package) {
        Note("LOAD: " + why);
        return TResponse::Status(sw::WRONG_DATA);
    }
    // The package inside must be the one INSTALL [for load] announced; otherwise nothing is
    // recorded.
    if (package->aid != load.aid) {
        Note("LOAD: the load file holds package " + ToHex(package->aid) + ", announced was " + ToHex(load.aid));
        return TResponse::Status(sw::WRONG_DATA);
    }
    // The applet AIDs become the load file's modules, the only AIDs INSTALL [for install] accepts
    // as module.
    loadFiles_.push_back(TLoadFile{load.aid, package->version, package->applets});
    Note("load file " + ToHex(load.aid) + " loaded, " + std::to_string(package->applets.size()) + " module(s)");
    return Confirmed();
}

TResponse TContentRegistry::Delete(const TCommandApdu& command)
{
    // Only P1 00 is taken; P2 80 also deletes the instances of a load file.
    if (command.p1 != 0x00 || (command.p2 != 0x00 && command.p2 != DELETE_RELATED))
        return TResponse::Status(sw::WRONG_P1P2);
    const TBytes& data = command.data;
    // The data must start with 4F, a length that fits in the data and an AID of valid size; bytes
    // after it are ignored.
    if (data.size() < 2 || data[0] != TAG_AID || data[1] > data.size() - 2 || !IsAid(Slice(data, 2, data[1]))) {
        Note("DELETE: no AID (4F) in the data");
        return TResponse::Status(sw::WRONG_DATA);
    }
    const TBytes aid = Slice(data, 2, data[1]);
    if (std::find(reserved_.begin(), reserved_.end(), aid) != reserved_.end()) {
        Note("DELETE: " + ToHex(aid) + " belongs to the card and stays");
        return TResponse::Status(sw::CONDITIONS_OF_USE);
    }
    const auto isThis = [&](const auto& item) { return item.aid == aid; };
    // Instances are looked for first; since Taken keeps AIDs unique, a match here cannot also be a
    // load file.
    if (FindInstance(aid)) {
        instances_.erase(std::remove_if(instances_.begin(), instances_.end(), isThis), instances_.end());
        Note("instance " + ToHex(aid) + " deleted");
        return Confirmed();
    }
    if (!FindLoadFile(aid)) {
        Note("DELETE: nothing on the card is " + ToHex(aid));
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    const auto fromThisFile = [&](const TInstance& instance) { return instance.loadFile == aid; };
    const bool used = std::any_of(instances_.begin(), instances_.end(), fromThisFile);
    // Without P2 80, a load file that still has instances stays on the card; with it, the
    // instances are removed together with the file.
    if (used && command.p2 != DELETE_RELATED) {
        Note("DELETE: load file " + ToHex(aid) + " has instances; delete them, or ask for related objects");
        return TResponse::Status(sw::CONDITIONS_OF_USE);
    }
    instances_.erase(std::remove_if(instances_.begin(), instances_.end(), fromThisFile), instances_.end());
    loadFiles_.erase(std::remove_if(loadFiles_.begin(), loadFiles_.end(), isThis), loadFiles_.end());
    Note("load file " + ToHex(aid) + (used ? " and its instances" : "") + " deleted");
    return Confirmed();
}

// Entries are built anew on every call from the current registry, in the order objects were added.
std::vector<TBytes> TContentRegistry::StatusEntries(std::uint8_t p1, const TBytes& search) const
{
    std::vector<TBytes> entries;
    const TBytes sd = Tlv({TAG_SECURITY_DOMAIN_AID}, isdAid_);
    // An application entry is E3 holding 4F AID, 9F70 life cycle, C5 privileges, C4 load file AID
    // and CC security domain AID.
    if (p1 == STATUS_APPLICATIONS) {
        for (const auto& instance : instances_) {
            if (!StartsWith(instance.aid, search))
                continue;
            entries.push_back(Tlv(
                {TAG_STATUS_ENTRY},
                Concat({Tlv({TAG_AID}, instance.aid), Tlv({0x9F, 0x70}, {instance.lifeCycle}),
                        Tlv({TAG_PRIVILEGES}, instance.privileges), Tlv({TAG_LOAD_FILE_AID}, instance.loadFile), sd})));
        }
        return entries;
    }
    // P1 20 and 10 both list load files with life cycle 01; only P1 10 adds an 84 entry for each
    // module.
    for (const auto& file : loadFiles_) {
        if (!StartsWith(file.aid, search))
            continue;
        TBytes value = Concat({Tlv({TAG_AID}, file.aid), Tlv({0x9F, 0x70}, {LIFE_CYCLE_LOADED}),
                               Tlv({TAG_LOAD_FILE_VERSION}, file.version)});
        if (p1 == STATUS_LOAD_FILES_AND_MODULES)
            for (const auto& module : file.modules)
                value = Concat({value, Tlv({TAG_MODULE_AID}, module)});
        entries.push_back(Tlv({TAG_STATUS_ENTRY}, Concat({value, sd})));
    }
    return entries;
}

TResponse TContentRegistry::GetStatus(const TCommandApdu& command)
{
    if (command.p1 != STATUS_APPLICATIONS && command.p1 != STATUS_LOAD_FILES &&
        command.p1 != STATUS_LOAD_FILES_AND_MODULES)
        return TResponse::Status(sw::WRONG_P1P2);
    if (command.p2 != STATUS_TAGS_FIRST && command.p2 != STATUS_TAGS_NEXT) {
        Note("GET STATUS: only the tag format (P2 02, 03) lists applications and load files");
        return TResponse::Status(sw::WRONG_P1P2);
    }
    const TBytes& criteria = command.data;
    // The AID (or its leading part) to match; other search tags after it are taken as no restriction, and so is
    // an empty data field, which some hosts send for "everything".
    if (!criteria.empty() && (criteria.size() < 2 || criteria[0] != TAG_AID || criteria[1] > criteria.size() - 2))
        return TResponse::Status(sw::WRONG_DATA);
    // For example, data 4F 03 A0 00 00 lists every AID that begins with A0 00 00; empty data lists
    // all.
    const TBytes search = criteria.empty() ? TBytes{} : Slice(criteria, 2, criteria[1]);
    // P2 02 always starts a fresh listing. P2 03 must repeat the same P1 and search, or the paging
    // state is dropped.
    if (command.p2 == STATUS_TAGS_FIRST) {
        paging_ = TStatusPaging{command.p1, search, 0};
    } else if (!paging_ || paging_->p1 != command.p1 || paging_->search != search) {
        Note("GET STATUS: no earlier page to continue");
        paging_.reset();
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    const std::vector<TBytes> entries = StatusEntries(command.p1, search);
    // No match, or a continuation with nothing left, answers DATA_NOT_FOUND and ends paging.
    if (entries.empty() || paging_->next >= entries.size()) {
        paging_.reset();
        return TResponse::Status(sw::DATA_NOT_FOUND);
    }
    TBytes page;
    std::size_t next = paging_->next;
    // Entries are never cut; a page holds at least one.
    while (next < entries.size() && (page.empty() || page.size() + entries[next].size() <= statusPage_))
        page = Concat({page, entries[next++]});
    if (next < entries.size()) {
        paging_->next = next;
        return TResponse{page, SW_MORE_DATA};
    }
    paging_.reset();
    return TResponse::Ok(page);
}

// Holds the registry read-only; instances installed or deleted later show up in Aids at once.
TInstalledApplets::TInstalledApplets(std::shared_ptr<const TContentRegistry> registry) : registry_(std::move(registry))
{
}

std::vector<TBytes> TInstalledApplets::Aids() const
{
    return registry_->SelectableAids();
}

// Any AID is recorded without a lookup. The answer is 6F around 84 and the AID, so a 7-byte AID
// gives 6F 09 84 07 followed by the AID.
TResponse TInstalledApplets::Select(const TBytes& aid)
{
    selected_ = aid;
    return TResponse::Ok(Tlv({0x6F}, Tlv({0x84}, aid)));
}

// Every command after SELECT is refused with INS_NOT_SUPPORTED, because instances have no code
// behind them.
TResponse TInstalledApplets::Process(const TCommandApdu& command)
{
    (void)command;
    Note("instance " + ToHex(selected_) + ": no applet code runs on this card");
    return TResponse::Status(sw::INS_NOT_SUPPORTED);
}

} // namespace quillon::vcard
