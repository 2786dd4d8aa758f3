// Card content through script lines: each command a procedure composes is run by the engine as a line of its own,
// so it is wrapped by the channel in force, logged, checked and counted like the script's lines. Options come from
// script variables; a procedure that cannot build its commands fails before anything is sent.
#include "CardContentProcedures.h"

#include "CapFile.h"
#include "CipherPrimitives.h"
#include "DecodeData.h"
#include "HexText.h"
#include "StatusWords.h"
#include "Tlv.h"

#include "Explainer.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace quillon {

namespace {

constexpr std::uint8_t ClaGp = 0x80;
constexpr std::uint8_t InsInstall = 0xE6;
constexpr std::uint8_t InsLoad = 0xE8;
constexpr std::uint8_t InsDelete = 0xE4;
constexpr std::uint8_t InsGetStatus = 0xF2;
constexpr std::uint8_t InstallForLoad = 0x02;
constexpr std::uint8_t InstallAndMakeSelectable = 0x0C;
constexpr std::uint8_t LastBlock = 0x80;
constexpr std::uint8_t DeleteRelated = 0x80;
constexpr std::uint8_t TagAid = 0x4F;
constexpr std::uint8_t TagApplicationParameters = 0xC9;
constexpr std::uint8_t StatusFirstPage = 0x02; // tag-based answers, first or only page
constexpr std::uint8_t StatusNextPage = 0x03;
constexpr std::uint16_t SwOk = 0x9000;
constexpr std::uint16_t SwMoreData = 0x6310;
constexpr std::uint16_t SwNotFound = 0x6A88;
constexpr std::uint16_t SwMoreDataT0 = 0x61;
constexpr std::uint8_t InsGetResponse = 0xC0;
constexpr std::size_t ShortLc = 255;
constexpr std::size_t MacSize = 8;
constexpr std::size_t Scp03Block = 16;
constexpr std::size_t Scp02Block = 8;
constexpr std::uint8_t LevelCmac = 0x01;
constexpr std::uint8_t LevelCdecryption = 0x02;
constexpr std::size_t MinAid = 5;
constexpr std::size_t MaxAid = 16;
// A card that answers "more data" without end must not keep the line going for ever.
constexpr int MaxStatusPages = 256;

struct TStatusKind
{
    std::uint8_t P1;
    const char* Title;
};
constexpr TStatusKind StatusKinds[] = {
    {0x80, "Issuer security domain"},
    {0x40, "Applications and security domains"},
    {0x10, "Load files and their modules"},
};

std::string Hex(const TBytes& bytes)
{
    return BytesToHex(bytes);
}

bool Fail(TApduEngine& engine, const std::string& reason)
{
    engine.LogLine(reason, logstyle::ERROR);
    engine.SetFailure(0, reason);
    return false;
}

std::optional<std::string> Variable(TApduEngine& engine, std::string_view name)
{
    std::string value;
    if (engine.Defines().GetValue(name, value) == 0 || value.empty())
        return std::nullopt;
    return value;
}

/// Stored as it is rather than through a .define line: the line would take an AID that starts with A to F, after
/// its blank, for a reference to that buffer.
void Publish(TApduEngine& engine, std::string_view name, const std::string& value)
{
    engine.Defines().StoreVariable(name, value);
}

/// Decimal, or hexadecimal after a "$", as the engine's other number variables are read.
std::optional<std::size_t> Number(const std::string& text)
{
    const bool hex = !text.empty() && text[0] == '$';
    std::size_t value = 0;
    if (text.size() <= (hex ? 1u : 0u))
        return std::nullopt;
    for (std::size_t i = hex ? 1 : 0; i < text.size(); ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0 || (!hex && digit > 9) || value > 0xFFFFFF)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<std::size_t>(digit);
    }
    return value;
}

std::optional<TBytes> HexBytes(const std::string& text)
{
    return ParseHexText(text);
}

/// An AID from a variable: 5 to 16 bytes of hex. `fallback` is used when the variable is undefined.
std::optional<TBytes> ReadAid(TApduEngine& engine, std::string_view name, const std::optional<std::string>& fallback,
                              std::string& reason)
{
    std::optional<std::string> text = Variable(engine, name);
    if (!text)
        text = fallback;
    if (!text) {
        reason = std::string(name) + " is not defined";
        return std::nullopt;
    }
    const std::optional<TBytes> aid = HexBytes(*text);
    if (!aid || aid->size() < MinAid || aid->size() > MaxAid) {
        reason = std::string(name) + " " + *text + " is not an AID (5 to 16 bytes of hex)";
        return std::nullopt;
    }
    return aid;
}

void AppendLv(TBytes& out, const TBytes& value)
{
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

/// The meaning of a status word from the engine's explainer, or from the installed table when it has none.
std::string Meaning(TApduEngine& engine, std::uint16_t sw)
{
    std::string out;
    if (engine.Explainer() != nullptr) {
        engine.Explainer()->StatusMeaning(sw, out);
        return out;
    }
    static const decode::TStatusWords words = [] {
        decode::TStatusWords table;
        std::string error;
        table.Load(decode::DataFolder() / "status-words.ini", error);
        table.LoadUser(decode::UserStatusWordsFile(), error);
        return table;
    }();
    return words.Describe(sw);
}

std::optional<std::uint16_t> StatusWord(const std::string& response)
{
    if (response.size() < 4)
        return std::nullopt;
    const std::optional<TBytes> sw = HexBytes(response.substr(response.size() - 4));
    if (!sw)
        return std::nullopt;
    return static_cast<std::uint16_t>((*sw)[0] << 8 | (*sw)[1]);
}

std::string SwText(std::uint16_t sw)
{
    char text[8];
    std::snprintf(text, sizeof text, "%.04X", static_cast<unsigned>(sw));
    return text;
}

/// The reason of a command the card refused, with what its status word means.
bool Refused(TApduEngine& engine, std::string_view what, std::uint16_t sw)
{
    const std::string reason =
        std::string(what) + " refused by the card: status " + SwText(sw) + ", " + Meaning(engine, sw);
    engine.LogLine(reason, logstyle::ERROR);
    engine.SetFailure(errorkind::STATUS, reason);
    return false;
}

/// Runs one command as a script line and gives its final status word, its answer in `response`. The line expects
/// no status of its own: a T=0 card answers 61xx where another answers 9000, and this fetches the answer with
/// GET RESPONSE. Nothing when the line itself failed (wrapping, the card path), with the engine's reason.
std::optional<std::uint16_t> Exchange(TApduEngine& engine, const TBytes& apdu, std::string_view what,
                                      std::string& response)
{
    if (engine.ExecuteLine(Hex(apdu) + " ;;* " + std::string(what), response) != 0)
        return std::nullopt;
    std::optional<std::uint16_t> sw = StatusWord(response);
    if (sw && (*sw >> 8) == SwMoreDataT0) {
        const TBytes getResponse{0x00, InsGetResponse, 0x00, 0x00, static_cast<std::uint8_t>(*sw & 0xFF)};
        if (engine.ExecuteLine(Hex(getResponse) + " ;;* GET RESPONSE", response) != 0)
            return std::nullopt;
        sw = StatusWord(response);
    }
    if (!sw)
        Fail(engine, std::string(what) + " got no status word");
    return sw;
}

/// A status word other than 9000 fails the line as a status error, with its banner and what it means.
bool CardRefused(TApduEngine& engine, std::string_view what, std::uint16_t sw)
{
    engine.CountError(errorkind::STATUS);
    engine.LogErrorBanner(errorkind::STATUS);
    return Refused(engine, what, sw);
}

/// Runs one command that must be answered 9000.
bool Command(TApduEngine& engine, const TBytes& apdu, std::string_view what)
{
    std::string response;
    const std::optional<std::uint16_t> sw = Exchange(engine, apdu, what, response);
    if (!sw)
        return false;
    return *sw == SwOk || CardRefused(engine, what, *sw);
}

TBytes Header(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const TBytes& data)
{
    TBytes apdu{ClaGp, ins, p1, p2, static_cast<std::uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
}

std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/// The CAP file a %CAP_FILE value names. Script lines reach the engine in lower case, so a path with capitals is
/// found by comparing each part without regard to case; a part that matches two names is ambiguous.
std::filesystem::path FindCapFile(const TApduEngine& engine, const std::string& text, std::string& reason)
{
    const std::filesystem::path given(text);
    const std::filesystem::path path =
        given.is_absolute() || engine.BaseFolder().empty() ? given : engine.BaseFolder() / given;
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return path;
    std::filesystem::path found = path.root_path();
    for (const std::filesystem::path& part : path.relative_path()) {
        if (std::filesystem::exists(found / part, ec)) {
            found /= part;
            continue;
        }
        std::vector<std::filesystem::path> matches;
        for (const auto& entry : std::filesystem::directory_iterator(found.empty() ? "." : found, ec))
            if (LowerCase(entry.path().filename().string()) == LowerCase(part.string()))
                matches.push_back(entry.path().filename());
        if (matches.size() != 1) {
            if (matches.size() > 1)
                reason = "names " + std::to_string(matches.size()) + " files that differ only in case";
            return path;
        }
        found /= matches.front();
    }
    return found;
}

const decode::TTagTable* Tags()
{
    static const std::optional<decode::TTagTable> table = []() -> std::optional<decode::TTagTable> {
        decode::TTagTable tags;
        std::string error;
        if (!tags.Load(decode::DataFolder() / "tags.ini", error))
            return std::nullopt;
        return tags;
    }();
    return table ? &*table : nullptr;
}

void LogTree(TApduEngine& engine, const TBytes& data)
{
    decode::TTlvStyle style;
    style.Tags = Tags();
    std::string text;
    decode::WriteTlvText(text, data, decode::ParseTlv(data), style, "  ");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        engine.LogLine(std::string_view(text).substr(start, end - start), logstyle::HEADING);
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

/// Every page of one GET STATUS kind, joined; false with the failure set when the card refuses. A kind the card
/// has no entry of (6A88) gives no data.
bool FetchStatus(TApduEngine& engine, const TStatusKind& kind, TBytes& all)
{
    const std::string what = std::string("GET STATUS (") + kind.Title + ")";
    for (int page = 0; page < MaxStatusPages; ++page) {
        TBytes apdu = Header(InsGetStatus, kind.P1, page == 0 ? StatusFirstPage : StatusNextPage, {TagAid, 0x00});
        apdu.push_back(0x00);
        std::string response;
        const std::optional<std::uint16_t> sw = Exchange(engine, apdu, what, response);
        if (!sw)
            return false;
        if (*sw == SwNotFound && page == 0)
            return true;
        if (*sw != SwOk && *sw != SwMoreData)
            return CardRefused(engine, what, *sw);
        const std::optional<TBytes> data = HexBytes(response.substr(0, response.size() - 4));
        if (data)
            all.insert(all.end(), data->begin(), data->end());
        if (*sw == SwOk)
            return true;
    }
    return Fail(engine, what + ": the card still had more data after " + std::to_string(MaxStatusPages) + " pages");
}

} // namespace

std::size_t LongestPlainData(const TApduEngine& engine)
{
    if (const std::uint8_t level = engine.Scp03Level(); level != 0) {
        if ((level & LevelCdecryption) != 0) // padded to whole blocks, at least one byte of padding
            return (ShortLc - MacSize) / Scp03Block * Scp03Block - 1;
        return (level & LevelCmac) != 0 ? ShortLc - MacSize : ShortLc;
    }
    if (const std::int32_t level = engine.SecurityLevel(); level > 0) {
        if ((level & LevelCdecryption) != 0)
            return (ShortLc - MacSize) / Scp02Block * Scp02Block - 1;
        return ShortLc - MacSize;
    }
    return ShortLc;
}

bool LoadCapFile(TApduEngine& engine)
{
    const std::optional<std::string> file = Variable(engine, "%CAP_FILE");
    if (!file)
        return Fail(engine, "No CAP file to load: %CAP_FILE is not defined");
    content::TCapFile cap;
    std::string reason;
    const std::filesystem::path path = FindCapFile(engine, *file, reason);
    if (!reason.empty() || !content::ReadCapFile(path, cap, reason))
        return Fail(engine, "CAP file " + *file + " not loaded: " + reason);

    const std::size_t longest = LongestPlainData(engine);
    std::size_t blockSize = longest;
    if (const std::optional<std::string> asked = Variable(engine, "%LOAD_BLOCK_SIZE")) {
        const std::optional<std::size_t> size = Number(*asked);
        if (!size || *size == 0 || *size > longest)
            return Fail(engine, "%LOAD_BLOCK_SIZE " + *asked + " is not a block size from 1 to " +
                                    std::to_string(longest) + " (what the channel in force carries)");
        blockSize = *size;
    }
    TBytes securityDomain;
    if (Variable(engine, "%SD_AID")) {
        const std::optional<TBytes> aid = ReadAid(engine, "%SD_AID", std::nullopt, reason);
        if (!aid)
            return Fail(engine, reason);
        securityDomain = *aid;
    }

    TBytes installData;
    AppendLv(installData, cap.PackageAid);
    AppendLv(installData, securityDomain);
    installData.insert(installData.end(), {0x00, 0x00, 0x00}); // no hash, no load parameters, no token
    engine.LogLine("Loading " + *file + ": package " + content::AidHex(cap.PackageAid), logstyle::SUBHEADING);
    if (!Command(engine, Header(InsInstall, InstallForLoad, 0x00, installData), "INSTALL [for load]"))
        return false;

    const TBytes block = cap.LoadFileDataBlock();
    const std::size_t count = (block.size() + blockSize - 1) / blockSize;
    TBytes apdu;
    apdu.reserve(5 + blockSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * blockSize;
        const std::size_t size = std::min(blockSize, block.size() - from);
        apdu.assign({ClaGp, InsLoad, static_cast<std::uint8_t>(i + 1 == count ? LastBlock : 0x00),
                     // Block numbers run on modulo 256 in files of more blocks, as cards count them.
                     static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(size)});
        apdu.insert(apdu.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                    block.begin() + static_cast<std::ptrdiff_t>(from + size));
        if (!Command(engine, apdu, "LOAD block " + std::to_string(i + 1) + " of " + std::to_string(count)))
            return false;
        if (engine.StopRequested())
            return Fail(engine, "Load stopped after block " + std::to_string(i + 1) + " of " + std::to_string(count));
    }
    std::string published = "%LOADED_PACKAGE_AID = " + content::AidHex(cap.PackageAid);
    Publish(engine, "%LOADED_PACKAGE_AID", content::AidHex(cap.PackageAid));
    // A library package has no applet: an earlier load's applet must not stay behind for the next install.
    Publish(engine, "%LOADED_APPLET_AID", cap.AppletAids.empty() ? "" : content::AidHex(cap.AppletAids.front()));
    if (!cap.AppletAids.empty())
        published += ", %LOADED_APPLET_AID = " + content::AidHex(cap.AppletAids.front());
    engine.LogLine("Loaded " + std::to_string(block.size()) + " bytes in " + std::to_string(count) + " blocks; " +
                       published,
                   logstyle::SUBHEADING);
    return true;
}

bool InstallApplet(TApduEngine& engine)
{
    std::string reason;
    const std::optional<TBytes> package =
        ReadAid(engine, "%PACKAGE_AID", Variable(engine, "%LOADED_PACKAGE_AID"), reason);
    if (!package)
        return Fail(engine, "No applet installed: " + reason);
    const std::optional<TBytes> module = ReadAid(engine, "%APPLET_AID", Variable(engine, "%LOADED_APPLET_AID"), reason);
    if (!module)
        return Fail(engine, "No applet installed: " + reason);
    const std::optional<TBytes> instance = ReadAid(engine, "%INSTANCE_AID", content::AidHex(*module), reason);
    if (!instance)
        return Fail(engine, "No applet installed: " + reason);

    TBytes privileges{0x00};
    if (const std::optional<std::string> text = Variable(engine, "%PRIVILEGES")) {
        const std::optional<TBytes> bytes = HexBytes(*text);
        if (!bytes || (bytes->size() != 1 && bytes->size() != 3))
            return Fail(engine, "No applet installed: %PRIVILEGES " + *text + " is not 1 or 3 bytes of hex");
        privileges = *bytes;
    }
    TBytes applicationParameters;
    if (const std::optional<std::string> text = Variable(engine, "%INSTALL_PARAMS")) {
        const std::optional<TBytes> bytes = HexBytes(*text);
        if (!bytes)
            return Fail(engine, "No applet installed: %INSTALL_PARAMS " + *text + " is not hex");
        applicationParameters = *bytes;
    }
    TBytes parameters{TagApplicationParameters};
    AppendLv(parameters, applicationParameters);

    TBytes data;
    AppendLv(data, *package);
    AppendLv(data, *module);
    AppendLv(data, *instance);
    AppendLv(data, privileges);
    if (parameters.size() > ShortLc || data.size() + 1 + parameters.size() + 1 > LongestPlainData(engine))
        return Fail(engine, "No applet installed: %INSTALL_PARAMS too long for one command in this channel");
    AppendLv(data, parameters);
    data.push_back(0x00); // no token
    if (!Command(engine, Header(InsInstall, InstallAndMakeSelectable, 0x00, data),
                 "INSTALL [for install and make selectable]"))
        return false;
    engine.LogLine("Installed instance " + content::AidHex(*instance), logstyle::SUBHEADING);
    return true;
}

bool DeleteContent(TApduEngine& engine)
{
    std::string reason;
    const std::optional<TBytes> aid = ReadAid(engine, "%DELETE_AID", std::nullopt, reason);
    if (!aid)
        return Fail(engine, "Nothing deleted: " + reason);
    bool related = false;
    if (const std::optional<std::string> text = Variable(engine, "%DELETE_RELATED")) {
        const std::optional<std::size_t> value = Number(*text);
        if (!value)
            return Fail(engine, "Nothing deleted: %DELETE_RELATED " + *text + " is not a number");
        related = *value != 0;
    }
    TBytes data{TagAid};
    AppendLv(data, *aid);
    if (!Command(engine, Header(InsDelete, 0x00, related ? DeleteRelated : 0x00, data), "DELETE"))
        return false;
    engine.LogLine("Deleted " + content::AidHex(*aid) + (related ? " and its related objects" : ""),
                   logstyle::SUBHEADING);
    return true;
}

bool ListCardContent(TApduEngine& engine)
{
    for (const TStatusKind& kind : StatusKinds) {
        TBytes data;
        if (!FetchStatus(engine, kind, data))
            return false;
        engine.LogLine(std::string(kind.Title) + (data.empty() ? ": none" : ":"), logstyle::SUBHEADING);
        if (!data.empty())
            LogTree(engine, data);
    }
    return true;
}

void AddCardContentProcedures(TProcedureSet& set)
{
    set.Set("load_cap_file.cmd", &LoadCapFile);
    set.Set("install_applet.cmd", &InstallApplet);
    set.Set("delete_content.cmd", &DeleteContent);
    set.Set("list_card_content.cmd", &ListCardContent);
}

} // namespace quillon
