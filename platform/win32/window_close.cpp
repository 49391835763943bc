// Finding another program's top-level window by its title and asking it to close, on Windows.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <string>

namespace platform {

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
    // SendMessage waits until the other program has handled the request; its answer says
    // nothing about whether that program will end, so it is not examined.
    SendMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
}

} // namespace platform
