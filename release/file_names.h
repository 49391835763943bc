// Which file names the updater accepts, from the server's file list and from upconfig.ini: one
// rule, used by the walk and by the publisher, so that a release never holds a name its updaters
// refuse.
#pragma once

#include <QString>
#include <QStringList>

// Why a name cannot be used, or None.
enum class NameRefusal {
    None,
    // Empty, or its last component names a folder ("sub/", ".").
    NotAFile,
    // Longer than the platform can hold, alone or joined to one of the folders it lands in.
    TooLong,
    // Absolute ("/x", "\x", "\\server\share"), on a drive ("C:x", any colon), or with a ".."
    // component, also in the forms Windows reads as one ("...", ".. ").
    LeavesFolder,
    // A component Windows takes for a device whatever its folder or extension: CON, PRN, AUX,
    // NUL, COM0-9, LPT0-9 (also with the superscript digits 1-3), CONIN$, CONOUT$.
    DeviceName,
    // The local table's file, its companion `<table>.sqlite`, or a file SQLite keeps beside
    // either (-wal, -shm, -journal), in any spelling a Windows file system takes for the same
    // file: installing over those would replace the table under the updater. The run lock's file
    // (platform::kFolderLockFile) is refused the same way, with or without a table.
    TableFile,
};

// No platform holds a path of more UTF-16 units than this (Linux: 4,096 bytes, and UTF-8 never
// takes fewer bytes than UTF-16 takes units; Windows: 260). A longer name is refused before any
// other work is done on it, and so can never have been installed.
inline constexpr qsizetype kLongestFileName = 4096;

// Refusal of `name` (a file name relative to the program folder, "/" or "\" between folders),
// tested in an order that stays cheap on hostile input: the length first, before the name is
// split or converted. `database` is the table's file as upconfig.ini names it (may have a folder
// part; empty: no table). `folders` are the folders the name is joined to (each ending in a
// separator); without any, the name alone must fit.
NameRefusal fileNameRefusal(
    const QString& name, const QString& database, const QStringList& folders = {});

// What a refusal means, in English, for the messages of updtool and of the configuration.
QString nameRefusalText(NameRefusal refusal);

// A name as the log shows it: whole when it could be a real file name, otherwise cut short with
// "…", so a hostile list cannot make the log draw a line of a million characters.
QString loggedFileName(const QString& name);
