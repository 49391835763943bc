// Whether Windows considers itself connected (WinInet's InternetGetConnectedState).
#include "platform/platform.h"

#include <windows.h>
#include <wininet.h>

namespace platform {

bool isOnline()
{
    // The flags say how the machine is connected; whether it is connected is all we need.
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
}

} // namespace platform
