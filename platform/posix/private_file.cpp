// A new file only its owner may read or write, for a secret, on POSIX.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Removes the file at `path` when it is still the one `made` describes, not whatever may have
// been put at its name since.
void removeIfStill(const std::string& path, const struct stat& made)
{
    struct stat named { };
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == made.st_dev
        && named.st_ino == made.st_ino)
        ::unlink(path.c_str());
}

} // namespace

void createPrivateFile(const std::string& path, std::string_view bytes)
{
    // O_EXCL: never into anything that is there; with O_CREAT a link at the name counts as there
    // (it is not followed, even when it leads nowhere), and O_NOFOLLOW says so once more. The
    // mode holds from the file's first instant; the umask can only take bits away from it.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        throw PlatformError("cannot create " + path + ": " + std::strerror(errno));
    struct stat made { };
    if (::fstat(fd, &made) != 0) {
        const int e = errno;
        ::close(fd);
        throw PlatformError("cannot create " + path + ": " + std::strerror(e));
    }
    const auto fail = [&](const std::string& why) {
        removeIfStill(path, made);
        ::close(fd);
        throw PlatformError("cannot write " + path + ": " + why);
    };
    // A umask that takes the owner's own bits would leave a file its owner cannot read back: the
    // mode is 0600 whatever the umask. A file system that shows other modes than it is given
    // (FAT) may not keep the file private at all: refused.
    if ((made.st_mode & 07777) != 0600) {
        if (::fchmod(fd, 0600) != 0)
            fail(std::strerror(errno));
        if (::fstat(fd, &made) != 0)
            fail(std::strerror(errno));
        if ((made.st_mode & 07777) != 0600)
            fail("the file system does not keep it readable by its owner alone");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(std::strerror(n < 0 ? errno : EIO));
        done += std::size_t(n);
    }
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        fail(std::strerror(errno));
    if (::close(fd) != 0 && errno != EINTR) {
        const int e = errno;
        removeIfStill(path, made);
        throw PlatformError("cannot write " + path + ": " + std::strerror(e));
    }
}

} // namespace platform
