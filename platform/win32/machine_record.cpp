// The machine-wide record of the installed version on Windows: HKEY_LOCAL_MACHINE in the 32-bit
// registry view, where 32-bit readers of the value look; a refused write goes to the user's
// virtual store, where Windows put the refused writes of the legacy 32-bit program this one
// replaces: by Windows itself where it virtualises this program, by the program where it does not.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <optional>
#include <string>
#include <windows.h>

namespace platform {

namespace {

std::wstring wide(const std::string& utf8)
{
    std::optional<std::wstring> w = wideFromUtf8(utf8);
    if (!w)
        throw PlatformError("not UTF-8 text: " + utf8);
    return *w;
}

std::string errorText(LONG code)
{
    return "Windows error " + std::to_string(code);
}

// HKEY_<root>\<keyPath> / valueName := data (REG_SZ), the key created when missing; the first
// refusal's code, or ERROR_SUCCESS.
LONG setStringValue(HKEY root, REGSAM view, const std::wstring& keyPath, const std::wstring& name,
    const std::wstring& data)
{
    HKEY key = nullptr;
    // Only the right to set values is asked for: a user who may write the value need not be
    // allowed anything else on the key.
    LONG rc = RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
        KEY_SET_VALUE | view, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // REG_SZ data is the text with its terminating NUL.
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}

// Where Windows keeps the virtualised writes of a 32-bit program to HKEY_LOCAL_MACHINE\Software.
// Registry virtualisation ("Registry Virtualization", learn.microsoft.com/windows/win32/sysinfo/
// registry-virtualization) sends a refused write to HKEY_LOCAL_MACHINE\Software\AppKey1 to
// HKEY_USERS\<User SID>_Classes\VirtualStore\Machine\Software\AppKey1, and HKEY_USERS\<User
// SID>_Classes is the user's HKEY_CURRENT_USER\Software\Classes ("HKEY_CLASSES_ROOT Key"). On
// 64-bit Windows the registry redirector ("Registry Redirector", learn.microsoft.com/windows/
// win32/winprog64/registry-redirector) first maps a 32-bit program's HKEY_LOCAL_MACHINE\Software\X
// to HKEY_LOCAL_MACHINE\Software\WOW6432Node\X, and the store keeps that path:
// ...\VirtualStore\MACHINE\SOFTWARE\WOW6432Node\X. 32-bit Windows has no redirector.
const std::string kSoftware = "software\\";
const std::string kVirtualStore = "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE";

bool onWow64()
{
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// The virtual store's key for HKEY_LOCAL_MACHINE\<keyPath> as seen by this (32-bit) program; none
// for a key outside Software, which Windows never virtualised.
std::optional<std::string> virtualStoreKey(const std::string& keyPath)
{
    const std::wstring path = wide(keyPath);
    const std::wstring software = wide(kSoftware);
    if (path.size() <= software.size()
        || CompareStringOrdinal(
               path.c_str(), int(software.size()), software.c_str(), int(software.size()), TRUE)
            != CSTR_EQUAL)
        return std::nullopt;
    return kVirtualStore + (onWow64() ? "\\WOW6432Node\\" : "\\")
        + keyPath.substr(kSoftware.size());
}

// Whether Windows virtualises this process's refused writes itself: a 32-bit interactive program
// without a requested execution level, run without elevation while UAC is on. Its token says so.
bool virtualisedByWindows()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD enabled = 0;
    DWORD size = 0;
    const BOOL known
        = GetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
    CloseHandle(token);
    return known && enabled != 0;
}

} // namespace

std::string machineRecordFile()
{
    return {};
}

void writeRegistryValue(
    const std::string& keyPath, const std::string& valueName, const std::string& valueUtf8)
{
    // REG_SZ data ends at its first NUL; a value holding one would be recorded cut short.
    if (valueUtf8.find('\0') != std::string::npos)
        throw PlatformError("the value of a machine record cannot hold NUL");
    const std::wstring key = wide(keyPath);
    const std::wstring name = wide(valueName);
    const std::wstring data = wide(valueUtf8);

    // Where Windows virtualises this program (as it did the legacy 32-bit program this one
    // replaces: the same kind of program, see the version information), a refused write to the
    // machine key already lands in the user's virtual store and succeeds here.
    const LONG machine = setStringValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, key, name, data);
    if (machine == ERROR_SUCCESS)
        return;
    // Refused, and not virtualised: UAC is off, or the program runs without a desktop (a
    // scheduled task), or someone turned virtualisation off for it. The legacy readers of the
    // value that Windows does virtualise, running as this user, read the machine key with the
    // store's values merged in: the value goes there for them. Where Windows virtualises this
    // program and still refused, it does not virtualise that key for anybody.
    const std::optional<std::string> virtualKey = virtualStoreKey(keyPath);
    if (machine == ERROR_ACCESS_DENIED && virtualKey && !virtualisedByWindows()) {
        const LONG user = setStringValue(HKEY_CURRENT_USER, 0, wide(*virtualKey), name, data);
        if (user == ERROR_SUCCESS)
            return;
        throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " (refused) nor "
            + "its virtual store HKEY_CURRENT_USER\\" + *virtualKey + " \"" + valueName
            + "\": " + errorText(user));
    }
    throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " \"" + valueName
        + "\": " + errorText(machine));
}

} // namespace platform
