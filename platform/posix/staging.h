// The staging files beside a program file on POSIX: made new under a random name relative to the
// target's folder, given their owner and permissions on their own descriptor, and renamed over
// the target only while the name still leads to them.
#pragma once

#include <string>
#include <sys/stat.h>
#include <utility>

namespace platform::posix {

// A descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f)
        : fd(f)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error);

// The folder part and the last name of `path` ("." for a bare name, "/" for a file in the root).
std::pair<std::string, std::string> splitPath(const std::string& path);

// The program folders whose run lock this process holds (tryLockFolder), each with the folder's
// descriptor the lock opened, which stays open (and so names that very folder) while the lock is
// held. `owner` is the lock; `folder` the path it was asked for.
void registerLockedFolder(const void* owner, const std::string& folder, int dir);
void unregisterLockedFolder(const void* owner);

// The folder `folder` that holds `target` (or is itself the subject of the work: `target` only
// names it in messages), opened once so that every later step names files relative to it: a
// folder of the path renamed or replaced meanwhile redirects nothing. Below a program folder whose
// lock this process holds, the walk starts at the lock's descriptor and opens every level from
// there down relative to the one above, none through a link (refused, naming the level); a ".."
// there is refused. Elsewhere (no program folder known) the folder itself is never reached
// through a link. Throws PlatformError.
int openTargetFolder(const std::string& folder, const std::string& target);

// "." + name + ".~upd", the name cut short (at a character boundary) so that the staging file's
// name, with the six characters added to it, stays within NAME_MAX even for a 255-byte name.
std::string stagingName(const std::string& name);
bool isStagingName(const std::string& name);

// `prefix` + six random letters or digits, or "" when the system gives no random bytes.
std::string randomStagingName(const std::string& prefix);

// A new file of ours in `dir` under a fresh staging name for `name` (created exclusively, no link
// followed, closed on exec), opened for writing with `mode` before the umask; its name goes to
// `staging`. -1 with errno set when the folder takes no new file.
int createStagingFile(int dir, const std::string& name, mode_t mode, std::string& staging);

// Whether two stats are of one file.
bool sameFile(const struct stat& a, const struct stat& b);

// Gives the file open as `fd` the owner and group of the file it replaces, on the descriptor and
// never through a name; only a privileged writer may, and a refusal is ignored. Call before the
// permissions are set: a change of owner clears the set-user-ID bits.
void keepOwner(int fd, const struct stat& replaced);

// Renames `staging` in `dir` over `name` once it is known to be the file `own` still (a regular
// file with our device and inode: a link or another file swapped in by whoever may write the
// folder is never installed). Where the file system has renameat2, the staging file is exchanged
// with the target in one step and checked once more where it landed; what is not ours is put
// back, so the target stays as it was. Elsewhere the name is checked after a plain rename. Throws
// PlatformError naming `target`.
void renameOwnStaging(int dir, const std::string& staging, const std::string& name,
    const struct stat& own, const std::string& target);

// Syncs the staging file open as `out` (its content and permissions reach the disk before its
// name does), closes it and renames it over `name` as renameOwnStaging does, as the file its own
// descriptor says it is. Throws PlatformError naming `target`.
void syncCloseAndRename(Fd& out, int dir, const std::string& staging, const std::string& name,
    const std::string& target);

// fsync of an open folder; a file system that keeps no folder to sync needs none. The error
// number, 0 on success.
int syncOpenFolder(int dir);

} // namespace platform::posix
