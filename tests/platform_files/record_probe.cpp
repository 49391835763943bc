// Prints where this process's machine record goes and, with "write", records version 1.1 there
// through the updater's own services: run by the tests as another user.
#include "update/system_services.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/platform.h"

int main(int argc, char** argv)
{
    try {
        std::printf("%s\n", platform::machineRecordFile().c_str());
        if (argc > 1 && std::strcmp(argv[1], "write") == 0)
            systemServices().writeMachineRecord(
                QStringLiteral("software\\KARVO"), QStringLiteral("Ver"), QStringLiteral("1.1"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
