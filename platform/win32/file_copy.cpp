// Copying a downloaded file over an installed one on Windows: a flushed copy beside the target,
// moved over it with MOVEFILE_WRITE_THROUGH.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <cwctype>
#include <string>
#include <windows.h>

namespace platform {

namespace {

std::wstring widePath(const std::string& utf8)
{
    std::optional<std::wstring> w = wideFromUtf8(utf8);
    if (!w)
        throw PlatformError("not a UTF-8 path: " + utf8);
    return *w;
}

[[noreturn]] void fail(const std::string& what, const std::string& path)
{
    throw PlatformError(
        what + " " + path + " (Windows error " + std::to_string(GetLastError()) + ")");
}

} // namespace

void copyFileOver(const std::string& source, const std::string& target)
{
    const std::wstring wideSource = widePath(source);
    const std::wstring wideTarget = widePath(target);
    const std::size_t slash = wideTarget.find_last_of(L"\\/");
    const std::wstring folder
        = slash == std::wstring::npos ? std::wstring(L".") : wideTarget.substr(0, slash);

    wchar_t temp[MAX_PATH + 1] = {};
    if (folder.size() > MAX_PATH - 14 || !GetTempFileNameW(folder.c_str(), L"upd", 0, temp))
        fail("cannot write beside", target);
    const std::wstring wideTemp(temp);
    // CopyFileW takes the source's attributes; an existing target's are carried over below.
    if (!CopyFileW(wideSource.c_str(), wideTemp.c_str(), FALSE)) {
        DeleteFileW(wideTemp.c_str());
        fail("cannot copy " + source + " beside", target);
    }
    const DWORD targetAttributes = GetFileAttributesW(wideTarget.c_str());
    if (targetAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wideTemp.c_str(), targetAttributes & ~FILE_ATTRIBUTE_READONLY);
    HANDLE h = CreateFileW(
        wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!flushed) {
        DeleteFileW(wideTemp.c_str());
        fail("cannot write beside", target);
    }
    if (!MoveFileExW(wideTemp.c_str(), wideTarget.c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(wideTemp.c_str());
        SetLastError(error);
        fail("cannot replace", target);
    }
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
