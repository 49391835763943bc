// Which file names from the server's file list the updater accepts.
#include "update/file_names.h"

#include <QRegularExpression>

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
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = name.split(separators);
    for (const QString& part : parts) {
        // Windows drops trailing dots and blanks from a path component, so "..." and ".. " lead
        // to the parent folder there just as ".." does.
        if (part.count(QLatin1Char('.')) >= 2
            && part.count(QLatin1Char('.')) + part.count(QLatin1Char(' ')) == part.size())
            return false;
    }
    return true;
}
