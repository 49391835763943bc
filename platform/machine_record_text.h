// The text of the machine-record file kept where there is no registry: an INI-like file with one
// section per key path under HKEY_LOCAL_MACHINE and one "name=value" line per value.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <string>

namespace platform::detail {

inline std::string asciiLower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

inline std::string trimBlanks(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

inline void checkRecordText(const std::string& what, const std::string& text)
{
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw PlatformError(what + " of a machine record cannot hold line breaks or NUL");
}

// `current` with HKEY_LOCAL_MACHINE\keyPath / valueName set to value. Names match without
// regard to (ASCII) case, as registry names do; every other line stays as it was.
inline std::string recordTextWithValue(const std::string& current, const std::string& keyPath,
    const std::string& valueName, const std::string& value)
{
    checkRecordText("the key path", keyPath);
    checkRecordText("the value name", valueName);
    checkRecordText("the value", value);
    if (valueName.find('=') != std::string::npos || keyPath.find(']') != std::string::npos)
        throw PlatformError("a machine record name cannot hold '=' or ']'");

    const std::string section = "HKEY_LOCAL_MACHINE\\" + keyPath;
    const std::string wantedSection = asciiLower(section);
    const std::string wantedName = asciiLower(valueName);
    const std::string newLine = valueName + "=" + value + "\n";

    bool inSection = false;
    std::size_t insertAt = std::string::npos; // after the section's last line seen so far
    std::size_t pos = 0;
    while (pos < current.size()) {
        std::size_t end = current.find('\n', pos);
        const std::size_t next = end == std::string::npos ? current.size() : end + 1;
        if (end == std::string::npos)
            end = current.size();
        std::string line = current.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = trimBlanks(line);
        if (!t.empty() && t.front() == '[') {
            if (inSection)
                break;
            const std::size_t close = t.find(']');
            const std::string name = trimBlanks(
                t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (asciiLower(name) == wantedSection) {
                inSection = true;
                insertAt = next;
            }
        } else if (inSection && !t.empty() && t.front() != ';') {
            const std::size_t eq = t.find('=');
            if (eq != std::string::npos) {
                insertAt = next;
                if (asciiLower(trimBlanks(t.substr(0, eq))) == wantedName) {
                    std::string out = current;
                    // Replace the line's text only; its line break (LF or CRLF) stays.
                    out.replace(pos, line.size(), valueName + "=" + value);
                    if (end == current.size())
                        out += "\n";
                    return out;
                }
            }
        }
        pos = next;
    }
    std::string out = current;
    if (inSection) {
        std::string insertion = newLine;
        if (insertAt == current.size() && !current.empty() && current.back() != '\n')
            insertion.insert(0, "\n");
        out.insert(insertAt, insertion);
        return out;
    }
    if (!out.empty() && out.back() != '\n')
        out += "\n";
    out += "[" + section + "]\n" + newLine;
    return out;
}

} // namespace platform::detail
