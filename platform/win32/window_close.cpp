// Finding another program's top-level window by its title and asking it to close, on Windows.
#include "platform/platform.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

std::wstring wideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    const int length
        = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

} // namespace

WindowHandle findTopLevelWindow(const std::string& titleUtf8)
{
    const std::wstring title = wideFromUtf8(titleUtf8);
    // A title that is not valid UTF-8 matches no window rather than the empty title.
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
