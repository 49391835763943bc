// Copying a downloaded file over an installed one on Windows: a flushed copy beside the target,
// moved over it with MOVEFILE_WRITE_THROUGH.
#include "platform/platform.h"
#include "platform/win32/wide.h"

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

} // namespace platform
