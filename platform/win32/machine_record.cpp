// The machine-wide record of the installed version on Windows: HKEY_LOCAL_MACHINE in the 32-bit
// registry view, where 32-bit readers of the value look, or HKEY_CURRENT_USER when that is
// refused.
#include "platform/platform.h"
#include "platform/win32/wide.h"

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
    // A user without admin rights may not write below HKEY_LOCAL_MACHINE. Windows itself sends
    // such writes of legacy programs to a per-user store; the record does the same openly: the
    // value goes to HKEY_CURRENT_USER\<keyPath> (HKCU\Software\KARVO).
    if (machine == ERROR_ACCESS_DENIED) {
        const LONG user = setStringValue(HKEY_CURRENT_USER, 0, key, name, data);
        if (user == ERROR_SUCCESS)
            return;
        throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " (refused) nor "
            + "HKEY_CURRENT_USER\\" + keyPath + " \"" + valueName + "\": " + errorText(user));
    }
    throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " \"" + valueName
        + "\": " + errorText(machine));
}

} // namespace platform
