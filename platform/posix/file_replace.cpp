// Atomic replacement of a file on POSIX: rename(2) over the target, then the folder synced; the
// sync of a folder.
#include "platform/platform.h"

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

void restoreFileOwner(const std::string& path, unsigned owner, unsigned group)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return;
    if (st.st_uid == owner && st.st_gid == group)
        return;
    // Only a privileged writer changed the owner, and only it may give the file back.
    [[maybe_unused]] const int ignored
        = ::chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

} // namespace platform
