// CAP files made in the tests: a small zip writer (stored or deflated entries) and the components of a package
// with a few applets, so that no binary file is committed and each test can break the part it is about.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

using TCapBytes = std::vector<std::uint8_t>;

/// One JAR entry as the test wants it written; the fields after Data let a test damage it.
struct TZipEntry
{
    std::string Name;
    TCapBytes Data;
    bool Deflate = false;
    std::uint16_t Method = 0xFFFF; ///< written as the method when not 0xFFFF
    std::int64_t SizeDelta = 0;    ///< added to the uncompressed size written
    std::uint32_t CrcXor = 0;      ///< applied to the CRC written
    std::uint16_t Flags = 0;
};

inline void PutU16(TCapBytes& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void PutU32(TCapBytes& out, std::uint32_t v)
{
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}

inline TCapBytes RawDeflate(const TCapBytes& data)
{
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    TCapBytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

/// A zip file of the entries, local headers first, then the central directory.
inline TCapBytes WriteZip(const std::vector<TZipEntry>& entries)
{
    TCapBytes out;
    TCapBytes directory;
    for (const TZipEntry& e : entries) {
        const TCapBytes packed = e.Deflate ? RawDeflate(e.Data) : e.Data;
        const std::uint16_t method = e.Method != 0xFFFF ? e.Method : (e.Deflate ? 8 : 0);
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0L, e.Data.data(), static_cast<uInt>(e.Data.size()))) ^ e.CrcXor;
        const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(e.Data.size()) + e.SizeDelta);
        const auto offset = static_cast<std::uint32_t>(out.size());
        auto common = [&](TCapBytes& to) {
            PutU16(to, 20);
            PutU16(to, e.Flags);
            PutU16(to, method);
            PutU32(to, 0); // time and date
            PutU32(to, crc);
            PutU32(to, static_cast<std::uint32_t>(packed.size()));
            PutU32(to, size);
            PutU16(to, static_cast<std::uint32_t>(e.Name.size()));
            PutU16(to, 0);
        };
        PutU32(out, 0x04034b50);
        common(out);
        out.insert(out.end(), e.Name.begin(), e.Name.end());
        out.insert(out.end(), packed.begin(), packed.end());

        PutU32(directory, 0x02014b50);
        PutU16(directory, 20);
        common(directory);
        PutU16(directory, 0); // comment
        PutU16(directory, 0); // disk
        PutU16(directory, 0); // internal attributes
        PutU32(directory, 0); // external attributes
        PutU32(directory, offset);
        directory.insert(directory.end(), e.Name.begin(), e.Name.end());
    }
    const auto directoryAt = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    PutU32(out, 0x06054b50);
    PutU32(out, 0);
    PutU16(out, static_cast<std::uint32_t>(entries.size()));
    PutU16(out, static_cast<std::uint32_t>(entries.size()));
    PutU32(out, static_cast<std::uint32_t>(directory.size()));
    PutU32(out, directoryAt);
    PutU16(out, 0);
    return out;
}

/// A component: its tag, its big-endian u2 size, its contents.
inline TCapBytes Component(std::uint8_t tag, const TCapBytes& info)
{
    TCapBytes out{tag, static_cast<std::uint8_t>(info.size() >> 8), static_cast<std::uint8_t>(info.size())};
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

/// The components of a package with these applets, as JAR entries under com/example/javacard. `filler` bytes of
/// method code make the file as large as a test needs.
inline std::vector<TZipEntry> CapEntries(const TCapBytes& packageAid, const std::vector<TCapBytes>& appletAids,
                                         std::size_t filler = 16, bool deflate = true)
{
    TCapBytes header{0xDE, 0xCA, 0xFF, 0xED, 0x01,
                     0x02, 0x04, 0x00, 0x01, static_cast<std::uint8_t>(packageAid.size())};
    header.insert(header.end(), packageAid.begin(), packageAid.end());
    TCapBytes applet{static_cast<std::uint8_t>(appletAids.size())};
    for (const TCapBytes& aid : appletAids) {
        applet.push_back(static_cast<std::uint8_t>(aid.size()));
        applet.insert(applet.end(), aid.begin(), aid.end());
        applet.push_back(0x00);
        applet.push_back(0x10);
    }
    TCapBytes method;
    for (std::size_t i = 0; i < filler; ++i)
        method.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
    const std::string folder = "com/example/javacard/";
    std::vector<TZipEntry> entries = {
        {"META-INF/MANIFEST.MF", TCapBytes{'M', 'a', 'n', 'i', 'f', 'e', 's', 't', '\n'}},
        {folder + "Header.cap", Component(1, header), deflate},
        {folder + "Directory.cap", Component(2, TCapBytes(8, 0x22)), deflate},
        {folder + "Import.cap", Component(4, TCapBytes(5, 0x44)), deflate},
        {folder + "ConstantPool.cap", Component(5, TCapBytes(6, 0x55)), deflate},
        {folder + "Class.cap", Component(6, TCapBytes(7, 0x66)), deflate},
        {folder + "Method.cap", Component(7, method), deflate},
        {folder + "StaticField.cap", Component(8, TCapBytes(4, 0x88)), deflate},
        {folder + "RefLocation.cap", Component(9, TCapBytes(3, 0x99)), deflate},
        {folder + "Descriptor.cap", Component(11, TCapBytes(9, 0xBB)), deflate},
    };
    if (!appletAids.empty())
        entries.push_back({folder + "Applet.cap", Component(3, applet), deflate});
    return entries;
}

inline TCapBytes CapFileBytes(const TCapBytes& packageAid, const std::vector<TCapBytes>& appletAids,
                              std::size_t filler = 16, bool deflate = true)
{
    return WriteZip(CapEntries(packageAid, appletAids, filler, deflate));
}

} // namespace quillon::test
