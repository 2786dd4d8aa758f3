// Reading of --defines files.
#include "DefinesFile.h"

#include "CliOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillon::cli {

namespace {

// Closes the descriptor however the read ends.
struct TFd
{
    // Owned descriptor; a negative value means there is nothing to close.
    int Fd;
    ~TFd()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

} // namespace

bool ReadDefinesFile(const std::string& path, std::vector<std::pair<std::string, std::string>>& defines,
                     std::string& error)
{
    const std::string what = "--defines " + path;
    // The checks look at the file that is read, not at the name, so a file swapped in between cannot slip by.
    TFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.Fd < 0) {
        error = what + ": " + std::strerror(errno);
        return false;
    }
    struct stat info = {};
    if (::fstat(file.Fd, &info) != 0) {
        error = what + ": " + std::strerror(errno);
        return false;
    }
    // Directories, devices and FIFOs are refused here. Because open used O_NONBLOCK, a FIFO with
    // no writer reaches this check instead of blocking the open.
    if (!S_ISREG(info.st_mode)) {
        error = what + ": not a regular file";
        return false;
    }
    // Any group or other read or write bit fails the check. Mode 0640 fails on S_IRGRP and is
    // reported as "mode 0640", while 0600 and 0400 pass; execute bits are not checked.
    constexpr mode_t othersMayAccess = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((info.st_mode & othersMayAccess) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = what + ": other users may read or change it (mode " + mode + "); chmod 600 " + path;
        return false;
    }
    if (info.st_size > MAX_DEFINES_FILE_BYTES) {
        error = what + ": larger than " + std::to_string(MAX_DEFINES_FILE_BYTES) + " bytes";
        return false;
    }

    std::string text;
    char buffer[4096];
    // Reads to end of file and retries a read cut short by a signal (EINTR).
    for (;;) {
        const ssize_t got = ::read(file.Fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = what + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        // The file may grow after fstat.
        if (text.size() > static_cast<size_t>(MAX_DEFINES_FILE_BYTES)) {
            error = what + ": larger than " + std::to_string(MAX_DEFINES_FILE_BYTES) + " bytes";
            return false;
        }
    }

    // Lines are parsed into `found` first and appended only after all of them pass, so a bad line
    // leaves `defines` as it was.
    std::vector<std::pair<std::string, std::string>> found;
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // The count includes skipped lines, so the number in an error is the file's own line. A
        // last line without a newline is still read, and a final newline adds no empty line.
        ++lineNumber;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';')
            continue;
        // The error then starts with "--defines PATH:N".
        if (!ParseDefine(line.substr(first), what + ":" + std::to_string(lineNumber), found, error))
            return false;
    }
    defines.insert(defines.end(), found.begin(), found.end());
    return true;
}

} // namespace quillon::cli
