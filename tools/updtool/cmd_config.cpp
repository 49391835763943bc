// updtool config: the configuration the updater would take from a program folder's upconfig.ini.
#include "command.h"

#include "update/update_config.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Joins one subcommand's help text to its handler, which prints what UpdateConfig reads as
// name=value lines. The function is declared ahead of kConfigCommand because each needs the other:
// the object is built with the function, and the function passes the object to usageError. Control
// checks the argument count, then the file, then reads, and prints only after the read has
// succeeded, so a failed read shows no partial values.
int runConfig(const QStringList& args);

const UpdtoolCommand kConfigCommand("config",
    "print the configuration read from PROGRAM_DIR/upconfig.ini",
    "usage: updtool config PROGRAM_DIR\n"
    "\n"
    "Prints the configuration the updater would use from PROGRAM_DIR/upconfig.ini, one\n"
    "name=value line each, as UTF-8:\n"
    "  FLocalVer    installed version                [UPDATE] VER (default 1.0)\n"
    "  FServerPath  folder of the update on the server  UPDATE/ + [UPDATE] PATH (1.0)\n"
    "  FVerFile     the server's version file         [UPDATE] Filever (Ver) + .INI\n"
    "  FListFile    the server's file list            [UPDATE] FileXML (UPDATE) + .XML\n"
    "  FExeName     window title of the application to close  [COMMON] Exename\n"
    "  FDatabase    local database file               [COMMON] Database (main.dat)\n"
    "  FDataVer     0: the local table is opened at start  [COMMON] DataVer, low 8 bits\n"
    "\n"
    "Exit status: 0 on success, 1 when upconfig.ini is missing or unreadable, 2 on bad usage.\n",
    runConfig);

int runConfig(const QStringList& args)
{
    if (args.size() != 1)
        return usageError(kConfigCommand, QStringLiteral("expects one PROGRAM_DIR"));
    const QString iniPath = QDir(args.at(0)).filePath(QStringLiteral("upconfig.ini"));
    // isFile() is also false for a directory of that name, so that case ends here too, with status
    // 1.
    if (!QFileInfo(iniPath).isFile()) {
        err() << "updtool config: " << QDir::toNativeSeparators(iniPath) << " not found\n";
        return 1;
    }
    ConfigValues values;
    // The try covers both construction and read(), so an Exception from either becomes a message
    // and status 1.
    try {
        const UpdateConfig config(iniPath);
        config.read(values);
    } catch (const Exception& e) {
        err() << "updtool config: " << QString::fromStdString(e.what()) << "\n";
        return 1;
    }
    // The int cast makes FDataVer print as a decimal number; a character-sized type could
    // otherwise come out as a character.
    out() << "FLocalVer=" << values.FLocalVer << "\n"
          << "FServerPath=" << values.FServerPath << "\n"
          << "FVerFile=" << values.FVerFile << "\n"
          << "FListFile=" << values.FListFile << "\n"
          << "FExeName=" << values.FExeName << "\n"
          << "FDatabase=" << values.FDatabase << "\n"
          << "FDataVer=" << int(values.FDataVer) << "\n";
    return 0;
}

} // namespace
