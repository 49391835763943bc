// Whether standard error is a terminal, on POSIX systems.
#include "platform/platform.h"

#include <unistd.h>

namespace platform {

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

} // namespace platform
