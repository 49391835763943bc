// The operating-system services the updater needs, one declaration each; implemented in
// platform/posix and platform/win32. Plain C++ (no Qt), texts in UTF-8.
#pragma once

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A failure of an OS service, with a message fit for a log or an error dialog. It is an Exception
// like every other failure of the updater's work, so the pass's guards take it as it is.
class PlatformError : public Exception {
public:
    using Exception::Exception;
};

// Whether the system considers itself connected to a network.
// POSIX: an interface that is up, running, not loopback and has an address.
// Windows: InternetGetConnectedState.
bool isOnline();

// The folder of the program's own executable file, ending in the native separator, named as the
// program was started (links are not followed). Windows: GetModuleFileNameW. Elsewhere not
// provided (std::nullopt): Qt's applicationDirPath gives it there. Throws PlatformError when the
// system cannot name the file.
std::optional<std::string> programFolder();

// The folder downloads land in, ending in the native separator.
// Windows: GetTempPath. POSIX: a private per-user folder (mode 0700, checked to be a real folder
// owned by the user that no one else can enter): $XDG_RUNTIME_DIR/updater when the session has a
// runtime folder, else $TMPDIR (or /tmp)/updater-<uid>; when another user has taken that name or
// it is not safe, a fresh folder $TMPDIR/updater-<uid>-XXXXXX (reused by later runs). The runtime
// folder and $TMPDIR are taken only when every folder of their path, from the root down, is a real
// folder (no link) owned by root or the user that no one else may write to (a sticky folder such
// as /tmp counts where the next level is the user's); otherwise the next place is tried. Throws
// PlatformError when no such folder can be had.
std::string tempDir();

// The exclusive lock of one updater run on a program folder, held until the object is destroyed
// (or the process ends, however it ends).
class FolderLock {
public:
    virtual ~FolderLock() = default;
};

// Takes the lock on `folder` without waiting: nullptr when another updater holds it.
// A lock file kFolderLockFile in the folder, made when missing and never reached through a link,
// that only a user who may write the folder can open, and so hold the lock; every spelling of the
// folder's path leads to it. POSIX: flock(2) on it; made with mode 0600, or 0660 in a folder its
// group may write (given the folder's owner and group when root makes it). Windows: LockFileEx on
// its first byte, the file opened shared for reading and writing but not for removal; made
// hidden, and its permissions (inherited from the folder) cut so that whoever may not write it
// may not read it either (win32/folder_lock.cpp). Either way a file system that has no such locks
// gives an object that holds nothing. While the lock is held, copyFileOver, replaceFileContent
// (POSIX) and removeStaleStagingFiles check every level below the folder (POSIX: starting from the
// folder the lock opened, each level opened relative to the one above without following a link).
// Throws PlatformError when
// the folder or its lock file cannot be opened, or the lock file is a link, no regular file, has a
// second name (hard link), or may be opened by users who may not write the folder.
std::unique_ptr<FolderLock> tryLockFolder(const std::string& folder);

// The name of the lock file in a program folder: the updater's own, never installed.
inline constexpr char kFolderLockFile[] = ".updater.lock";

// A top-level window of another program, 0 when none.
using WindowHandle = std::uintptr_t;

// The first top-level window whose title is exactly `titleUtf8`, or 0. Without a window system
// that lets us list other programs' windows (Wayland only), 0.
WindowHandle findTopLevelWindow(const std::string& titleUtf8);

// Ask the window to close gracefully (X11: WM_DELETE_WINDOW; Windows: WM_CLOSE, waiting until it
// has been handled). The result is not examined by the caller.
void requestWindowClose(WindowHandle window);

// Where the machine-wide record of the installed version lives on a system without a registry:
// the record file, empty on Windows, where the registry holds it (writeRegistryValue). POSIX:
// /var/lib/karvo/registry.ini for root and for a user who may write there (an administrator gave
// it /var/lib/karvo); any other user gets a per-user record of the same layout,
// $XDG_STATE_HOME/karvo/registry.ini (default ~/.local/state/karvo/registry.ini), the way Windows
// redirects the machine-wide writes of programs that run without administrator rights.
std::string machineRecordFile();

// Makes the place of a record file ready for a write that no other user can steer: its folder is
// created when missing (mode 0755, so owned by root when root runs), and refused when it or any
// folder above it is no real folder (a link), belongs to a user other than root or the caller, or
// others may write to it (a sticky folder such as /tmp counts where the next level is ours); the
// record itself is refused when it is anything but a regular file with one name (a link, a
// folder, a device, a hard link). Throws PlatformError. Windows: refuses links (reparse points)
// and folders at the record's name.
void prepareRecordFile(const std::string& recordFile);

// HKEY_LOCAL_MACHINE\<keyPath> / valueName := value as REG_SZ, in the 32-bit registry view, the
// key created when missing. When the machine key refuses the write (no admin rights) and keyPath
// lies below Software, the value goes to the user's virtual store, where Windows virtualised the
// writes of legacy 32-bit programs: Windows puts it there itself where it virtualises this
// program; where it does not, this function writes the key
// HKEY_CURRENT_USER\Software\Classes\VirtualStore\MACHINE\SOFTWARE\WOW6432Node\<the rest>
// (64-bit Windows) or ...\MACHINE\SOFTWARE\<the rest> (32-bit Windows) for keyPath
// Software\<the rest>. Throws PlatformError when neither can be written, and on systems without a
// registry.
void writeRegistryValue(
    const std::string& keyPath, const std::string& valueName, const std::string& valueUtf8);

// Replace `target` by `source` in one step (rename over it), so a reader sees the old file or the
// new one, never a half-written one. Both must lie in the same folder. Throws PlatformError.
void replaceFile(const std::string& source, const std::string& target);

// Rewrites the existing regular file `path` in place with `bytes`: written from the start, cut to
// their length, synced. For a file that may be written in a folder that takes no new file beside
// it. Not atomic: a crash part way can leave the new bytes followed by the old tail. Never
// follows a link, refuses a file with a second name (hard link), and never creates the file.
// Throws PlatformError when the system refuses the file.
void writeFileInPlace(const std::string& path, const std::string& bytes);

// Creates the new file `path` that only this process's user may read or write, from its first
// instant, and writes `bytes` into it, synced: for a secret. Refused when anything is at the name
// already, a link too (never followed, even one that leads nowhere). POSIX: mode 0600 whatever
// the umask. Windows: a protected access list (nothing inherited from the folder) with one entry,
// full access for the user of the process's token. Throws PlatformError; a file it made is then
// removed again.
void createPrivateFile(const std::string& path, std::string_view bytes);

// What replaceFileContent did.
enum class ContentWrite {
    Written,
    // The folder takes no new file (EACCES, EPERM, EROFS) and the file exists: nothing changed.
    FolderRefusesNewFiles,
    // Not provided here (Windows: QSaveFile does it there).
    NotProvided,
};

// Makes `bytes` the whole content of the file `path` in one step: written to a new file beside
// it (a staging name as copyFileOver's), synced, and renamed over it, so readers see the old
// content or the new. A replaced file keeps its permissions and, where we may set it, its owner;
// a new one gets 0666 less the umask. Refused (PlatformError, nothing changed) when the name is a
// link, a folder, anything but a regular file, or is read-only (no write bit, or not writable by
// us). A file with a second name (hard link) is replaced under this name only, the other name
// keeping the old content. The staging file is made, owned and checked through its descriptor
// and renamed only while its name still leads to it. POSIX only.
ContentWrite replaceFileContent(const std::string& path, const std::string& bytes);

// Whether the system refuses to create a file in `folder` for a lack of rights (POSIX: EACCES,
// EPERM of an immutable folder, EROFS; Windows: access denied, write-protected). false when it
// would take one, or when it cannot tell.
bool folderRefusesNewFiles(const std::string& folder);

// Whether copyFileOver makes the rename durable itself, or leaves that to one later syncFolder
// of the target's folder that covers every file renamed into it since the last one.
enum class FolderSync { Now, ByCaller };

// What the caller of copyFileOver knows of the source: Synced when syncFileData returned true for
// it and nothing has written to it since (a download made durable on the thread that fetched it,
// as soon as it was complete). The promise is the caller's; copyFileOver cannot check it.
enum class SourceData { Unsynced, Synced };

// Makes the whole content of the regular file `path` (its data, its size and its permissions)
// durable, so that copyFileOver may later be told SourceData::Synced for it and need no sync of
// that data on its own path: meant for the thread that wrote the file, once it is complete and
// before it is handed to the installer. Returns true once the data is on disk (POSIX: fsync);
// false where copyFileOver would make no use of it (Windows: nothing is done there, the install
// flushes the new name anyway, as it gives it its attributes and permissions). Throws
// PlatformError when the file cannot be opened or synced (nothing may then be promised of it).
bool syncFileData(const std::string& path);

// Copies `source` over `target` in one step: the data goes to a new file beside the target, is
// synced, and is renamed over the target, so a crash or a full disk leaves the old file or the new
// one, never half of one. Where `source` (a regular file with no other name) lies on the
// target's file system and that takes hard links (POSIX; NTFS on Windows, CreateHardLinkW), the new
// file beside the target is a second name of `source` rather than a copy, so the data is written
// once; `source` then shares its data with the installed file until it is replaced (write a new
// file in its place rather than into it). With SourceData::Synced, POSIX does not sync such a
// second name again when it takes the source's permissions and owner as they are: its data and
// metadata are on disk already, and the name becomes durable with the folder's sync as any
// rename does; where the name takes other permissions or another owner (those of the replaced
// file), it is synced before its rename as without the promise. A copy (another file system, a
// source with a second name) is always synced before its rename, whatever the caller promised.
// Windows keeps its own way whatever the caller says (the new name is flushed once it has its
// attributes). Windows copies the running program's own file, and
// refuses a target that is a link (reparse point) or a folder; no name beside the target is
// followed through a link. Windows also refuses a target whose way down from a program folder this
// process holds the lock of (tryLockFolder; elsewhere: the target's folder itself) passes a link
// (junction, symbolic link, mount point), and a target or folder named otherwise than it is stored
// (an 8.3 short name such as MAINDA~1.SQL, a trailing dot or blank, a stream), which would reach a
// file the list did not name; those levels stay open, so none can be swapped, until the move is
// done. POSIX likewise refuses, below such a locked folder, a level of the target's way down that
// is a link (elsewhere: the target's folder itself). With FolderSync::Now
// the rename is on disk when this returns; with ByCaller a crash may still bring back the old file
// until the caller has synced the folder (POSIX; on Windows the move is always written through).
// The new file takes the replaced file's permissions (and, on POSIX, its owner where we may set
// it), or the source's permissions for a new target. A running program's file (the updater's own)
// is replaced the way the OS allows: POSIX renames over it (the running process keeps the old file
// until it ends); Windows moves it aside first. POSIX: the target's folder is opened once (not
// through a link) and every step is relative to it; the staging file's owner and permissions are
// set on its descriptor, and it is renamed only while its name still leads to it, so a user who
// may write the folder cannot turn any step onto another file; a link at the target's name is
// replaced like a missing file, nothing taken from what it leads to. The target's folder must
// exist. Throws
// PlatformError; the target is then unchanged and nothing is left beside it.
void copyFileOver(const std::string& source, const std::string& target,
    FolderSync folderSync = FolderSync::Now, SourceData sourceData = SourceData::Unsynced);

// Makes the renames into `folder` so far durable (POSIX: fsync of the folder; a file system that
// cannot sync folders is taken to need no such sync). Windows: nothing to do, every move there is
// written through. Throws PlatformError.
void syncFolder(const std::string& folder);

// Removes from `folder` (not below it) the staging files that copyFileOver leaves beside a target
// when the process is killed part way: regular files named "." + name + ".~upd" + 6 characters
// (POSIX) or "upd" + up to 4 hex digits + ".tmp" (Windows). Nothing is removed where the folder
// is reached through a link, as copyFileOver would refuse it. Only safe while no copy into that
// folder runs (the caller holds the folder's lock). Returns how many were removed; failures are
// ignored.
int removeStaleStagingFiles(const std::string& folder);

// Whether a file system of this platform can hold `pathUtf8` at all: POSIX: no component longer
// than NAME_MAX (255) bytes and the whole shorter than PATH_MAX (4,096) bytes; Windows: shorter
// than MAX_PATH (260) UTF-16 units, no component longer than 255. Decided on the text alone.
bool pathFits(const std::string& pathUtf8);

// GBK text (code page 936) converted by the operating system, for a Qt without a GBK codec of
// its own (the Windows Qt carries no ICU). Windows: MultiByteToWideChar / WideCharToMultiByte.
// Elsewhere not provided (std::nullopt): Qt's converter does it there.
// Decoding gives std::nullopt for bytes that are not GBK, unless `lenient`, where they become '?'.
std::optional<std::u16string> gbkToUtf16(std::string_view bytes, bool lenient = false);
// std::nullopt when a character has no GBK form.
std::optional<std::string> utf16ToGbk(std::u16string_view text);

// Whether the program's standard error goes to a terminal (progress lines are drawn only then).
bool stderrIsTerminal();

// Asks for a password on the controlling terminal (the console on Windows) with `prompt`, without
// echoing what is typed; the line without its end. Throws PlatformError when there is no terminal
// to ask on or it cannot be read.
std::string readPasswordFromTerminal(const std::string& prompt);

// A socket of the FTP client (a file descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

// Whether the peer of the connected `socket` has the numeric address `address` (IPv4 dotted or
// IPv6 text; an IPv4-mapped IPv6 peer counts as its IPv4 address). Ports are not compared. false
// when the peer cannot be read or the text is no address.
bool socketPeerIs(SocketHandle socket, const std::string& address);

// Ends both directions of a connected socket without closing it, so that a thread blocked on it
// wakes up and sees the connection closed. Safe from any thread while another uses the socket.
void shutdownSocket(SocketHandle socket);

// Closes a socket.
void closeSocket(SocketHandle socket);

// The sockets below never block: each call does what it can now, and waitSockets waits.

// What the calls below give when they have no socket to give.
inline constexpr SocketHandle kNoSocket = ~SocketHandle(0);

// Begins a TCP connection to the numeric address `address` (IPv4 dotted or IPv6 text) at `port`,
// without waiting for it: wait for the socket to take writes, then finishConnect. Throws
// PlatformError when it cannot even be begun (no such address form, no socket).
SocketHandle beginConnect(const std::string& address, std::uint16_t port);

// After the begun connection's socket took writes: returns when the connection is made, throws
// PlatformError (the reason) when it failed.
void finishConnect(SocketHandle socket);

// A listening socket on a free port of the local address `connected` (a connected socket) uses,
// taking one connection at a time. Throws PlatformError.
SocketHandle listenBeside(SocketHandle connected);

// The numeric local address of a socket and its port; an IPv4-mapped IPv6 address is given as
// its IPv4 form. Throws PlatformError.
std::string socketLocalAddress(SocketHandle socket, std::uint16_t& port);

// A connection waiting on the listening socket, or kNoSocket when none waits yet. Throws
// PlatformError when the listening socket failed.
SocketHandle acceptConnection(SocketHandle listener);

// Sends what the system takes now of `size` bytes: how many it took (0: none now). Throws
// PlatformError when the connection failed or was closed.
std::size_t sendSome(SocketHandle socket, const char* bytes, std::size_t size);

// Receives what has arrived, at most `size` bytes: how many, 0 at the end of the stream, or
// std::nullopt when nothing is there yet. Throws PlatformError when the connection failed.
std::optional<std::size_t> receiveSome(SocketHandle socket, char* buffer, std::size_t size);

// One socket waitSockets watches: ready when it can be read (data, its end, a failure, a
// connection to accept) or, with `write`, when it takes writes (also: a begun connection ended,
// made or failed).
struct SocketWatch {
    SocketHandle socket;
    bool write = false;
};

// Waits at most `timeoutMs` milliseconds until one of the sockets is ready: its index, or -1 when
// none became ready in time. Throws PlatformError when the wait itself fails.
int waitSockets(const SocketWatch* watches, std::size_t count, int timeoutMs);

} // namespace platform
