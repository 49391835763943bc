// Which file names from the server's file list the updater accepts.
#include "update/file_names.h"

#include "platform/platform.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QRegularExpression& separators()
{
    static const QRegularExpression re(QStringLiteral("[/\\\\]"));
    return re;
}

// Longest name the log shows whole: a component can hold 255 characters, a path a few more.
constexpr qsizetype kLoggedNameLimit = 300;

} // namespace

bool isSafeFileName(const QString& name)
{
    if (name.isEmpty())
        return false;
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    // "C:x" is relative to the drive's current folder on Windows, "C:\x" absolute: both leave
    // the program folder, and a colon has no place in a Windows file name otherwise.
    if (name.contains(QLatin1Char(':')))
        return false;
    const QStringList parts = name.split(separators());
    for (const QString& part : parts) {
        // Windows drops trailing dots and blanks from a path component, so "..." and ".. " lead
        // to the parent folder there just as ".." does.
        if (part.count(QLatin1Char('.')) >= 2
            && part.count(QLatin1Char('.')) + part.count(QLatin1Char(' ')) == part.size())
            return false;
    }
    return true;
}

bool fitsPlatformPath(const QString& folder, const QString& name)
{
    // No limit of any platform comes near this many characters: longer names are refused before
    // they are converted at all.
    if (name.size() > 8192)
        return false;
    return platform::pathFits((folder + name).toStdString());
}

bool namesTableFile(const QString& name, const QString& database)
{
    QStringList parts = name.split(separators(), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    if (parts.size() != 1)
        return false;
    QString file = parts.first();
    while (file.endsWith(QLatin1Char('.')) || file.endsWith(QLatin1Char(' ')))
        file.chop(1);
    // The run lock's file is the updater's own as much as the table: installed over, it would
    // let a second run in.
    if (file.compare(QLatin1String(platform::kFolderLockFile), Qt::CaseInsensitive) == 0)
        return true;
    if (database.isEmpty())
        return false;
    for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
        if (file.compare(database + QLatin1String(suffix), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString loggedFileName(const QString& name)
{
    if (name.size() <= kLoggedNameLimit)
        return name;
    return name.left(kLoggedNameLimit) + QStringLiteral("…");
}
