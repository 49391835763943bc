// Atomic replacement of a file on Windows: MoveFileExW over the target, written through.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <string>
#include <windows.h>

namespace platform {

namespace {

std::wstring wide(const std::string& utf8)
{
    std::optional<std::wstring> w = wideFromUtf8(utf8);
    if (!w)
        throw PlatformError("not a UTF-8 path: " + utf8);
    return *w;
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

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the move is on disk: nothing is left for a
// later sync of the folder.
void syncFolder(const std::string&) { }

} // namespace platform
