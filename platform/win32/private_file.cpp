// A new file only its owner may read or write, for a secret, on Windows.
#include "platform/win32/private_file.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, DWORD code)
{
    throw PlatformError(
        std::string(what) + " " + path + " (Windows error " + std::to_string(code) + ")");
}

// The SID of the process's user (its token's), copied out of the token's information (which
// points into itself); empty when it cannot be read.
std::vector<BYTE> processUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    std::vector<BYTE> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
        sid.resize(GetLengthSid(user));
        if (!CopySid(DWORD(sid.size()), sid.data(), user))
            sid.clear();
    }
    CloseHandle(token);
    return sid;
}

} // namespace

namespace win32 {

PrivateFileSecurity::PrivateFileSecurity(const std::string& path)
    : m_user(processUserSid())
{
    if (m_user.empty())
        fail("cannot create", path, GetLastError());
    const PSID sid = m_user.data();
    m_acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    auto* const acl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(acl, DWORD(m_acl.size()), ACL_REVISION)
        || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)
        || !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)
        || !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        fail("cannot create", path, GetLastError());
    m_attributes = { sizeof m_attributes, &m_descriptor, FALSE };
}

} // namespace win32

void createPrivateFile(const std::string& path, std::string_view bytes)
{
    const std::optional<std::wstring> wide = wideFromUtf8(path);
    if (!wide)
        fail("cannot create", path, ERROR_INVALID_NAME);
    // Private from its first instant: the list is given to CreateFileW, not set afterwards (a
    // folder everyone may read would otherwise lend the file its grants meanwhile).
    win32::PrivateFileSecurity security(path);

    // CREATE_NEW: never into anything that is there. A link (reparse point) at the name is there
    // too and is not followed.
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE | DELETE, 0, security.attributes(),
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail("cannot create", path, GetLastError());
    const auto failWriting = [&](DWORD code) {
        // Removed through the handle: the file made here, whatever its name leads to by now.
        FILE_DISPOSITION_INFO disposition { TRUE };
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(file);
        fail("cannot write", path, code);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            failWriting(GetLastError());
        done += written;
    }
    if (!FlushFileBuffers(file))
        failWriting(GetLastError());
    CloseHandle(file);
}

} // namespace platform
