// Every message box and every log line the updater shows, by name. A box is its title, its text,
// its icon and its buttons; a text or a line with a %1 takes one argument (a program's caption, a
// file name, a version, a date, a size). The window shows a box by its name, and whoever stands
// in for the user (a test, a benchmark) answers it by that name.
#pragma once

#include <QString>

#include <functional>

enum class MessageIcon { Information, Error, Question };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

enum class MessageId {
    FolderInUse, // another run holds the program folder
    FolderNotLockable, // the program folder's lock cannot be taken
    ConfigMissing, // no upconfig.ini
    ConfigUnreadable, // upconfig.ini cannot be read
    CloseRunningProgram, // %1: the caption of the program that is running (Yes/No)
    ConfirmLeave, // the user leaves an unfinished update (Yes/No)
    Offline, // the computer is not connected
    ServerUnreachable, // no connection or login to the update server
    AlreadyCurrent, // the installed version is the server's
    UpdateInfoFailed, // the version file, the list or the walk failed
};

enum class LogLineId {
    UpdateTo, // %1: the server's version
    Date, // %1: today, yyyy-MM-dd
    WalkStart, // the last line of the log's heading
    Downloading, // %1: the file's name as the log shows it
    DownloadFailed, // %1: the file's name as the log shows it
    FileSize, // %1: the size in KB
    Downloaded,
    Installing,
    Installed,
    Damaged, // the download failed its size or hash test
    NotInstalled, // follows Damaged
    FileEnd, // the blank line after each file
};

struct MessageBoxText {
    QString title;
    QString text;
    MessageIcon icon;
    MessageButtons buttons;
};

// The box `id` names, its %1 (if any) filled with `argument` as it stands.
MessageBoxText messageBoxText(MessageId id, const QString& argument = {});
// The text of that box.
QString messageText(MessageId id, const QString& argument = {});
// The line `id` names, its %1 (if any) filled with `argument` as it stands.
QString logLine(LogLineId id, const QString& argument = {});

// Stands in for the user at a window's boxes (tests, benchmarks): answers the box that `id` names
// (its %1 filled with `argument`) without showing it.
using MessageAnswerer = std::function<MessageAnswer(MessageId id, const QString& argument)>;
