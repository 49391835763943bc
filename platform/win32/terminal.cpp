// The console on Windows: whether standard error is one, and asking it for a password.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

namespace platform {

// GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe gives
// false.
bool stderrIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string readPasswordFromTerminal(const std::string& prompt)
{
    // The console itself, even when the standard handles are redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // Either open can fail alone, so the one that succeeded is closed before throwing.
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        throw PlatformError("no console to ask for the password on");
    }
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    const std::wstring widePrompt = wideFromUtf8(prompt, true).value_or(std::wstring());
    DWORD written = 0;
    WriteConsoleW(out, widePrompt.data(), DWORD(widePrompt.size()), &written, nullptr);
    // Line input makes a read wait for Enter and keeps backspace working; only the echo is turned
    // off.
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
    std::wstring line;
    wchar_t buffer[256];
    bool ended = false;
    for (;;) {
        DWORD read = 0;
        if (!ReadConsoleW(in, buffer, 256, &read, nullptr) || read == 0)
            break;
        // A long line arrives in pieces: 300 characters plus the line end are 302 units, read as
        // 256 and then 46.
        line.append(buffer, read);
        const auto lf = line.find(L'\n');
        if (lf != std::wstring::npos) {
            line.resize(lf);
            ended = true;
            break;
        }
    }
    // Restored before the checks below can throw; otherwise the console would stay without echo.
    SetConsoleMode(in, mode);
    // Enter was not echoed either, so the cursor is still on the prompt's line.
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(in);
    CloseHandle(out);
    if (!line.empty() && line.back() == L'\r')
        line.pop_back();
    // Enter alone is an empty password and is returned as such; only input that ends with nothing
    // typed is an error.
    if (!ended && line.empty())
        throw PlatformError("the console gave no password");
    const std::optional<std::string> utf8 = utf8FromWide(line);
    if (!utf8)
        throw PlatformError("the password cannot be written as UTF-8");
    return *utf8;
}

} // namespace platform
