// Windows profile files (INI): a file loaded into memory, read by the rules of
// GetPrivateProfileString and written back byte-preserving and atomically, in GBK, UTF-8 or UTF-16.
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
//
// The text is UTF-8 when the file starts with a UTF-8 byte order mark or is valid UTF-8 as a
// whole, GBK otherwise; a file of plain ASCII counts as GBK, the code page these files are
// written in on the machines that use them. A file with a UTF-16 byte order mark is UTF-16.
class ProfileFile {
public:
    // The longest value a read gives, in bytes of the file's encoding; longer values are cut at
    // the last whole character that fits.
    static constexpr int kMaxValueBytes = 2047;

    // Loads `path`. Throws ProfileError when the file exists but cannot be read.
    // A missing file loads as empty (reads give defaults; writes fail).
    explicit ProfileFile(const QString& path);

    // A profile held only in memory (a downloaded file already read, or fuzzing input). Reads
    // work as for a file; writeString() refuses, as for a missing file.
    static ProfileFile fromData(const QByteArray& bytes);

    const QString& path() const { return m_path; }
    bool exists() const;

    // The value of section/key, or `defaultValue` when the key is missing.
    QString readString(
        const QString& section, const QString& key, const QString& defaultValue) const;
    // The value, or nullopt when the key is missing.
    std::optional<QString> value(const QString& section, const QString& key) const;

    // Sets section/key to value and writes the file to disk at once (atomic replace), keeping
    // every other byte, line ending and the file's encoding. Throws ProfileError when the write
    // is refused (read-only file or folder, missing file); the file is then left as it was.
    // Also refused, before anything is touched: a value, key or section that cannot be stored
    // on one line (line breaks, NUL, '=' in a key, ']' in a section) or not in the file's
    // encoding.
    void writeString(const QString& section, const QString& key, const QString& value);

    // Makes sure what has been written is on disk (WritePrivateProfileString(0, 0, 0)).
    void flush();

    // The encoding the rules above give `bytes`: "UTF-8", "GBK", "UTF-16LE" or "UTF-16BE".
    // A write that replaces the only bytes that made a file GBK rather than UTF-8 (or the
    // other way round) changes the answer for the whole file; files keep one encoding in
    // practice, so this is left as it is.
    static QString encodingOf(const QByteArray& bytes);

    // The bytes a write of section/key/value turns `bytes` into, following the writer's rules
    // (the same transformation writeString applies to the file). Throws ProfileError for what
    // writeString refuses before touching the file.
    static QByteArray withString(
        const QByteArray& bytes, const QString& section, const QString& key, const QString& value);

    // The bytes as loaded, or as last written.
    QByteArray data() const;

private:
    ProfileFile() = default;

    QString m_path;
    // implementation detail: owned by io/profile_file.cpp
    struct Data;
    std::shared_ptr<Data> d;
};
