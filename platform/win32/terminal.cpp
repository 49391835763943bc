// Whether standard error is a console, on Windows.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

bool stderrIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

} // namespace platform
