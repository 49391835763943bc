// Atomic replacement of a file on POSIX: rename(2) over the target, then the folder synced.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void replaceFile(const std::string& source, const std::string& target)
{
    if (::rename(source.c_str(), target.c_str()) != 0) {
        const int e = errno;
        throw PlatformError("cannot replace " + target + ": " + std::strerror(e));
    }
    // The rename is only durable once the folder's entry is on disk; a failure here changes
    // nothing about the replacement itself, so it is not reported.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : target.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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
