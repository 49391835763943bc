// Which file names from the server's file list the updater accepts: names that stay inside the
// temporary folder and the program folder they are joined to, fit the platform's path limits, and
// leave the updater's own table alone.
#pragma once

#include <QString>

// False for a name that would lead outside the folder it is joined to: one that begins with "\" or
// "/", holds a drive colon, or has a ".." path component (with either separator). Empty names are
// refused too: they name the folder itself.
bool isSafeFileName(const QString& name);

// False when `folder` + `name` is longer than the platform can hold (Linux: 255 bytes a
// component, 4,096 a path; Windows: 260 characters a path, 255 a component). Cheap on names of any
// length, so it can run before a name is used anywhere.
bool fitsPlatformPath(const QString& folder, const QString& name);

// True when `name` names the local table's file `database` or a file SQLite keeps beside it
// (`-wal`, `-shm`, `-journal`): letter case ignored, "." components and, as Windows does, trailing
// dots and blanks dropped. Installing over those would replace the table under the updater. The
// run lock's file (platform::kFolderLockFile) is refused the same way, with or without a table.
bool namesTableFile(const QString& name, const QString& database);

// A name as the log shows it: whole when it could be a real file name, otherwise cut short with
// "…", so a hostile list cannot make the log draw a line of a million characters.
QString loggedFileName(const QString& name);
