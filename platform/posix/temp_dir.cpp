// The private per-user download folder below the system temp folder ($TMPDIR or /tmp).
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string systemTempFolder()
{
    const char* env = std::getenv("TMPDIR");
    std::string base = (env && *env == '/') ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw PlatformError("temporary folder " + path + ": " + why);
}

} // namespace

std::string tempDir()
{
    // The shared /tmp itself would let another user plant a file or link under a name the
    // updater is about to write, so downloads go to a folder only this user can enter.
    const uid_t uid = geteuid();
    const std::string base = systemTempFolder();
    const std::string path = (base == "/" ? "" : base) + "/updater-" + std::to_string(uid);

    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(path, std::strerror(errno));

    struct stat st { };
    if (lstat(path.c_str(), &st) != 0)
        refuse(path, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse(path, "not a folder (a link or a file is in its place)");
    if (st.st_uid != uid)
        refuse(path, "owned by another user");
    if ((st.st_mode & 077) != 0)
        refuse(path, "other users have access to it");
    return path + "/";
}

} // namespace platform
