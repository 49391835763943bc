// The lock that keeps two updater runs off one program folder on Windows: a byte-range lock on
// the lock file in the folder, which only those who may write it can open for its data.
#include "platform/platform.h"
#include "platform/win32/folder_walk.h"
#include "platform/win32/wide.h"

#include <string>
#include <vector>
#include <windows.h>

#include <aclapi.h>

namespace platform {

namespace {

class FileFolderLock final : public FolderLock {
public:
    FileFolderLock(HANDLE file, const std::wstring& folder)
        : m_file(file)
    {
        win32::registerLockedFolder(this, folder);
    }
    ~FileFolderLock() override
    {
        win32::unregisterLockedFolder(this);
        CloseHandle(m_file); // drops the lock; the system does it too when the process ends
    }

private:
    HANDLE m_file;
};

// A lock anyone could hold would let any user who can read the folder stop every update (an
// open without sharing, or a byte-range lock, needs no more than read access to the file). So
// the lock file keeps, of the permissions it inherited from the folder, only the grants to those
// who may write its data (who may change the program anyway), and every refusal; the file holds
// nothing anyone else needs to see. The list is then the file's own (no longer inherited), so a
// later change of the folder's permissions does not open it again. (Wine keeps no list of its
// own: it shows and sets the Unix mode.) Returns false when the list cannot be read or, needing a
// change, cannot be written.
bool openOnlyToWriters(HANDLE lock)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(lock, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
            nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    struct Freed {
        PSECURITY_DESCRIPTOR d;
        ~Freed() { LocalFree(d); }
    } freed { descriptor };
    // No list at all lets everyone do everything, writing too: then every reader is a writer.
    if (!dacl)
        return true;

    std::vector<BYTE> narrowed(dacl->AclSize);
    auto* const acl = reinterpret_cast<PACL>(narrowed.data());
    if (!InitializeAcl(acl, DWORD(narrowed.size()), dacl->AclRevision))
        return false;
    GENERIC_MAPPING mapping { FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
        FILE_ALL_ACCESS };
    bool changed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        std::vector<BYTE> copy(
            static_cast<const BYTE*>(ace), static_cast<const BYTE*>(ace) + header->AceSize);
        auto* const own = reinterpret_cast<ACE_HEADER*>(copy.data());
        own->AceFlags &= ~BYTE(INHERITED_ACE);
        if (own->AceType == ACCESS_ALLOWED_ACE_TYPE && !(own->AceFlags & INHERIT_ONLY_ACE)) {
            ACCESS_MASK granted = reinterpret_cast<ACCESS_ALLOWED_ACE*>(copy.data())->Mask;
            MapGenericMask(&granted, &mapping);
            if (!(granted & FILE_WRITE_DATA)) {
                changed = true;
                continue;
            }
        }
        if (!AddAce(acl, dacl->AclRevision, MAXDWORD, copy.data(), DWORD(copy.size())))
            return false;
    }
    if (!changed)
        return true;
    // Our handle may not change permissions (opened for the data only): a second one does.
    const HANDLE owner = ReOpenFile(lock, READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OPEN_REPARSE_POINT);
    if (owner == INVALID_HANDLE_VALUE)
        return false;
    // Set as it is (a file has nothing below it to pass grants on to). SetSecurityInfo would do
    // the same on Windows; Wine's reports success without changing anything.
    SECURITY_DESCRIPTOR own {};
    const bool set = InitializeSecurityDescriptor(&own, SECURITY_DESCRIPTOR_REVISION)
        && SetSecurityDescriptorDacl(&own, TRUE, acl, FALSE)
        && SetSecurityDescriptorControl(&own, SE_DACL_PROTECTED, SE_DACL_PROTECTED)
        && SetKernelObjectSecurity(owner, DACL_SECURITY_INFORMATION, &own);
    CloseHandle(owner);
    return set;
}

} // namespace

std::unique_ptr<FolderLock> tryLockFolder(const std::string& folder)
{
    const std::optional<std::wstring> given = wideFromUtf8(folder);
    if (!given)
        throw PlatformError("not a UTF-8 path: " + folder);
    const std::wstring wideFolder = win32::normalFolder(*given);
    const DWORD attributes = GetFileAttributesW(wideFolder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw PlatformError("cannot open " + folder + ": not a folder");

    // One file, whatever spelling of the folder's path leads to it (letter case, 8.3 short names,
    // "\\?\", a junction above it): every run that may write the folder meets the same lock.
    std::wstring lockPath = wideFolder;
    if (lockPath.back() != L'\\')
        lockPath += L'\\';
    lockPath += *wideFromUtf8(kFolderLockFile);
    const std::string lockName = win32::shown(lockPath);
    const auto refuse = [&](const std::string& why) -> std::unique_ptr<FolderLock> {
        throw PlatformError("cannot lock " + folder + ": the lock file " + lockName + " " + why);
    };

    // Never through a link (Wine shows its links to folders in the listing only), and never a
    // folder.
    if (const std::optional<win32::Entry> entry = win32::entryAt(lockPath)) {
        if (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return refuse("is a link");
        if (entry->attributes & FILE_ATTRIBUTE_DIRECTORY)
            return refuse("is no regular file");
    }
    // Shared for reading and writing, so a second run opens it and finds it locked; not for
    // removal, so no one can put another file in its place while it is held.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE lock = CreateFileW(lockPath.c_str(), kAccess, kShare, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        lock = CreateFileW(lockPath.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (lock == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Held open by something that shares nothing (a run that uses it our way shares it).
        if (error == ERROR_SHARING_VIOLATION)
            return nullptr;
        return refuse("cannot be opened (Windows error " + std::to_string(error) + ")");
    }
    struct Closed {
        HANDLE h;
        ~Closed()
        {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    } owned { lock };

    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(lock, &info))
        return refuse("cannot be read (Windows error " + std::to_string(GetLastError()) + ")");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return refuse("is a link");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return refuse("is no regular file");
    // A second name would make the lock file some other file (whose permissions say nothing of
    // who may write this folder), and a change of its permissions a change of that file.
    if (info.nNumberOfLinks != 1)
        return refuse("has other names (hard links)");
    if (!openOnlyToWriters(lock))
        return refuse("may be opened by users who may not write the folder");

    OVERLAPPED at {};
    if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION)
            return nullptr;
        // A file system without byte-range locks (some network shares): running without the
        // lock is better than never updating, as on POSIX.
    }
    owned.h = INVALID_HANDLE_VALUE;
    return std::make_unique<FileFolderLock>(lock, wideFolder);
}

} // namespace platform
