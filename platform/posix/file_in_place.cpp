// Rewriting a file in place on POSIX, for a writable file in a folder that takes no new files,
// and the question whether a folder takes new files at all.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool folderRefusesNewFiles(const std::string& folder)
{
    // The effective ids are what open(2) checks; EPERM comes from an immutable folder, EROFS from
    // a read-only mount: both stop root too.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

void writeFileInPlace(const std::string& path, const std::string& bytes)
{
    int fd = -1;
    const auto fail = [&](int e) {
        if (fd >= 0)
            ::close(fd);
        throw PlatformError("cannot write " + path + " in place: " + std::strerror(e));
    };
    // No O_CREAT: only a file that is there is rewritten. O_NOFOLLOW: a link there is not followed
    // out of its folder. O_NONBLOCK: a FIFO in its place does not hang the open (refused below).
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        fail(errno);
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        fail(errno);
    if (!S_ISREG(st.st_mode))
        fail(EINVAL);
    // A second name makes the file some other file too (one its owner may not let us write):
    // written in place, that file would take the bytes.
    if (st.st_nlink != 1) {
        ::close(fd);
        throw PlatformError(
            "cannot write " + path + " in place: the file has other names (hard links)");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO);
        done += std::size_t(n);
    }
    // Cut only after the new bytes are written: a crash between leaves the new text followed by
    // the old tail, never an empty file.
    if (::ftruncate(fd, off_t(bytes.size())) != 0)
        fail(errno);
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR)
        fail(errno);
}

} // namespace platform
