// A CAP file read from its JAR: the components of one Java Card package, the load file data block a card takes
// in LOAD commands, and the package and applet AIDs, every length checked before it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quillon::content {

using TBytes = std::vector<std::uint8_t>;

/// Component tags of a CAP file, as each component's first byte gives them.
enum class TComponentTag : std::uint8_t
{
    Header = 1,
    Directory = 2,
    Applet = 3,
    Import = 4,
    ConstantPool = 5,
    Class = 6,
    Method = 7,
    StaticField = 8,
    RefLocation = 9,
    Export = 10,
    Descriptor = 11,
    Debug = 12,
};

/// Bounds that keep a hostile or mistaken file from taking the machine's memory.
struct TCapLimits
{
    std::size_t MaxJarSize = 8u << 20;      ///< the JAR file as stored
    std::size_t MaxLoadFileSize = 4u << 20; ///< every component unpacked, together
    std::size_t MaxEntries = 4096;          ///< entries of the JAR's central directory
};

struct TCapComponent
{
    TComponentTag Tag = TComponentTag::Header;
    std::string Name; ///< the entry's path in the JAR
    TBytes Bytes;     ///< tag, size and contents, as the card takes it
};

struct TCapFile
{
    TBytes PackageAid;
    std::uint8_t PackageMajor = 0;
    std::uint8_t PackageMinor = 0;
    std::vector<TBytes> AppletAids;
    /// The components found, in the order a card loads them (Descriptor and Debug last, when present).
    std::vector<TCapComponent> Components;

    /// The components a card loads, in that order, concatenated; Descriptor and Debug only when asked for.
    TBytes LoadFileData(bool withDescriptor = false, bool withDebug = false) const;
    /// The same behind tag C4 and its BER length: what the LOAD commands carry, cut into blocks.
    TBytes LoadFileDataBlock(bool withDescriptor = false, bool withDebug = false) const;
    const TCapComponent* Find(TComponentTag tag) const;
};

/// The file name of a component inside the package's javacard folder ("Header.cap").
const char* ComponentFileName(TComponentTag tag);

/// Reads a CAP file from the bytes of its JAR. False with `reason` set (in words a user can act on) when the bytes
/// are not a JAR this reader takes, a required component is missing or malformed, or a limit is exceeded.
bool ReadCapFile(std::span<const std::uint8_t> jar, TCapFile& cap, std::string& reason, const TCapLimits& limits = {});
/// The same from a file; a file larger than the limit is refused before it is read.
bool ReadCapFile(const std::filesystem::path& path, TCapFile& cap, std::string& reason, const TCapLimits& limits = {});

/// An AID as upper-case hex.
std::string AidHex(std::span<const std::uint8_t> aid);

} // namespace quillon::content
