// The lock that keeps two updater runs off one program folder on POSIX: flock(2) on a lock file
// in the folder that only those who may write the folder can open.
#include "platform/platform.h"
#include "platform/posix/staging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Holds the lock file and the program folder open. While it is held, the installs below the
// folder start from that very folder's descriptor and open every level below it without following
// a link (posix::openTargetFolder).
class PosixFolderLock final : public FolderLock {
public:
    PosixFolderLock(int fd, int dir, const std::string& folder)
        : m_fd(fd)
        , m_dir(dir)
    {
        posix::registerLockedFolder(this, folder, m_dir);
    }
    ~PosixFolderLock() override
    {
        posix::unregisterLockedFolder(this);
        ::close(m_dir);
        if (m_fd >= 0)
            ::close(m_fd); // drops the lock
    }
    PosixFolderLock(const PosixFolderLock&) = delete;
    PosixFolderLock& operator=(const PosixFolderLock&) = delete;

private:
    int m_fd;
    int m_dir;
};

} // namespace

std::unique_ptr<FolderLock> tryLockFolder(const std::string& folder)
{
    const std::string lockPath
        = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + kFolderLockFile;
    const auto refuse = [&](const std::string& why) -> std::unique_ptr<FolderLock> {
        throw PlatformError("cannot lock " + folder + ": the lock file " + lockPath + " " + why);
    };
    posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        throw PlatformError("cannot open " + folder + ": " + std::strerror(errno));
    struct stat folderStat { };
    if (::fstat(dir.fd, &folderStat) != 0)
        throw PlatformError("cannot open " + folder + ": " + std::strerror(errno));

    // A lock anyone could hold would let any user who can read the folder stop every update
    // (flock needs no more than a descriptor open for reading). The lock file is open to those
    // who may write the folder, who may change the program anyway: its owner, and its group when
    // the group may write the folder.
    const mode_t wanted = (folderStat.st_mode & S_IWGRP) != 0 ? 0660 : 0600;
    posix::Fd lock(::openat(
        dir.fd, kFolderLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wanted));
    const bool created = lock.fd >= 0;
    if (!created && errno == EEXIST)
        lock.fd = ::openat(dir.fd, kFolderLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (lock.fd < 0) {
        const int e = errno;
        return refuse(
            e == ELOOP ? "is a link" : std::string("cannot be opened: ") + std::strerror(e));
    }
    struct stat st { };
    if (::fstat(lock.fd, &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse("is no regular file");
    // A second name would make the lock file some other file (whose permissions say nothing of
    // who may write this folder), and a change of its mode a change of that file.
    if (st.st_nlink != 1)
        return refuse("has other names (hard links)");
    if (created) {
        // Made by root in a folder of another user, the lock file is that user's, who can then
        // update too; the umask may have taken the group's bits.
        if (st.st_uid != folderStat.st_uid || st.st_gid != folderStat.st_gid) {
            [[maybe_unused]] const int ignored = ::fchown(
                lock.fd, ::geteuid() == 0 ? folderStat.st_uid : uid_t(-1), folderStat.st_gid);
        }
        [[maybe_unused]] const int ignored = ::fchmod(lock.fd, wanted);
    } else if ((st.st_mode & 0777 & ~wanted) != 0 && ::fchmod(lock.fd, st.st_mode & wanted) != 0) {
        return refuse("may be opened by users who may not write the folder");
    }
    // The descriptors pass to the lock object once it holds them.
    const auto held = [&](bool locked) {
        auto taken = std::make_unique<PosixFolderLock>(locked ? lock.fd : -1, dir.fd, folder);
        if (locked)
            lock.fd = -1;
        dir.fd = -1;
        return taken;
    };
    for (;;) {
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
            return held(true);
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return nullptr;
        // A file system without flock (some network mounts): running without the lock is
        // better than never updating; the run's own download folder still keeps its files apart.
        return held(false);
    }
}

} // namespace platform
