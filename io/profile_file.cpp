// ProfileFile: loading a profile file, reading it through the profile rules, and writing one
// value back through the atomic writer, UTF-16 files carried as UTF-8 in between.
#include "io/profile_file.h"

#include "io/atomic_file.h"
#include "io/profile_rules.h"
#include "io/text_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Files larger than this are not profile files anyone wrote by hand; refusing them keeps a bad
// file from exhausting memory.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ProfileError(QStringLiteral("cannot read %1: %2")
                               .arg(QDir::toNativeSeparators(path), file.errorString())
                               .toStdString());
    }
    if (file.size() > kMaxFileBytes) {
        throw ProfileError(QStringLiteral("cannot read %1: larger than %2 bytes")
                               .arg(QDir::toNativeSeparators(path))
                               .arg(kMaxFileBytes)
                               .toStdString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw ProfileError(QStringLiteral("cannot read %1: %2")
                               .arg(QDir::toNativeSeparators(path), file.errorString())
                               .toStdString());
    }
    return bytes;
}

// UTF-16 files (Windows reads the little-endian form) are handled as UTF-8 text with a byte order
// mark and converted back when written, so the line rules exist once. These are the bytes the
// rules work on.
QByteArray parsableText(const QByteArray& bytes)
{
    const text::Utf16 kind = text::utf16Kind(bytes);
    return kind == text::Utf16::None ? bytes : text::utf16ToUtf8(bytes, kind);
}

} // namespace

struct ProfileFile::Data {
    QByteArray bytes; // the file as it is on disk
    QByteArray text; // the same, in the form the line rules read (see parsableText)
    bool exists = false;
};

ProfileFile::ProfileFile(const QString& path)
    : m_path(path)
    , d(std::make_shared<Data>())
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    if (info.isDir())
        throw ProfileError(QStringLiteral("cannot read %1: it is a folder")
                               .arg(QDir::toNativeSeparators(path))
                               .toStdString());
    d->bytes = readWholeFile(path);
    d->text = parsableText(d->bytes);
    d->exists = true;
}

ProfileFile ProfileFile::fromData(const QByteArray& bytes)
{
    ProfileFile file;
    file.d = std::make_shared<Data>();
    file.d->bytes = bytes;
    file.d->text = parsableText(bytes);
    file.d->exists = true;
    return file;
}

bool ProfileFile::exists() const
{
    return d->exists;
}

QString ProfileFile::encodingOf(const QByteArray& bytes)
{
    switch (text::utf16Kind(bytes)) {
    case text::Utf16::LittleEndian:
        return QStringLiteral("UTF-16LE");
    case text::Utf16::BigEndian:
        return QStringLiteral("UTF-16BE");
    case text::Utf16::None:
        break;
    }
    return text::detectEncoding(bytes) == text::Encoding::Gbk ? QStringLiteral("GBK")
                                                              : QStringLiteral("UTF-8");
}

QByteArray ProfileFile::data() const
{
    return d->bytes;
}

QString ProfileFile::readString(
    const QString& section, const QString& key, const QString& defaultValue) const
{
    std::optional<QString> v = value(section, key);
    return v ? *v : defaultValue;
}

std::optional<QString> ProfileFile::value(const QString& section, const QString& key) const
{
    return profile::findValue(d->text, section, key, kMaxValueBytes);
}

QByteArray ProfileFile::withString(
    const QByteArray& bytes, const QString& section, const QString& key, const QString& value)
{
    const text::Utf16 kind = text::utf16Kind(bytes);
    if (kind == text::Utf16::None)
        return profile::withValue(bytes, section, key, value);
    const QByteArray text = text::utf16ToUtf8(bytes, kind);
    if (text::utf8ToUtf16(text, kind) != bytes) {
        throw ProfileError("the file is not valid UTF-16 text; writing it would change more than "
                           "the value");
    }
    return text::utf8ToUtf16(profile::withValue(text, section, key, value), kind);
}

void ProfileFile::writeString(const QString& section, const QString& key, const QString& value)
{
    if (m_path.isEmpty())
        throw ProfileError("a profile held in memory cannot be written");
    const QFileInfo info(m_path);
    if (!info.exists() || info.isDir()) {
        throw ProfileError(QStringLiteral("cannot write %1: the file does not exist")
                               .arg(QDir::toNativeSeparators(m_path))
                               .toStdString());
    }

    const QByteArray current = readWholeFile(m_path);
    const QByteArray updated = withString(current, section, key, value);
    if (const std::optional<QString> failure = writeFileAtomically(m_path, updated))
        throw ProfileError(failure->toStdString());
    d->bytes = updated;
    d->text = parsableText(updated);
    d->exists = true;
}

void ProfileFile::flush()
{
    // Every writeString has already replaced the file and synced it (QSaveFile::commit), so
    // there is nothing left in memory that the file lacks.
}
