// The private per-user download folder: below $XDG_RUNTIME_DIR when the session has one, else
// below the system temp folder ($TMPDIR or /tmp), with a fresh folder when the usual name is taken;
// each checked from the root down.
#include "platform/platform.h"
#include "platform/posix/safe_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// $TMPDIR when no one but root and this user can change where its path leads (a link or another
// user's folder on the way would let that user see or steer the downloads), else /tmp.
std::string systemTempFolder(uid_t uid)
{
    const char* env = std::getenv("TMPDIR");
    if (env && *env == '/') {
        std::string folder = withoutTrailingSlashes(env);
        if (posix::pathIsOurs(folder, uid, false, true))
            return folder;
    }
    return "/tmp";
}

std::string joined(const std::string& base, const std::string& name)
{
    return (base == "/" ? "" : base) + "/" + name;
}

// A real folder (no link), owned by `uid`, that no other user can enter or change.
bool isPrivateFolder(const std::string& path, uid_t uid)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid
        && (st.st_mode & 077) == 0;
}

// `path` made (mode 0700) or found, and private. Anything else in its place is left alone.
bool privateFolderAt(const std::string& path, uid_t uid)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path, uid);
}

// A folder of ours from an earlier run that found the usual name taken: only this user (or root)
// can have made a private folder owned by this user, so it is as safe as a new one and saves
// leaving a new folder behind on every run.
std::string earlierFallback(const std::string& base, const std::string& prefix, uid_t uid)
{
    DIR* dir = ::opendir(base.c_str());
    if (!dir)
        return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = joined(base, name);
        if (isPrivateFolder(path, uid)) {
            found = path;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

std::string tempDir()
{
    // The shared /tmp itself would let another user plant a file or link under a name the
    // updater is about to write, so downloads go to a folder only this user can enter.
    const uid_t uid = ::geteuid();

    // The session's runtime folder is this user's alone (made by the login manager, 0700), so
    // no other user can have taken a name in it; every folder above it is checked as well, since
    // a link or another user's folder on the way lets that user swap the whole path.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        const std::string folder = withoutTrailingSlashes(runtime);
        const std::string path = joined(folder, "updater");
        if (isPrivateFolder(folder, uid) && posix::pathIsOurs(folder, uid, false)
            && privateFolderAt(path, uid))
            return path + "/";
    }

    // Anyone can create a name in the system temp folder: when another user holds the usual
    // name (or it is a link, a file, or open to others), a fresh folder of our own is taken
    // rather than giving up, so nobody can stop the updates by creating it first.
    const std::string base = systemTempFolder(uid);
    const std::string prefix = "updater-" + std::to_string(uid);
    const std::string usual = joined(base, prefix);
    if (privateFolderAt(usual, uid))
        return usual + "/";

    const std::string fallbackPrefix = prefix + "-";
    std::string fallback = earlierFallback(base, fallbackPrefix, uid);
    if (fallback.empty()) {
        std::string pattern = joined(base, fallbackPrefix + "XXXXXX");
        if (!::mkdtemp(pattern.data()))
            throw PlatformError("temporary folder " + usual
                + ": taken or unsafe, and no other "
                  "could be made in "
                + base + ": " + std::strerror(errno));
        fallback = pattern;
    }
    return fallback + "/";
}

} // namespace platform
