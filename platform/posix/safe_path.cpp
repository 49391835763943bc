// The walk from the root that tells whether a folder's path is out of other users' reach.
#include "platform/posix/safe_path.h"

#include "platform/posix/staging.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

bool pathIsOurs(const std::string& path, uid_t uid, bool missingIsOurs, bool sharedLast)
{
    if (path.empty() || path[0] != '/')
        return false;
    Fd level(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (level.fd < 0)
        return false;
    // Whether the level above was a sticky folder others may write to: then the level below
    // must be ours (others cannot rename or remove it there), and may not be the last.
    bool belowSticky = false;
    std::size_t at = 1;
    for (;;) {
        struct stat st { };
        if (::fstat(level.fd, &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        if (st.st_uid != 0 && st.st_uid != uid)
            return false;
        const bool openToOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (openToOthers && (st.st_mode & S_ISVTX) == 0)
            return false;
        belowSticky = openToOthers;

        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            return !belowSticky || sharedLast;
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        at = end;
        if (name == ".")
            continue;
        if (name == "..")
            return false;
        // O_PATH: a level we may pass through but not read (a home folder of 0711) is still seen.
        Fd next(::openat(level.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return errno == ENOENT && missingIsOurs;
        std::swap(level.fd, next.fd);
    }
}

} // namespace platform::posix
