// Rewriting a file in place on Windows, for a writable file in a folder that takes no new files,
// and the question whether a folder takes new files at all.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

bool folderRefusesNewFiles(const std::string& folder)
{
    // The folder's access rights decide, not its read-only attribute (which Windows ignores for
    // folders): a probe file that is gone again when its handle closes. Its name is one that
    // removeStaleStagingFiles takes away should it ever be left behind.
    static std::atomic<unsigned> counter { 0 };
    const unsigned tag = (GetCurrentProcessId() * 31u + counter++) & 0xFFFFu;
    char name[16];
    std::snprintf(name, sizeof name, "upd%X.tmp", tag);
    std::string probe = folder;
    if (!probe.empty() && probe.back() != '\\' && probe.back() != '/')
        probe += '\\';
    probe += name;
    const std::optional<std::wstring> wide = wideFromUtf8(probe);
    if (!wide)
        return false;
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    const DWORD code = GetLastError();
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

void writeFileInPlace(const std::string& path, const std::string& bytes)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    const auto fail = [&](DWORD code) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        throw PlatformError(
            "cannot write " + path + " in place (Windows error " + std::to_string(code) + ")");
    };
    const std::optional<std::wstring> wide = wideFromUtf8(path);
    if (!wide)
        fail(ERROR_INVALID_NAME);
    // OPEN_EXISTING: only a file that is there is rewritten. A reparse point (a link) is opened
    // as itself and refused, so no link is followed out of its folder.
    file = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(file, &info))
        fail(GetLastError());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        fail(ERROR_ACCESS_DENIED);
    // A second name may lie in a folder someone else chose: the bytes would reach it too.
    if (info.nNumberOfLinks > 1)
        fail(ERROR_ACCESS_DENIED);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            fail(GetLastError());
        done += written;
    }
    // Cut only after the new bytes are written: a crash between leaves the new text followed by
    // the old tail, never an empty file.
    if (!SetEndOfFile(file) || !FlushFileBuffers(file))
        fail(GetLastError());
    CloseHandle(file);
}

} // namespace platform
