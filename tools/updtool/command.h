// The commands of updtool: each cmd_*.cpp registers one with a static UpdtoolCommand.
#pragma once

#include <QByteArrayList>
#include <QStringList>
#include <QTextStream>
#include <functional>

struct UpdtoolCommand {
    // args: the command's own arguments (after its name). Returns the exit code.
    using Run = std::function<int(const QStringList& args)>;
    UpdtoolCommand(const char* name, const char* summary, const char* usage, Run run);

    const char* name;
    const char* summary;
    const char* usage; // the full --help text of the command
    Run run;
};

// Output helpers: stdout and stderr as UTF-8.
QTextStream& out();
QTextStream& err();
// Prints "updtool NAME: message" to stderr and returns 2 (usage) for the caller to return.
int usageError(const UpdtoolCommand& cmd, const QString& message);
// The running command's own arguments (as args) exactly as argv held them, without re-encoding:
// for texts whose bytes matter, such as values to encrypt in the system's code page.
const QByteArrayList& rawArgs();
// True when args hold --help or -h.
bool wantsHelp(const QStringList& args);
