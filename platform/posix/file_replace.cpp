// Atomic replacement of a file on POSIX: rename(2) over the target, then the folder synced; a
// whole file's new content written beside it and renamed over it; the sync of a folder.
#include "platform/platform.h"
#include "platform/posix/staging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void replaceFile(const std::string& source, const std::string& target)
{
    if (::rename(source.c_str(), target.c_str()) != 0) {
        const int e = errno;
        throw PlatformError("cannot replace " + target + ": " + std::strerror(e));
    }
    // The rename is only durable once the folder's entry is on disk; a failure here changes
    // nothing about the replacement itself, so it is not reported.
    try {
        syncFolder(folderOf(target));
    } catch (const PlatformError&) {
    }
}

void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        throw PlatformError("cannot sync the folder " + folder + ": " + std::strerror(e));
    }
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    const int e = errno;
    ::close(fd);
    // EINVAL: the file system keeps no folder to sync (its renames need no sync of ours).
    if (rc != 0 && e != EINVAL)
        throw PlatformError("cannot sync the folder " + folder + ": " + std::strerror(e));
}

ContentWrite replaceFileContent(const std::string& path, const std::string& bytes)
{
    using namespace posix;
    const auto [folder, name] = splitPath(path);
    const Fd dir(openTargetFolder(folder, path));
    // The name itself is examined, never what a link there leads to: written through a link, the
    // new content would land beside (and replace) whatever file its owner chose. A file with a
    // second name is taken: its new content goes to a new file under this name alone, so the other
    // name keeps the old (an installed file is the download under a second name until the next
    // download replaces it).
    struct stat old { };
    const bool replacing = ::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!replacing && errno != ENOENT)
        fail("cannot write", path, errno);
    if (replacing) {
        if (S_ISLNK(old.st_mode))
            throw PlatformError("cannot write " + path + ": it is a link");
        if (S_ISDIR(old.st_mode))
            throw PlatformError("cannot write " + path + ": it is a folder");
        if (!S_ISREG(old.st_mode))
            throw PlatformError("cannot write " + path + ": not a regular file");
        // The read-only mark is honoured even where the system would let us write (root).
        if ((old.st_mode & 0222) == 0
            || ::faccessat(dir.fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            throw PlatformError("cannot write " + path + ": the file is read-only");
    }
    std::string staging;
    // A new file gets the usual permissions (0666 less the umask), a replacement those of the file
    // it replaces, set below.
    Fd out(createStagingFile(dir.fd, name, replacing ? 0600 : 0666, staging));
    if (out.fd < 0) {
        const int e = errno;
        if (replacing && (e == EACCES || e == EPERM || e == EROFS))
            return ContentWrite::FolderRefusesNewFiles;
        fail("cannot write", path, e);
    }
    try {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("cannot write", path, n < 0 ? errno : EIO);
            done += std::size_t(n);
        }
        if (replacing) {
            keepOwner(out.fd, old);
            if (::fchmod(out.fd, old.st_mode & 07777) != 0)
                fail("cannot write", path, errno);
        }
        syncCloseAndRename(out, dir.fd, staging, name, path);
    } catch (...) {
        ::unlinkat(dir.fd, staging.c_str(), 0);
        throw;
    }
    syncOpenFolder(dir.fd); // the rename is done; a folder that cannot be synced changes nothing
    return ContentWrite::Written;
}

} // namespace platform
