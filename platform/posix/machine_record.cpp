// Where the machine-wide record of the installed version lives on systems without a registry.
#include "platform/platform.h"

#include <string>

namespace platform {

std::string machineRecordFile()
{
    // The same key path, value name and text as the Windows registry value, in a profile file.
    return "/var/lib/karvo/registry.ini";
}

void writeRegistryValue(const std::string& keyPath, const std::string&, const std::string&)
{
    throw PlatformError("no registry on this system to hold HKEY_LOCAL_MACHINE\\" + keyPath);
}

} // namespace platform
