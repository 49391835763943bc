// Finding another program's top-level window by its title and asking it to close, on Windows.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

// How long the closed window's program is given to end (save its state, let go of its files)
// before the update goes on and replaces them anyway; a program that asks its user something on
// close has already had its answer by then (SendMessage waits for it).
constexpr DWORD kProgramEndWaitMs = 5000;

} // namespace

WindowHandle findTopLevelWindow(const std::string& titleUtf8)
{
    const std::wstring title = wideFromUtf8(titleUtf8, true).value_or(std::wstring());
    // Invalid UTF-8 sequences are looked for as U+FFFD; a title Windows cannot convert at all
    // matches no window rather than the empty title.
    if (title.empty() && !titleUtf8.empty())
        return 0;
    return reinterpret_cast<WindowHandle>(FindWindowW(nullptr, title.c_str()));
}

void requestWindowClose(WindowHandle window)
{
    if (window == 0)
        return;
    const HWND hwnd = reinterpret_cast<HWND>(window);
    // Asked before the message: once the window is gone its process can no longer be found.
    DWORD processId = 0;
    GetWindowThreadProcessId(hwnd, &processId);
    HANDLE process = processId != 0 && processId != GetCurrentProcessId()
        ? OpenProcess(SYNCHRONIZE, FALSE, processId)
        : nullptr;

    // SendMessage waits until the other program has handled the request; its answer says
    // nothing about whether that program will end, so it is not examined.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);

    // Windows refuses to replace the files of a program that is still running, and a program
    // usually ends a moment after its main window has closed: wait for that, but not for ever,
    // since it may stay (a program with other windows). A window still shown refused to close
    // (its user cancelled), so there is nothing to wait for; some toolkits only hide a closed
    // window and destroy it as their program ends.
    if (process) {
        if (!IsWindow(hwnd) || !IsWindowVisible(hwnd))
            WaitForSingleObject(process, kProgramEndWaitMs);
        CloseHandle(process);
    }
}

} // namespace platform
