// updtool initdb: creates the local database with an empty table `updates` for an installer.
#include "command.h"

#include "io/version_table.h"

#include <QDir>

namespace {

// Passes one path to VersionTable::createDatabase and turns the outcome into a message and an exit
// status. The handler makes no check of its own for an existing file; a refusal reaches it as a
// TableError.
int runInitdb(const QStringList& args);

const UpdtoolCommand kInitdbCommand("initdb",
    "create an empty local database (main.dat) for an installer",
    "usage: updtool initdb PATH\n"
    "\n"
    "Creates the SQLite database file PATH with an empty table `updates`, the local version\n"
    "table of the updater:\n"
    "  filename    TEXT      the file's name in the program folder\n"
    "  ver         TEXT      the version under which it was installed\n"
    "  filesize    INTEGER   its size in bytes (a signed 32-bit number)\n"
    "  createdate  DATETIME  its date, stored as text 'YYYY-MM-DD HH:MM:SS'\n"
    "Ship it with the application as main.dat (or the name in [COMMON] Database of\n"
    "upconfig.ini); the updater never creates it. An existing PATH is never replaced.\n"
    "\n"
    "Exit status: 0 on success, 1 when the file exists or cannot be created, 2 on bad usage.\n",
    runInitdb);

int runInitdb(const QStringList& args)
{
    // An empty argument, as a script passes for an unset quoted variable, counts as bad usage with
    // status 2 and never reaches createDatabase.
    if (args.size() != 1 || args.at(0).isEmpty())
        return usageError(kInitdbCommand, QStringLiteral("expects one PATH"));
    try {
        // Only TableError is caught here; another exception type would leave the handler. The
        // success line below is reached only when the call returns normally.
        VersionTable::createDatabase(args.at(0));
    } catch (const TableError& e) {
        err() << "updtool initdb: " << QString::fromStdString(e.what()) << "\n";
        return 1;
    }
    out() << "created " << QDir::toNativeSeparators(args.at(0)) << "\n";
    return 0;
}

} // namespace
