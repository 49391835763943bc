// The checks before a record file is written on Windows (tests keep the record in a file there).
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <string>
#include <windows.h>

namespace platform {

void prepareRecordFile(const std::string& recordFile)
{
    const std::optional<std::wstring> wide = wideFromUtf8(recordFile);
    if (!wide)
        throw PlatformError("not a UTF-8 path: " + recordFile);
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw PlatformError("the machine record " + recordFile
            + ": not a regular file (a link or a folder is in its place)");
}

} // namespace platform
