// The permissions createPrivateFile gives a new file on Windows, from its first instant: its own
// access list, protected (nothing the folder passes on to new files joins it), with one entry,
// full access for the user of the process's token. Shared with the tests, which check the list
// itself where the file system keeps none (Wine).
#pragma once

#include <string>
#include <vector>
#include <windows.h>

namespace platform::win32 {

class PrivateFileSecurity {
public:
    // Throws PlatformError (naming `path`) when the process's user cannot be read.
    explicit PrivateFileSecurity(const std::string& path);
    PrivateFileSecurity(const PrivateFileSecurity&) = delete;
    PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;

    // For CreateFileW; valid as long as this object.
    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

private:
    std::vector<BYTE> m_user; // the SID
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_descriptor {};
    SECURITY_ATTRIBUTES m_attributes {};
};

} // namespace platform::win32
