// Reaching a folder below a program folder on Windows as itself: every level from the program
// folder down opened without following a reparse point (junction, symbolic link, mount point),
// named by the name it is stored under (never an 8.3 short name or a trimmed spelling of it), and
// held open without FILE_SHARE_DELETE until the work there is done, so that no one can rename it
// or put a link in its place meanwhile. The program folders are those whose run lock this process
// holds (tryLockFolder).
#pragma once

#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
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

// Whether `path` (a normalFolder) is the root of a drive (C:\ or \\?\C:\ or a lone \) or of a
// share (\\server\share), which no folder lists as an entry of its own.
inline bool isRoot(std::wstring_view path)
{
    if (path == L"\\" || (path.size() >= 2 && path.substr(path.size() - 2) == L":\\"))
        return true;
    if (path.substr(0, 2) != L"\\\\")
        return false;
    path.remove_prefix(2);
    if (path.substr(0, 6) == L"?\\UNC\\")
        path.remove_prefix(6);
    else if (path.substr(0, 2) == L"?\\")
        return false;
    return std::count(path.begin(), path.end(), L'\\') <= 1;
}

// Windows names compare without regard to letter case, by the file system's own upper-casing.
inline bool sameName(std::wstring_view a, std::wstring_view b)
{
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE)
        == CSTR_EQUAL;
}

// ---- the program folders this process holds the lock of --------------------------------------

struct LockedFolder {
    const void* owner;
    std::vector<std::wstring> forms;
};

inline std::mutex& lockedFoldersMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline std::vector<LockedFolder>& lockedFolders()
{
    static std::vector<LockedFolder> folders;
    return folders;
}

// A path as a folder prefix is compared: without the "\\?\" that only turns off the parsing of
// the rest.
inline std::wstring_view prefixKey(std::wstring_view path)
{
    if (path.size() >= 6 && path.substr(0, 4) == L"\\\\?\\" && path[5] == L':')
        path.remove_prefix(4);
    return path;
}

// The full path (GetFullPathNameW) or the long path (GetLongPathNameW) of `path`; empty when the
// system cannot tell.
inline std::wstring fullPathOf(const std::wstring& path)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length
        = GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    return needed == 0 || length == 0 || length >= buffer.size()
        ? std::wstring()
        : std::wstring(buffer.data(), length);
}

inline std::wstring longPathOf(const std::wstring& path)
{
    const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), DWORD(buffer.size()));
    return needed == 0 || length == 0 || length >= buffer.size()
        ? std::wstring()
        : std::wstring(buffer.data(), length);
}

// Called by the lock of `folder`, which `owner` stands for, while it holds it. The folder is known
// in every spelling a caller is likely to use: as the lock was asked for, its full path and its
// long path.
inline void registerLockedFolder(const void* owner, const std::wstring& folder)
{
    LockedFolder entry { owner, { normalFolder(folder) } };
    const std::wstring full = fullPathOf(entry.forms.front());
    for (const std::wstring& form : { full, longPathOf(full) }) {
        if (!form.empty())
            entry.forms.push_back(normalFolder(form));
    }
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    lockedFolders().push_back(std::move(entry));
}

inline void unregisterLockedFolder(const void* owner)
{
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    std::vector<LockedFolder>& folders = lockedFolders();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                      [&](const LockedFolder& f) { return f.owner == owner; }),
        folders.end());
}

// How many characters at the start of `folder` (a normalFolder) name a program folder this process
// holds the lock of, the shortest such prefix; 0 when the folder lies in none.
inline std::size_t lockedFolderPrefix(const std::wstring& folder)
{
    const std::wstring_view key = prefixKey(folder);
    const std::size_t skipped = folder.size() - key.size();
    std::size_t best = 0;
    const std::lock_guard<std::mutex> guard(lockedFoldersMutex());
    for (const LockedFolder& locked : lockedFolders()) {
        for (const std::wstring& form : locked.forms) {
            const std::wstring_view prefix = prefixKey(form);
            const std::size_t n = prefix.size();
            if (n == 0 || n > key.size() || (best != 0 && skipped + n >= best))
                continue;
            const bool boundary
                = n == key.size() || key[n] == L'\\' || (n > 0 && prefix.back() == L'\\');
            if (boundary && sameName(key.substr(0, n), prefix))
                best = skipped + n;
        }
    }
    return best;
}

// ---- entries and names ------------------------------------------------------------------------

// What a folder holds under a name as its listing shows it: the entry itself, not what a link
// there leads to. Wine shows a Unix symbolic link to a folder as a reparse point only here, not on
// a handle opened without following it.
struct Entry {
    std::wstring name; // the long name it is stored under
    DWORD attributes = 0;
};

// std::nullopt when there is no such entry (GetLastError says why). `path` must hold no wildcard
// in its last component (see plainName).
inline std::optional<Entry> entryAt(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FindClose(search);
    return Entry { found.cFileName, found.dwFileAttributes };
}

// Whether `part` may be one component of a name below the program folder: not empty, no "." or
// "..", none of the characters Windows keeps for streams, devices and wildcards, and no trailing
// dot or blank (Windows would trim them and reach another name than the one given).
inline bool plainName(std::wstring_view part)
{
    if (part.empty() || part.back() == L'.' || part.back() == L' ')
        return false;
    return std::none_of(part.begin(), part.end(), [](wchar_t c) {
        return c < 0x20 || std::wstring_view(L"<>:\"|?*\\/").find(c) != std::wstring_view::npos;
    });
}

inline std::string shown(std::wstring_view name)
{
    return utf8FromWide(name).value_or("?");
}

// Why the entry at `path`, given as `part`, is not what a walk below the program folder may pass
// or write to; empty when it may. A missing entry is fine unless `mustExist` (a level opened
// already, which must then be listed too).
inline std::string entryRefusal(const std::wstring& path, std::wstring_view part, bool mustExist)
{
    const std::optional<Entry> entry = entryAt(path);
    if (!entry) {
        return mustExist ? shown(part) + " cannot be listed (Windows error "
                + std::to_string(GetLastError()) + ")"
                         : std::string();
    }
    if (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return shown(part) + " is a link";
    // An 8.3 short name (MAINDA~1.SQL; Wine makes MAIN~VFH.SQL) reaches the same entry as its long
    // name, whatever the list meant: a file the updater keeps to itself (its table, its lock)
    // must not be installed over under such a name.
    if (!sameName(part, entry->name))
        return shown(part) + " is another name of " + shown(entry->name);
    return {};
}

// ---- the held folder --------------------------------------------------------------------------

// The folder a file is installed into, reached as the top of this file says and held until the
// object goes. Below a program folder whose lock this process holds, every level from that folder
// down is checked; elsewhere the folder itself only, as POSIX opens it with O_NOFOLLOW.
class HeldFolder {
public:
    // `folder` in either separator; `subject` names the work in messages ("cannot replace X").
    HeldFolder(const std::wstring& folder, const std::string& subject)
        : m_path(normalFolder(folder.empty() ? std::wstring(L".") : folder))
    {
        try {
            walk(subject);
        } catch (...) {
            release();
            throw;
        }
    }
    ~HeldFolder() { release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The folder, backslashes only, no separator at its end.
    const std::wstring& path() const { return m_path; }
    // A name in it.
    std::wstring child(std::wstring_view name) const
    {
        std::wstring path = m_path;
        if (path.back() != L'\\')
            path += L'\\';
        return path.append(name);
    }

private:
    void walk(const std::string& subject)
    {
        std::size_t start = lockedFolderPrefix(m_path);
        if (start != 0) {
            // The program folder is taken as it was locked: the path up to it may pass a
            // junction of the administrator's.
            hold(m_path.substr(0, start), {}, subject);
        } else {
            // A root, or the current folder: nothing to walk.
            if (isRoot(m_path) || m_path == L".") {
                hold(m_path, {}, subject);
                return;
            }
            const std::size_t slash = m_path.find_last_of(L'\\');
            start = slash == std::wstring::npos ? 0 : slash + 1;
        }
        std::wstring path = m_path.substr(0, start);
        while (start < m_path.size()) {
            std::size_t end = m_path.find(L'\\', start);
            if (end == std::wstring::npos)
                end = m_path.size();
            const std::wstring_view part = std::wstring_view(m_path).substr(start, end - start);
            start = end + 1;
            if (part.empty() || part == L".")
                continue;
            if (!plainName(part))
                throw PlatformError(subject + ": " + shown(part) + " is no plain folder name");
            if (!path.empty() && path.back() != L'\\')
                path += L'\\';
            path.append(part);
            hold(path, part, subject);
        }
    }

    // Opens one level and keeps it open. Without FILE_SHARE_DELETE no one can rename it, remove
    // it or put something else under its name while it is held; reading and writing are shared,
    // so files may still be made and moved in it (a move opens the folder for writing). An open
    // for its attributes alone would hold nothing: share modes count only data access, hence
    // FILE_TRAVERSE.
    void hold(const std::wstring& path, std::wstring_view part, const std::string& subject)
    {
        const bool asItself = !part.empty();
        const HANDLE level = CreateFileW(path.c_str(),
            FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | (asItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
        if (level == INVALID_HANDLE_VALUE)
            throw PlatformError(subject + ": cannot open the folder " + shown(path)
                + " (Windows error " + std::to_string(GetLastError()) + ")");
        m_levels.push_back(level);
        BY_HANDLE_FILE_INFORMATION info {};
        if (!GetFileInformationByHandle(level, &info))
            throw PlatformError(subject + ": cannot open the folder " + shown(path)
                + " (Windows error " + std::to_string(GetLastError()) + ")");
        const std::string name = shown(asItself ? part : std::wstring_view(path));
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            throw PlatformError(subject + ": " + name + " is no folder");
        if (!asItself)
            return;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            throw PlatformError(subject + ": " + name + " is a link");
        if (const std::string why = entryRefusal(path, part, true); !why.empty())
            throw PlatformError(subject + ": " + why);
    }

    void release()
    {
        for (const HANDLE level : m_levels)
            CloseHandle(level);
        m_levels.clear();
    }

    std::wstring m_path;
    std::vector<HANDLE> m_levels;
};

} // namespace platform::win32
