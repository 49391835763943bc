// The machine-wide record of the installed version on Windows: HKEY_LOCAL_MACHINE in the 32-bit
// registry view, where 32-bit readers of the value look; tests redirect it to a record file.
#include "platform/machine_record_text.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <windows.h>

namespace platform {

namespace {

std::mutex& recordMutex()
{
    static std::mutex m;
    return m;
}

std::string& recordOverride()
{
    static std::string path;
    return path;
}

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

// The record redirected to a file (tests): the same text format as on systems without a registry.
void writeRecordFile(const std::string& path, const std::string& keyPath,
    const std::string& valueName, const std::string& valueUtf8)
{
    std::string current;
    {
        std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
        if (in)
            current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string text = detail::recordTextWithValue(current, keyPath, valueName, valueUtf8);
    const std::string temp = path + ".new";
    {
        std::ofstream out(std::filesystem::path(wide(temp)), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            DeleteFileW(wide(temp).c_str());
            throw PlatformError("cannot write " + temp);
        }
    }
    try {
        replaceFile(temp, path);
    } catch (...) {
        DeleteFileW(wide(temp).c_str());
        throw;
    }
}

} // namespace

std::string machineRecordFile()
{
    std::lock_guard lock(recordMutex());
    return recordOverride();
}

void setMachineRecordFile(const std::string& path)
{
    std::lock_guard lock(recordMutex());
    recordOverride() = path;
}

void writeMachineRecord(
    const std::string& keyPath, const std::string& valueName, const std::string& valueUtf8)
{
    const std::string redirected = machineRecordFile();
    if (!redirected.empty()) {
        writeRecordFile(redirected, keyPath, valueName, valueUtf8);
        return;
    }
    detail::checkRecordText("the value", valueUtf8);

    HKEY key = nullptr;
    const LONG opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(keyPath).c_str(), 0, nullptr,
        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) {
        throw PlatformError(
            "cannot open HKEY_LOCAL_MACHINE\\" + keyPath + ": " + errorText(opened));
    }
    // REG_SZ data is the text with its terminating NUL.
    const std::wstring data = wide(valueUtf8);
    const LONG written = RegSetValueExW(key, wide(valueName).c_str(), 0, REG_SZ,
        reinterpret_cast<const BYTE*>(data.c_str()),
        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (written != ERROR_SUCCESS) {
        throw PlatformError("cannot write HKEY_LOCAL_MACHINE\\" + keyPath + " \"" + valueName
            + "\": " + errorText(written));
    }
}

} // namespace platform
