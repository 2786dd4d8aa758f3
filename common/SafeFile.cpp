// POSIX file handling for the collection and exported scripts.
#include "SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

constexpr int MaxTempNameAttempts = 100;

std::string Reason(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error, std::size_t maxSize)
{
    contents.clear();
    // Without O_NONBLOCK, opening a FIFO waits until some writer opens it too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = Reason("cannot open " + path, errno);
        return false;
    }
    const auto fail = [&](const std::string& reason) {
        error = reason;
        contents.clear();
        ::close(fd);
        return false;
    };
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot read " + path + ": not a regular file");
    const std::string tooLarge = "cannot read " + path + ": larger than " + std::to_string(maxSize) + " bytes";
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxSize)
        return fail(tooLarge);
    std::size_t done = 0;
    try {
        // One byte more than the size, so the read that finds the end needs no larger buffer.
        contents.resize(static_cast<std::size_t>(st.st_size) + 1);
    } catch (const std::bad_alloc&) {
        return fail("cannot read " + path + ": not enough memory");
    }
    // A file that grows meanwhile is read to its new end, up to the limit; one that shrinks, to where it stops.
    for (;;) {
        if (done == contents.size()) {
            if (done > maxSize)
                return fail(tooLarge);
            try {
                contents.resize(std::min(contents.size() + 65536, maxSize + 1));
            } catch (const std::bad_alloc&) {
                return fail("cannot read " + path + ": not enough memory");
            }
        }
        const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Reason("cannot read " + path, errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > maxSize)
        return fail(tooLarge);
    contents.resize(done);
    ::close(fd);
    return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string& error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    const std::string targetName = target.string();
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";

    struct stat old = {};
    const bool hadOld = ::stat(targetName.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < MaxTempNameAttempts; ++attempt) {
        temp = targetName + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            error = Reason("cannot create a file in " + folder.string(), errno);
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot create a file in " + folder.string() + ": too many leftover temporary files";
        return false;
    }

    // The temporary file is gone after a failure and means nothing to the user: the reasons name `path`.
    const auto fail = [&](const std::string& what) {
        error = Reason(what, errno);
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    if (!WriteAll(fd, contents))
        return fail("cannot write " + path);
    if (hadOld)
        ::fchmod(fd, old.st_mode & 07777);
    if (::fsync(fd) != 0)
        return fail("cannot flush " + path);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail("cannot close " + path);
    if (::rename(temp.c_str(), targetName.c_str()) != 0)
        return fail("cannot replace " + targetName);

    // The rename itself reaches the disk only with the folder; the new contents are already safe, so a failure
    // here is not worth reporting.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace quillon
