// Copying a downloaded file over an installed one on POSIX: a synced copy beside the target (or,
// on the same file system, a second name of the download itself), renamed over it, every step
// relative to the target's open folder and on descriptors, never through a name another user may
// have swapped.
#include "platform/platform.h"
#include "platform/posix/staging.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

using namespace posix;

namespace {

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

// Gives the downloaded file itself a second name beside the target and renames that over the
// target, when both lie on one file system: the data is then written to the disk once and never
// copied (a 1 GiB file costs no second gigabyte). Only for a regular source with no other name
// (never a file that already has a name somewhere else). Returns false, leaving nothing behind,
// when the file system takes no such name (another file system, no hard links); the caller then
// copies. Throws PlatformError once the name was given; the target is then unchanged.
//
// With SourceData::Synced the caller has made the source's data, size and permissions durable
// (syncFileData) and written nothing to it since. The new name then needs no sync of its own
// unless it changes the inode: a second name and the renames add only entries of the folder,
// which the folder's sync makes durable (FolderSync::Now here, else the caller's barrier), and a
// crash before that leaves the old file under the target's name, never an empty one. Permissions
// or an owner taken from the replaced file are metadata the earlier sync did not cover, so the
// inode is synced then before its rename, as it always is without the promise.
bool linkOver(const struct stat& sourceStat, const std::string& source, int dir,
    const std::string& name, const std::string& target, const struct stat* replaced,
    FolderSync folderSync, SourceData sourceData)
{
    if (!S_ISREG(sourceStat.st_mode) || sourceStat.st_nlink != 1)
        return false;
    const std::string prefix = stagingName(name);
    std::string staging;
    for (int attempt = 0; staging.empty() && attempt < 100; ++attempt) {
        std::string candidate = randomStagingName(prefix);
        if (candidate.empty())
            return false;
        if (::linkat(AT_FDCWD, source.c_str(), dir, candidate.c_str(), 0) == 0)
            staging = std::move(candidate);
        else if (errno != EEXIST)
            return false;
    }
    if (staging.empty())
        return false;
    try {
        // The new name's own descriptor (no link followed), checked to be the downloaded file
        // itself: the name could have been swapped since the link was made. Its owner,
        // permissions and sync then go to what will be renamed over the target, never through a
        // name in the folder.
        const Fd out(
            ::openat(dir, staging.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat staged { };
        if (out.fd < 0 || ::fstat(out.fd, &staged) != 0 || !S_ISREG(staged.st_mode)
            || !sameFile(staged, sourceStat))
            throw PlatformError("cannot replace " + target + ": its staging file was changed");
        // Only what differs is changed, so that an inode synced beforehand stays as it was
        // synced. A change of owner may clear the set-user-ID bits: the permissions are set
        // again after one.
        const bool ownerChanged
            = replaced && (staged.st_uid != replaced->st_uid || staged.st_gid != replaced->st_gid);
        if (ownerChanged)
            keepOwner(out.fd, *replaced);
        const mode_t mode = (replaced ? replaced->st_mode : sourceStat.st_mode) & 07777;
        const bool modeChanged = ownerChanged || (staged.st_mode & 07777) != mode;
        if (modeChanged && ::fchmod(out.fd, mode) != 0)
            fail("cannot set the permissions of", target, errno);
        // As for a copy: the whole content (and its permissions) reach the disk before the
        // target's name does; here by this sync unless the caller's sync already put them there.
        if ((sourceData == SourceData::Unsynced || modeChanged) && ::fsync(out.fd) != 0)
            fail("cannot write", target, errno);
        renameOwnStaging(dir, staging, name, sourceStat, target);
    } catch (...) {
        ::unlinkat(dir, staging.c_str(), 0);
        throw;
    }
    if (folderSync == FolderSync::Now)
        syncOpenFolder(dir); // the rename is done; a folder that cannot be synced changes nothing
    return true;
}

} // namespace

bool syncFileData(const std::string& path)
{
    // O_NONBLOCK: a FIFO put at the name would otherwise hold the open; it is refused below.
    const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        fail("cannot sync", path, errno);
    struct stat st { };
    if (::fstat(file.fd, &st) != 0)
        fail("cannot sync", path, errno);
    if (!S_ISREG(st.st_mode))
        throw PlatformError("cannot sync " + path + ": not a regular file");
    int rc;
    do
        rc = ::fsync(file.fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        fail("cannot sync", path, errno);
    return true;
}

void copyFileOver(const std::string& source, const std::string& target, FolderSync folderSync,
    SourceData sourceData)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        fail("cannot read", source, errno);
    struct stat sourceStat { };
    if (::fstat(in.fd, &sourceStat) != 0)
        fail("cannot read", source, errno);

    const auto [folder, name] = splitPath(target);
    const Fd dir(openTargetFolder(folder, target));
    // The name itself, never what a link there leads to: a link at the target's name is replaced
    // by the new file like a missing file (the rename replaces the link, not its target), and no
    // owner or permission is taken from the file it points to.
    struct stat targetStat { };
    bool replacing = ::fstatat(dir.fd, name.c_str(), &targetStat, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && S_ISLNK(targetStat.st_mode))
        replacing = false;
    else if (replacing && !S_ISREG(targetStat.st_mode))
        throw PlatformError("cannot replace " + target + ": not a regular file");
    const struct stat* replaced = replacing ? &targetStat : nullptr;

    if (linkOver(sourceStat, source, dir.fd, name, target, replaced, folderSync, sourceData))
        return;
    // A copy is new data, synced below whatever was promised of the source.
    std::string temp;
    Fd out(createStagingFile(dir.fd, name, 0600, temp));
    if (out.fd < 0)
        fail("cannot write beside", target, errno);
    try {
        copyData(in.fd, out.fd, source);
        if (replaced)
            keepOwner(out.fd, *replaced);
        const mode_t mode = (replaced ? replaced->st_mode : sourceStat.st_mode) & 07777;
        if (::fchmod(out.fd, mode) != 0)
            fail("cannot set the permissions of", target, errno);
        // The new content (and its permissions) reach the disk before the name does: a crash
        // after the rename finds the whole new file under the target's name, never a part of it.
        syncCloseAndRename(out, dir.fd, temp, name, target);
    } catch (...) {
        ::unlinkat(dir.fd, temp.c_str(), 0);
        throw;
    }
    // The rename is done; a folder that cannot be synced changes nothing.
    if (folderSync == FolderSync::Now)
        syncOpenFolder(dir.fd);
}

int removeStaleStagingFiles(const std::string& folder)
{
    // Reached as an install reaches it (never through a link below a locked program folder, nor
    // at the folder itself), so that no file outside is taken for one of ours.
    int opened = -1;
    try {
        opened = openTargetFolder(folder, folder);
    } catch (const PlatformError&) {
        return 0;
    }
    const Fd held(opened);
    // The listing takes a descriptor of its own (closedir closes it); every removal is relative
    // to the held one.
    const int listed = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return 0;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isStagingName(entry->d_name))
            continue;
        struct stat st { };
        // A link or a folder of that name is not ours to remove; unlinkat never follows a link.
        if (::fstatat(held.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(held.fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace platform
