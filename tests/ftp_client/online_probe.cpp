// Prints 1 when the platform layer reports the machine online, 0 otherwise (run in namespaces).
#include "platform/platform.h"

#include <cstdio>

int main()
{
    std::puts(platform::isOnline() ? "1" : "0");
    return 0;
}
