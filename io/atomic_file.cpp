// The atomic whole-file writer: the platform's rewrite beside the file (QSaveFile where the
// platform leaves it to Qt), with the read-only rules, the owner kept, and the in-place write for
// a folder that takes no new file.
#include "io/atomic_file.h"

#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString describe(const QString& path, const QString& why)
{
    return QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), why);
}

// The file's own read-only mark (mode bits, or the Windows attribute), whoever is asking.
bool hasWriteBit(QFileDevice::Permissions p)
{
    return p & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther);
}

// A folder that takes no new file still lets a file in it be written when the file itself may
// be: then its bytes are written over the old ones and synced. A link is not followed there.
std::optional<QString> writeInPlace(const QString& path, const QByteArray& bytes)
{
    try {
        platform::writeFileInPlace(path.toStdString(), bytes.toStdString());
    } catch (const platform::PlatformError& error) {
        return describe(path, QString::fromUtf8(error.what()));
    }
    return std::nullopt;
}

// Windows: QSaveFile writes the new file beside the old one and moves it over.
std::optional<QString> writeWithQSaveFile(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    if (info.isDir())
        return describe(path, QStringLiteral("it is a folder"));
    const bool replacing = info.exists();
    if (replacing && (!hasWriteBit(info.permissions()) || !info.isWritable()))
        return describe(path, QStringLiteral("the file is read-only"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        const QString why = file.errorString();
        const QString folder
            = QFileInfo(replacing ? info.canonicalFilePath() : path).absolutePath();
        if (replacing && platform::folderRefusesNewFiles(folder.toStdString()))
            return writeInPlace(path, bytes);
        return describe(path, why);
    }
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return describe(path, why);
    }
    if (!file.commit())
        return describe(path, file.errorString());
    return std::nullopt;
}

} // namespace

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    platform::ContentWrite written {};
    try {
        written = platform::replaceFileContent(
            QDir::toNativeSeparators(path).toStdString(), bytes.toStdString());
    } catch (const platform::PlatformError& error) {
        return QString::fromUtf8(error.what());
    }
    switch (written) {
    case platform::ContentWrite::Written:
        return std::nullopt;
    case platform::ContentWrite::FolderRefusesNewFiles:
        return writeInPlace(path, bytes);
    case platform::ContentWrite::NotProvided:
        break;
    }
    return writeWithQSaveFile(path, bytes);
}
