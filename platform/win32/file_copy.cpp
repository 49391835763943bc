// Installing a downloaded file over an installed one on Windows: a second name of the download
// (on the same NTFS volume) or a flushed copy beside the target, moved over it with
// MOVEFILE_WRITE_THROUGH; short retries while the target is in use, and the running updater.exe
// moved aside rather than replaced. The target's folder is reached and held as folder_walk.h
// says, and the target is named as itself.
#include "platform/platform.h"
#include "platform/win32/folder_walk.h"
#include "platform/win32/wide.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

#include <aclapi.h>

namespace platform {

namespace {

// A program file the closed application still holds (its process ending, a virus scanner
// reading the new file) is usually free within a second.
constexpr int kInUseRetries = 5;
constexpr DWORD kInUseRetryPauseMs = 200;

std::wstring widePath(const std::string& utf8)
{
    std::optional<std::wstring> w = wideFromUtf8(utf8);
    if (!w)
        throw PlatformError("not a UTF-8 path: " + utf8);
    return *w;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD error)
{
    throw PlatformError(what + " " + path + " (Windows error " + std::to_string(error) + ")");
}

bool inUse(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
        || error == ERROR_ACCESS_DENIED || error == ERROR_USER_MAPPED_FILE;
}

std::wstring fullPath(const std::wstring& path)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return path;
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length
        = GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    return length == 0 || length >= buffer.size() ? path : std::wstring(buffer.data(), length);
}

// Whether `target` is this program's own executable, which Windows does not let anyone replace
// or delete while it runs (it may be renamed).
bool isRunningProgram(const std::wstring& target)
{
    std::vector<wchar_t> own(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, own.data(), DWORD(own.size()));
        if (length == 0)
            return false;
        if (length < own.size()) {
            own.resize(length);
            break;
        }
        own.resize(own.size() * 2);
    }
    const std::wstring a = fullPath(target);
    const std::wstring b(own.begin(), own.end());
    // NTFS names compare without regard to letter case.
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE)
        == CSTR_EQUAL;
}

// Puts the running executable aside under `<name>.old` (hidden) so the new one can take its
// name; the old file is deleted at the next restart where Windows allows it, otherwise by the
// next update that replaces the program again.
bool moveRunningProgramAside(const std::wstring& target)
{
    const std::wstring aside = target + L".old";
    SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(aside.c_str());
    if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
        return false;
    SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_HIDDEN);
    MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return true;
}

// Identity of an open file: the volume and the file's number on it.
struct FileIdentity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    DWORD links = 0;
    DWORD attributes = 0;
};

std::optional<FileIdentity> identityOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(file, &info))
        return std::nullopt;
    return FileIdentity { info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
        info.nNumberOfLinks, info.dwFileAttributes };
}

bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle)
        : h(handle)
    {
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
    BOOL close()
    {
        const BOOL closed = valid() ? CloseHandle(h) : TRUE;
        h = INVALID_HANDLE_VALUE;
        return closed;
    }
};

// Opens a name in the program folder as itself: a link (reparse point) is never followed, so no
// write lands outside the folder through one.
HANDLE openName(const std::wstring& path, DWORD access, DWORD share, DWORD disposition)
{
    return CreateFileW(path.c_str(), access, share, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// "upd" + four hex digits + ".tmp" in `folder` (a name removeStaleStagingFiles knows), different
// for every call; whether it is free is for the caller's CREATE_NEW or link to find out.
std::wstring stagingCandidate(const std::wstring& folder)
{
    static std::atomic<unsigned> counter { 0 };
    const unsigned tag
        = (GetCurrentProcessId() * 7919u + GetTickCount() + counter++ * 40503u) & 0xFFFFu;
    wchar_t name[16];
    std::swprintf(name, sizeof name / sizeof name[0], L"upd%04X.tmp", tag);
    return folder + (folder.back() == L'\\' ? L"" : L"\\") + name;
}

constexpr int kStagingAttempts = 100;

// What an installed file takes over from the file it replaces (or from the download); never
// read-only, which would stop the next update of it.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Sets the attributes the installed file takes and flushes it; false when either is refused.
bool settle(HANDLE file, DWORD attributes)
{
    // Times of 0 are left as they are.
    FILE_BASIC_INFO basic {};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)
        && FlushFileBuffers(file) != 0;
}

// A file's permissions belong to the file, not to a name of it, and the download got those of the
// user's temp folder (often the user's alone): the new name in the program folder takes what a
// file created there would inherit instead. false when it cannot, or when that would leave no
// one any right to the file.
bool inheritFolderPermissions(const std::wstring& staging, HANDLE file)
{
    ACL empty {};
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION))
        return false;
    std::wstring name = staging;
    if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
            &empty, nullptr)
        != ERROR_SUCCESS)
        return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
            nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    // No list at all grants everyone everything; an empty one locks everyone out.
    const bool someoneMayUseIt = dacl == nullptr || dacl->AceCount > 0;
    LocalFree(descriptor);
    return someoneMayUseIt;
}

// Gives the downloaded file itself a second name beside the target (CreateHardLinkW), when both
// lie on one volume whose file system takes such names (NTFS): the data is written to the disk
// once and never copied. Only for a source with no other name. Returns the staging name, flushed
// and given the attributes the installed file takes, or "" (leaving nothing behind) when no such
// name can be made or the name made is not provably the download; the caller then copies.
std::wstring linkBeside(const std::wstring& source, const FileIdentity& sourceId,
    const std::wstring& folder, DWORD attributes)
{
    // A read-only download could be neither flushed nor removed again through the new name.
    if (sourceId.links != 1
        || (sourceId.attributes
            & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)))
        return {};
    std::wstring staging;
    for (int attempt = 0; staging.empty() && attempt < kStagingAttempts; ++attempt) {
        std::wstring candidate = stagingCandidate(folder);
        if (CreateHardLinkW(candidate.c_str(), source.c_str(), nullptr))
            staging = std::move(candidate);
        else if (const DWORD error = GetLastError();
                 error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return {}; // another volume, a file system without links, no rights
    }
    if (staging.empty())
        return {};
    Handle out(openName(staging,
        GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
        FILE_SHARE_READ, OPEN_EXISTING));
    const std::optional<FileIdentity> staged
        = out.valid() ? identityOf(out.h) : std::optional<FileIdentity>();
    if (!staged) {
        out.close();
        DeleteFileW(staging.c_str());
        return {};
    }
    // Not provably the download: someone swapped the name between its creation and the open,
    // or the system tells the two volumes apart although it linked them (Wine's drive letters
    // over one Unix file system). Either way the name is let go and the file copied instead.
    if ((staged->attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !sameFile(*staged, sourceId)) {
        out.close();
        DeleteFileW(staging.c_str());
        return {};
    }
    // The whole content (and its attributes) reach the disk before the target's name does.
    if (!inheritFolderPermissions(staging, out.h) || !settle(out.h, attributes)) {
        out.close();
        DeleteFileW(staging.c_str());
        return {};
    }
    out.close();
    return staging;
}

// Copies `source` into a new staging file beside the target, created where no name was (so no
// link planted at it is followed), with the attributes the installed file takes, flushed.
std::wstring copyBeside(HANDLE source, const std::string& sourceName, const std::wstring& folder,
    DWORD attributes, const std::string& target)
{
    std::wstring staging;
    Handle out;
    for (int attempt = 0; !out.valid() && attempt < kStagingAttempts; ++attempt) {
        staging = stagingCandidate(folder);
        out.h = openName(
            staging, GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, CREATE_NEW);
        if (!out.valid() && GetLastError() != ERROR_FILE_EXISTS
            && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (!out.valid())
        fail("cannot write beside", target, GetLastError());
    const auto abandon = [&](const std::string& what, const std::string& path, DWORD error) {
        out.close();
        DeleteFileW(staging.c_str());
        fail(what, path, error);
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(source, buffer.data(), DWORD(buffer.size()), &n, nullptr))
            abandon("cannot read", sourceName, GetLastError());
        if (n == 0)
            break;
        for (DWORD done = 0; done < n;) {
            DWORD written = 0;
            if (!WriteFile(out.h, buffer.data() + done, n - done, &written, nullptr)
                || written == 0)
                abandon("cannot write beside", target, GetLastError());
            done += written;
        }
    }
    if (!settle(out.h, attributes))
        abandon("cannot write beside", target, GetLastError());
    if (!out.close())
        abandon("cannot write beside", target, GetLastError());
    return staging;
}

} // namespace

bool syncFileData(const std::string&)
{
    // The install flushes the new name in any case (settle): a flush of the download beforehand
    // would only be a second one.
    return false;
}

// The source's data is flushed again whatever the caller promised of it: the new name's
// attributes and permissions are set on it before the move, and that flush writes them.
void copyFileOver(const std::string& source, const std::string& target, FolderSync, SourceData)
{
    const std::wstring wideSource = widePath(source);
    // Backslashes only: the staging name is also handed to the security functions, which find
    // the folder it inherits from in it.
    std::wstring given = widePath(target);
    std::replace(given.begin(), given.end(), L'/', L'\\');
    const std::size_t slash = given.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? given : given.substr(slash + 1);
    if (!win32::plainName(name))
        throw PlatformError("cannot replace " + target + ": no plain file name");
    std::wstring folderGiven
        = slash == std::wstring::npos ? std::wstring(L".") : given.substr(0, slash);
    if (folderGiven.empty() || folderGiven.back() == L':')
        folderGiven += L'\\'; // the root, not the drive's current folder
    // Held until the move is done: no level of the way to the target can be swapped for a link
    // meanwhile, so every step below, taken by path, lands where the checks looked.
    const win32::HeldFolder targetFolder(folderGiven, "cannot replace " + target);
    const std::wstring& folder = targetFolder.path();
    const std::wstring wideTarget = targetFolder.child(name);
    if (folder.size() > MAX_PATH - 14)
        fail("cannot write beside", target, ERROR_FILENAME_EXCED_RANGE);
    if (const std::string why = win32::entryRefusal(wideTarget, name, false); !why.empty())
        throw PlatformError("cannot replace " + target + ": " + why);

    // Shared for writing and removal: the new name of the same file is flushed, and removed again
    // when it cannot be installed, while this handle is open.
    Handle in(CreateFileW(wideSource.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid())
        fail("cannot read", source, GetLastError());
    const std::optional<FileIdentity> sourceId = identityOf(in.h);
    if (!sourceId)
        fail("cannot read", source, GetLastError());

    // The target's name as it is, never what a link there leads to: a link or a folder is
    // refused. The new file takes a replaced file's attributes, a new one the download's.
    std::optional<DWORD> carried;
    {
        Handle existing(openName(wideTarget, FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
        if (existing.valid()) {
            const std::optional<FileIdentity> targetId = identityOf(existing.h);
            if (!targetId)
                fail("cannot replace", target, GetLastError());
            if (targetId->attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                throw PlatformError("cannot replace " + target + ": it is a link");
            if (targetId->attributes & FILE_ATTRIBUTE_DIRECTORY)
                throw PlatformError("cannot replace " + target + ": not a regular file");
            carried = targetId->attributes & kCarriedAttributes;
        } else if (const DWORD error = GetLastError(); inUse(error)) {
            // A folder, or a file held without any sharing, opens for nothing; the move below
            // tells whether such a file can be replaced.
            const DWORD held = GetFileAttributesW(wideTarget.c_str());
            if (held != INVALID_FILE_ATTRIBUTES) {
                if (held & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
                    throw PlatformError("cannot replace " + target + ": not a regular file");
                carried = held & kCarriedAttributes;
            }
        } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            // (A missing folder is reported by the staging file's creation.)
            fail("cannot replace", target, error);
        }
    }

    const DWORD attributes = carried.value_or(sourceId->attributes & kCarriedAttributes);
    // The running updater's own file is copied: as a second name of the download it would make
    // that name part of a running image, which Windows lets no one remove, so the next download
    // of the program could not take its place.
    const bool running = isRunningProgram(wideTarget);
    std::wstring staging
        = running ? std::wstring() : linkBeside(wideSource, *sourceId, folder, attributes);
    if (staging.empty())
        staging = copyBeside(in.h, source, folder, attributes, target);
    in.close();

    // Windows never lets the running program's file be replaced, but lets it be renamed.
    const bool movedAside = running && moveRunningProgramAside(wideTarget);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(staging.c_str(), wideTarget.c_str(),
                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        error = GetLastError();
        if (!inUse(error) || attempt >= kInUseRetries)
            break;
        Sleep(kInUseRetryPauseMs);
    }
    // Whatever happens, the program keeps a file under its name.
    if (movedAside && GetFileAttributesW(wideTarget.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const std::wstring aside = wideTarget + L".old";
        SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
        MoveFileExW(aside.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    DeleteFileW(staging.c_str());
    fail(inUse(error) ? "cannot replace (in use or write-protected)" : "cannot replace", target,
        error);
}

namespace {

// GetTempFileNameW's names with our prefix: "upd", one to four hex digits, ".tmp".
bool isStagingName(const std::wstring& name)
{
    if (name.size() < 8 || name.size() > 11 || _wcsnicmp(name.c_str(), L"upd", 3) != 0
        || _wcsicmp(name.c_str() + name.size() - 4, L".tmp") != 0)
        return false;
    for (std::size_t i = 3; i < name.size() - 4; ++i) {
        if (!iswxdigit(name[i]))
            return false;
    }
    return true;
}

} // namespace

int removeStaleStagingFiles(const std::string& folder)
{
    const std::optional<std::wstring> wideFolder = wideFromUtf8(folder);
    if (!wideFolder)
        return 0;
    // Only in a folder an install may write to: never through a link to files of someone else.
    std::optional<win32::HeldFolder> held;
    try {
        held.emplace(*wideFolder, "cannot clean " + folder);
    } catch (const PlatformError&) {
        return 0;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(held->child(L"upd*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (isStagingName(found.cFileName) && DeleteFileW(held->child(found.cFileName).c_str()))
            ++removed;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return removed;
}

} // namespace platform
