// Atomic replacement of a file on Windows: MoveFileExW over the target, written through.
#include "platform/platform.h"

#include <string>
#include <windows.h>

namespace platform {

namespace {

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(
        CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        throw PlatformError("not a UTF-8 path: " + utf8);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(
        CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

} // namespace

void replaceFile(const std::string& source, const std::string& target)
{
    if (!MoveFileExW(wide(source).c_str(), wide(target).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw PlatformError(
            "cannot replace " + target + " (Windows error " + std::to_string(GetLastError()) + ")");
    }
}

void restoreFileOwner(const std::string&, unsigned, unsigned) { }

} // namespace platform
