// The version table of a program folder whose table file belongs to another engine: a Jet or ACE
// (Access) database left by the system this one replaces keeps the versions in its own format,
// and the updater keeps its table in a SQLite companion beside it, seeded once from it.
#pragma once

#include <QString>

// The SQLite file that holds the version table of `tablePath` (the table's file as
// upconfig.ini names it): `tablePath` itself, unless that is a Jet or ACE database; then its
// companion `tablePath` + ".sqlite", made on the first call and used from then on. The companion
// is seeded from the Jet file's `updates` table (filename, ver, filesize, createdate, found by
// name in any letter case); where that table cannot be read (missing, damaged, encrypted, a
// format the reader does not know, a column missing) it starts empty, so every listed file is
// fetched once. It appears complete or not at all. The Jet file is only read, shared: never
// written, replaced or locked. Throws TableError when the companion cannot be made.
QString versionTableFile(const QString& tablePath);
