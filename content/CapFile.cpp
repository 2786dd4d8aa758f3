// The JAR (zip) reading takes only what a CAP file needs: the central directory, stored and deflated entries, and a
// CRC check; every offset and size read from the file is checked against what is there before it is followed.
#include "CapFile.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <optional>

namespace quillon::content {

namespace {

constexpr std::uint32_t EndOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t DirectoryEntrySignature = 0x02014b50;
constexpr std::uint32_t LocalHeaderSignature = 0x04034b50;
// Fixed sizes of the zip records before their variable name, extra and comment fields.
constexpr std::size_t EndOfDirectorySize = 22;
constexpr std::size_t DirectoryEntrySize = 46;
constexpr std::size_t LocalHeaderSize = 30;
// The zip comment is at most 65535 bytes, which bounds the backward search for the end record.
constexpr std::size_t MaxZipComment = 0xFFFF;
constexpr std::uint16_t MethodStored = 0;
constexpr std::uint16_t MethodDeflated = 8;
constexpr std::uint16_t FlagEncrypted = 0x0001;
// Zip64 files keep this value in the 32-bit fields and the real ones elsewhere.
constexpr std::uint32_t Zip64Marker = 0xFFFFFFFF;

// Compared with bytes 3 to 6 of the Header component, read big-endian.
constexpr std::uint32_t HeaderMagic = 0xDECAFFED;
// Every component starts with a tag byte and a big-endian two-byte size of what follows.
constexpr std::size_t ComponentHeaderSize = 3; // tag, u2 size
constexpr std::size_t MinAidSize = 5;
constexpr std::size_t MaxAidSize = 16;
constexpr std::string_view JavacardFolder = "javacard";
constexpr std::uint8_t LoadFileDataTag = 0xC4;

/// The order in which a card takes the components.
constexpr std::array LoadOrder = {
    TComponentTag::Header,       TComponentTag::Directory,   TComponentTag::Import,      TComponentTag::Applet,
    TComponentTag::Class,        TComponentTag::Method,      TComponentTag::StaticField, TComponentTag::Export,
    TComponentTag::ConstantPool, TComponentTag::RefLocation, TComponentTag::Descriptor,  TComponentTag::Debug,
};

// Applet, Export, Descriptor and Debug may be missing; ReadCapFile refuses a file without any
// other component of LoadOrder.
bool Required(TComponentTag tag)
{
    return tag != TComponentTag::Applet && tag != TComponentTag::Export && tag != TComponentTag::Descriptor &&
           tag != TComponentTag::Debug;
}

// Zip fields are little-endian: bytes 2C 01 give 300.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// CAP component contents are big-endian, unlike the zip fields around them.
std::uint16_t BigU16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Fields taken from a central directory entry; the sizes and CRC in the local header are not read.
struct TEntry
{
    std::string Name;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t Crc = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t Size = 0;
    std::uint32_t LocalOffset = 0;
};

// The end record must end exactly at the end of the file once its own comment is counted. In a
// 100-byte file without a comment, the search starts at 78 and a record there with comment length
// 0 ends at 100.
std::optional<std::size_t> FindEndOfDirectory(std::span<const std::uint8_t> jar)
{
    if (jar.size() < EndOfDirectorySize)
        return std::nullopt;
    const std::size_t last = jar.size() - EndOfDirectorySize;
    const std::size_t first = last > MaxZipComment ? last - MaxZipComment : 0;
    // Counts down from `last` to `first` inclusive without wrapping below zero; the last match,
    // nearest the end, is taken first.
    for (std::size_t at = last + 1; at-- > first;)
        if (U32(jar, at) == EndOfDirectorySignature && at + EndOfDirectorySize + U16(jar, at + 20) == jar.size())
            return at;
    return std::nullopt;
}

bool ReadDirectory(std::span<const std::uint8_t> jar, std::vector<TEntry>& entries, std::string& reason,
                   const TCapLimits& limits)
{
    const std::optional<std::size_t> end = FindEndOfDirectory(jar);
    if (!end) {
        reason = "not a JAR file: no zip central directory";
        return false;
    }
    // Total entry count, directory size and directory offset lie at offsets 10, 12 and 16 of the
    // end record.
    const std::size_t count = U16(jar, *end + 10);
    const std::uint32_t size = U32(jar, *end + 12);
    const std::uint32_t offset = U32(jar, *end + 16);
    if (size == Zip64Marker || offset == Zip64Marker || count == 0xFFFF) {
        reason = "JAR file in the zip64 format, which a CAP file never needs";
        return false;
    }
    if (count > limits.MaxEntries) {
        reason = "JAR file with " + std::to_string(count) + " entries, more than the limit of " +
                 std::to_string(limits.MaxEntries);
        return false;
    }
    // Written as a subtraction so the sum cannot overflow; the directory must end at or before the
    // end record.
    if (offset > *end || size > *end - offset) {
        reason = "not a JAR file: its central directory lies outside the file";
        return false;
    }
    std::size_t at = offset;
    const std::size_t stop = offset + size;
    for (std::size_t i = 0; i < count; ++i) {
        // `at` never passes `stop`, because each step forward is checked first, so the subtraction
        // cannot wrap.
        if (stop - at < DirectoryEntrySize || U32(jar, at) != DirectoryEntrySignature) {
            reason = "not a JAR file: central directory entry " + std::to_string(i + 1) + " is damaged";
            return false;
        }
        TEntry entry;
        entry.Flags = U16(jar, at + 8);
        entry.Method = U16(jar, at + 10);
        entry.Crc = U32(jar, at + 16);
        entry.PackedSize = U32(jar, at + 20);
        entry.Size = U32(jar, at + 24);
        const std::size_t nameSize = U16(jar, at + 28);
        // Lengths of the extra field and the entry comment, both skipped.
        const std::size_t extra = static_cast<std::size_t>(U16(jar, at + 30)) + U16(jar, at + 32);
        entry.LocalOffset = U32(jar, at + 42);
        // The name, extra and comment fields must fit in the rest of the directory before the name
        // is copied.
        if (stop - at - DirectoryEntrySize < nameSize + extra) {
            reason = "not a JAR file: central directory entry " + std::to_string(i + 1) + " is damaged";
            return false;
        }
        entry.Name.assign(reinterpret_cast<const char*>(jar.data() + at + DirectoryEntrySize), nameSize);
        at += DirectoryEntrySize + nameSize + extra;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool Inflate(std::span<const std::uint8_t> packed, TBytes& out)
{
    z_stream stream{};
    // Negative window bits select raw deflate without a zlib header, as zip entries store it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    // One call with Z_FINISH must both end the stream and fill the buffer sized to the stated
    // size; a stream that stops short leaves room, and one that would give more never reaches its
    // end.
    const bool whole = result == Z_STREAM_END && stream.avail_out == 0;
    inflateEnd(&stream);
    return whole;
}

bool ReadEntry(std::span<const std::uint8_t> jar, const TEntry& entry, TBytes& out, std::string& reason)
{
    const std::string where = "JAR entry " + entry.Name;
    if ((entry.Flags & FlagEncrypted) != 0) {
        reason = where + " is encrypted";
        return false;
    }
    if (entry.Method != MethodStored && entry.Method != MethodDeflated) {
        reason = where + " uses compression method " + std::to_string(entry.Method) + " (only stored and deflated)";
        return false;
    }
    // The local header must lie wholly inside the file and start with its signature.
    if (entry.LocalOffset > jar.size() || jar.size() - entry.LocalOffset < LocalHeaderSize ||
        U32(jar, entry.LocalOffset) != LocalHeaderSignature) {
        reason = where + " has no local header where the directory says";
        return false;
    }
    // The data follows the local header and its own name and extra fields, whose lengths (offsets
    // 26 and 28) may differ from those in the central directory.
    const std::size_t dataAt = entry.LocalOffset + LocalHeaderSize + U16(jar, entry.LocalOffset + 26) +
                               static_cast<std::size_t>(U16(jar, entry.LocalOffset + 28));
    // Compares with the space left rather than summing, so a huge PackedSize cannot overflow.
    if (dataAt > jar.size() || jar.size() - dataAt < entry.PackedSize) {
        reason = where + " reaches past the end of the file";
        return false;
    }
    const std::span<const std::uint8_t> packed = jar.subspan(dataAt, entry.PackedSize);
    // The output is sized from the directory's stated size before it is filled, which ReadCapFile
    // limits first.
    out.assign(entry.Size, 0);
    if (entry.Method == MethodStored) {
        if (entry.PackedSize != entry.Size) {
            reason = where + " is stored with two different sizes";
            return false;
        }
        std::copy(packed.begin(), packed.end(), out.begin());
    } else if (!Inflate(packed, out)) {
        reason = where + " does not inflate to its stated size of " + std::to_string(entry.Size) + " bytes";
        return false;
    }
    // CRC-32 over the unpacked bytes, compared with the central directory's value.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size()));
    if (crc != entry.Crc) {
        reason = where + " fails its CRC check";
        return false;
    }
    return true;
}

/// Components live in a folder named javacard, below the package's path ("com/example/javacard").
bool InJavacardFolder(std::string_view folder)
{
    // "javacard" alone or a folder ending in "/javacard": "com/example/javacard" qualifies,
    // "com/examplejavacard" does not.
    return folder == JavacardFolder || (folder.size() > JavacardFolder.size() && folder.ends_with(JavacardFolder) &&
                                        folder[folder.size() - JavacardFolder.size() - 1] == '/');
}

// The file name must match a component name exactly, case included.
std::optional<TComponentTag> TagOfFile(std::string_view fileName)
{
    for (const TComponentTag tag : LoadOrder)
        if (fileName == ComponentFileName(tag))
            return tag;
    return std::nullopt;
}

// The tag byte must be the component's own and the stated size must match the rest: a 20-byte
// component must state 17 (00 11).
bool CheckComponent(const TCapComponent& component, std::string& reason)
{
    const TBytes& b = component.Bytes;
    if (b.size() < ComponentHeaderSize || b[0] != static_cast<std::uint8_t>(component.Tag)) {
        reason = "component " + component.Name + " does not start with its tag " +
                 std::to_string(static_cast<int>(component.Tag));
        return false;
    }
    if (BigU16(b, 1) != b.size() - ComponentHeaderSize) {
        reason = "component " + component.Name + " states a size of " + std::to_string(BigU16(b, 1)) +
                 " bytes but has " + std::to_string(b.size() - ComponentHeaderSize);
        return false;
    }
    return true;
}

// An AID is a length byte followed by 5 to 16 bytes; `at` moves only when one is read.
bool ReadAid(std::span<const std::uint8_t> b, std::size_t& at, TBytes& aid)
{
    if (at >= b.size())
        return false;
    const std::size_t size = b[at];
    // `at` is below the size here, so this subtraction cannot wrap.
    if (size < MinAidSize || size > MaxAidSize || b.size() - at - 1 < size)
        return false;
    aid.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 1), b.begin() + static_cast<std::ptrdiff_t>(at + 1 + size));
    at += 1 + size;
    return true;
}

bool ReadHeader(const TCapComponent& header, TCapFile& cap, std::string& reason)
{
    const TBytes& b = header.Bytes;
    // magic u4, CAP version u1 u1, flags u1, package version u1 u1, then the package AID
    constexpr std::size_t MagicAt = 3;
    // 3 header bytes, 4 magic, 2 CAP version, 1 flags and 2 package version put the AID length at
    // 12.
    constexpr std::size_t PackageAt = 12;
    // The magic is built from two big-endian halves.
    if (b.size() < PackageAt + 1 ||
        (static_cast<std::uint32_t>(BigU16(b, MagicAt)) << 16 | BigU16(b, MagicAt + 2)) != HeaderMagic) {
        reason = "component " + header.Name + " lacks the CAP file magic DECAFFED";
        return false;
    }
    // The package version is stored minor first.
    cap.PackageMinor = b[PackageAt - 2];
    cap.PackageMajor = b[PackageAt - 1];
    std::size_t at = PackageAt;
    if (!ReadAid(b, at, cap.PackageAid)) {
        reason = "component " + header.Name + " has no package AID of 5 to 16 bytes";
        return false;
    }
    return true;
}

bool ReadApplets(const TCapComponent& applets, TCapFile& cap, std::string& reason)
{
    const TBytes& b = applets.Bytes;
    std::size_t at = ComponentHeaderSize;
    // A component without the count byte is read as having no applets.
    const std::size_t count = at < b.size() ? b[at++] : 0;
    for (std::size_t i = 0; i < count; ++i) {
        TBytes aid;
        // each applet: its AID, then the u2 offset of its install method
        if (!ReadAid(b, at, aid) || b.size() - at < 2) {
            reason = "component " + applets.Name + ": applet " + std::to_string(i + 1) + " has no AID of 5 to 16 bytes";
            return false;
        }
        // Skips the install method offset, which nothing here uses.
        at += 2;
        cap.AppletAids.push_back(std::move(aid));
    }
    return true;
}

// BER length: below 128 one byte, otherwise 81, 82 or 83 and then one to three bytes; 300 becomes
// 82 01 2C.
void AppendBerLength(TBytes& out, std::size_t size)
{
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(size >> 16));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    }
}

} // namespace

const char* ComponentFileName(TComponentTag tag)
{
    switch (tag) {
    case TComponentTag::Header:
        return "Header.cap";
    case TComponentTag::Directory:
        return "Directory.cap";
    case TComponentTag::Applet:
        return "Applet.cap";
    case TComponentTag::Import:
        return "Import.cap";
    case TComponentTag::ConstantPool:
        return "ConstantPool.cap";
    case TComponentTag::Class:
        return "Class.cap";
    case TComponentTag::Method:
        return "Method.cap";
    case TComponentTag::StaticField:
        return "StaticField.cap";
    case TComponentTag::RefLocation:
        return "RefLocation.cap";
    case TComponentTag::Export:
        return "Export.cap";
    case TComponentTag::Descriptor:
        return "Descriptor.cap";
    case TComponentTag::Debug:
        return "Debug.cap";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

// Returns the first component with the tag; ReadCapFile allows at most one of each.
const TCapComponent* TCapFile::Find(TComponentTag tag) const
{
    for (const TCapComponent& component : Components)
        if (component.Tag == tag)
            return &component;
    return nullptr;
}

// Components are joined in their stored order, which ReadCapFile sorts into LoadOrder; each keeps
// its own tag and size header.
TBytes TCapFile::LoadFileData(bool withDescriptor, bool withDebug) const
{
    TBytes out;
    for (const TCapComponent& component : Components) {
        if ((component.Tag == TComponentTag::Descriptor && !withDescriptor) ||
            (component.Tag == TComponentTag::Debug && !withDebug))
            continue;
        out.insert(out.end(), component.Bytes.begin(), component.Bytes.end());
    }
    return out;
}

TBytes TCapFile::LoadFileDataBlock(bool withDescriptor, bool withDebug) const
{
    const TBytes data = LoadFileData(withDescriptor, withDebug);
    // Load File Data Block: tag C4, BER length, then the components. 300 bytes of components give
    // C4 82 01 2C in front.
    TBytes out{LoadFileDataTag};
    AppendBerLength(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool ReadCapFile(std::span<const std::uint8_t> jar, TCapFile& cap, std::string& reason, const TCapLimits& limits)
{
    // Clears any earlier result so a failed read leaves no partial file from a previous call.
    cap = {};
    if (jar.size() > limits.MaxJarSize) {
        reason = "CAP file of " + std::to_string(jar.size()) + " bytes, more than the limit of " +
                 std::to_string(limits.MaxJarSize);
        return false;
    }
    std::vector<TEntry> entries;
    if (!ReadDirectory(jar, entries, reason, limits))
        return false;

    std::string folder; // the package's javacard folder: every component must come from the same one
    std::size_t total = 0;
    // Entries outside a javacard folder or with other names, such as the manifest, are skipped
    // without error.
    for (const TEntry& entry : entries) {
        const std::size_t slash = entry.Name.rfind('/');
        if (slash == std::string::npos || !InJavacardFolder(std::string_view(entry.Name).substr(0, slash)))
            continue;
        const std::optional<TComponentTag> tag = TagOfFile(std::string_view(entry.Name).substr(slash + 1));
        if (!tag)
            continue;
        const std::string entryFolder = entry.Name.substr(0, slash);
        // The first component's folder fixes the package; each later component must come from the
        // same one.
        if (folder.empty())
            folder = entryFolder;
        else if (entryFolder != folder) {
            reason = "JAR file holds the components of more than one package (" + folder + ", " + entryFolder + ")";
            return false;
        }
        // A second file with the same component name is refused.
        if (cap.Find(*tag) != nullptr) {
            reason = "JAR file holds " + entry.Name + " twice";
            return false;
        }
        // Checked before ReadEntry allocates the stated size; total never exceeds the limit, so
        // the subtraction cannot wrap.
        if (entry.Size > limits.MaxLoadFileSize - total) {
            reason =
                "CAP file components larger than the limit of " + std::to_string(limits.MaxLoadFileSize) + " bytes";
            return false;
        }
        total += entry.Size;
        TCapComponent component;
        component.Tag = *tag;
        component.Name = entry.Name;
        if (!ReadEntry(jar, entry, component.Bytes, reason) || !CheckComponent(component, reason))
            return false;
        cap.Components.push_back(std::move(component));
    }
    // Walked in LoadOrder, so the first missing component is the one reported.
    for (const TComponentTag tag : LoadOrder) {
        if (Required(tag) && cap.Find(tag) == nullptr) {
            reason = cap.Components.empty()
                         ? "JAR file holds no CAP file components (javacard/*.cap)"
                         : std::string("CAP file lacks its ") + ComponentFileName(tag) + " component";
            return false;
        }
    }
    // Every tag came from TagOfFile, so each lies in LoadOrder and its position there orders the
    // components.
    std::sort(cap.Components.begin(), cap.Components.end(), [](const TCapComponent& a, const TCapComponent& b) {
        return std::find(LoadOrder.begin(), LoadOrder.end(), a.Tag) <
               std::find(LoadOrder.begin(), LoadOrder.end(), b.Tag);
    });
    // The Header component is required, so the check above ensures Find does not return null.
    if (!ReadHeader(*cap.Find(TComponentTag::Header), cap, reason))
        return false;
    // The Applet component is optional; without it AppletAids stays empty.
    if (const TCapComponent* applets = cap.Find(TComponentTag::Applet);
        applets != nullptr && !ReadApplets(*applets, cap, reason))
        return false;
    return true;
}

bool ReadCapFile(const std::filesystem::path& path, TCapFile& cap, std::string& reason, const TCapLimits& limits)
{
    std::error_code ec;
    // The size is checked before the whole file is read into memory.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        reason = "cannot read CAP file " + path.string() + ": " + ec.message();
        return false;
    }
    if (size > limits.MaxJarSize) {
        reason = "CAP file " + path.string() + " of " + std::to_string(size) + " bytes, more than the limit of " +
                 std::to_string(limits.MaxJarSize);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    TBytes jar(static_cast<std::size_t>(size));
    // A file shorter than its size at the time of the check fails the read.
    if (!in || !in.read(reinterpret_cast<char*>(jar.data()), static_cast<std::streamsize>(jar.size()))) {
        reason = "cannot read CAP file " + path.string();
        return false;
    }
    // The in-memory overload checks the size limit again and parses the bytes.
    return ReadCapFile(jar, cap, reason, limits);
}

std::string AidHex(std::span<const std::uint8_t> aid)
{
    // Same format as HexText: upper case, two digits a byte, no separators.
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(aid.size() * 2);
    for (const std::uint8_t b : aid) {
        out.push_back(Digits[b >> 4]);
        out.push_back(Digits[b & 0x0F]);
    }
    return out;
}

} // namespace quillon::content
