// A program that imports a function Windows 8 added: the import check must refuse it. The
// declaration is written out here because Windows' headers hide it from a build for Windows 7.
#include <windows.h>

extern "C" __declspec(dllimport) void WINAPI GetSystemTimePreciseAsFileTime(FILETIME* time);

int main()
{
    FILETIME now {};
    GetSystemTimePreciseAsFileTime(&now);
    return now.dwLowDateTime == 0 && now.dwHighDateTime == 0;
}
