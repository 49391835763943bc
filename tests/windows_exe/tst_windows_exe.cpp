// What Windows reads from updater.exe and updtool.exe before it runs them, read through Windows'
// own loader and version functions: a 32-bit program that Windows 7 SP1 accepts, no manifest that
// asks for an execution level, and version information without the words that make Windows'
// installer detection ask for elevation. Together these give the program the treatment Windows
// gives the legacy 32-bit program it replaces: file and registry virtualisation when a standard
// user runs it, or the elevation prompt when its file name asks for one.
//
// Usage: tst_windows_exe.exe PROGRAM_VERSION UPDATER_EXE UPDTOOL_EXE
#include "tests/win32_plain/check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

namespace {

std::string g_version;
std::vector<std::wstring> g_programs;

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

std::vector<unsigned char> readAll(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

template <class T> T at(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    T value {};
    if (offset + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The headers Windows' loader checks: the machine, the optional header's kind, and the lowest
// Windows version the program says it needs (a program that asks for more than 6.1 is refused by
// Windows 7 as "not a valid Win32 application").
CHECK_CASE(aPe32ProgramForWindows7)
{
    for (const std::wstring& program : g_programs) {
        check::RowScope row(narrow(program));
        const std::vector<unsigned char> bytes = readAll(program);
        REQUIRE(bytes.size() > 0x200);
        REQUIRE(at<std::uint16_t>(bytes, 0) == IMAGE_DOS_SIGNATURE);
        const std::size_t pe = at<std::uint32_t>(bytes, 0x3C);
        REQUIRE(at<std::uint32_t>(bytes, pe) == IMAGE_NT_SIGNATURE);
        const auto file = at<IMAGE_FILE_HEADER>(bytes, pe + 4);
        CHECK_EQ(unsigned(file.Machine), unsigned(IMAGE_FILE_MACHINE_I386));
        const std::size_t optional = pe + 4 + sizeof(IMAGE_FILE_HEADER);
        REQUIRE(at<std::uint16_t>(bytes, optional) == IMAGE_NT_OPTIONAL_HDR32_MAGIC);
        const auto header = at<IMAGE_OPTIONAL_HEADER32>(bytes, optional);
        const auto version = [](unsigned major, unsigned minor) { return major * 100 + minor; };
        CHECK(version(header.MajorSubsystemVersion, header.MinorSubsystemVersion) <= 601);
        CHECK(
            version(header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion) <= 601);
        CHECK_EQ(unsigned(header.Subsystem),
            unsigned(program == g_programs.front() ? IMAGE_SUBSYSTEM_WINDOWS_GUI
                                                   : IMAGE_SUBSYSTEM_WINDOWS_CUI));
    }
}

BOOL CALLBACK collectManifest(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR found)
{
    HRSRC resource = FindResourceW(module, name, type);
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const char* text = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (text)
        reinterpret_cast<std::vector<std::string>*>(found)->emplace_back(
            text, SizeofResource(module, resource));
    return TRUE;
}

// A manifest with a requestedExecutionLevel, whatever its level, turns off both virtualisation
// and installer detection; MinGW links a default manifest that asks for asInvoker where its
// default-manifest.o is installed. Neither program may carry one.
CHECK_CASE(noRequestedExecutionLevel)
{
    for (const std::wstring& program : g_programs) {
        check::RowScope row(narrow(program));
        HMODULE module = LoadLibraryExW(
            program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        REQUIRE(module != nullptr);
        std::vector<std::string> manifests;
        EnumResourceNamesW(
            module, MAKEINTRESOURCEW(24), collectManifest, reinterpret_cast<LONG_PTR>(&manifests));
        // The icon proves the resources are read at all (updater.exe has one).
        if (program == g_programs.front())
            CHECK(FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)) != nullptr);
        FreeLibrary(module);
        for (const std::string& manifest : manifests)
            CHECK_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
    }
}

std::wstring lower(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c - L'A' + L'a');
    return text;
}

// Windows documents "install", "setup" and "update" as the words its installer detection looks
// for in the file name and in the version information's fields; "patch" and "upgrade" are taken
// to be among the undocumented rest.
CHECK_CASE(versionInformationWithoutInstallerWords)
{
    const std::wstring& program = g_programs.front();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    REQUIRE(size > 0);
    std::vector<unsigned char> info(size);
    REQUIRE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    REQUIRE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
        reinterpret_cast<void**>(&translations), &length));
    REQUIRE(length >= sizeof(Translation));
    wchar_t block[64];
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations[0].language,
        translations[0].codePage);

    const auto value = [&](const wchar_t* name) -> std::optional<std::wstring> {
        wchar_t* text = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(info.data(), (std::wstring(block) + name).c_str(),
                reinterpret_cast<void**>(&text), &chars)
            || !text)
            return std::nullopt;
        return std::wstring(text);
    };
    const std::wstring version(g_version.begin(), g_version.end());
    CHECK(value(L"FileVersion") == version);
    CHECK(value(L"ProductVersion") == version);
    CHECK(value(L"FileDescription").has_value());

    for (const wchar_t* name : { L"CompanyName", L"FileDescription", L"ProductName",
             L"InternalName", L"OriginalFilename", L"LegalCopyright", L"LegalTrademarks",
             L"Comments", L"PrivateBuild", L"SpecialBuild" }) {
        check::RowScope row(narrow(name));
        const std::optional<std::wstring> text = value(name);
        if (!text)
            continue;
        for (const wchar_t* word : { L"instal", L"setup", L"updat", L"patch", L"upgrad" })
            CHECK_EQ(lower(*text).find(word), std::wstring::npos);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tst_windows_exe PROGRAM_VERSION UPDATER_EXE UPDTOOL_EXE\n");
        return 2;
    }
    g_version = narrow(argv[1]);
    g_programs = { argv[2], argv[3] };
    return check::runAll({});
}
