// updtool: encrypt connection settings, inspect a program folder's configuration, create the
// local database, publish a release folder, list a file list.
#include "command.h"
#include "compat/qt_compat.h"

#include <QCoreApplication>
#include <cstdio>
#include <map>

namespace {
// Command objects register themselves before main starts; main then looks up its first argument
// here and runs the match with the remaining ones. The registry, the raw arguments and both
// streams are function-local statics created on first use, so a static command in another source
// file can register whatever the initialization order. main answers help requests itself and
// flushes both streams before it returns the command's exit code.
std::map<QString, const UpdtoolCommand*>& registry()
{
    static std::map<QString, const UpdtoolCommand*> commands;
    return commands;
}

QByteArrayList& rawArgList()
{
    static QByteArrayList list;
    return list;
}

void printOverview(QTextStream& s)
{
    s << "usage: updtool COMMAND [ARGS...]\n\n"
         "Tools for people who deploy the updater.\n\ncommands:\n";
    // The stream keeps a field width until it is changed, so it goes back to 0 before the summary.
    for (const auto& [name, cmd] : registry())
        s << "  " << qSetFieldWidth(10) << Qt::left << name << qSetFieldWidth(0) << cmd->summary
          << "\n";
    s << "\n'updtool COMMAND --help' tells more about a command.\n";
    s.flush();
}
} // namespace

UpdtoolCommand::UpdtoolCommand(const char* n, const char* s, const char* u, Run r)
    : name(n)
    , summary(s)
    , usage(u)
    , run(std::move(r))
{
    // The map keeps a bare pointer: the command must live as long as the program, and a second one
    // of the same name replaces the first.
    registry()[QString::fromUtf8(name)] = this;
}

QTextStream& out()
{
    static QTextStream s(stdout);
    qtcompat::setUtf8(s);
    return s;
}

QTextStream& err()
{
    static QTextStream s(stderr);
    qtcompat::setUtf8(s);
    return s;
}

int usageError(const UpdtoolCommand& cmd, const QString& message)
{
    err() << "updtool " << cmd.name << ": " << message << "\n"
          << "Try 'updtool " << cmd.name << " --help'.\n";
    err().flush();
    return 2;
}

const QByteArrayList& rawArgs()
{
    return rawArgList();
}

bool wantsHelp(const QStringList& args)
{
    return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

int main(int argc, char** argv)
{
    // Copied before QCoreApplication, which may take its own options out of argv.
    QByteArrayList raw;
    // Starts behind the program and command names, so "updtool verify DIR" leaves just "DIR".
    for (int i = 2; i < argc; ++i)
        raw.append(QByteArray(argv[i]));
    rawArgList() = raw;

    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        printOverview(err());
        return 2;
    }
    const QString name = args.takeFirst();
    if (name == QLatin1String("--help") || name == QLatin1String("-h")
        || name == QLatin1String("help")) {
        printOverview(out());
        return 0;
    }
    auto it = registry().find(name);
    if (it == registry().end()) {
        err() << "updtool: unknown command '" << name << "'\n";
        printOverview(err());
        return 2;
    }
    const UpdtoolCommand& cmd = *it->second;
    // Matches anywhere in the arguments, even where an option's value would stand.
    if (wantsHelp(args)) {
        out() << cmd.usage;
        out().flush();
        return 0;
    }
    const int rc = cmd.run(args);
    out().flush();
    err().flush();
    return rc;
}
