// The registry, which POSIX systems do not have: the record lives in a file there
// (record_file.cpp).
#include "platform/platform.h"

#include <string>

namespace platform {

void writeRegistryValue(const std::string& keyPath, const std::string&, const std::string&)
{
    throw PlatformError("no registry on this system to hold HKEY_LOCAL_MACHINE\\" + keyPath);
}

} // namespace platform
