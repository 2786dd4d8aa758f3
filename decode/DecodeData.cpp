// Finding the decoding tables at run time, so the same program works installed, relocated and in the build tree.
#include "DecodeData.h"

#include <cstdlib>
#include <system_error>

#ifndef QUILLON_INSTALL_DATADIR
#define QUILLON_INSTALL_DATADIR "/usr/local/share/quillon"
#endif

namespace quillon::decode {

namespace {

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

std::filesystem::path DataFolder()
{
    if (const std::string overridden = Environment("QUILLON_DATA_DIR"); !overridden.empty())
        return overridden;
    // A package installed under another prefix, or the build tree (which copies the tables to share/quillon
    // beside the programs' folders), is found from the program's own place.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = program.parent_path().parent_path() / "share" / "quillon";
        if (std::filesystem::is_directory(beside, ec))
            return beside;
    }
    return QUILLON_INSTALL_DATADIR;
}

std::string UserStatusWordsFile()
{
    std::string config = Environment("XDG_CONFIG_HOME");
    // The base directory specification says a relative value is to be ignored.
    if (config.empty() || config.front() != '/') {
        const std::string home = Environment("HOME");
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    return config + "/quillon/status-words.ini";
}

std::vector<std::filesystem::path> KnownAtrLists()
{
    std::vector<std::filesystem::path> lists;
    if (const std::string home = Environment("HOME"); !home.empty())
        lists.emplace_back(home + "/.cache/smartcard_list.txt");
    lists.emplace_back("/usr/share/pcsc/smartcard_list.txt");
    return lists;
}

} // namespace quillon::decode
