// The rules of Windows profile files (INI) over a file's bytes: how GetPrivateProfileString finds
// a value, and how WritePrivateProfileString changes one line.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace profile {

// `bytes` is GBK or UTF-8 text (with or without a byte order mark; see text::detectEncoding).
// Names match case-insensitively after trimming; the first of duplicate sections and keys wins;
// one pair of outer quotes is stripped; a value ends at a NUL and is cut at `maxValueBytes` on a
// character boundary. nullopt when the key is missing.
std::optional<QString> findValue(
    const QByteArray& bytes, const QString& section, const QString& key, int maxValueBytes);

// The bytes with section/key set to value: only that line changes (or a key line, or a section
// and key line, is added), keeping every other byte, the line breaks and the encoding. Throws
// ProfileError for a value, key or section that cannot be stored on one line or in the encoding.
QByteArray withValue(
    const QByteArray& bytes, const QString& section, const QString& key, const QString& value);

} // namespace profile
