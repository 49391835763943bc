// Tests of the Win32 platform layer without Qt, run under Wine by every test run: installing
// program files as second names of their downloads or as copies, files in use (held by a second
// process, the running program's own), names that would reach another file (8.3 names, trimmed
// names, links below the program folder), replacing and rewriting files, the staging files a
// killed run leaves, path limits, GBK text, the folder lock and its file, files for secrets, the
// machine record in the 32-bit registry view, the temp folder and the program folder. The program
// also plays the second process of its cases (see runAsHelper).
#include "check.h"
#include "platform/platform.h"
#include "platform/win32/folder_walk.h"
#include "platform/win32/private_file.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(
        CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string ownExecutable()
{
    std::wstring name(32768, L'\0');
    name.resize(GetModuleFileNameW(nullptr, name.data(), DWORD(name.size())));
    return utf8(name);
}

std::string folderOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('\\'));
}

const std::string kMissing = "<missing>";

std::string readFile(const std::string& path)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return kMissing;
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        data.append(buffer, n);
    CloseHandle(h);
    return data;
}

// A new file (CREATE_NEW: never into a file that is there, as the FTP client writes).
bool writeNewFile(const std::string& path, const std::string& data)
{
    HANDLE h = CreateFileW(
        wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr)
        && written == data.size();
    return CloseHandle(h) && ok;
}

// The name's own file (a link is not followed): its identity on the volume and its number of
// names, as Windows keeps them.
std::optional<BY_HANDLE_FILE_INFORMATION> fileInfo(const std::string& path)
{
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info {};
    const bool read = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return read ? std::optional(info) : std::nullopt;
}

int linkCount(const std::string& path)
{
    const auto info = fileInfo(path);
    return info ? int(info->nNumberOfLinks) : -1;
}

bool sameFile(const std::string& a, const std::string& b)
{
    const auto x = fileInfo(a);
    const auto y = fileInfo(b);
    return x && y && x->dwVolumeSerialNumber == y->dwVolumeSerialNumber
        && x->nFileIndexHigh == y->nFileIndexHigh && x->nFileIndexLow == y->nFileIndexLow;
}

DWORD attributesOf(const std::string& path)
{
    return GetFileAttributesW(wide(path).c_str());
}

bool setReadOnly(const std::string& path, bool readOnly)
{
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES
        && SetFileAttributesW(wide(path).c_str(),
            readOnly ? attributes | FILE_ATTRIBUTE_READONLY
                     : attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

bool isFolder(const std::string& path)
{
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The names in `folder` (not below it), files and folders, hidden ones too, sorted.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(utf8(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

void removeLink(const std::string& path);

// A link is removed as the link, never what it leads to.
void removeTree(const std::string& path)
{
    const std::wstring name = wide(path);
    // As the folder lists it: a link whose folder is gone already is still there to remove.
    const std::optional<platform::win32::Entry> entry = platform::win32::entryAt(name);
    if (!entry)
        return;
    const DWORD attributes = entry->attributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return removeLink(path);
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        for (const std::string& child : namesIn(path))
            removeTree(path + "\\" + child);
        RemoveDirectoryW(name.c_str());
    } else {
        DeleteFileW(name.c_str());
    }
}

// A new folder of its own in the user's temp folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        static std::atomic<unsigned> counter { 0 };
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        m_path = utf8(std::wstring(temp, length)) + "win32_plain-"
            + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        if (!CreateDirectoryW(wide(m_path).c_str(), nullptr))
            throw std::runtime_error("cannot create the test folder " + m_path);
    }
    ~TempFolder() { removeTree(m_path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

// The message of the PlatformError `action` throws, or nullopt when it throws none.
template <class Action> std::optional<std::string> errorOf(Action action)
{
    try {
        action();
    } catch (const platform::PlatformError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

bool contains(const std::optional<std::string>& text, const std::string& part)
{
    return text && text->find(part) != std::string::npos;
}

// One argument of a command line, quoted the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// A second process with pipes for its standard input and output (its errors go to ours), ended
// when the object goes if it is still running.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (m_process.hProcess) {
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_process.hProcess, 99);
                WaitForSingleObject(m_process.hProcess, 10000);
            }
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
        }
        closeInput();
        if (m_output)
            CloseHandle(m_output);
    }

    // Starts `program` with `arguments`; the command line names it `argv0` when given (the name
    // the starter makes up, which need not be the program's).
    bool start(const std::string& program, const std::vector<std::string>& arguments,
        const std::string& argv0 = {}, const std::string& workingFolder = {})
    {
        SECURITY_ATTRIBUTES inheritable { sizeof inheritable, nullptr, TRUE };
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        if (!CreatePipe(&childInput, &m_input, &inheritable, 0))
            return false;
        if (!CreatePipe(&m_output, &childOutput, &inheritable, 0)) {
            CloseHandle(childInput);
            return false;
        }
        SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
        std::wstring commandLine = quoted(wide(argv0.empty() ? program : argv0));
        for (const std::string& argument : arguments)
            commandLine += L" " + quoted(wide(argument));
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        const std::wstring folder = wide(workingFolder);
        const bool started
            = CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &m_process);
        CloseHandle(childInput);
        CloseHandle(childOutput);
        if (!started)
            m_process = {};
        return started;
    }

    // Waits up to `ms` for the child to write `text` (its first line, say "ready").
    bool waitForOutput(const std::string& text, DWORD ms = 20000)
    {
        const ULONGLONG end = GetTickCount64() + ms;
        while (m_read.find(text) == std::string::npos) {
            if (!readAvailable() && GetTickCount64() >= end)
                return false;
        }
        return true;
    }

    // Closes the child's standard input: a helper waiting for its end carries on.
    void closeInput()
    {
        if (m_input)
            CloseHandle(m_input);
        m_input = nullptr;
    }

    // The exit code once the child has ended within `ms`, else nullopt.
    std::optional<DWORD> wait(DWORD ms = 30000)
    {
        if (!m_process.hProcess || WaitForSingleObject(m_process.hProcess, ms) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

    // Ends the child at once, as a crash or the task manager would.
    void kill()
    {
        TerminateProcess(m_process.hProcess, 9);
        WaitForSingleObject(m_process.hProcess, 10000);
    }

    // Everything the child wrote (call after wait).
    std::string output()
    {
        while (readAvailable()) { }
        return m_read;
    }

private:
    // Reads what is in the pipe now; false (after a short pause) when there was nothing.
    bool readAvailable()
    {
        DWORD available = 0;
        if (!m_output || !PeekNamedPipe(m_output, nullptr, 0, nullptr, &available, nullptr)
            || available == 0) {
            Sleep(10);
            return false;
        }
        std::string buffer(available, '\0');
        DWORD n = 0;
        if (!ReadFile(m_output, buffer.data(), available, &n, nullptr))
            return false;
        m_read.append(buffer.data(), n);
        return n > 0;
    }

    PROCESS_INFORMATION m_process {};
    HANDLE m_input = nullptr;
    HANDLE m_output = nullptr;
    std::string m_read;
};

// Copies this program to `path`, to be started from there.
bool copyOfThisProgram(const std::string& path)
{
    return CopyFileW(wide(ownExecutable()).c_str(), wide(path).c_str(), TRUE);
}

// The 8.3 short form of an existing path, or nullopt when the volume keeps no such name for it.
std::optional<std::string> shortPath(const std::string& path)
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetShortPathNameW(wide(path).c_str(), buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::nullopt;
    const std::string found = utf8(std::wstring(buffer, length));
    return found == path ? std::nullopt : std::optional(found);
}

std::optional<std::string> shortName(const std::string& path)
{
    const std::optional<std::string> found = shortPath(path);
    if (!found
        || found->substr(found->find_last_of('\\') + 1) == path.substr(path.find_last_of('\\') + 1))
        return std::nullopt;
    return found->substr(found->find_last_of('\\') + 1);
}

bool isLink(const std::string& path)
{
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction at `link` (a new folder) leading to the folder `target`: what any user may make on
// Windows, with FSCTL_SET_REPARSE_POINT.
bool makeJunction(const std::string& link, const std::string& target)
{
    if (!CreateDirectoryW(wide(link).c_str(), nullptr))
        return false;
    const HANDLE folder = CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        // The mount point form of REPARSE_DATA_BUFFER: the NT name, then the name shown, each
        // ending in a NUL.
        const std::wstring substitute = L"\\??\\" + wide(target);
        const std::wstring print = wide(target);
        const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
        std::vector<BYTE> buffer(8 + 8 + names);
        const auto put16 = [&](std::size_t at, std::size_t value) {
            const WORD w = WORD(value);
            std::memcpy(buffer.data() + at, &w, sizeof w);
        };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, sizeof tag);
        put16(4, 8 + names);
        put16(8, 0);
        put16(10, substitute.size() * sizeof(wchar_t));
        put16(12, (substitute.size() + 1) * sizeof(wchar_t));
        put16(14, print.size() * sizeof(wchar_t));
        std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
        std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
            print.size() * sizeof(wchar_t));
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()),
            nullptr, 0, &returned, nullptr);
        CloseHandle(folder);
    }
    if (!made)
        RemoveDirectoryW(wide(link).c_str());
    return made;
}

// Under Wine, which starts Unix programs too: runs `program` with `options`, then `paths` (given
// as Windows paths, turned into Unix ones by Wine's own call), and waits up to 10 s for `done` to
// hold. false when this is no Wine or `done` never holds.
template <class Done>
bool runUnix(const wchar_t* program, const std::vector<std::string>& options,
    const std::vector<std::string>& paths, Done done)
{
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!toUnix)
        return false;
    std::wstring commandLine = program;
    for (const std::string& option : options)
        commandLine += L" " + quoted(wide(option));
    for (const std::string& path : paths) {
        char* const unixPath = toUnix(wide(path).c_str());
        if (!unixPath)
            return false;
        commandLine += L" " + quoted(wide(unixPath));
        HeapFree(GetProcessHeap(), 0, unixPath);
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
            &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // (Wine gives a Unix program's process no exit code to wait for.)
    const ULONGLONG end = GetTickCount64() + 10000;
    while (!done() && GetTickCount64() < end)
        Sleep(10);
    return done();
}

// Under Wine: a Unix symbolic link made by /bin/ln. Wine shows one that leads to a folder as a
// reparse point in listings; one that leads to a file, as that file.
bool makeUnixLink(const std::string& link, const std::string& target)
{
    return runUnix(L"/bin/ln", { "-s", "--" }, { target, link },
        [&] { return attributesOf(link) != INVALID_FILE_ATTRIBUTES; });
}

// Removes the link at `path` itself. Wine's RemoveDirectoryW follows a Unix link and removes the
// empty folder it leads to, leaving the link: under Wine /bin/rm removes it.
void removeLink(const std::string& path)
{
    const std::wstring name = wide(path);
    if (runUnix(
            L"/bin/rm", { "-f", "--" }, { path }, [&] { return !platform::win32::entryAt(name); }))
        return;
    if (!RemoveDirectoryW(name.c_str()))
        DeleteFileW(name.c_str());
}

// A link at `link` to the folder `target`, the first kind this system makes: a junction, a
// symbolic link (Windows asks for a right or developer mode), and under Wine 8, which makes
// neither, a Unix symbolic link. What was made, or nullopt.
std::optional<std::string> makeFolderLink(const std::string& link, const std::string& target)
{
    if (makeJunction(link, target) && isLink(link))
        return "junction";
    if (CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* without the right, in developer mode */)
        && isLink(link))
        return "symbolic link";
    if (makeUnixLink(link, target) && isLink(link))
        return "Unix symbolic link under Wine";
    return std::nullopt;
}

} // namespace

// ---- installing a download: copyFileOver --------------------------------------------------

namespace {

enum class Download { Plain, SecondName, ReadOnly };

struct InstallRow {
    const char* name;
    bool replacing;
    Download download;
    bool byLink;
};

} // namespace

CHECK_CASE(installByLinkOrCopy)
{
    const std::vector<InstallRow> rows {
        { "new file", false, Download::Plain, true },
        { "replaced file", true, Download::Plain, true },
        // A download that already has a name elsewhere, or one that is read-only, is copied.
        { "download with a second name", true, Download::SecondName, false },
        { "read-only download", false, Download::ReadOnly, false },
    };
    check::eachRow(rows, [](const InstallRow& row) {
        TempFolder temp;
        TempFolder program;
        const std::string source = temp.file("程序.dll");
        const std::string target = program.file("程序.dll");
        REQUIRE(writeNewFile(source, "new program file"));
        if (row.replacing) {
            REQUIRE(writeNewFile(target, "old program file"));
            // The replaced file's attributes go to the new one.
            REQUIRE(SetFileAttributesW(wide(target).c_str(), FILE_ATTRIBUTE_HIDDEN));
        }
        if (row.download == Download::SecondName)
            REQUIRE(CreateHardLinkW(
                wide(temp.file("elsewhere.dll")).c_str(), wide(source).c_str(), nullptr));
        if (row.download == Download::ReadOnly)
            REQUIRE(setReadOnly(source, true));

        platform::copyFileOver(source, target);

        CHECK_EQ(readFile(target), "new program file");
        CHECK_EQ(readFile(source), "new program file");
        CHECK_EQ(sameFile(source, target), row.byLink);
        const int downloadNames = row.download == Download::SecondName ? 2 : 1;
        CHECK_EQ(linkCount(target), row.byLink ? 2 : 1);
        CHECK_EQ(linkCount(source), row.byLink ? 2 : downloadNames);
        const DWORD attributes = attributesOf(target);
        CHECK(!(attributes & FILE_ATTRIBUTE_READONLY));
        CHECK_EQ(bool(attributes & FILE_ATTRIBUTE_HIDDEN), row.replacing);
        CHECK_EQ(namesIn(program.path()), std::vector<std::string> { "程序.dll" });
        setReadOnly(source, false);
    });
}

// What the FTP client does with an earlier download of the same name: remove it, then create a
// new file, never write into one that is there.
CHECK_CASE(nextDownloadLeavesTheInstalledFile)
{
    TempFolder temp;
    TempFolder program;
    const std::string source = temp.file("a.dll");
    const std::string target = program.file("a.dll");
    REQUIRE(writeNewFile(source, "release 1.1"));
    platform::copyFileOver(source, target);
    REQUIRE(linkCount(target) == 2);

    REQUIRE(DeleteFileW(wide(source).c_str()));
    REQUIRE(writeNewFile(source, "release 1.2, not yet checked"));
    CHECK_EQ(readFile(target), "release 1.1");
    CHECK_EQ(linkCount(target), 1);
    CHECK(!sameFile(source, target));

    // The next install by link replaces the name, not the data of the old file.
    const std::string kept = program.file("kept.dll");
    REQUIRE(CreateHardLinkW(wide(kept).c_str(), wide(target).c_str(), nullptr));
    platform::copyFileOver(source, target);
    CHECK_EQ(readFile(target), "release 1.2, not yet checked");
    CHECK_EQ(readFile(kept), "release 1.1");
    CHECK_EQ(linkCount(target), 2);
    CHECK(sameFile(source, target));
}

// Read-only is an attribute of the file, so of every name of it: the download's name then cannot
// be removed, and the FTP client's new file cannot be created in its place either.
CHECK_CASE(readOnlyInstalledFileKeepsItsDownloadName)
{
    TempFolder temp;
    TempFolder program;
    const std::string source = temp.file("a.dll");
    const std::string target = program.file("a.dll");
    REQUIRE(writeNewFile(source, "release 1.1"));
    platform::copyFileOver(source, target);
    REQUIRE(setReadOnly(target, true));

    CHECK(!DeleteFileW(wide(source).c_str()));
    CHECK(!writeNewFile(source, "release 1.2"));
    CHECK_EQ(readFile(target), "release 1.1");
    REQUIRE(setReadOnly(target, false));
}

CHECK_CASE(installIntoAMissingFolderFails)
{
    TempFolder temp;
    const std::string source = temp.file("a.dll");
    const std::string target = temp.file("gone\\a.dll");
    REQUIRE(writeNewFile(source, "release 1.1"));

    const std::optional<std::string> error
        = errorOf([&] { platform::copyFileOver(source, target); });
    CHECK(contains(error, target));
    CHECK_EQ(readFile(source), "release 1.1");
    CHECK_EQ(linkCount(source), 1);
    CHECK_EQ(namesIn(temp.path()), std::vector<std::string> { "a.dll" });
}

namespace {

// A name below the program folder, spelled from the folder's files as they are: std::nullopt
// when this system has no such spelling (no 8.3 names on the volume).
using Spelling = std::optional<std::string> (*)(const std::string& program);

enum class Outcome { Refused, ReplacesThatName, NewFile };

struct OtherNameRow {
    const char* name;
    Spelling spelled;
    Outcome outcome;
};

std::optional<std::string> asIs(const char* name)
{
    return std::string(name);
}

} // namespace

// A name the list gives reaches another file than the one it names when it is an 8.3 short name
// of a file or folder on the way, or a spelling Windows trims: the table, its companion and the
// run lock's file are the updater's own under any such name. The program folder is locked, as
// the updater holds it while it installs.
CHECK_CASE(installRefusesAnotherNameOfAFile)
{
    const std::vector<OtherNameRow> rows {
        { "8.3 name of the table's companion",
            [](const std::string& program) { return shortName(program + "\\main.dat.sqlite"); },
            Outcome::Refused },
        { "8.3 name of a folder on the way",
            [](const std::string& program) {
                const std::optional<std::string> folder = shortName(program + "\\table files");
                return folder ? std::optional(*folder + "\\main.dat") : std::nullopt;
            },
            Outcome::Refused },
        { "8.3 name of the run lock's file",
            [](const std::string& program) {
                return shortName(program + "\\" + platform::kFolderLockFile);
            },
            Outcome::Refused },
        { "trailing dot", [](const std::string&) { return asIs("main.dat."); }, Outcome::Refused },
        { "trailing blank", [](const std::string&) { return asIs("main.dat "); },
            Outcome::Refused },
        { "trailing dot on a folder",
            [](const std::string&) { return asIs("table files.\\main.dat"); }, Outcome::Refused },
        { "data stream", [](const std::string&) { return asIs("main.dat::$DATA"); },
            Outcome::Refused },
        { "a folder's index stream",
            [](const std::string&) { return asIs("table files:$I30:$INDEX_ALLOCATION\\x"); },
            Outcome::Refused },
        // A long name in other letters is that name; a new name shaped like a short one names a
        // new file.
        { "long name in upper case", [](const std::string&) { return asIs("程序 LIBRARY.DLL"); },
            Outcome::ReplacesThatName },
        { "new name shaped like an 8.3 name",
            [](const std::string&) { return asIs("NEWNAM~1.DLL"); }, Outcome::NewFile },
    };
    check::eachRow(rows, [](const OtherNameRow& row) {
        TempFolder temp;
        TempFolder program;
        const auto lock = platform::tryLockFolder(program.path());
        REQUIRE(lock);
        REQUIRE(CreateDirectoryW(wide(program.file("table files")).c_str(), nullptr));
        const std::vector<std::string> kept { "main.dat", "main.dat.sqlite",
            "table files\\main.dat", "程序 library.dll", platform::kFolderLockFile };
        for (const std::string& name : kept) {
            if (name != platform::kFolderLockFile)
                REQUIRE(writeNewFile(program.file(name), "kept: " + name));
        }
        const std::optional<std::string> name = row.spelled(program.path());
        if (!name)
            SKIP("this volume keeps no 8.3 names");
        const std::string source = temp.file("download.bin");
        REQUIRE(writeNewFile(source, "from the list"));
        const std::vector<std::string> before = namesIn(program.path());

        const std::optional<std::string> error
            = errorOf([&] { platform::copyFileOver(source, program.file(*name)); });

        CHECK_EQ(!error, row.outcome != Outcome::Refused);
        for (const std::string& file : kept) {
            const bool replaced = row.outcome == Outcome::ReplacesThatName
                && platform::win32::sameName(wide(file), wide(*name));
            if (file != platform::kFolderLockFile && !replaced)
                CHECK_EQ(readFile(program.file(file)), "kept: " + file);
        }
        CHECK_EQ(readFile(program.file(platform::kFolderLockFile)), "");
        CHECK_EQ(namesIn(program.file("table files")), std::vector<std::string> { "main.dat" });
        CHECK_EQ(readFile(source), "from the list");
        std::vector<std::string> after = before;
        if (row.outcome == Outcome::NewFile) {
            after.push_back(*name);
            std::sort(after.begin(), after.end());
        }
        CHECK_EQ(namesIn(program.path()), after);
        if (row.outcome != Outcome::Refused)
            CHECK_EQ(readFile(program.file(*name)), "from the list");
    });
}

namespace {

struct LinkRow {
    const char* name;
    const char* link; // where the link to the outside folder is planted, below the program folder
    const char* target; // the name the list gives
    bool locked; // whether the run holds the program folder's lock
};

} // namespace

// Whoever may write the program folder can plant a link (junction, symbolic link) in it: a listed
// name through it would be installed outside the folder. Every level below the locked folder is
// opened as itself; without the lock (no program folder known), the target's own folder is, as
// POSIX opens it with O_NOFOLLOW. The stale staging files of such a folder are not touched either.
CHECK_CASE(installNeverPassesALinkBelowTheProgramFolder)
{
    const std::vector<LinkRow> rows {
        { "the target's folder", "sub", "sub\\x.dll", true },
        { "a folder further up", "sub", "sub\\inner\\x.dll", true },
        { "below a real folder", "real\\sub", "real\\sub\\x.dll", true },
        { "the target's folder, no lock held", "sub", "sub\\x.dll", false },
    };
    check::eachRow(rows, [](const LinkRow& row) {
        // The outside folder goes last: under Wine a link whose folder is gone is not seen, so
        // not removed.
        TempFolder outside;
        TempFolder temp;
        TempFolder program;
        std::unique_ptr<platform::FolderLock> lock;
        if (row.locked) {
            lock = platform::tryLockFolder(program.path());
            REQUIRE(lock);
        }
        REQUIRE(CreateDirectoryW(wide(program.file("real")).c_str(), nullptr));
        REQUIRE(CreateDirectoryW(wide(outside.file("inner")).c_str(), nullptr));
        const std::vector<std::string> outsideFiles { "x.dll", "upd1A2B.tmp", "inner\\x.dll",
            "inner\\upd1A2B.tmp" };
        for (const std::string& name : outsideFiles)
            REQUIRE(writeNewFile(outside.file(name), "not the updater's"));
        const std::optional<std::string> made
            = makeFolderLink(program.file(row.link), outside.path());
        if (!made)
            SKIP("this system makes no link to a folder");
        const std::string source = temp.file("x.dll");
        REQUIRE(writeNewFile(source, "from the list"));
        const std::string target = program.file(row.target);

        const std::optional<std::string> error
            = errorOf([&] { platform::copyFileOver(source, target); });
        CHECK(contains(error, "is a link"));
        CHECK_EQ(platform::removeStaleStagingFiles(folderOf(target)), 0);

        for (const std::string& name : outsideFiles)
            CHECK_EQ(readFile(outside.file(name)), "not the updater's");
        CHECK_EQ(namesIn(outside.path()),
            (std::vector<std::string> { "inner", "upd1A2B.tmp", "x.dll" }));
        CHECK_EQ(
            namesIn(outside.file("inner")), (std::vector<std::string> { "upd1A2B.tmp", "x.dll" }));
        CHECK_EQ(linkCount(source), 1);
        CHECK(isLink(program.file(row.link)));
    });

    // A real folder below the locked folder takes the file, and its stale staging files go.
    TempFolder temp;
    TempFolder program;
    const auto lock = platform::tryLockFolder(program.path());
    REQUIRE(lock);
    REQUIRE(CreateDirectoryW(wide(program.file("real")).c_str(), nullptr));
    REQUIRE(CreateDirectoryW(wide(program.file("real\\sub")).c_str(), nullptr));
    REQUIRE(writeNewFile(program.file("real\\sub\\upd1A2B.tmp"), "left by a killed run"));
    REQUIRE(writeNewFile(temp.file("x.dll"), "from the list"));
    CHECK_EQ(platform::removeStaleStagingFiles(program.file("real/sub")), 1);
    platform::copyFileOver(temp.file("x.dll"), program.path() + "/real/sub\\x.dll");
    CHECK_EQ(readFile(program.file("real\\sub\\x.dll")), "from the list");
    CHECK_EQ(namesIn(program.file("real\\sub")), std::vector<std::string> { "x.dll" });
}

// While an install runs, the folders on its way are held: no one can rename or remove them (and
// so put a link in their place); files can still be made and moved in them.
CHECK_CASE(heldFoldersCannotBeSwapped)
{
    TempFolder program;
    const auto lock = platform::tryLockFolder(program.path());
    REQUIRE(lock);
    REQUIRE(CreateDirectoryW(wide(program.file("a")).c_str(), nullptr));
    REQUIRE(CreateDirectoryW(wide(program.file("a\\b")).c_str(), nullptr));
    const auto renamed = [&](const std::string& from, const std::string& to) {
        return MoveFileExW(wide(program.file(from)).c_str(), wide(program.file(to)).c_str(), 0)
            != 0;
    };
    {
        const platform::win32::HeldFolder held(wide(program.file("a\\b")), "test");
        CHECK_EQ(utf8(held.path()), program.file("a\\b"));
        CHECK(!renamed("a", "a2"));
        CHECK(!renamed("a\\b", "a\\b2"));
        CHECK(!RemoveDirectoryW(wide(program.file("a\\b")).c_str()));
        REQUIRE(writeNewFile(program.file("a\\b\\new"), "staged"));
        CHECK(renamed("a\\b\\new", "a\\b\\installed"));
    }
    CHECK(renamed("a\\b", "a\\b2"));
    CHECK(renamed("a", "a2"));
    CHECK_EQ(readFile(program.file("a2\\b2\\installed")), "staged");
}

namespace {

struct HeldRow {
    const char* name;
    int holdMs; // 0: until the case lets it go
    bool replaced;
};

} // namespace

// A program file held open without FILE_SHARE_DELETE by another process, the way Windows holds
// a running program's files: the short retries wait for one that is let go soon.
CHECK_CASE(replaceFileHeldOpen)
{
    const std::vector<HeldRow> rows {
        // The retries span about a second.
        { "released after 400 ms", 400, true },
        { "held until the install has given up", 0, false },
    };
    check::eachRow(rows, [](const HeldRow& row) {
        TempFolder dir;
        const std::string target = dir.file("程序.dll");
        const std::string source = dir.file("download.tmp");
        REQUIRE(writeNewFile(target, "old program file"));
        REQUIRE(writeNewFile(source, "new program file"));

        Child holder;
        REQUIRE(holder.start(ownExecutable(), { "--hold", target, std::to_string(row.holdMs) }));
        REQUIRE(holder.waitForOutput("ready"));
        const std::optional<std::string> error
            = errorOf([&] { platform::copyFileOver(source, target); });
        holder.closeInput();
        CHECK_EQ(holder.wait(), std::optional<DWORD>(0));

        CHECK_EQ(!error, row.replaced);
        CHECK_EQ(readFile(target), row.replaced ? "new program file" : "old program file");
        if (!row.replaced)
            CHECK(contains(error, "in use"));
        // Nothing is left beside the target either way: the installed file is the download's
        // second name, or the download has its one name again.
        CHECK_EQ(namesIn(dir.path()), (std::vector<std::string> { "download.tmp", "程序.dll" }));
        CHECK_EQ(linkCount(source), row.replaced ? 2 : 1);
    });
}

// A copy of this program, started from a folder of its own, replaces its own file.
CHECK_CASE(runningProgramIsMovedAside)
{
    TempFolder dir;
    const std::string program = dir.file("updater.exe");
    const std::string release = dir.file("release.bin");
    REQUIRE(copyOfThisProgram(program));
    REQUIRE(writeNewFile(release, "the new updater"));

    Child copy;
    REQUIRE(copy.start(program, { "--replace-self", release }));
    CHECK_EQ(copy.wait(), std::optional<DWORD>(0));

    CHECK_EQ(readFile(program), "the new updater");
    const std::string aside = program + ".old";
    const auto asideInfo = fileInfo(aside);
    const auto ownInfo = fileInfo(ownExecutable());
    REQUIRE(asideInfo && ownInfo);
    CHECK_EQ(asideInfo->nFileSizeLow, ownInfo->nFileSizeLow);
    CHECK(asideInfo->dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
    // A copy, not a second name of the download that Windows would not let go while it runs.
    CHECK_EQ(linkCount(program), 1);
    CHECK_EQ(linkCount(release), 1);
}

// ---- replacing and rewriting files ----------------------------------------------------------

CHECK_CASE(replaceFileMovesOverTheTarget)
{
    TempFolder dir;
    const std::string source = dir.file("upconfig.ini.new");
    const std::string target = dir.file("upconfig.ini");
    REQUIRE(writeNewFile(target, "Ver=1.0\r\n"));
    REQUIRE(writeNewFile(source, "Ver=1.1\r\n"));

    platform::replaceFile(source, target);
    CHECK_EQ(readFile(target), "Ver=1.1\r\n");
    CHECK_EQ(namesIn(dir.path()), std::vector<std::string> { "upconfig.ini" });

    // A new target is made too; a missing source changes nothing.
    REQUIRE(writeNewFile(source, "new"));
    platform::replaceFile(source, dir.file("新.ini"));
    CHECK_EQ(readFile(dir.file("新.ini")), "new");
    const std::optional<std::string> error
        = errorOf([&] { platform::replaceFile(dir.file("gone"), target); });
    CHECK(contains(error, "cannot replace"));
    CHECK_EQ(readFile(target), "Ver=1.1\r\n");
}

namespace {

struct InPlaceRow {
    const char* name;
    std::string before;
    std::string after;
};

} // namespace

CHECK_CASE(writeFileInPlaceKeepsTheFile)
{
    const std::vector<InPlaceRow> rows {
        { "longer", "Ver=1.0", "Ver=1.1\r\nName=程序\r\n" },
        { "shorter: the old tail is cut", "Ver=1.0\r\nName=a long old name\r\n", "Ver=1.1" },
        { "empty", "Ver=1.0", "" },
    };
    check::eachRow(rows, [](const InPlaceRow& row) {
        TempFolder dir;
        const std::string file = dir.file("upconfig.ini");
        REQUIRE(writeNewFile(file, row.before));
        const auto before = fileInfo(file);
        REQUIRE(before);

        platform::writeFileInPlace(file, row.after);
        CHECK_EQ(readFile(file), row.after);
        // The same file, rewritten, not a new one moved over it.
        const auto after = fileInfo(file);
        REQUIRE(after);
        CHECK_EQ(after->nFileIndexLow, before->nFileIndexLow);
        CHECK_EQ(after->nFileIndexHigh, before->nFileIndexHigh);
        CHECK_EQ(namesIn(dir.path()), std::vector<std::string> { "upconfig.ini" });
    });
}

CHECK_CASE(writeFileInPlaceNeverCreates)
{
    TempFolder dir;
    CHECK_THROWS(platform::PlatformError, platform::writeFileInPlace(dir.file("gone.ini"), "x"));
    REQUIRE(CreateDirectoryW(wide(dir.file("folder.ini")).c_str(), nullptr));
    CHECK_THROWS(platform::PlatformError, platform::writeFileInPlace(dir.file("folder.ini"), "x"));
    CHECK_EQ(namesIn(dir.path()), std::vector<std::string> { "folder.ini" });
    // A file with a second name is not written through either name.
    REQUIRE(writeNewFile(dir.file("upconfig.ini"), "[UPDATE]\r\n"));
    REQUIRE(CreateHardLinkW(
        wide(dir.file("other.ini")).c_str(), wide(dir.file("upconfig.ini")).c_str(), nullptr));
    CHECK_THROWS(
        platform::PlatformError, platform::writeFileInPlace(dir.file("upconfig.ini"), "x"));
    CHECK_EQ(readFile(dir.file("other.ini")), std::string("[UPDATE]\r\n"));
}

CHECK_CASE(folderThatTakesFilesIsNotRefused)
{
    TempFolder dir;
    CHECK(!platform::folderRefusesNewFiles(dir.path()));
    CHECK(!platform::folderRefusesNewFiles(dir.path() + "\\"));
    // The probe is gone again.
    CHECK_EQ(namesIn(dir.path()), std::vector<std::string> {});
    // A folder that is not there refuses nothing for a lack of rights.
    CHECK(!platform::folderRefusesNewFiles(dir.file("gone")));
}

// ---- what a killed run leaves: removeStaleStagingFiles ------------------------------------

CHECK_CASE(onlyStagingFilesAreRemoved)
{
    TempFolder dir;
    TempFolder outside;
    const std::vector<std::string> stale { "upd1.tmp", "updABCD.tmp", "upd0a9f.tmp", "UPD12.TMP" };
    const std::vector<std::string> kept { "updABCDE.tmp", "updXYZ1.tmp", "upd.tmp", "myupd1.tmp",
        "upd12.txt", "upd12.tmp.bak", "程序.dll" };
    for (const std::string& name : stale)
        REQUIRE(writeNewFile(dir.file(name), "stale"));
    for (const std::string& name : kept)
        REQUIRE(writeNewFile(dir.file(name), "the user's"));
    // A folder of that name, and a staging name below the folder, are not this call's.
    REQUIRE(CreateDirectoryW(wide(dir.file("upd22.tmp")).c_str(), nullptr));
    REQUIRE(CreateDirectoryW(wide(dir.file("sub")).c_str(), nullptr));
    REQUIRE(writeNewFile(dir.file("sub\\upd33.tmp"), "below"));

    CHECK_EQ(platform::removeStaleStagingFiles(dir.path()), int(stale.size()));
    std::vector<std::string> left = kept;
    left.insert(left.end(), { "sub", "upd22.tmp" });
    std::sort(left.begin(), left.end());
    CHECK_EQ(namesIn(dir.path()), left);
    CHECK_EQ(readFile(dir.file("sub\\upd33.tmp")), "below");
    CHECK_EQ(platform::removeStaleStagingFiles(dir.path() + "\\"), 0);
    CHECK_EQ(platform::removeStaleStagingFiles(dir.file("gone")), 0);
}

// ---- path limits ----------------------------------------------------------------------------

namespace {

struct PathRow {
    const char* name;
    std::string path;
    bool fits;
};

std::string repeat(const std::string& unit, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

} // namespace

// MAX_PATH is 260 UTF-16 units with the terminating NUL; a component holds 255.
CHECK_CASE(pathFitsCountsUtf16Units)
{
    const std::string ideograph = "程"; // one unit, three UTF-8 bytes
    const std::string emoji = "😀"; // two units (a surrogate pair), four bytes
    const std::vector<PathRow> rows {
        { "plain", "C:\\app\\a.dll", true },
        { "259 units", "C:\\app\\" + std::string(252, 'a'), true },
        { "260 units", "C:\\app\\" + std::string(253, 'a'), false },
        { "255-unit component", "C:\\" + std::string(255, 'a'), true },
        { "256-unit component", "C:\\" + std::string(256, 'a'), false },
        { "256-unit folder, short path", "C:\\" + std::string(256, 'd') + "\\x", false },
        { "256-unit component after a slash", "C:/" + std::string(256, 'a'), false },
        { "259 units of ideographs (771 bytes)", "C:\\程序\\" + repeat(ideograph, 253), true },
        { "260 units of ideographs", "C:\\程序\\" + repeat(ideograph, 254), false },
        { "surrogate pairs count twice", "C:\\" + repeat(emoji, 128), false },
        { "surrogate pairs, 254 units", "C:\\" + repeat(emoji, 127), true },
        { "a million characters", "C:\\" + std::string(1000000, 'm'), false },
    };
    check::eachRow(
        rows, [](const PathRow& row) { CHECK_EQ(platform::pathFits(row.path), row.fits); });
}

// ---- GBK text through code page 936 ---------------------------------------------------------

namespace {

struct GbkRow {
    const char* name;
    std::string bytes;
    std::optional<std::u16string> strict;
    std::u16string lenient;
};

} // namespace

CHECK_CASE(gbkThroughCodePage936)
{
    const std::vector<GbkRow> rows {
        { "Chinese", "\xce\xd2\xb5\xc4\xb3\xcc\xd0\xf2", u"我的程序", u"我的程序" },
        { "ASCII", "VER=1.1\r\n", u"VER=1.1\r\n", u"VER=1.1\r\n" },
        { "GBK extension beyond GB2312", "\x81\x40", u"丂", u"丂" },
        // A lead byte without its trail byte is not GBK; Windows reads it as '?' when told to go
        // on.
        { "cut character", "ab\xce", std::nullopt, u"ab?" },
        { "empty", "", u"", u"" },
    };
    check::eachRow(rows, [](const GbkRow& row) {
        CHECK_EQ(platform::gbkToUtf16(row.bytes), row.strict);
        CHECK_EQ(platform::gbkToUtf16(row.bytes, true), std::optional(row.lenient));
        if (row.strict)
            CHECK_EQ(platform::utf16ToGbk(*row.strict), std::optional(row.bytes));
    });
}

CHECK_CASE(textWithoutGbkFormIsRefused)
{
    // No '?' and no look-alike is written in place of a character GBK does not have.
    struct Row {
        const char* name;
        std::u16string text;
    };
    const std::vector<Row> rows {
        { "emoji", u"版本😀" },
        { "ligature", u"ﬁ" },
        { "Arabic", u"عربي" },
    };
    check::eachRow(rows, [](const Row& row) {
        CHECK_EQ(platform::utf16ToGbk(row.text), std::optional<std::string>());
    });
}

// ---- the folder lock ------------------------------------------------------------------------

namespace {

struct SpellingRow {
    const char* name;
    std::optional<std::string> (*spelled)(const std::string& folder);
};

} // namespace

// A second run, in this process or another, finds the folder taken however it names the folder,
// and takes it once the first has let it go.
CHECK_CASE(folderLockKeepsASecondRunOut)
{
    const std::vector<SpellingRow> rows {
        { "as given", [](const std::string& folder) { return std::optional(folder); } },
        { "with a separator at its end",
            [](const std::string& folder) { return std::optional(folder + "\\"); } },
        { "in upper case",
            [](const std::string& folder) {
                std::wstring upper = wide(folder);
                CharUpperBuffW(upper.data(), DWORD(upper.size()));
                return std::optional(utf8(upper));
            } },
        { "with forward slashes",
            [](const std::string& folder) {
                std::string slashes = folder;
                std::replace(slashes.begin(), slashes.end(), '\\', '/');
                return std::optional(slashes);
            } },
        { "8.3 short form", [](const std::string& folder) { return shortPath(folder); } },
        { "as a \\\\?\\ path",
            [](const std::string& folder) { return std::optional("\\\\?\\" + folder); } },
    };
    check::eachRow(rows, [](const SpellingRow& row) {
        TempFolder program;
        const std::optional<std::string> spelled = row.spelled(program.path());
        if (!spelled)
            SKIP("this volume keeps no 8.3 names");
        auto first = platform::tryLockFolder(program.path());
        REQUIRE(first);
        CHECK(!platform::tryLockFolder(*spelled));
        {
            Child second;
            REQUIRE(second.start(ownExecutable(), { "--lock", *spelled }));
            CHECK_EQ(second.wait(), std::optional<DWORD>(3));
            CHECK_EQ(second.output(), "taken");
        }
        first.reset();
        const auto again = platform::tryLockFolder(*spelled);
        CHECK(again);
        CHECK(!platform::tryLockFolder(program.path()));
    });

    // Another folder is free; the lock's only trace is its file; a missing folder has no lock.
    TempFolder program;
    TempFolder other;
    const auto lock = platform::tryLockFolder(program.path());
    REQUIRE(lock);
    CHECK(platform::tryLockFolder(other.path()));
    CHECK_EQ(namesIn(program.path()), std::vector<std::string> { platform::kFolderLockFile });
    CHECK(attributesOf(program.file(platform::kFolderLockFile)) & FILE_ATTRIBUTE_HIDDEN);
    CHECK_THROWS(platform::PlatformError, platform::tryLockFolder(program.file("gone")));
}

// Whoever created the named mutex an earlier version locked with (any local user could) no
// longer keeps the updater out.
CHECK_CASE(folderLockIgnoresTheOldMutex)
{
    TempFolder program;
    // The earlier name: 64-bit FNV-1a over the UTF-16 units of the full path in lower case.
    std::wstring full = wide(program.path());
    CharLowerBuffW(full.data(), DWORD(full.size()));
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : full) {
        hash = (hash ^ std::uint64_t(c & 0xFF)) * 1099511628211ull;
        hash = (hash ^ std::uint64_t((c >> 8) & 0xFF)) * 1099511628211ull;
    }
    wchar_t hex[17];
    std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
    const HANDLE squatter
        = CreateMutexW(nullptr, TRUE, (std::wstring(L"Global\\karvo-updater-") + hex).c_str());
    REQUIRE(squatter);
    CHECK(platform::tryLockFolder(program.path()));
    CloseHandle(squatter);
}

// A run that is killed leaves no lock behind: the system lets go of its file's lock when it ends
// the process.
CHECK_CASE(folderLockDiesWithItsProcess)
{
    TempFolder program;
    Child holder;
    REQUIRE(holder.start(ownExecutable(), { "--lock", program.path() }));
    REQUIRE(holder.waitForOutput("locked"));
    CHECK(!platform::tryLockFolder(program.path()));
    holder.kill();
    // Windows lets go of a killed process's locks soon after it ends, not always at once.
    std::unique_ptr<platform::FolderLock> lock;
    const ULONGLONG end = GetTickCount64() + 10000;
    while (!(lock = platform::tryLockFolder(program.path())) && GetTickCount64() < end)
        Sleep(10);
    CHECK(lock);
}

namespace {

struct LockFileRow {
    const char* name;
    // Puts something at the lock file's name that leads to `outside\victim` or `outside`; what
    // was put, or nullopt when this system cannot make it.
    std::optional<std::string> (*plant)(const std::string& lockFile, const std::string& outside);
    const char* refusal;
};

} // namespace

// Whatever a user who may write the folder put at the lock file's name, the lock never reaches
// another file through it: no file outside is opened for the lock, let alone changed.
CHECK_CASE(folderLockFileIsNeverAnotherFile)
{
    const std::vector<LockFileRow> rows {
        { "second name of a file outside",
            [](const std::string& lockFile, const std::string& outside) {
                return CreateHardLinkW(
                           wide(lockFile).c_str(), wide(outside + "\\victim").c_str(), nullptr)
                    ? std::optional<std::string>("hard link")
                    : std::nullopt;
            },
            "has other names" },
        { "folder",
            [](const std::string& lockFile, const std::string&) {
                return CreateDirectoryW(wide(lockFile).c_str(), nullptr)
                    ? std::optional<std::string>("folder")
                    : std::nullopt;
            },
            "is no regular file" },
        { "link to a folder outside",
            [](const std::string& lockFile, const std::string& outside) {
                return makeFolderLink(lockFile, outside);
            },
            "is a link" },
        { "symbolic link to a file outside",
            [](const std::string& lockFile, const std::string& outside) {
                return CreateSymbolicLinkW(
                           wide(lockFile).c_str(), wide(outside + "\\victim").c_str(), 0x2)
                        && isLink(lockFile)
                    ? std::optional<std::string>("symbolic link")
                    : std::nullopt;
            },
            "is a link" },
    };
    check::eachRow(rows, [](const LockFileRow& row) {
        TempFolder outside; // removed after the link to it
        TempFolder program;
        REQUIRE(writeNewFile(outside.file("victim"), "not the updater's"));
        const auto victim = fileInfo(outside.file("victim"));
        REQUIRE(victim);
        const std::string lockFile = program.file(platform::kFolderLockFile);
        if (!row.plant(lockFile, outside.path()))
            SKIP("this system makes no such link (Wine 8 makes no symbolic link, and shows a Unix "
                 "link to a file as that file)");

        const std::optional<std::string> error
            = errorOf([&] { platform::tryLockFolder(program.path()); });
        CHECK(contains(error, row.refusal));
        CHECK_EQ(readFile(outside.file("victim")), "not the updater's");
        const auto after = fileInfo(outside.file("victim"));
        REQUIRE(after);
        CHECK_EQ(after->dwFileAttributes, victim->dwFileAttributes);
        CHECK_EQ(namesIn(outside.path()), std::vector<std::string> { "victim" });
        CHECK_EQ(namesIn(program.path()), std::vector<std::string> { platform::kFolderLockFile });
    });
}

namespace {

// Whether every grant in the file's permissions that lets one read, run, append to or delete its
// data (what an open that shuts others out, or a byte-range lock, needs) also lets one write it.
// false when the file has no list (everyone may do everything) or it cannot be read.
bool onlyWritersMayOpen(const std::string& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
            nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    bool only = dacl != nullptr;
    GENERIC_MAPPING mapping { FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
        FILE_ALL_ACCESS };
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            only = false;
            break;
        }
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        ACCESS_MASK mask = static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
        MapGenericMask(&mask, &mapping);
        if ((mask & (FILE_READ_DATA | FILE_EXECUTE | FILE_APPEND_DATA | DELETE))
            && !(mask & FILE_WRITE_DATA))
            only = false;
    }
    LocalFree(descriptor);
    return only;
}

// Permissions in SDDL with `me` standing for this process's user.
bool setPermissions(const std::string& path, std::wstring sddl)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    BYTE buffer[256];
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    LPWSTR me = nullptr;
    if (!read || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &me))
        return false;
    for (std::size_t at = sddl.find(L";me)"); at != std::wstring::npos; at = sddl.find(L";me)"))
        sddl.replace(at + 1, 2, me);
    LocalFree(me);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = wide(path);
    const bool set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr)
        == ERROR_SUCCESS;
    LocalFree(descriptor);
    return set;
}

struct OpenLockRow {
    const char* name;
    bool existing; // the lock file is there before the run, open to everyone
};

} // namespace

// Users who may read the program folder but not write it get no right to the lock file's data,
// so they can neither hold it open against the updater nor take its lock. (Wine keeps no
// permissions of its own: it shows and sets the Unix mode, and runs every program as one user,
// so it shows the permissions the lock file gets, not another user kept out.)
CHECK_CASE(folderLockFileOpensOnlyToWriters)
{
    const std::vector<OpenLockRow> rows {
        { "made by the run in a folder everyone may read", false },
        { "left open to everyone", true },
    };
    check::eachRow(rows, [](const OpenLockRow& row) {
        TempFolder program;
        const std::string lockFile = program.file(platform::kFolderLockFile);
        REQUIRE(setPermissions(
            program.path(), L"D:P(A;OICI;FA;;;me)(A;OICI;FA;;;SY)(A;OICI;FRFX;;;WD)"));
        if (row.existing) {
            REQUIRE(writeNewFile(lockFile, ""));
            REQUIRE(setPermissions(lockFile, L"D:P(A;;FA;;;me)(A;;FR;;;WD)"));
            REQUIRE(!onlyWritersMayOpen(lockFile));
        }
        {
            const auto lock = platform::tryLockFolder(program.path());
            REQUIRE(lock);
            CHECK(onlyWritersMayOpen(lockFile));
        }
        // Its writers still take it.
        CHECK(platform::tryLockFolder(program.path()));
    });
}

// ---- a file for a secret: createPrivateFile -------------------------------------------------

namespace {

// A SID in its text form (S-1-5-...), "" when it cannot be converted.
std::string sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    const std::string converted = utf8(text);
    LocalFree(text);
    return converted;
}

// The user of this process's token, "" when it cannot be read.
std::string processUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    const bool read = size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
    CloseHandle(token);
    return read ? sidText(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid) : "";
}

// A file's access list as Windows reads it back.
struct AccessList {
    bool present = false; // no list at all lets everyone do everything
    bool isProtected = false; // nothing inherited from the folder
    struct Entry {
        int type;
        int flags;
        ACCESS_MASK mask;
        std::string sid;
    };
    std::vector<Entry> entries;
};

// The access list of a security descriptor, as the file system keeps it or as a file is given it.
std::optional<AccessList> accessListIn(PSECURITY_DESCRIPTOR descriptor)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
        || !GetSecurityDescriptorControl(descriptor, &control, &revision))
        return std::nullopt;
    AccessList list;
    list.isProtected = (control & SE_DACL_PROTECTED) != 0;
    list.present = present && dacl != nullptr;
    for (DWORD i = 0; list.present && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return std::nullopt;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        AccessList::Entry entry { header->AceType, header->AceFlags, 0, {} };
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE
            || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both kinds lay out their mask and SID alike.
            auto* const allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            entry.mask = allowed->Mask;
            entry.sid = sidText(&allowed->SidStart);
        }
        list.entries.push_back(entry);
    }
    return list;
}

std::optional<AccessList> accessListOf(const std::string& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
            nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<AccessList> list = accessListIn(descriptor);
    LocalFree(descriptor);
    return list;
}

// A protected list with one entry: full access for `user`, nothing more.
void checkOnlyFor(const std::optional<AccessList>& list, const std::string& user)
{
    REQUIRE(list);
    CHECK(list->present);
    CHECK(list->isProtected);
    REQUIRE(list->entries.size() == 1);
    const AccessList::Entry& entry = list->entries.front();
    CHECK_EQ(entry.type, int(ACCESS_ALLOWED_ACE_TYPE));
    CHECK_EQ(entry.flags & INHERITED_ACE, 0);
    CHECK_EQ(entry.mask, DWORD(FILE_ALL_ACCESS));
    CHECK_EQ(entry.sid, user);
}

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

} // namespace

// The file is made with its own access list, protected, granting this user alone: the grants a
// folder passes on to new files (here: everyone may read) never reach it.
CHECK_CASE(privateFileIsItsUsersAlone)
{
    TempFolder dir;
    REQUIRE(setPermissions(dir.path(), L"D:P(A;OICI;FA;;;me)(A;OICI;FRFX;;;WD)"));
    const std::string me = processUser();
    REQUIRE(!me.empty());
    const std::string file = dir.file("签名.key");

    // What CreateFileW is given.
    platform::win32::PrivateFileSecurity given(file);
    checkOnlyFor(accessListIn(given.attributes()->lpSecurityDescriptor), me);
    CHECK_EQ(given.attributes()->bInheritHandle, FALSE);

    platform::createPrivateFile(file, "untrusted comment: minisign secret key\nRWQ=\n");

    CHECK_EQ(readFile(file), "untrusted comment: minisign secret key\nRWQ=\n");
    CHECK_EQ(namesIn(dir.path()), std::vector<std::string> { "签名.key" });
    // What the file has.
    const std::optional<AccessList> list = accessListOf(file);
    if (underWine()) {
        // Wine keeps no list of a file's own: it shows one made from the Unix mode, with an entry
        // for SYSTEM on every file. What it can show: no one else is granted anything.
        REQUIRE(list);
        REQUIRE(list->present);
        for (const AccessList::Entry& entry : list->entries) {
            CHECK_EQ(entry.type, int(ACCESS_ALLOWED_ACE_TYPE));
            if (entry.sid != "S-1-5-18")
                CHECK_EQ(entry.sid, me);
        }
        SKIP("Wine keeps no access list of a file (it shows the Unix mode): the list the file is "
             "given was checked, and that the file grants no one else, not the list it keeps");
    }
    checkOnlyFor(list, me);
}

namespace {

struct TakenNameRow {
    const char* name;
    // Puts something at `name` that holds or leads to "someone's" (`outside` is another folder);
    // false when this system cannot make it.
    bool (*plant)(const std::string& name, const std::string& outside);
};

} // namespace

// Whatever is at the name already, nothing is written anywhere: the secret never goes into a file
// someone else made or chose, nor through a link to one.
CHECK_CASE(privateFileNeverTakesAName)
{
    const std::vector<TakenNameRow> rows {
        { "a file made before",
            [](const std::string& name, const std::string&) {
                return writeNewFile(name, "someone's");
            } },
        { "a private file made before",
            [](const std::string& name, const std::string&) {
                platform::createPrivateFile(name, "someone's");
                return true;
            } },
        { "a folder",
            [](const std::string& name, const std::string&) {
                return CreateDirectoryW(wide(name).c_str(), nullptr) != 0;
            } },
        { "a link to a folder outside",
            [](const std::string& name, const std::string& outside) {
                return makeFolderLink(name, outside).has_value();
            } },
        { "a symbolic link to a file outside",
            [](const std::string& name, const std::string& outside) {
                // Wine 8 makes none, and shows a Unix link to a file as that file.
                return CreateSymbolicLinkW(
                           wide(name).c_str(), wide(outside + "\\victim").c_str(), 0x2)
                    && isLink(name);
            } },
    };
    check::eachRow(rows, [](const TakenNameRow& row) {
        // The outside folder goes last: under Wine a link whose folder is gone is not seen, so
        // not removed.
        TempFolder outside;
        TempFolder dir;
        REQUIRE(writeNewFile(outside.file("victim"), "someone's"));
        const std::string name = dir.file("minisign.key");
        if (!row.plant(name, outside.path()))
            SKIP("this system makes no such link (Wine 8 makes no symbolic link to a file)");
        const auto before = fileInfo(name);
        REQUIRE(before);

        const std::optional<std::string> error
            = errorOf([&] { platform::createPrivateFile(name, "the secret"); });
        CHECK(contains(error, "cannot create"));
        CHECK(contains(error, name));
        const auto after = fileInfo(name);
        REQUIRE(after);
        CHECK_EQ(after->nFileIndexLow, before->nFileIndexLow);
        CHECK_EQ(after->nFileIndexHigh, before->nFileIndexHigh);
        CHECK_EQ(after->dwFileAttributes, before->dwFileAttributes);
        if (!(after->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            CHECK_EQ(readFile(name), "someone's");
        CHECK_EQ(readFile(outside.file("victim")), "someone's");
        CHECK_EQ(namesIn(outside.path()), std::vector<std::string> { "victim" });
        CHECK_EQ(namesIn(dir.path()), std::vector<std::string> { "minisign.key" });
    });
}

// ---- the machine record ---------------------------------------------------------------------

namespace {

const std::string kNoValue = "<no value>";

// The value as a 32- or 64-bit program reads it, or kNoValue.
std::string readValue(HKEY root, const std::string& keyPath, const char* name, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(keyPath).c_str(), 0, KEY_QUERY_VALUE | view, &key)
        != ERROR_SUCCESS)
        return kNoValue;
    wchar_t data[256] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(
        key, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return kNoValue;
    std::wstring text(data, size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return utf8(text);
}

void deleteKey(HKEY root, const std::string& keyPath, REGSAM view)
{
    RegDeleteKeyExW(root, wide(keyPath).c_str(), view, 0);
}

std::string uniqueKey(const char* what)
{
    return std::string("Software\\KARVO_PLAIN_") + what + "_"
        + std::to_string(GetCurrentProcessId());
}

struct RecordRow {
    const char* name;
    std::string value;
};

} // namespace

CHECK_CASE(machineRecordIn32BitView)
{
    const std::vector<RecordRow> rows { { "version", "1.1" }, { "Chinese text", "版本一点一" } };
    check::eachRow(rows, [](const RecordRow& row) {
        const std::string keyPath = uniqueKey("view");
        deleteKey(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);

        platform::writeRegistryValue(keyPath, "Ver", row.value);

        // 32-bit readers find it under the key; on 64-bit Windows 64-bit ones find it under
        // Wow6432Node (32-bit Windows has one view, the key itself).
        CHECK_EQ(readValue(HKEY_LOCAL_MACHINE, keyPath, "Ver", KEY_WOW64_32KEY), row.value);
        BOOL wow64 = FALSE;
        REQUIRE(IsWow64Process(GetCurrentProcess(), &wow64));
        std::string redirected = keyPath;
        if (wow64)
            redirected.replace(0, std::string("Software\\").size(), "Software\\Wow6432Node\\");
        CHECK_EQ(readValue(HKEY_LOCAL_MACHINE, redirected, "Ver", KEY_WOW64_64KEY), row.value);
        CHECK_EQ(readValue(HKEY_CURRENT_USER, keyPath, "Ver", 0), kNoValue);
        deleteKey(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
    });
    // REG_SZ ends at its first NUL: such a value would be recorded cut short.
    CHECK_THROWS(platform::PlatformError,
        platform::writeRegistryValue(uniqueKey("nul"), "Ver", std::string("1.1\0x", 5)));
    CHECK_EQ(platform::machineRecordFile(), "");
}

// Where Windows virtualised the refused machine-wide writes of the 32-bit program this one
// replaces, and where the legacy readers of the value look: the user's virtual store, under the
// 32-bit view's WOW6432Node on 64-bit Windows, and without it on 32-bit Windows. Wine virtualises
// nothing, as Windows does not where UAC is off: the program writes the store itself.
CHECK_CASE(machineRecordGoesToTheVirtualStoreWhenRefused)
{
    const std::string keyPath = uniqueKey("refused");
    BOOL wow64 = FALSE;
    REQUIRE(IsWow64Process(GetCurrentProcess(), &wow64));
    const std::string virtualKey
        = std::string("Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\")
        + (wow64 ? "WOW6432Node\\" : "") + keyPath.substr(std::string("Software\\").size());
    deleteKey(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
    deleteKey(HKEY_CURRENT_USER, virtualKey, 0);
    // The machine-wide key exists but lets nobody write: what a user without admin rights meets.
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(keyPath).c_str(), 0, nullptr, 0,
                KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr)
        == ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    const LONG secured = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    RegCloseKey(key);
    REQUIRE(secured == ERROR_SUCCESS);

    platform::writeRegistryValue(keyPath, "Ver", "1.1");

    CHECK_EQ(readValue(HKEY_CURRENT_USER, virtualKey, "Ver", 0), std::string("1.1"));
    CHECK_EQ(readValue(HKEY_LOCAL_MACHINE, keyPath, "Ver", KEY_WOW64_32KEY), kNoValue);
    CHECK_EQ(readValue(HKEY_CURRENT_USER, keyPath, "Ver", 0), kNoValue);
    // A second version replaces the first there.
    platform::writeRegistryValue(keyPath, "Ver", "1.2");
    CHECK_EQ(readValue(HKEY_CURRENT_USER, virtualKey, "Ver", 0), std::string("1.2"));
    deleteKey(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
    deleteKey(HKEY_CURRENT_USER, virtualKey, 0);
}

// Tests keep the record in a file: a folder in its place is refused, a file or nothing is not.
CHECK_CASE(recordFilePlace)
{
    TempFolder dir;
    CHECK(!errorOf([&] { platform::prepareRecordFile(dir.file("registry.ini")); }));
    REQUIRE(writeNewFile(dir.file("registry.ini"), "[KARVO]\r\n"));
    CHECK(!errorOf([&] { platform::prepareRecordFile(dir.file("registry.ini")); }));
    REQUIRE(CreateDirectoryW(wide(dir.file("folder.ini")).c_str(), nullptr));
    CHECK_THROWS(platform::PlatformError, platform::prepareRecordFile(dir.file("folder.ini")));
}

// ---- the temp folder and the program folder -------------------------------------------------

CHECK_CASE(tempFolder)
{
    const std::string temp = platform::tempDir();
    REQUIRE(!temp.empty());
    CHECK_EQ(temp.back(), '\\');
    CHECK_EQ(temp.find('/'), std::string::npos);
    CHECK(isFolder(temp));
    const std::string probe = temp + "updater-probe-" + std::to_string(GetCurrentProcessId());
    CHECK(writeNewFile(probe, "probe"));
    CHECK(DeleteFileW(wide(probe).c_str()));
}

namespace {

struct ProgramFolderRow {
    const char* name;
    std::string folder;
    std::string argv0; // the name on the command line; empty: the program's own
};

} // namespace

// A copy of this program says where it runs from: the folder comes from the system, not from
// the working folder or the command line the starter made up.
CHECK_CASE(programFolderOfACopy)
{
    const std::vector<ProgramFolderRow> rows {
        { "Chinese name with a space", "程序 目录", "" },
        { "nested", "a b\\更新\\bin", "" },
        { "other argv[0]", "真的", "C:\\elsewhere\\假的.exe" },
    };
    check::eachRow(rows, [](const ProgramFolderRow& row) {
        TempFolder dir;
        std::string programDir = dir.path();
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = row.folder.find('\\', start);
            programDir += '\\';
            programDir += row.folder.substr(start, end - start);
            REQUIRE(CreateDirectoryW(wide(programDir).c_str(), nullptr));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        const std::string program = programDir + "\\updater.exe";
        REQUIRE(copyOfThisProgram(program));

        Child copy;
        REQUIRE(copy.start(program, { "--program-folder" }, row.argv0, dir.path()));
        CHECK_EQ(copy.wait(), std::optional<DWORD>(0));
        // The folder as Windows writes it: backslashes, one at the end.
        CHECK_EQ(copy.output(), programDir + "\\");
    });
    CHECK_EQ(platform::programFolder(), std::optional(folderOf(ownExecutable()) + "\\"));
}

// ---- the second process of the cases --------------------------------------------------------

namespace {

void say(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

void waitForEndOfInput()
{
    char c = 0;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) { }
}

// The second process of a case, when started with one of these arguments:
//   --hold FILE MS        FILE open without FILE_SHARE_DELETE for MS ms (0: until input ends)
//   --replace-self FILE   installs FILE over this program's own file with copyFileOver
//   --program-folder      writes programFolder()
//   --lock FOLDER         "locked" (then holds it until input ends) or "taken", exit code 3
// nullopt when the arguments name no such role.
std::optional<int> runAsHelper(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args[1].rfind("--", 0) != 0)
        return std::nullopt;
    const std::string& role = args[1];
    try {
        if (role == "--hold" && args.size() == 4) {
            // What Windows does with a running program's image: others may read it, nobody may
            // replace or delete it.
            HANDLE h = CreateFileW(wide(args[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return 4;
            say("ready\n");
            const DWORD ms = DWORD(std::stoul(args[3]));
            if (ms > 0)
                Sleep(ms);
            else
                waitForEndOfInput();
            CloseHandle(h);
            return 0;
        }
        if (role == "--replace-self" && args.size() == 3) {
            platform::copyFileOver(args[2], ownExecutable());
            return 0;
        }
        if (role == "--program-folder" && args.size() == 2) {
            const std::optional<std::string> folder = platform::programFolder();
            if (!folder)
                return 2;
            say(*folder);
            return 0;
        }
        if (role == "--lock" && args.size() == 3) {
            const auto lock = platform::tryLockFolder(args[2]);
            if (!lock) {
                say("taken");
                return 3;
            }
            say("locked");
            waitForEndOfInput();
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", role.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown arguments for %s\n", role.c_str());
    return 1;
}

} // namespace

int main()
{
    // The arguments as Windows has them (UTF-16), not as the C runtime's code page would.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(utf8(argv[i]));
    LocalFree(argv);
    if (const std::optional<int> code = runAsHelper(args))
        return *code;
    // An argument picks the cases whose names contain it.
    return check::runAll(args.size() > 1 ? args[1] : std::string());
}
