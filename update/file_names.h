// Which file names from the server's file list the updater accepts: names that stay inside the
// temporary folder and the program folder they are joined to.
#pragma once

#include <QString>

// False for a name that would lead outside the folder it is joined to: one that begins with "\" or
// "/", holds a drive colon, or has a ".." path component (with either separator). Empty names are
// refused too: they name the folder itself.
bool isSafeFileName(const QString& name);
