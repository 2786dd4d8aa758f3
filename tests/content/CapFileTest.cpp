// The CAP file reader: the load file data in the order a card takes it, the AIDs, and a table of broken files.
#include "CapFile.h"
#include "CapBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace quillon::content {
namespace {

using test::CapEntries;
using test::CapFileBytes;
using test::TZipEntry;
using test::WriteZip;

// The package AID and two applet AIDs, each applet AID being the package AID plus one last byte.
const TBytes PackageAid = {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01, 0x0C, 0x01};
const TBytes AppletAid = {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01, 0x0C, 0x01, 0x01};
const TBytes SecondAppletAid = {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01, 0x0C, 0x01, 0x02};

// Each component is a tag byte followed by a two-byte big-endian size; the walk skips 3 plus that
// size, so a component stating 00 05 moves the position 8 bytes, and fewer than 3 bytes left ends
// the walk.
std::vector<std::uint8_t> TagsOf(const TBytes& data)
{
    // Walks the concatenated components by their own sizes, as a card does.
    std::vector<std::uint8_t> tags;
    for (std::size_t at = 0; at + 3 <= data.size();
         at += 3 + static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]))
        tags.push_back(data[at]);
    return tags;
}

// The parameter chooses whether the JAR entries are deflated or stored, as the instantiation's
// names say.
class CapFileRead : public ::testing::TestWithParam<bool>
{
};

TEST_P(CapFileRead, ComponentsComeInLoadOrderWithTheAidsOfHeaderAndApplet)
{
    TCapFile cap;
    std::string reason;
    ASSERT_TRUE(ReadCapFile(CapFileBytes(PackageAid, {AppletAid, SecondAppletAid}, 300, GetParam()), cap, reason))
        << reason;
    EXPECT_EQ(cap.PackageAid, PackageAid);
    // The package version read is 1.0.
    EXPECT_EQ(cap.PackageMajor, 1);
    EXPECT_EQ(cap.PackageMinor, 0);
    ASSERT_EQ(cap.AppletAids.size(), 2u);
    // AidHex writes upper-case hex with no spaces; the literal is only split in two.
    EXPECT_EQ(AidHex(cap.AppletAids[1]), "A0000000620301"
                                         "0C0102");

    const TBytes data = cap.LoadFileData();
    // The load order is not the order of the tags: 4 comes before 3, and 5 after 6, 7 and 8.
    EXPECT_EQ(TagsOf(data), (std::vector<std::uint8_t>{1, 2, 4, 3, 6, 7, 8, 5, 9}));
    // Passing true adds component 11 after all the others and changes nothing before it.
    EXPECT_EQ(TagsOf(cap.LoadFileData(true)), (std::vector<std::uint8_t>{1, 2, 4, 3, 6, 7, 8, 5, 9, 11}));

    // The block behind tag C4: a two-byte BER length once the data pass 255 bytes.
    const TBytes block = cap.LoadFileDataBlock();
    ASSERT_GT(data.size(), 255u);
    // Four bytes more than the data: the C4 tag, the 82 length marker and two length bytes.
    ASSERT_EQ(block.size(), data.size() + 4);
    EXPECT_EQ(block[0], 0xC4);
    EXPECT_EQ(block[1], 0x82);
    // The two length bytes are big-endian and give the size of the data.
    EXPECT_EQ(static_cast<std::size_t>(block[2] << 8 | block[3]), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + 4));
}

INSTANTIATE_TEST_SUITE_P(Entries, CapFileRead, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Deflated" : "Stored"; });

TEST(CapFile, LibraryPackageWithoutAppletsAndShortBlockLength)
{
    TCapFile cap;
    std::string reason;
    // No applets makes a package without an Applet component's AIDs, and data small enough for a
    // one-byte length.
    ASSERT_TRUE(ReadCapFile(CapFileBytes(PackageAid, {}, 4), cap, reason)) << reason;
    EXPECT_TRUE(cap.AppletAids.empty());
    const TBytes block = cap.LoadFileDataBlock();
    // Under 130 bytes in all, so the length is at most 127 and fits the single-byte BER form.
    ASSERT_LT(block.size(), 130u);
    // In the short form the byte after the tag is the length itself, which is the block's size
    // minus the tag and length bytes.
    EXPECT_EQ(block[1], block.size() - 2);
}

TEST(CapFile, ReadFromDiskRefusesAFileOverTheLimitBeforeReadingIt)
{
    // The process id keeps concurrent test runs from writing to the same file.
    const std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("reader-test-" + std::to_string(::getpid()) + ".cap");
    const TBytes jar = CapFileBytes(PackageAid, {AppletAid}, 2000, false);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jar.data()), static_cast<std::streamsize>(jar.size()));
    TCapFile cap;
    std::string reason;
    // The default limits accept this file.
    EXPECT_TRUE(ReadCapFile(path, cap, reason)) << reason;
    TCapLimits small;
    small.MaxJarSize = 1000;
    // The same file is refused once MaxJarSize is set to 1000, and the reason names that limit.
    EXPECT_FALSE(ReadCapFile(path, cap, reason, small));
    EXPECT_NE(reason.find("more than the limit of 1000"), std::string::npos) << reason;
    // A path that does not exist fails with a reason saying the file cannot be read.
    EXPECT_FALSE(ReadCapFile(path.string() + ".missing", cap, reason));
    EXPECT_NE(reason.find("cannot read CAP file"), std::string::npos) << reason;
    std::filesystem::remove(path);
}

// One broken JAR: Jar builds its bytes when the test runs, Reason must appear in the refusal, and
// Limits keeps its defaults unless a case sets them.
struct TBrokenCase
{
    const char* Name;
    std::function<TBytes()> Jar;
    const char* Reason; ///< a part of the reason given
    TCapLimits Limits = {};
};

// Starts from the entries of a valid one-applet CAP file and lets the caller change them before
// they are written.
std::vector<TZipEntry> Changed(const std::function<void(std::vector<TZipEntry>&)>& change)
{
    std::vector<TZipEntry> entries = CapEntries(PackageAid, {AppletAid});
    change(entries);
    return entries;
}

// Finds an entry by the file name after its last folder; a name no entry has throws, so a mistyped
// case fails the test instead of changing nothing.
TZipEntry& Entry(std::vector<TZipEntry>& entries, const std::string& file)
{
    for (TZipEntry& e : entries)
        if (e.Name.ends_with("/" + file))
            return e;
    throw std::logic_error("no entry " + file);
}

TBytes Without(const std::string& file)
{
    // Drops every entry whose name ends in "/" plus that file, then writes the rest as a JAR.
    return WriteZip(Changed([&](auto& entries) {
        std::erase_if(entries, [&](const TZipEntry& e) { return e.Name.ends_with("/" + file); });
    }));
}

TBytes With(const std::function<void(std::vector<TZipEntry>&)>& change)
{
    return WriteZip(Changed(change));
}

TCapLimits SmallLoadFile()
{
    TCapLimits limits;
    // 100 bytes is below the load file data of the over-limit case, which is built with 500.
    limits.MaxLoadFileSize = 100;
    return limits;
}

const TBrokenCase BrokenCases[] = {
    {"NotAZip", [] { return TBytes(200, 0x41); }, "not a JAR file: no zip central directory"},
    {"Empty", [] { return TBytes{}; }, "not a JAR file"},
    {"TruncatedBeforeDirectory",
     [] {
         TBytes jar = CapFileBytes(PackageAid, {AppletAid});
         // Cutting 100 bytes near the start moves the central directory back while the end record
         // still gives its old offset, which now lies outside the file.
         jar.erase(jar.begin() + 20, jar.begin() + 120);
         return jar;
     },
     "central directory lies outside the file"},
    {"NoComponents",
     [] {
         // A valid zip whose only entry is a manifest, so no component is present.
         return WriteZip({{"META-INF/MANIFEST.MF", TBytes{'x'}}});
     },
     "holds no CAP file components"},
    {"MissingMethod", [] { return Without("Method.cap"); }, "lacks its Method.cap component"},
    {"MissingHeader", [] { return Without("Header.cap"); }, "lacks its Header.cap component"},
    {"CrcMismatch", [] { return With([](auto& e) { Entry(e, "Class.cap").CrcXor = 1; }); },
     "Class.cap fails its CRC check"},
    {"InflatesShort", [] { return With([](auto& e) { Entry(e, "Method.cap").SizeDelta = 40; }); },
     "does not inflate to its stated size"},
    {"InflatesLong", [] { return With([](auto& e) { Entry(e, "Method.cap").SizeDelta = -4; }); },
     "does not inflate to its stated size"},
    {"UnknownMethod", [] { return With([](auto& e) { Entry(e, "Import.cap").Method = 12; }); },
     "compression method 12"},
    {"Encrypted", [] { return With([](auto& e) { Entry(e, "Import.cap").Flags = 1; }); }, "Import.cap is encrypted"},
    {"WrongComponentTag", [] { return With([](auto& e) { Entry(e, "Class.cap").Data[0] = 7; }); },
     "Class.cap does not start with its tag 6"},
    {"WrongComponentSize", [] { return With([](auto& e) { Entry(e, "Directory.cap").Data.push_back(0); }); },
     "Directory.cap states a size of 8 bytes but has 9"},
    {"BadMagic", [] { return With([](auto& e) { Entry(e, "Header.cap").Data[3] = 0xCA; }); }, "magic DECAFFED"},
    {"PackageAidTooShort",
     [] {
         return With([](auto& e) {
             TBytes& h = Entry(e, "Header.cap").Data;
             h[12] = 3; // AID length, then a shorter header so the component stays consistent
             h.resize(12 + 1 + 3);
             // The stated size now counts the 13 bytes after the tag and two size bytes of the 16
             // kept; only the low size byte is rewritten.
             h[2] = static_cast<std::uint8_t>(h.size() - 3);
         });
     },
     "no package AID of 5 to 16 bytes"},
    {"AppletAidPastTheEnd",
     [] {
         return With([](auto& e) {
             TBytes& a = Entry(e, "Applet.cap").Data;
             a[3] = 2; // two applets announced, one present
         });
     },
     "applet 2 has no AID"},
    {"TwoPackages",
     [] {
         return With([](auto& e) {
             // A copy of the Import entry moved to another package's folder and turned into a
             // tag-10 component of two zero bytes, so the JAR holds components of two packages.
             TZipEntry other = Entry(e, "Import.cap");
             other.Name = "org/other/javacard/Export.cap";
             other.Data = test::Component(10, TBytes(2, 0));
             e.push_back(other);
         });
     },
     "more than one package"},
    {"LoadFileOverLimit", [] { return CapFileBytes(PackageAid, {AppletAid}, 500); },
     "larger than the limit of 100 bytes", SmallLoadFile()},
};

class CapFileBroken : public ::testing::TestWithParam<TBrokenCase>
{
};

TEST_P(CapFileBroken, IsRefusedWithItsReason)
{
    TCapFile cap;
    std::string reason;
    // Each case's Limits go to the reader together with its bytes.
    EXPECT_FALSE(ReadCapFile(GetParam().Jar(), cap, reason, GetParam().Limits));
    EXPECT_NE(reason.find(GetParam().Reason), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Jars, CapFileBroken, ::testing::ValuesIn(BrokenCases),
                         [](const auto& i) { return std::string(i.param.Name); });

} // namespace
} // namespace quillon::content
