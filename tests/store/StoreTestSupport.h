// Helpers shared by the store tests: hex literals and scratch folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace quillon::test {

// Reads pairs of hex digits in either case, high half first, and skips every other character. A
// trailing odd digit is dropped. For example, "0d 00" gives the two bytes 13 and 0.
inline std::string FromHex(std::string_view hex)
{
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue; // blanks group the bytes for reading
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(std::string_view bytes)
{
    // Writes two upper-case digits per byte, high half first.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // When the file cannot be opened, the stream gives no characters, so a missing file reads as
    // an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes)
{
    // Truncating replaces any earlier contents completely, so a shorter write leaves no old bytes
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A fresh folder under the system's temporary folder, removed with everything in it at the end of the test.
class TScratchDir
{
public:
    TScratchDir()
    {
        std::random_device rd;
        // Two random numbers make the folder name, so that separate runs are unlikely to share a
        // folder.
        path_ =
            std::filesystem::temp_directory_path() / ("quillon-store-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TScratchDir()
    {
        std::error_code ec;
        // Owner permissions are added first, so a folder a test left without them can still be
        // emptied. The error code keeps the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // This returns a string, so tests can join it with text and pass it wherever a std::string
    // path is taken.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace quillon::test
