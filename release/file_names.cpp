// Which file names the updater accepts, from the server's file list and from upconfig.ini.
#include "release/file_names.h"

#include "platform/platform.h"

#include <QList>
#include <QStringView>
#include <array>

namespace {

// Longest name the log shows whole: a component can hold 255 characters, a path a few more.
constexpr qsizetype kLoggedNameLimit = 300;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// The components of a name, split at either separator (no regular expression: a name is split
// once, in one pass).
QList<QStringView> components(QStringView name)
{
    QList<QStringView> parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || isSeparator(name.at(i))) {
            parts.append(name.mid(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// A component as Windows resolves it: trailing dots and blanks dropped.
QStringView windowsForm(QStringView part)
{
    while (!part.isEmpty() && (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '))))
        part.chop(1);
    return part;
}

// "..", "...", ".. ": Windows drops trailing dots and blanks, so each leads to the parent.
bool isParent(QStringView part)
{
    qsizetype dots = 0;
    for (QChar c : part) {
        if (c == QLatin1Char('.'))
            ++dots;
        else if (c != QLatin1Char(' '))
            return false;
    }
    return dots >= 2;
}

bool isDevice(QStringView part)
{
    // The device is what stands before the first dot, blanks before the dot ignored.
    const qsizetype dot = part.indexOf(QLatin1Char('.'));
    QStringView stem = dot < 0 ? part : part.left(dot);
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    static const std::array<QStringView, 6> plain { u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$",
        u"CONOUT$" };
    for (QStringView device : plain) {
        if (stem.compare(device, Qt::CaseInsensitive) == 0)
            return true;
    }
    if (stem.size() != 4)
        return false;
    const QStringView head = stem.left(3);
    if (head.compare(u"COM", Qt::CaseInsensitive) != 0
        && head.compare(u"LPT", Qt::CaseInsensitive) != 0)
        return false;
    const char16_t digit = stem.at(3).unicode();
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2'
        || digit == u'\u00B3';
}

// The components that name a file, as Windows resolves them: empty and "." components dropped,
// trailing dots and blanks removed.
QList<QStringView> resolvedComponents(QStringView name)
{
    QList<QStringView> parts;
    for (QStringView part : components(name)) {
        part = windowsForm(part);
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts;
}

bool namesTableFile(QStringView name, const QString& database)
{
    const QList<QStringView> parts = resolvedComponents(name);
    // The run lock's file is the updater's own as much as the table: installed over, it would
    // let a second run in.
    if (parts.size() == 1
        && parts.first().compare(QLatin1String(platform::kFolderLockFile), Qt::CaseInsensitive)
            == 0)
        return true;
    if (database.isEmpty())
        return false;
    const QList<QStringView> table = resolvedComponents(database);
    if (table.isEmpty() || parts.size() != table.size())
        return false;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts.at(i).compare(table.at(i), Qt::CaseInsensitive) != 0)
            return false;
    }
    const QStringView file = parts.last();
    const QStringView tableFile = table.last();
    if (!file.startsWith(tableFile, Qt::CaseInsensitive))
        return false;
    const QStringView suffix = file.mid(tableFile.size());
    for (QStringView known : { u"", u"-wal", u"-shm", u"-journal", u".sqlite", u".sqlite-wal",
             u".sqlite-shm", u".sqlite-journal" }) {
        if (suffix.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

NameRefusal fileNameRefusal(
    const QString& name, const QString& database, const QStringList& folders)
{
    if (name.isEmpty())
        return NameRefusal::NotAFile;
    // First, before anything splits or converts it: a hostile list may hold a name of millions
    // of characters.
    if (name.size() > kLongestFileName)
        return NameRefusal::TooLong;
    if (folders.isEmpty()) {
        if (!platform::pathFits(name.toStdString()))
            return NameRefusal::TooLong;
    }
    for (const QString& folder : folders) {
        if (!platform::pathFits((folder + name).toStdString()))
            return NameRefusal::TooLong;
    }
    // A leading separator is the root of the drive, two are a server's share; "C:x" is relative
    // to the drive's current folder, "C:\x" absolute, and a colon has no place in a Windows file
    // name otherwise (it would name a stream).
    if (isSeparator(name.front()) || name.contains(QLatin1Char(':')))
        return NameRefusal::LeavesFolder;
    const QList<QStringView> parts = components(name);
    for (QStringView part : parts) {
        if (isParent(part))
            return NameRefusal::LeavesFolder;
    }
    for (QStringView part : parts) {
        if (isDevice(part))
            return NameRefusal::DeviceName;
    }
    const QStringView last = windowsForm(parts.last());
    if (last.isEmpty())
        return NameRefusal::NotAFile;
    if (namesTableFile(name, database))
        return NameRefusal::TableFile;
    return NameRefusal::None;
}

QString nameRefusalText(NameRefusal refusal)
{
    switch (refusal) {
    case NameRefusal::None:
        break;
    case NameRefusal::NotAFile:
        return QStringLiteral("it names a folder, not a file");
    case NameRefusal::TooLong:
        return QStringLiteral("it is longer than a file system can hold");
    case NameRefusal::LeavesFolder:
        return QStringLiteral("it leads outside the program folder (a leading / or \\, a "
                              "colon, a .. component)");
    case NameRefusal::DeviceName:
        return QStringLiteral("it names a device on Windows (CON, PRN, AUX, NUL, COM1, LPT1, ...)");
    case NameRefusal::TableFile:
        return QStringLiteral("it is the local table's file, its companion .sqlite or a file "
                              "SQLite keeps beside them");
    }
    return QString();
}

QString loggedFileName(const QString& name)
{
    if (name.size() <= kLoggedNameLimit)
        return name;
    return name.left(kLoggedNameLimit) + QStringLiteral("…");
}
