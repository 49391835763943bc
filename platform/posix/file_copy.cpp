// Copying a downloaded file over an installed one on POSIX: a synced copy beside the target (or,
// on the same file system, a second name of the download itself), renamed over it.
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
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
    std::string staging(1, '.');
    staging.append(name, 0, keep);
    return staging.append(kStagingMark);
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

// A staging name (`prefix` + six letters or digits) that was free when this looked, or "" when
// the system gives no random bytes.
std::string randomStagingName(const std::string& prefix)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        return {};
    std::string name = prefix;
    for (const unsigned char b : bytes)
        name += kLetters[b % (sizeof kLetters - 1)];
    return name;
}

// Gives the downloaded file itself a second name beside the target and renames that over the
// target, when both lie on one file system: the data is then written to the disk once and never
// copied (a 1 GiB file costs no second gigabyte). Only for a regular source with no other name
// (never a file that already has a name somewhere else). Returns false, leaving nothing behind,
// when the file system takes no such name (another file system, no hard links); the caller then
// copies. Throws PlatformError once the name was given; the target is then unchanged.
bool linkOver(const std::string& source, const struct stat& sourceStat, const std::string& target,
    const struct stat* replaced, const std::string& stagingPrefix, FolderSync folderSync)
{
    if (!S_ISREG(sourceStat.st_mode) || sourceStat.st_nlink != 1)
        return false;
    std::string staging;
    for (int attempt = 0; staging.empty() && attempt < 100; ++attempt) {
        std::string candidate = randomStagingName(stagingPrefix);
        if (candidate.empty())
            return false;
        if (::link(source.c_str(), candidate.c_str()) == 0)
            staging = std::move(candidate);
        else if (errno != EEXIST)
            return false;
    }
    if (staging.empty())
        return false;
    try {
        // The new name's own descriptor (never a link followed), checked to be the downloaded
        // file: its permissions, owner and sync go to what will be renamed over the target.
        Fd out;
        out.fd = ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (out.fd < 0)
            fail("cannot write beside", target, errno);
        struct stat stagedStat { };
        if (::fstat(out.fd, &stagedStat) != 0)
            fail("cannot write beside", target, errno);
        if (stagedStat.st_dev != sourceStat.st_dev || stagedStat.st_ino != sourceStat.st_ino)
            throw PlatformError("cannot replace " + target + ": its staging file was changed");
        const mode_t mode = (replaced ? replaced->st_mode : sourceStat.st_mode) & 07777;
        if (::fchmod(out.fd, mode) != 0)
            fail("cannot set the permissions of", staging, errno);
        if (replaced)
            restoreFileOwner(staging, replaced->st_uid, replaced->st_gid);
        // As for a copy: the whole content (and its permissions) reach the disk before the
        // target's name does.
        if (::fsync(out.fd) != 0)
            fail("cannot write", staging, errno);
        if (folderSync == FolderSync::Now)
            replaceFile(staging, target);
        else if (::rename(staging.c_str(), target.c_str()) != 0)
            fail("cannot replace", target, errno);
    } catch (...) {
        ::unlink(staging.c_str());
        throw;
    }
    return true;
}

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
    const std::string stagingPrefix
        = target.substr(0, slash == std::string::npos ? 0 : slash + 1) + stagingName(name);
    if (linkOver(source, sourceStat, target, replacing ? &targetStat : nullptr, stagingPrefix,
            folderSync))
        return;
    std::string temp = stagingPrefix + "XXXXXX";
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
