// The lock that keeps two updater runs off one program folder on POSIX: flock(2) on the folder.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

class PosixFolderLock final : public FolderLock {
public:
    explicit PosixFolderLock(int fd)
        : m_fd(fd)
    {
    }
    ~PosixFolderLock() override
    {
        if (m_fd >= 0)
            ::close(m_fd); // drops the lock
    }

private:
    int m_fd;
};

} // namespace

std::unique_ptr<FolderLock> tryLockFolder(const std::string& folder)
{
    // The lock sits on the folder's own open description: a process that dies, however it dies,
    // drops it, so no stale lock file can block later runs.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw PlatformError("cannot open " + folder + ": " + std::strerror(errno));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return std::make_unique<PosixFolderLock>(fd);
        if (errno == EINTR)
            continue;
        const int e = errno;
        if (e == EWOULDBLOCK) {
            ::close(fd);
            return nullptr;
        }
        // A file system without flock (some network mounts): running without the lock is
        // better than never updating; the run's own download folder still keeps its files apart.
        ::close(fd);
        return std::make_unique<PosixFolderLock>(-1);
    }
}

} // namespace platform
