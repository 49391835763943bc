// The staging files beside a program file on POSIX: random names, exclusive creation relative to
// the target's open folder, the owner set on the descriptor, and the check before the rename.
#include "platform/posix/staging.h"

#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

namespace {

// Marks the staging files, so a later run can tell them from the user's files.
const char kStagingMark[] = ".~upd";

} // namespace

Fd::~Fd()
{
    if (fd >= 0)
        ::close(fd);
}

void fail(const std::string& what, const std::string& path, int error)
{
    throw PlatformError(what + " " + path + ": " + std::strerror(error));
}

std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return { ".", path };
    return { slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1) };
}

namespace {

struct LockedFolder {
    const void* owner;
    // The folder's path in the spellings a caller is likely to use, as components: as the lock
    // was asked for and as the system resolves it.
    std::vector<std::vector<std::string>> forms;
    int dir;
};

std::mutex& lockedFoldersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<LockedFolder>& lockedFolders()
{
    static std::vector<LockedFolder> folders;
    return folders;
}

// The components of `path`, taken from the current folder when it is relative, without the empty
// ones and "." (which name no other folder); std::nullopt when the current folder has no name.
std::optional<std::vector<std::string>> componentsOf(const std::string& path)
{
    std::string full;
    if (path.empty() || path[0] != '/') {
        std::vector<char> current(PATH_MAX);
        if (!::getcwd(current.data(), current.size()))
            return std::nullopt;
        full = current.data();
        full += '/';
    }
    full += path;
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < full.size();) {
        const std::size_t end = std::min(full.find('/', at), full.size());
        if (end > at && full.compare(at, end - at, ".") != 0)
            parts.push_back(full.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The locked program folder that the path `parts` lies in (the one highest up, so that the walk
// below it covers the most levels), opened anew from the lock's descriptor (a description of its
// own, whose reads move no one else's position); `depth` says how many of `parts` name it.
// std::nullopt when the path lies in none; -1 with errno set when the folder cannot be opened.
std::optional<int> openLockedFolder(const std::vector<std::string>& parts, std::size_t& depth)
{
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    const LockedFolder* found = nullptr;
    for (const LockedFolder& locked : lockedFolders()) {
        for (const std::vector<std::string>& form : locked.forms) {
            if (form.size() <= parts.size() && (!found || form.size() < depth)
                && std::equal(form.begin(), form.end(), parts.begin())) {
                found = &locked;
                depth = form.size();
            }
        }
    }
    if (!found)
        return std::nullopt;
    return ::openat(found->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

void registerLockedFolder(const void* owner, const std::string& folder, int dir)
{
    LockedFolder entry { owner, {}, dir };
    if (std::optional<std::vector<std::string>> asked = componentsOf(folder))
        entry.forms.push_back(std::move(*asked));
    if (char* const resolved = ::realpath(folder.c_str(), nullptr)) {
        std::optional<std::vector<std::string>> real = componentsOf(resolved);
        std::free(resolved);
        if (real && (entry.forms.empty() || *real != entry.forms.front()))
            entry.forms.push_back(std::move(*real));
    }
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    lockedFolders().push_back(std::move(entry));
}

void unregisterLockedFolder(const void* owner)
{
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    std::vector<LockedFolder>& folders = lockedFolders();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                      [&](const LockedFolder& f) { return f.owner == owner; }),
        folders.end());
}

int openTargetFolder(const std::string& folder, const std::string& target)
{
    std::vector<std::string> parts;
    std::size_t depth = 0;
    std::optional<int> start;
    if (std::optional<std::vector<std::string>> components = componentsOf(folder)) {
        parts = std::move(*components);
        start = openLockedFolder(parts, depth);
    }
    if (!start) {
        // No program folder known: the folder itself is not reached through a link. A separator at
        // its end would have the system follow one all the same.
        std::string path = folder;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            fail("cannot open the folder of", target, errno);
        return dir;
    }
    Fd level(*start);
    if (level.fd < 0)
        fail("cannot open the folder of", target, errno);
    // Each level relative to the one above, never through a link: whoever may write the program
    // folder could plant one (sub -> /etc) to have the install write outside. Once the last level
    // is open, every step names files relative to it, so a level above renamed or replaced
    // meanwhile changes nothing.

    // The level reached so far, named from the program folder down.
    std::string walked;
    const auto refused = [&](const char* why) {
        std::string message = "cannot open the folder of ";
        message.append(target).append(": ").append(walked).append(why);
        return PlatformError(message);
    };
    for (std::size_t i = depth; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        if (!walked.empty())
            walked += '/';
        walked += name;
        if (name == "..")
            throw refused(" leads out of the folder");
        // O_PATH above the last level: a folder we may pass through but not read (mode 0711) is
        // passed, as a path through it would be. With O_DIRECTORY and O_NOFOLLOW a link is
        // refused (ELOOP, or ENOTDIR with O_PATH), whatever it leads to.
        const int access = i + 1 == parts.size() ? O_RDONLY : O_PATH;
        Fd next(::openat(level.fd, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            const int e = errno;
            struct stat st { };
            if ((e == ELOOP || e == ENOTDIR)
                && ::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                throw refused(S_ISLNK(st.st_mode) ? " is a link" : " is no folder");
            fail("cannot open the folder " + walked + " of", target, e);
        }
        std::swap(level.fd, next.fd);
    }
    const int dir = level.fd;
    level.fd = -1;
    return dir;
}

std::string stagingName(const std::string& name)
{
    std::size_t keep = std::min<std::size_t>(name.size(), 200);
    while (
        keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    std::string staging(1, '.');
    staging.append(name, 0, keep);
    return staging.append(kStagingMark);
}

bool isStagingName(const std::string& name)
{
    const std::size_t markSize = sizeof kStagingMark - 1;
    if (name.size() < 1 + markSize + 6 || name[0] != '.')
        return false;
    if (name.compare(name.size() - 6 - markSize, markSize, kStagingMark) != 0)
        return false;
    return std::all_of(name.end() - 6, name.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string randomStagingName(const std::string& prefix)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        return {};
    std::string name = prefix;
    for (const unsigned char b : bytes)
        name += kLetters[b % (sizeof kLetters - 1)];
    return name;
}

int createStagingFile(int dir, const std::string& name, mode_t mode, std::string& staging)
{
    const std::string prefix = stagingName(name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = randomStagingName(prefix);
        if (candidate.empty()) {
            errno = EIO;
            return -1;
        }
        // O_EXCL: never a file or link that was there before; O_NOFOLLOW: not even a dangling
        // link is followed to create a file elsewhere.
        const int fd = ::openat(
            dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            staging = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void keepOwner(int fd, const struct stat& replaced)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0 || (st.st_uid == replaced.st_uid && st.st_gid == replaced.st_gid))
        return;
    // Only a privileged writer changed the owner, and only it may give the file back.
    [[maybe_unused]] const int ignored = ::fchown(fd, replaced.st_uid, replaced.st_gid);
}

namespace {

bool isOwn(int dir, const std::string& name, const struct stat& own)
{
    struct stat st { };
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && sameFile(st, own);
}

} // namespace

void renameOwnStaging(int dir, const std::string& staging, const std::string& name,
    const struct stat& own, const std::string& target)
{
    const auto changed = [&] {
        return PlatformError("cannot replace " + target + ": its staging file was changed");
    };
    if (!isOwn(dir, staging, own))
        throw changed();
    // Whoever may write the folder can still swap the staging name between that check and the
    // rename. Exchanged with the target (or moved to a free name) in one step, the name is checked
    // once more where it now is, and what is not ours is put back (or removed): the target is then
    // as it was, never the other user's link or file installed in our name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::renameat2(dir, staging.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
            if (isOwn(dir, name, own)) {
                ::unlinkat(dir, staging.c_str(), 0); // the replaced file, now under our name
                return;
            }
            ::renameat2(dir, staging.c_str(), dir, name.c_str(), RENAME_EXCHANGE);
            throw changed();
        }
        if (errno == ENOENT
            && ::renameat2(dir, staging.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
            if (isOwn(dir, name, own))
                return;
            ::unlinkat(dir, name.c_str(), 0);
            throw changed();
        }
        if (errno == EINVAL || errno == ENOSYS)
            break; // a file system without these renames
        if (errno != ENOENT && errno != EEXIST)
            fail("cannot replace", target, errno);
        // The target came or went meanwhile: the other kind of rename is tried again.
    }
    if (::renameat(dir, staging.c_str(), dir, name.c_str()) != 0)
        fail("cannot replace", target, errno);
    // Here only the check after the rename is left: what then took the target's name is no
    // install of ours, and is not reported as one.
    if (!isOwn(dir, name, own))
        throw PlatformError("cannot replace " + target + ": another file took its place");
}

void syncCloseAndRename(Fd& out, int dir, const std::string& staging, const std::string& name,
    const std::string& target)
{
    if (::fsync(out.fd) != 0)
        fail("cannot write", target, errno);
    struct stat own { };
    if (::fstat(out.fd, &own) != 0)
        fail("cannot write", target, errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        fail("cannot write", target, errno);
    renameOwnStaging(dir, staging, name, own, target);
}

int syncOpenFolder(int dir)
{
    int rc;
    do
        rc = ::fsync(dir);
    while (rc != 0 && errno == EINTR);
    // EINVAL: the file system keeps no folder to sync (its renames need no sync of ours).
    return rc == 0 || errno == EINVAL ? 0 : errno;
}

} // namespace platform::posix
