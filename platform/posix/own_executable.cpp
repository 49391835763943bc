// Replacing the running program's own file on POSIX.
#include "platform/platform.h"

#include <string>
#include <sys/stat.h>

namespace platform {

bool isOwnExecutable(const std::string& path)
{
    // The same file, whatever name leads to it: a link or a second path in the program folder
    // must not let the running program's file be written in place.
    struct stat self { };
    struct stat other { };
    return ::stat("/proc/self/exe", &self) == 0 && ::stat(path.c_str(), &other) == 0
        && self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

void copyOverOwnExecutable(const std::string& source, const std::string& target)
{
    // A rename over a running program is safe here: the running process keeps its old file open
    // until it ends, and the next start runs the new one. Writing into it in place would fail
    // (ETXTBSY) or corrupt the running code.
    copyFileOver(source, target);
}

} // namespace platform
