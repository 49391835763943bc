// The lock that keeps two updater runs off one program folder on Windows: a named mutex.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

class MutexFolderLock final : public FolderLock {
public:
    explicit MutexFolderLock(HANDLE mutex)
        : m_mutex(mutex)
    {
    }
    ~MutexFolderLock() override { CloseHandle(m_mutex); }

private:
    HANDLE m_mutex;
};

// The folder's full path in lower case (Windows paths ignore letter case), hashed with 64-bit
// FNV-1a: a mutex name has no room for any path, and two folders never share a hash in practice.
std::wstring mutexName(const std::string& folder)
{
    const std::optional<std::wstring> wide = wideFromUtf8(folder);
    if (!wide)
        throw PlatformError("not a UTF-8 path: " + folder);
    const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        throw PlatformError(
            "cannot open " + folder + " (Windows error " + std::to_string(GetLastError()) + ")");
    std::vector<wchar_t> full(needed + 1);
    DWORD length = GetFullPathNameW(wide->c_str(), DWORD(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size())
        throw PlatformError(
            "cannot open " + folder + " (Windows error " + std::to_string(GetLastError()) + ")");
    while (length > 3 && (full[length - 1] == L'\\' || full[length - 1] == L'/'))
        full[--length] = 0;
    CharLowerBuffW(full.data(), length);

    std::uint64_t hash = 14695981039346656037ull;
    for (DWORD i = 0; i < length; ++i) {
        const wchar_t c = full[i] == L'/' ? L'\\' : full[i];
        hash = (hash ^ std::uint64_t(c & 0xFF)) * 1099511628211ull;
        hash = (hash ^ std::uint64_t((c >> 8) & 0xFF)) * 1099511628211ull;
    }
    wchar_t hex[17];
    for (int i = 15; i >= 0; --i) {
        hex[i] = L"0123456789abcdef"[hash & 0xF];
        hash >>= 4;
    }
    hex[16] = 0;
    return std::wstring(L"Global\\karvo-updater-") + hex;
}

} // namespace

std::unique_ptr<FolderLock> tryLockFolder(const std::string& folder)
{
    const DWORD attributes = [&] {
        const std::optional<std::wstring> wide = wideFromUtf8(folder);
        return wide ? GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
    }();
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw PlatformError("cannot open " + folder + ": not a folder");

    // The Global namespace reaches the runs of every session (another user's too); the system
    // closes the mutex when the process ends, however it ends.
    const std::wstring name = mutexName(folder);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) {
        // Another user's run holds it with a security descriptor that keeps us out.
        if (GetLastError() == ERROR_ACCESS_DENIED)
            return nullptr;
        throw PlatformError(
            "cannot lock " + folder + " (Windows error " + std::to_string(GetLastError()) + ")");
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    return std::make_unique<MutexFolderLock>(mutex);
}

} // namespace platform
