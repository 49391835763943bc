// The atomic whole-file writer over QSaveFile, with the read-only rules and the owner kept.
#include "io/atomic_file.h"

#include "platform/platform.h"

#include <QFileInfo>
#include <QSaveFile>

namespace {

QString describe(const QString& path, const QString& why)
{
    return QStringLiteral("cannot write %1: %2").arg(path, why);
}

// The file's own read-only mark (mode bits, or the Windows attribute), whoever is asking.
bool hasWriteBit(QFileDevice::Permissions p)
{
    return p & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther);
}

} // namespace

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    if (info.isDir())
        return describe(path, QStringLiteral("it is a folder"));
    const bool replacing = info.exists();
    if (replacing && (!hasWriteBit(info.permissions()) || !info.isWritable()))
        return describe(path, QStringLiteral("the file is read-only"));
    // The replacement file has to be created in the folder.
    const QFileInfo folder(info.absolutePath());
    if (!hasWriteBit(folder.permissions()) || !folder.isWritable())
        return describe(path, QStringLiteral("its folder is read-only"));

    const uint owner = replacing ? info.ownerId() : uint(-2);
    const uint group = replacing ? info.groupId() : uint(-2);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return describe(path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return describe(path, why);
    }
    if (!file.commit())
        return describe(path, file.errorString());
    // QFileInfo gives -2 where the file system has no owner to report.
    if (owner != uint(-2) && group != uint(-2))
        platform::restoreFileOwner(info.canonicalFilePath().toStdString(), owner, group);
    return std::nullopt;
}
