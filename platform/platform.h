// The operating-system services the updater needs, one declaration each; implemented in
// platform/posix and platform/win32. Plain C++ (no Qt), texts in UTF-8.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// A failure of an OS service, with a message fit for a log or an error dialog.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the system considers itself connected to a network.
// POSIX: an interface that is up, running, not loopback and has an address.
// Windows: InternetGetConnectedState.
bool isOnline();

// The folder downloads land in, ending in the native separator.
// Windows: GetTempPath. POSIX: a private per-user folder below the system temp folder, created
// with mode 0700 and checked to be a real folder owned by the user. Throws PlatformError when no
// such folder can be had safely.
std::string tempDir();

// A top-level window of another program, 0 when none.
using WindowHandle = std::uintptr_t;

// The first top-level window whose title is exactly `titleUtf8`, or 0. Without a window system
// that lets us list other programs' windows (Wayland only), 0.
WindowHandle findTopLevelWindow(const std::string& titleUtf8);

// Ask the window to close gracefully (X11: WM_DELETE_WINDOW; Windows: WM_CLOSE, waiting until it
// has been handled). The result is not examined by the caller.
void requestWindowClose(WindowHandle window);

// The machine-wide record of a value under HKEY_LOCAL_MACHINE\<keyPath> (Windows: the registry,
// 32-bit view, key created when missing; elsewhere the record file machineRecordFile()).
// Throws PlatformError when the key cannot be opened or created or the value not written.
void writeMachineRecord(
    const std::string& keyPath, const std::string& valueName, const std::string& valueUtf8);

// Where writeMachineRecord keeps its record on systems without a registry; empty on Windows
// unless a test has redirected the record to a file there too.
std::string machineRecordFile();
// Tests point the record elsewhere; an empty path restores the default.
void setMachineRecordFile(const std::string& path);

// Replace `target` by `source` in one step (rename over it), so a reader sees the old file or the
// new one, never a half-written one. Both must lie in the same folder. Throws PlatformError.
void replaceFile(const std::string& source, const std::string& target);

// Copies `source` over `target` in one step: the data goes to a new file beside the target, is
// synced, and is renamed over the target, so a crash or a full disk leaves the old file or the new
// one, never half of one. The new file takes the replaced file's permissions (and, on POSIX, its
// owner where we may set it), or the source's permissions for a new target. The target's folder
// must exist. Throws PlatformError; the target is then unchanged and nothing is left beside it.
void copyFileOver(const std::string& source, const std::string& target);

// Whether the program's standard error goes to a terminal (progress lines are drawn only then).
bool stderrIsTerminal();

// Gives `path` the owner and group a file it replaced had, so a file rewritten by an
// administrator still belongs to its user. Best effort: refused changes are ignored. POSIX only;
// a no-op on Windows, where a replaced file keeps no owner to restore.
void restoreFileOwner(const std::string& path, unsigned owner, unsigned group);

} // namespace platform
