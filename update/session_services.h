// SessionServices: every effect of a run outside the session, the window and the FTP client: the
// OS services, the clock, the install copy and the machine-wide record. The real adapters are
// systemServices() (update/system_services.h); tests put their own in.
#pragma once

#include <QDate>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

// Each member may throw Exception (PlatformError included); the pass takes it like any other
// failure of the step that made the call.
struct SessionServices {
    // Whether the system considers itself connected (InternetGetConnectedState).
    std::function<bool()> isOnline;
    // The folder downloads land in, ending in '/'.
    std::function<QString()> tempDir;
    // The first top-level window titled `title`, 0 when none.
    std::function<quintptr(const QString& title)> findWindow;
    // Asks that window to close (WM_CLOSE); its answer is not examined.
    std::function<void(quintptr window)> closeWindow;
    // A plain pause of the thread: no events handled.
    std::function<void(int ms)> sleepMs;
    std::function<QDate()> today;
    // Copies a downloaded file over the installed one in one step (synced, then renamed over
    // it), so a crash or a full disk leaves the old file or the new one, never half of one. The
    // rename is durable only after the next syncFolder of the target's folder. `sourceDurable`:
    // the download's content was synced since its last write (Download::durable), so a second
    // name of it needs no sync of its own.
    std::function<void(const QString& source, const QString& target, bool sourceDurable)>
        installFile;
    // Makes the renames into `folder` so far durable (the folder's sync).
    std::function<void(const QString& folder)> syncFolder;
    // The lock of one run on the program folder, held while the returned handle lives; nullptr
    // when another run holds it.
    std::function<std::shared_ptr<void>(const QString& folder)> lockFolder;
    // Removes the staging files that an install killed part way left in `folder` (not below it).
    // Only called while the run holds the program folder's lock.
    std::function<void(const QString& folder)> removeStaleStaging;
    // HKEY_LOCAL_MACHINE\<keyPath> / valueName := value: the registry, or the record file where
    // there is none.
    std::function<void(const QString& keyPath, const QString& valueName, const QString& value)>
        writeMachineRecord;
};
