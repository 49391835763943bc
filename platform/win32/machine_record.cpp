// The machine-wide record of the installed version on Windows: HKEY_LOCAL_MACHINE in the 32-bit
// registry view, where 32-bit readers of the value look, or, when that is refused, the user's
// virtual store, where Windows put the refused writes of the legacy 32-bit program this one
// replaces.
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
// SID>_Classes is the user's HKEY_CURRENT_USER\Software\Classes ("HKEY_CLASSES_ROOT Key"). For a
// 32-bit program on 64-bit Windows the registry redirector ("Registry Redirector",
// learn.microsoft.com/windows/win32/winprog64/registry-redirector) first maps
// HKEY_LOCAL_MACHINE\Software\X to HKEY_LOCAL_MACHINE\Software\WOW6432Node\X, and the store
// keeps that path: ...\VirtualStore\MACHINE\SOFTWARE\WOW6432Node\X.
const std::string kSoftware = "software\\";
const std::string kVirtualStore = "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\WOW6432Node";

// The virtual store's key for HKEY_LOCAL_MACHINE\<keyPath>; none for a key outside Software,
// which Windows never virtualised.
std::optional<std::wstring> virtualStoreKey(const std::wstring& keyPath)
{
    const std::wstring software = wide(kSoftware);
    if (keyPath.size() <= software.size()
        || CompareStringOrdinal(
               keyPath.c_str(), int(software.size()), software.c_str(), int(software.size()), TRUE)
            != CSTR_EQUAL)
        return std::nullopt;
    return wide(kVirtualStore) + L"\\" + keyPath.substr(software.size());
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

    const LONG machine = setStringValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, key, name, data);
    if (machine == ERROR_SUCCESS)
        return;
    // A user without admin rights may not write below HKEY_LOCAL_MACHINE. The program this one
    // replaces was a 32-bit program without a manifest, so Windows virtualised its refused writes
    // into the user's virtual store, and other legacy 32-bit readers running as that user find
    // the value there (their reads of the machine key show the store's values merged in). A
    // 64-bit program is never virtualised: it writes that place itself.
    const std::optional<std::wstring> virtualKey = virtualStoreKey(key);
    if (machine == ERROR_ACCESS_DENIED && virtualKey) {
        const LONG user = setStringValue(HKEY_CURRENT_USER, 0, *virtualKey, name, data);
        if (user == ERROR_SUCCESS)
            return;
        throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " (refused) nor "
            + "its virtual store HKEY_CURRENT_USER\\" + kVirtualStore + "\\"
            + keyPath.substr(kSoftware.size()) + " \"" + valueName + "\": " + errorText(user));
    }
    throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " \"" + valueName
        + "\": " + errorText(machine));
}

} // namespace platform
