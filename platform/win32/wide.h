// UTF-8 <-> UTF-16 conversion for the wide Windows calls, shared by the Windows platform files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <windows.h>

namespace platform {

// std::nullopt when the text is not valid UTF-8; with replaceInvalid, invalid sequences become
// U+FFFD instead (what Windows does when not asked to fail).
inline std::optional<std::wstring> wideFromUtf8(std::string_view utf8, bool replaceInvalid = false)
{
    if (utf8.empty())
        return std::wstring();
    const DWORD flags = replaceInvalid ? 0 : MB_ERR_INVALID_CHARS;
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), n);
    return wide;
}

// std::nullopt when Windows cannot convert the text.
inline std::optional<std::string> utf8FromWide(std::wstring_view wide)
{
    if (wide.empty())
        return std::string();
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::nullopt;
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

} // namespace platform
