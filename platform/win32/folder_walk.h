// Names in a program folder on Windows as the folder lists them: the entry itself (never what a
// link there leads to) under the name it is stored under.
#pragma once

#include "platform/win32/wide.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <windows.h>

namespace platform::win32 {

// A path with backslashes only, without separators at its end (a drive's root keeps its own).
inline std::wstring normalFolder(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':')
        path.pop_back();
    return path;
}

// Windows names compare without regard to letter case, by the file system's own upper-casing.
inline bool sameName(std::wstring_view a, std::wstring_view b)
{
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE)
        == CSTR_EQUAL;
}

// What a folder holds under a name as its listing shows it: the entry itself, not what a link
// there leads to. Wine shows a Unix symbolic link to a folder as a reparse point only here, not on
// a handle opened without following it.
struct Entry {
    std::wstring name; // the long name it is stored under
    DWORD attributes = 0;
};

// std::nullopt when there is no such entry (GetLastError says why). `path` must hold no wildcard
// in its last component.
inline std::optional<Entry> entryAt(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FindClose(search);
    return Entry { found.cFileName, found.dwFileAttributes };
}

inline std::string shown(std::wstring_view name)
{
    return utf8FromWide(name).value_or("?");
}

} // namespace platform::win32
