// The Windows temporary folder (GetTempPathW), as UTF-8 ending in a backslash.
#include "platform/platform.h"

#include <string>
#include <vector>
#include <windows.h>

namespace platform {

std::string tempDir()
{
    // Asked with the size the system reports, so a long path is not cut at a fixed buffer.
    DWORD needed = GetTempPathW(0, nullptr);
    if (needed == 0)
        throw PlatformError("GetTempPathW failed with error " + std::to_string(GetLastError()));
    std::vector<wchar_t> wide(needed + 1);
    const DWORD length = GetTempPathW(DWORD(wide.size()), wide.data());
    if (length == 0 || length >= wide.size())
        throw PlatformError("GetTempPathW failed with error " + std::to_string(GetLastError()));

    const int bytes
        = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        throw PlatformError("the temporary folder's name cannot be converted to UTF-8");
    std::string path(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(length), path.data(), bytes, nullptr, nullptr);
    if (path.empty() || (path.back() != '\\' && path.back() != '/'))
        path += '\\';
    return path;
}

} // namespace platform
