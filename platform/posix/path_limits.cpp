// The lengths a POSIX path may have, decided on the text (Linux: 255 bytes a name, 4,096 a path).
#include "platform/platform.h"

#include <climits>
#include <string>

namespace platform {

bool pathFits(const std::string& pathUtf8)
{
    // PATH_MAX counts the terminating NUL.
    if (pathUtf8.size() >= PATH_MAX)
        return false;
    std::size_t start = 0;
    while (start <= pathUtf8.size()) {
        std::size_t end = pathUtf8.find('/', start);
        if (end == std::string::npos)
            end = pathUtf8.size();
        if (end - start > NAME_MAX)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace platform
