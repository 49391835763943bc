// Copying a downloaded file over an installed one on POSIX: a synced copy beside the target,
// renamed over it.
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw PlatformError(what + " " + path + ": " + std::strerror(error));
}

// The data of `in` into `out`: in the kernel where it can, through a buffer where it cannot.
void copyData(int in, int out, const std::string& source)
{
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0)
            return;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            fail("cannot copy", source, errno);
        break; // this pair of files cannot be copied in the kernel
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read", source, errno);
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fail("cannot write beside", source, errno);
            }
            done += w;
        }
    }
}

// Marks the staging files of copyFileOver, so a later run can tell them from the user's files.
const char kStagingMark[] = ".~upd";

// "." + name + ".~upd", the name cut short (at a character boundary) so that the staging file's
// name, with the six characters mkstemp adds, stays within NAME_MAX even for a 255-byte name.
std::string stagingName(const std::string& name)
{
    std::size_t keep = std::min<std::size_t>(name.size(), 200);
    while (
        keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + kStagingMark;
}

bool isStagingName(const std::string& name)
{
    const std::size_t markSize = sizeof kStagingMark - 1;
    if (name.size() < 1 + markSize + 6 || name[0] != '.')
        return false;
    if (name.compare(name.size() - 6 - markSize, markSize, kStagingMark) != 0)
        return false;
    return std::all_of(name.end() - 6, name.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

void copyFileOver(const std::string& source, const std::string& target, FolderSync folderSync)
{
    Fd in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        fail("cannot read", source, errno);
    struct stat sourceStat { };
    if (::fstat(in.fd, &sourceStat) != 0)
        fail("cannot read", source, errno);

    struct stat targetStat { };
    const bool replacing = ::stat(target.c_str(), &targetStat) == 0;
    if (replacing && !S_ISREG(targetStat.st_mode))
        throw PlatformError("cannot replace " + target + ": not a regular file");

    const std::size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = target.substr(0, slash == std::string::npos ? 0 : slash + 1)
        + stagingName(name) + "XXXXXX";
    Fd out;
    out.fd = ::mkstemp(temp.data());
    if (out.fd < 0)
        fail("cannot write beside", target, errno);
    try {
        copyData(in.fd, out.fd, source);
        const mode_t mode = (replacing ? targetStat.st_mode : sourceStat.st_mode) & 07777;
        if (::fchmod(out.fd, mode) != 0)
            fail("cannot set the permissions of", temp, errno);
        if (replacing)
            restoreFileOwner(temp, targetStat.st_uid, targetStat.st_gid);
        // The new content (and its permissions) reach the disk before the name does: a crash
        // after the rename finds the whole new file under the target's name, never a part of it.
        if (::fsync(out.fd) != 0)
            fail("cannot write", temp, errno);
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            fail("cannot write", temp, errno);
        if (folderSync == FolderSync::Now) {
            replaceFile(temp, target);
        } else if (::rename(temp.c_str(), target.c_str()) != 0) {
            fail("cannot replace", target, errno);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

int removeStaleStagingFiles(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    const int dirFd = ::dirfd(dir);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isStagingName(entry->d_name))
            continue;
        struct stat st { };
        // A link or a folder of that name is not ours to remove; unlinkat never follows a link.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace platform
