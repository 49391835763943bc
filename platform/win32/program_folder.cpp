// The folder of the running program's own file, from GetModuleFileNameW.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <string>
#include <windows.h>

namespace platform {

std::optional<std::string> programFolder()
{
    // The name may be longer than MAX_PATH (a long-path prefix); a name that fills the buffer to
    // the brim may have been cut, so the buffer grows until the name fits.
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
        if (length == 0)
            throw PlatformError(
                "GetModuleFileNameW failed with error " + std::to_string(GetLastError()));
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        if (name.size() >= 32768)
            throw PlatformError("the program's file name is longer than Windows allows");
        name.resize(name.size() * 2);
    }

    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        throw PlatformError("the program's file name names no folder");
    name.resize(slash + 1);
    std::optional<std::string> folder = utf8FromWide(name);
    if (!folder)
        throw PlatformError("the program folder's name cannot be converted to UTF-8");
    return folder;
}

} // namespace platform
