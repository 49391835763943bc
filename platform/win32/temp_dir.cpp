// The Windows temporary folder (GetTempPathW), as UTF-8 ending in a backslash.
#include "platform/platform.h"
#include "platform/win32/wide.h"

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

    std::optional<std::string> converted = utf8FromWide(std::wstring_view(wide.data(), length));
    if (!converted)
        throw PlatformError("the temporary folder's name cannot be converted to UTF-8");
    std::string path = std::move(*converted);
    if (path.empty() || (path.back() != '\\' && path.back() != '/'))
        path += '\\';
    return path;
}

} // namespace platform
