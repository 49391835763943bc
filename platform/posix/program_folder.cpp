// The program folder on POSIX: left to Qt, which reads /proc/self/exe where there is one.
#include "platform/platform.h"

namespace platform {

std::optional<std::string> programFolder()
{
    return std::nullopt;
}

} // namespace platform
