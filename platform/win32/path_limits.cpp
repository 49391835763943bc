// The lengths a Windows path may have without long-path support: 260 UTF-16 units with the NUL.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <string>
#include <windows.h>

namespace platform {

bool pathFits(const std::string& pathUtf8)
{
    const std::optional<std::wstring> wide = wideFromUtf8(pathUtf8, true);
    if (!wide || wide->size() >= MAX_PATH)
        return false;
    std::size_t start = 0;
    while (start <= wide->size()) {
        std::size_t end = wide->find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = wide->size();
        if (end - start > 255)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace platform
