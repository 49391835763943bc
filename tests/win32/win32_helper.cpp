// A second process for the tests of the Win32 services: a real top-level window with a given
// title, or a file held open the way a running program holds its files.
//
//   win32_helper window TITLE EXIT_DELAY_MS   a window; after WM_CLOSE it ends EXIT_DELAY_MS later
//   win32_helper stubborn TITLE               a window that ignores WM_CLOSE
//   win32_helper hold FILE MS                 FILE open without FILE_SHARE_DELETE for MS ms
// It writes "ready" to standard output once the window or the file is there.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <shellapi.h>
#include <string>

namespace {

bool g_stubborn = false;

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        if (!g_stubborn)
            DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void ready()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

int runWindow(const wchar_t* title, DWORD exitDelayMs)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"UpdaterTestTarget";
    if (!RegisterClassW(&wc))
        return 2;
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10, 300, 120,
        nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd)
        return 3;
    ShowWindow(hwnd, SW_SHOW);
    ready();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // A program that saves its state after its window has gone.
    Sleep(exitDelayMs);
    return 0;
}

int holdFile(const wchar_t* path, DWORD ms)
{
    // What Windows does with a running program's image: others may read it, nobody may replace
    // or delete it.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 4;
    ready();
    Sleep(ms);
    CloseHandle(h);
    return 0;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3)
        return 1;
    const std::wstring mode = argv[1];
    if (mode == L"window" && argc == 4)
        return runWindow(argv[2], DWORD(std::wcstoul(argv[3], nullptr, 10)));
    if (mode == L"stubborn" && argc == 3) {
        g_stubborn = true;
        return runWindow(argv[2], 0);
    }
    if (mode == L"hold" && argc == 4)
        return holdFile(argv[2], DWORD(std::wcstoul(argv[3], nullptr, 10)));
    return 1;
}
