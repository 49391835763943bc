// Copying a downloaded file over an installed one on Windows: a flushed copy beside the target,
// moved over it with MOVEFILE_WRITE_THROUGH; short retries while the target is in use, and the
// running updater.exe moved aside rather than replaced.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <cwctype>
#include <string>
#include <vector>
#include <windows.h>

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

} // namespace

void copyFileOver(const std::string& source, const std::string& target, FolderSync)
{
    const std::wstring wideSource = widePath(source);
    const std::wstring wideTarget = widePath(target);
    const std::size_t slash = wideTarget.find_last_of(L"\\/");
    const std::wstring folder
        = slash == std::wstring::npos ? std::wstring(L".") : wideTarget.substr(0, slash);

    wchar_t temp[MAX_PATH + 1] = {};
    if (folder.size() > MAX_PATH - 14 || !GetTempFileNameW(folder.c_str(), L"upd", 0, temp))
        fail("cannot write beside", target, GetLastError());
    const std::wstring wideTemp(temp);
    // CopyFileW takes the source's attributes; an existing target's are carried over below.
    if (!CopyFileW(wideSource.c_str(), wideTemp.c_str(), FALSE)) {
        const DWORD error = GetLastError();
        DeleteFileW(wideTemp.c_str());
        fail("cannot copy " + source + " beside", target, error);
    }
    const DWORD targetAttributes = GetFileAttributesW(wideTarget.c_str());
    if (targetAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wideTemp.c_str(), targetAttributes & ~FILE_ATTRIBUTE_READONLY);
    HANDLE h = CreateFileW(
        wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    const DWORD flushError = GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!flushed) {
        DeleteFileW(wideTemp.c_str());
        fail("cannot write beside", target, flushError);
    }

    // Windows never lets the running program's file be replaced, but lets it be renamed.
    const bool movedAside = isRunningProgram(wideTarget) && moveRunningProgramAside(wideTarget);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(wideTemp.c_str(), wideTarget.c_str(),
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
    DeleteFileW(wideTemp.c_str());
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
    std::wstring base = *wideFolder;
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/')
        base += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((base + L"upd*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (isStagingName(found.cFileName) && DeleteFileW((base + found.cFileName).c_str()))
            ++removed;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return removed;
}

} // namespace platform
