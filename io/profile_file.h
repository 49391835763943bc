// Windows profile files (INI): the reading rules of GetPrivateProfileString and a byte-preserving,
// atomic writer, with GBK or UTF-8 text.
#pragma once

#include "io/exception.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

class ProfileError : public Exception {
public:
    using Exception::Exception;
};

// A profile file loaded into memory. Reads follow the Windows rules (case-insensitive names,
// trimmed names and values, one pair of outer quotes stripped, ';' comments, the first of
// duplicate sections and keys wins, a value is cut at 2047 bytes). Writes change only the line
// they set and replace the file atomically; the writer never creates a missing file.
class ProfileFile {
public:
    // Loads `path`. Throws ProfileError when the file exists but cannot be read.
    // A missing file loads as empty (reads give defaults; writes fail).
    explicit ProfileFile(const QString& path);

    const QString& path() const { return m_path; }
    bool exists() const;

    // The value of section/key, or `defaultValue` when the key is missing.
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    // The value, or nullopt when the key is missing.
    std::optional<QString> value(const QString& section, const QString& key) const;

    // Sets section/key to value and writes the file to disk at once (atomic replace), keeping
    // every other byte, line ending and the file's encoding. Throws ProfileError when the write
    // is refused (read-only file or folder, missing file); the file is then left as it was.
    void writeString(const QString& section, const QString& key, const QString& value);

    // Makes sure what has been written is on disk (WritePrivateProfileString(0, 0, 0)).
    void flush();

private:
    QString m_path;
    // implementation detail: owned by io/profile_file.cpp
    struct Data;
    std::shared_ptr<Data> d;
};
