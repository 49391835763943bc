// The order in which a pass makes installed files and their records durable, checked on the
// pass's system calls: a power cut cannot be staged by killing a process (the page cache
// survives a kill), so the test runs a real pass of a few files under `strace -f` and reads back,
// for every installed file, that its staged copy was synced before the rename over the file, and
// that the rename and the sync of the folder that makes it durable came before anything could make
// the file's record durable in the table. A staged copy that is a second name (hard link) of the
// download may have been synced under the download's name, by the thread that fetched it, but
// only after the last change of its content and permissions.
//
// The test executable is its own pass runner: `tst_install_order pass ...` runs one pass without
// a window, and the test runs that under strace.
#include "des/des_encrypt.h"
#include "fixtures/ftp_fixture.h"
#include "fixtures/recording_view.h"
#include "fixtures/test_files.h"
#include "fixtures/test_skip.h"
#include "io/ado_writer.h"
#include "io/version_table.h"
#include "update/system_services.h"
#include "update/update_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

#include <cstdio>
#include <optional>

namespace {

// --- the pass, run in the traced child ---

// The real services of a pass, but always online, without pauses or a window to close, with a
// temp folder and a machine record of the test's own.
SessionServices passServices(const QString& tempDir, const QString& recordFile)
{
    SessionServices services = systemServices();
    services.writeMachineRecord
        = [recordFile](const QString& keyPath, const QString& valueName, const QString& value) {
              writeMachineRecordFile(recordFile, keyPath, valueName, value);
          };
    services.isOnline = [] { return true; };
    services.tempDir = [tempDir] { return tempDir; };
    services.sleepMs = [](int) {};
    services.findWindow = [](const QString&) { return quintptr(0); };
    return services;
}

// The connection settings as a build keeps them: encrypted with a key of the test's.
ConnectionSettings encryptedSettings(
    const QString& host, const QString& password, const QString& user, int transferConnections = 1)
{
    const std::string key = "OrderKey";
    const auto encrypt = [&](const QString& plain) {
        return QByteArray::fromStdString(EncryptHexText(plain.toStdString(), key));
    };
    ConnectionSettings settings { encrypt(host), encrypt(password), encrypt(user),
        QByteArray(key.c_str()) };
    settings.TransferConnections = transferConnections;
    return settings;
}

// pass PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD RECORD_FILE [CONNECTIONS]: the whole pass as
// the window runs it, every question answered Yes, with CONNECTIONS files in transfer at once
// (default 1: the walk's own connection fetches each). 0 when the update finished without a
// message box.
int runPass(const QStringList& a)
{
    if (a.size() != 6 && a.size() != 7) {
        std::fprintf(stderr,
            "usage: tst_install_order pass PROGRAM TEMP HOST USER PASSWORD RECORD "
            "[CONNECTIONS]\n");
        return 2;
    }
    const QString tempDir = a[1].endsWith(QLatin1Char('/')) ? a[1] : a[1] + QLatin1Char('/');
    const QString recordFile = a[5];
    const int connections = a.size() == 7 ? a[6].toInt() : 1;
    RecordingView view;
    UpdateSession session(view, passServices(tempDir, recordFile));
    session.FormCreate(encryptedSettings(a[2], a[4], a[3], connections));
    session.FormShow(a[0]);
    if (view.armed)
        session.Timer1Timer();
    if (!view.finished || !view.boxes.isEmpty()) {
        std::fprintf(stderr, "the update did not finish:\n%s\n%s\n",
            qPrintable(view.boxes.join(QLatin1Char('\n'))),
            qPrintable(view.log.join(QLatin1Char('\n'))));
        return 1;
    }
    return 0;
}

// --- reading an strace -f -y -xx log ---

// One system call: where it started and where it returned in the log (different lines when
// another thread's call came in between), its arguments as written, its result.
struct Call {
    int start = 0;
    int end = 0;
    QString name;
    QStringList args; // top-level arguments, as strace wrote them
    long long result = -1;
};

// Splits "a, "b, c", d<e, f>" at the commas that separate arguments.
QStringList splitArgs(const QString& text)
{
    QStringList out;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            current += c;
            if (c == QLatin1Char('\\') && i + 1 < text.size())
                current += text.at(++i);
            else if (c == QLatin1Char('"'))
                quoted = false;
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = true;
        else if (c == QLatin1Char('<') || c == QLatin1Char('{') || c == QLatin1Char('['))
            ++depth;
        else if (c == QLatin1Char('>') || c == QLatin1Char('}') || c == QLatin1Char(']'))
            --depth;
        if (c == QLatin1Char(',') && depth == 0 && !quoted) {
            out << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.trimmed().isEmpty())
        out << current.trimmed();
    return out;
}

// The calls of the log in the order they returned; calls split by another thread are joined.
QList<Call> parseTrace(const QString& text)
{
    static const QRegularExpression startLine(QStringLiteral(R"(^(\d+)\s+([a-z0-9_]+)\((.*)$)"));
    static const QRegularExpression resumedLine(
        QStringLiteral(R"(^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)$)"));
    static const QRegularExpression tail(QStringLiteral(R"(^(.*)\)\s+=\s+(-?\d+|\?)(.*)$)"));
    QList<Call> calls;
    QHash<QString, Call> pending; // by pid
    const QStringList lines = text.split(QLatin1Char('\n'));
    auto finish = [&](Call call, const QString& rest, int lineNo) {
        const QRegularExpressionMatch t = tail.match(rest);
        if (!t.hasMatch())
            return; // killed or cut short: it did not return
        call.args = splitArgs(call.args.join(QString()) + t.captured(1));
        call.result = t.captured(2) == QLatin1String("?") ? -1 : t.captured(2).toLongLong();
        call.end = lineNo;
        calls << call;
    };
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (const auto m = resumedLine.match(line); m.hasMatch()) {
            const auto it = pending.find(m.captured(1));
            if (it != pending.end()) {
                Call call = *it;
                pending.erase(it);
                finish(call, m.captured(3), i);
            }
            continue;
        }
        const auto m = startLine.match(line);
        if (!m.hasMatch())
            continue;
        Call call;
        call.start = i;
        call.name = m.captured(2);
        QString rest = m.captured(3);
        const qsizetype cut = rest.indexOf(QLatin1String(" <unfinished ...>"));
        if (cut >= 0) {
            call.args = QStringList { rest.left(cut) };
            pending.insert(m.captured(1), call);
            continue;
        }
        finish(call, rest, i);
    }
    return calls;
}

// The text of a quoted strace string ("..." with \xHH, \", \\ and the usual C escapes).
QByteArray unquoted(const QString& arg)
{
    const qsizetype open = arg.indexOf(QLatin1Char('"'));
    const qsizetype close = arg.lastIndexOf(QLatin1Char('"'));
    if (open < 0 || close <= open)
        return {};
    const QByteArray s = arg.mid(open + 1, close - open - 1).toLatin1();
    QByteArray out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) != '\\' || i + 1 >= s.size()) {
            out += s.at(i);
            continue;
        }
        const char e = s.at(++i);
        if (e == 'x' && i + 2 < s.size() + 1) {
            out += char(s.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            int v = 0, n = 0;
            while (n < 3 && i < s.size() && s.at(i) >= '0' && s.at(i) <= '7') {
                v = v * 8 + (s.at(i++) - '0');
                ++n;
            }
            --i;
            out += char(v);
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
    }
    return out;
}

// The path strace -y shows for a descriptor argument ("5</a/b>"), or "" for none.
QString fdPath(const QString& arg)
{
    const qsizetype open = arg.indexOf(QLatin1Char('<'));
    if (open < 0 || !arg.endsWith(QLatin1Char('>')))
        return {};
    return QDir::cleanPath(
        QString::fromUtf8(unquoted('"' + arg.mid(open + 1, arg.size() - open - 2) + '"')));
}

// A path argument of a *at call: the quoted path, relative to the descriptor before it.
QString atPath(const QString& dirArg, const QString& pathArg)
{
    const QString path = QString::fromUtf8(unquoted(pathArg));
    if (path.startsWith(QLatin1Char('/')) || dirArg.startsWith(QLatin1String("AT_FDCWD")))
        return QDir::cleanPath(path);
    return QDir::cleanPath(fdPath(dirArg) + QLatin1Char('/') + path);
}

// The last rename that put a file at `target`, and the name it had before (`staged`); nullptr when
// none did.
const Call* renameOnto(const QList<Call>& calls, const QString& target, QString& staged)
{
    const Call* rename = nullptr;
    for (const Call& c : calls) {
        if (c.result != 0)
            continue;
        QString from, to;
        if (c.name == QLatin1String("rename") && c.args.size() >= 2) {
            from = QDir::cleanPath(QString::fromUtf8(unquoted(c.args[0])));
            to = QDir::cleanPath(QString::fromUtf8(unquoted(c.args[1])));
        } else if ((c.name == QLatin1String("renameat") || c.name == QLatin1String("renameat2"))
            && c.args.size() >= 4) {
            from = atPath(c.args[0], c.args[1]);
            to = atPath(c.args[2], c.args[3]);
        }
        if (to == target) {
            rename = &c;
            staged = from;
        }
    }
    return rename;
}

// A file of the pass and where the trace shows each step of making it and its record durable.
struct InstalledFile {
    QString target; // its path in the program folder
    QByteArray recordMark; // text that only its new record holds (its version)
};

// The system calls the pass is traced for: what moves, writes, links and syncs files.
const char kTracedCalls[] = "trace=rename,renameat,renameat2,link,linkat,fsync,fdatasync,"
                            "sync_file_range,syncfs,sync,write,pwrite64,writev,pwritev,pwritev2,"
                            "copy_file_range,ftruncate,fchmod,fchmodat,fchown,fchownat";

// Checks the order for every file; an empty list when every file kept it, else what went wrong.
// The promise: once the table's record of a file can reach the disk, the file's new content and
// its name are on the disk. So the staged copy is synced before it is renamed over the file, and
// the rename and then a sync of the file's folder come before the first write of the record
// (a written page may be written back by the kernel at any moment, so it is as good as synced for
// a power cut) and before any sync of the table's files (or of the whole file system) after it.
// A staged copy made as a second name of another file (the download) is that file: a sync under
// either name counts, but only one after the last write to it and the last change of its
// permissions or owner under either name (a crash would otherwise find the target's new name
// with missing data, or with the download's permissions).
QStringList checkOrder(
    const QList<Call>& calls, const QList<InstalledFile>& files, const QString& databasePath)
{
    static const QStringList fileSyncs = { QStringLiteral("fsync"), QStringLiteral("fdatasync") };
    static const QStringList wholeSyncs = { QStringLiteral("sync"), QStringLiteral("syncfs") };
    static const QStringList writes = { QStringLiteral("write"), QStringLiteral("pwrite64"),
        QStringLiteral("writev"), QStringLiteral("pwritev"), QStringLiteral("pwritev2") };
    // Calls that change a file open as their first argument: its data or its metadata.
    static const QStringList changes = writes
        + QStringList { QStringLiteral("ftruncate"), QStringLiteral("fchmod"),
              QStringLiteral("fchown") };
    const QString db = QDir::cleanPath(databasePath);
    auto isTableFile = [&](const QString& path) {
        return path == db || path == db + QLatin1String("-wal")
            || path == db + QLatin1String("-journal");
    };
    // A sync that completed and covers `path` (a full sync of the file, or of everything).
    auto syncs = [&](const Call& c, const QString& path) {
        if (c.result != 0)
            return false;
        if (wholeSyncs.contains(c.name))
            return true;
        return fileSyncs.contains(c.name) && !c.args.isEmpty() && fdPath(c.args[0]) == path;
    };

    QStringList problems;
    for (const InstalledFile& f : files) {
        const QString target = QDir::cleanPath(f.target);
        const QString folder = QFileInfo(target).path();
        const QString name = QFileInfo(target).fileName();

        QString staged;
        const Call* rename = renameOnto(calls, target, staged);
        if (!rename) {
            problems << name + QStringLiteral(": not renamed into place");
            continue;
        }
        // The names of the staged file: the staged name, and the file it is a second name of.
        QStringList names { staged };
        for (const Call& c : calls) {
            if (c.result != 0 || c.start > rename->start)
                continue;
            QString from, to;
            if (c.name == QLatin1String("link") && c.args.size() >= 2) {
                from = QDir::cleanPath(QString::fromUtf8(unquoted(c.args[0])));
                to = QDir::cleanPath(QString::fromUtf8(unquoted(c.args[1])));
            } else if (c.name == QLatin1String("linkat") && c.args.size() >= 4) {
                from = atPath(c.args[0], c.args[1]);
                to = atPath(c.args[2], c.args[3]);
            }
            if (to == staged && !names.contains(from))
                names << from;
        }
        const auto isStaged = [&](const QString& path) { return names.contains(path); };
        // Its last change before the rename: a write or a copy into it, a cut, new permissions
        // or a new owner, through a descriptor or by name.
        int lastChange = -1;
        for (const Call& c : calls) {
            if (c.start >= rename->start || c.result < 0)
                continue;
            bool changed = false;
            if (changes.contains(c.name) && !c.args.isEmpty())
                changed = isStaged(fdPath(c.args[0]));
            else if (c.name == QLatin1String("copy_file_range") && c.args.size() >= 3)
                changed = isStaged(fdPath(c.args[2]));
            else if ((c.name == QLatin1String("fchmodat") || c.name == QLatin1String("fchownat"))
                && c.args.size() >= 2)
                changed = isStaged(atPath(c.args[0], c.args[1]));
            if (changed)
                lastChange = std::max(lastChange, c.end);
        }
        bool stagedSynced = false;
        for (const Call& c : calls) {
            if (c.end >= rename->start || c.start <= lastChange)
                continue;
            for (const QString& path : names)
                stagedSynced = stagedSynced || syncs(c, path);
        }
        if (!stagedSynced)
            problems << name + QStringLiteral(": its staged copy was not synced before the rename");

        int folderSynced = -1;
        for (const Call& c : calls) {
            if (c.start > rename->end && syncs(c, folder)) {
                folderSynced = c.end;
                break;
            }
        }
        if (folderSynced < 0)
            problems << name + QStringLiteral(": its folder was never synced after the rename");

        // The first write of its record, and the first sync of the table after it.
        int recordWritten = -1;
        for (const Call& c : calls) {
            if (writes.contains(c.name) && c.args.size() >= 2 && isTableFile(fdPath(c.args[0]))
                && unquoted(c.args[1]).contains(f.recordMark)) {
                recordWritten = c.start;
                break;
            }
        }
        if (recordWritten < 0) {
            problems << name + QStringLiteral(": its record was never written to the table");
            continue;
        }
        int recordSynced = -1;
        for (const Call& c : calls) {
            if (c.start <= recordWritten)
                continue;
            const QString path = c.args.isEmpty() ? QString() : fdPath(c.args[0]);
            if (wholeSyncs.contains(c.name)
                || ((fileSyncs.contains(c.name) || c.name == QLatin1String("sync_file_range"))
                    && isTableFile(path))) {
                recordSynced = c.start;
                break;
            }
        }
        if (recordWritten < rename->end)
            problems << name + QStringLiteral(": its record was written before its rename");
        else if (folderSynced < 0 || recordWritten < folderSynced)
            problems << name + QStringLiteral(": its record was written before its folder's sync");
        if (recordSynced >= 0 && (recordSynced < rename->end || recordSynced < folderSynced))
            problems << name
                    + QStringLiteral(": its record was synced before its rename was durable");
    }
    return problems;
}

QString hexText(const QByteArray& bytes)
{
    QString out;
    for (const char c : bytes)
        out += QStringLiteral("\\x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
    return out;
}

} // namespace

class TestInstallOrder : public QObject {
    Q_OBJECT

private slots:
    void checkerFindsBrokenOrders_data();
    void checkerFindsBrokenOrders();
    void passMakesFilesDurableBeforeRecords_data();
    void passMakesFilesDurableBeforeRecords();
    void leaveKeepsTheRecordsOfInstalledFiles();
};

// The checker itself, on hand-written traces: it must see every way the order can break, or the
// test of the pass below could not fail.
void TestInstallOrder::checkerFindsBrokenOrders_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("problem"); // "" when the order is kept

    const QString mark = hexText("7.0001");
    const QString stage = QStringLiteral("7 fsync(5</p/.a.bin.Xy12ab>) = 0");
    const QString rename = QStringLiteral("7 rename(\"/p/.a.bin.Xy12ab\", \"/p/a.bin\") = 0");
    const QString folder = QStringLiteral("7 fsync(6</p>) = 0");
    const QString write
        = QStringLiteral("7 pwrite64(9</p/main.dat-wal>, \"\\x00%1\\x00\", 4096, 32) = 4096")
              .arg(mark);
    const QString dbSync = QStringLiteral("7 fdatasync(9</p/main.dat-wal>) = 0");

    QTest::newRow("in order") << QStringList { stage, rename, folder, write, dbSync } << "";
    QTest::newRow("in order, threads interleaved") << QStringList {
        QStringLiteral("8 fsync(5</p/.a.bin.Xy12ab> <unfinished ...>"),
        QStringLiteral("7 read(3</x>, \"\", 1) = 0"), QStringLiteral("8 <... fsync resumed>) = 0"),
        rename, QStringLiteral("7 renameat2(AT_FDCWD, \"/q/x\", AT_FDCWD, \"/q/y\", 0) = 0"),
        QStringLiteral("7 fsync(6</p> <unfinished ...>"), QStringLiteral("8 close(4</x>) = 0"),
        QStringLiteral("7 <... fsync resumed>) = 0"), write, dbSync
    } << "";
    QTest::newRow("renamed by renameat, whole-system sync") << QStringList { stage,
        QStringLiteral("7 renameat(6</p>, \".a.bin.Xy12ab\", 6</p>, \"a.bin\") = 0"),
        QStringLiteral("7 sync() = 0"), write, dbSync } << "";
    QTest::newRow("staged copy not synced")
        << QStringList { rename, folder, write, dbSync } << "staged copy was not synced";
    QTest::newRow("staged copy synced after the rename")
        << QStringList { rename, stage, folder, write, dbSync } << "staged copy was not synced";
    QTest::newRow("staged copy only written back") << QStringList {
        QStringLiteral("7 sync_file_range(5</p/.a.bin.Xy12ab>, 0, 0, SYNC_FILE_RANGE_WRITE) = 0"),
        rename, folder, write, dbSync
    } << "staged copy was not synced";
    QTest::newRow("folder never synced")
        << QStringList { stage, rename, write, dbSync } << "folder was never synced";
    QTest::newRow("record written before the folder's sync")
        << QStringList { stage, rename, write, folder, dbSync } << "written before its folder";
    QTest::newRow("record written before the rename")
        << QStringList { stage, write, rename, folder, dbSync } << "written before its rename";
    QTest::newRow("record synced before the rename")
        << QStringList { stage, write, dbSync, rename, folder } << "synced before its rename";
    QTest::newRow("record never written")
        << QStringList { stage, rename, folder, dbSync } << "never written";
    QTest::newRow("not installed") << QStringList { stage, folder, write } << "not renamed";

    // The staged copy as a second name of the download, synced by the thread that fetched it.
    const QString fetched = QStringLiteral("8 write(4</t/a.bin>, \"\\x61\\x62\", 2) = 2");
    const QString fetchedSync = QStringLiteral("8 fsync(4</t/a.bin>) = 0");
    const QString link
        = QStringLiteral("7 linkat(AT_FDCWD, \"/t/a.bin\", 6</p>, \".a.bin.Xy12ab\", 0) = 0");
    const QString chmod = QStringLiteral("7 fchmod(5</p/.a.bin.Xy12ab>, 0755) = 0");
    QTest::newRow("second name of a download synced on its own thread")
        << QStringList { fetched, fetchedSync, link, rename, folder, write, dbSync } << "";
    QTest::newRow("second name of a download, threads interleaved") << QStringList { fetched,
        QStringLiteral("8 fsync(4</t/a.bin> <unfinished ...>"),
        QStringLiteral("7 write(3</x>, \"\", 0) = 0"), QStringLiteral("8 <... fsync resumed>) = 0"),
        link, rename, folder, write, dbSync } << "";
    QTest::newRow("second name of a download never synced") << QStringList { fetched, link, rename,
        folder, write, dbSync } << "staged copy was not synced";
    QTest::newRow("download synced before its last write") << QStringList { fetched, fetchedSync,
        fetched, link, rename, folder, write, dbSync } << "staged copy was not synced";
    QTest::newRow("download's sync still running at the rename")
        << QStringList { fetched, QStringLiteral("8 fsync(4</t/a.bin> <unfinished ...>"), link,
               rename, QStringLiteral("8 <... fsync resumed>) = 0"), folder, write, dbSync }
        << "staged copy was not synced";
    QTest::newRow("another download synced") << QStringList { fetched,
        QStringLiteral("8 fsync(4</t/b.bin>) = 0"), link, rename, folder, write, dbSync }
                                             << "staged copy was not synced";
    QTest::newRow("download written under its own name after the second name's sync")
        << QStringList { fetched, link, stage, fetched, rename, folder, write, dbSync }
        << "staged copy was not synced";
    QTest::newRow("new permissions after the download's sync")
        << QStringList { fetched, fetchedSync, link, chmod, rename, folder, write, dbSync }
        << "staged copy was not synced";
    QTest::newRow("new owner after the download's sync") << QStringList { fetched, fetchedSync,
        link, QStringLiteral("7 fchown(5</p/.a.bin.Xy12ab>, 0, 0) = 0"), rename, folder, write,
        dbSync } << "staged copy was not synced";
    QTest::newRow("new permissions synced under the new name")
        << QStringList { fetched, fetchedSync, link, chmod, stage, rename, folder, write, dbSync }
        << "";
    QTest::newRow("copied into after its sync") << QStringList { stage,
        QStringLiteral("7 copy_file_range(3</t/a.bin>, NULL, 5</p/.a.bin.Xy12ab>, NULL, "
                       "1073741824, 0) = 2"),
        rename, folder, write, dbSync } << "staged copy was not synced";
    QTest::newRow("second name of a synced download, folder never synced") << QStringList { fetched,
        fetchedSync, link, rename, write, dbSync } << "folder was never synced";
    QTest::newRow("failed rename does not count")
        << QStringList { stage, QString(rename).replace(" = 0", " = -1 EXDEV (x)"), folder }
        << "not renamed";
}

void TestInstallOrder::checkerFindsBrokenOrders()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, problem);
    const QStringList problems = checkOrder(parseTrace(lines.join(QLatin1Char('\n'))),
        { { QStringLiteral("/p/a.bin"), "7.0001" } }, QStringLiteral("/p/main.dat"));
    if (problem.isEmpty()) {
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    } else {
        QVERIFY2(!problems.isEmpty() && problems.join(QLatin1Char('\n')).contains(problem),
            qPrintable(problems.join(QLatin1Char('\n'))));
    }
}

void TestInstallOrder::passMakesFilesDurableBeforeRecords_data()
{
    QTest::addColumn<int>("connections");
    QTest::newRow("fetched by the walk") << 1;
    QTest::newRow("fetched on side connections") << 3;
}

// A pass of four files under strace, one of them replacing an installed file that the table
// already records, one an executable that no record names. A side connection syncs each
// download on its own thread, and the install gives it a second name, syncing only where it
// changed the file after that sync (the executable takes the permissions of the file it
// replaces). The walk's own connection syncs nothing on the window's thread: its installs sync
// every file, beside the window.
void TestInstallOrder::passMakesFilesDurableBeforeRecords()
{
    QFETCH(int, connections);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        SKIP_MISSING_TOOL("strace is not installed (scripts/setup-deps installs it)");
    if (QProcess::execute(
            strace, { QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("true") })
        != 0)
        QSKIP("strace cannot trace here (no ptrace)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    const QString server = root + QStringLiteral("/server/UPDATE/1.1/");
    const QString program = root + QStringLiteral("/program");
    const QString temp = root + QStringLiteral("/temp");
    const QString database = program + QStringLiteral("/main.dat");
    QVERIFY(QDir().mkpath(server) && QDir().mkpath(program) && QDir().mkpath(temp));

    // Each file's new version is a text no other record holds, so its record can be told apart
    // in the pages the table writes.
    const QStringList names = { QStringLiteral("app.exe"), QStringLiteral("core.dll"),
        QStringLiteral("data.pak"), QStringLiteral("readme.txt") };
    std::vector<FileListEntry> list;
    QList<InstalledFile> installed;
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray content = QByteArray(1000 * (i + 1), char('a' + i));
        writeFile(server + names[i], content);
        const QString ver = QStringLiteral("7.%1").arg(i + 1, 4, 10, QLatin1Char('0'));
        list.push_back({ names[i], ver, qint32(content.size()),
            QDateTime(QDate(2024, 5, 1), QTime(10, 0, i)) });
        installed << InstalledFile { program + QLatin1Char('/') + names[i], ver.toLatin1() };
    }
    writeFile(server + QStringLiteral("UPDATE.XML"), adoFileListXml(list));
    writeFile(server + QStringLiteral("Ver.INI"), "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
    writeFile(program + QStringLiteral("/upconfig.ini"),
        "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
    writeFile(program + QStringLiteral("/core.dll"), "the old core");
    const QString executable = program + QStringLiteral("/app.exe");
    writeFile(executable, "the old program");
    const QFile::Permissions executableMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(executable, executableMode));
    VersionTable::createDatabase(database);
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db,
                     "insert into updates values ('core.dll', '1.0', 12, '2020-01-01 00:00:00')",
                     nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }

    FtpServerFixture ftp(root + QStringLiteral("/server"));
    QVERIFY2(ftp.start(), qPrintable(ftp.error()));

    const QString tracePath = root + QStringLiteral("/trace.txt");
    QProcess pass;
    pass.setProcessChannelMode(QProcess::MergedChannels);
    // LeakSanitizer cannot run under ptrace: a sanitizer build of this test traces a pass that
    // does not look for leaks (the other tests of that build do).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                       : asan + QStringLiteral(":detect_leaks=0"));
    pass.setProcessEnvironment(env);
    pass.start(strace,
        { QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-xx"), QStringLiteral("-s"),
            QStringLiteral("65536"), QStringLiteral("-o"), tracePath, QStringLiteral("-e"),
            QString::fromLatin1(kTracedCalls), QCoreApplication::applicationFilePath(),
            QStringLiteral("pass"), program, temp, QString::fromUtf8(ftp.hostText()),
            QString::fromUtf8(ftp.user()), QString::fromUtf8(ftp.password()),
            root + QStringLiteral("/record.ini"), QString::number(connections) });
    QVERIFY(pass.waitForFinished(120000));
    QVERIFY2(pass.exitStatus() == QProcess::NormalExit && pass.exitCode() == 0,
        pass.readAll().constData());

    // The pass did install and record every file.
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(readFile(installed[i].target), QByteArray(1000 * (i + 1), char('a' + i)));
    VersionTable table;
    QVERIFY(table.open(database));
    for (int i = 0; i < names.size(); ++i) {
        QVERIFY(table.Locate(names[i]));
        QCOMPARE(table.FieldAsString(QStringLiteral("ver")).toLatin1(), installed[i].recordMark);
    }
    table.close();

    QFile trace(tracePath);
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QList<Call> calls = parseTrace(QString::fromLatin1(trace.readAll()));
    QVERIFY(calls.size() > 10);
    const QStringList problems = checkOrder(calls, installed, database);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));

    // The executable kept its permissions. Downloads of side connections were on disk before
    // their installs, which synced nothing on the walk's path but the executable's new
    // permissions, under its new name.
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    QCOMPARE(QFile::permissions(executable) & ~userBits, executableMode);
    for (const InstalledFile& f : installed) {
        QString staged;
        const Call* rename = renameOnto(calls, f.target, staged);
        QVERIFY(rename);
        bool syncedAtInstall = false;
        for (const Call& c : calls)
            syncedAtInstall = syncedAtInstall
                || (c.name == QLatin1String("fsync") && c.result == 0 && !c.args.isEmpty()
                    && fdPath(c.args[0]) == staged);
        QVERIFY2(
            syncedAtInstall == (connections == 1 || f.target == executable), qPrintable(f.target));
    }
}

// Records wait for the barrier that makes their files durable; a leave while the next file is
// still on its way takes that barrier too, so the files installed before it keep their records.
void TestInstallOrder::leaveKeepsTheRecordsOfInstalledFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString server = dir.filePath(QStringLiteral("server/UPDATE/1.1/"));
    const QString program = dir.filePath(QStringLiteral("program"));
    const QString temp = dir.filePath(QStringLiteral("temp/"));
    const QString database = program + QStringLiteral("/main.dat");
    QVERIFY(QDir().mkpath(server) && QDir().mkpath(program) && QDir().mkpath(temp));
    const QByteArray first(100, 'f');
    const QByteArray second(400000, 's');
    writeFile(server + QStringLiteral("first.bin"), first);
    writeFile(server + QStringLiteral("second.bin"), second);
    writeFile(server + QStringLiteral("UPDATE.XML"),
        adoFileListXml({ { QStringLiteral("first.bin"), QStringLiteral("1.1"), qint32(first.size()),
                             QDateTime(QDate(2024, 5, 1), QTime(10, 0)) },
            { QStringLiteral("second.bin"), QStringLiteral("1.1"), qint32(second.size()),
                QDateTime(QDate(2024, 5, 1), QTime(10, 0)) } }));
    writeFile(server + QStringLiteral("Ver.INI"), "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
    writeFile(program + QStringLiteral("/upconfig.ini"),
        "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
    VersionTable::createDatabase(database);

    // The server stops sending the second file part way.
    FtpServerFixture::Options options;
    options.stallAfter = 100000;
    FtpServerFixture ftp(dir.filePath(QStringLiteral("server")), options);
    QVERIFY2(ftp.start(), qPrintable(ftp.error()));

    const QString recordFile = dir.filePath(QStringLiteral("record.ini"));
    RecordingView view;
    UpdateSession session(view, passServices(temp, recordFile));
    session.FormCreate(encryptedSettings(QString::fromUtf8(ftp.hostText()),
        QString::fromUtf8(ftp.password()), QString::fromUtf8(ftp.user())));
    bool left = false;
    view.onProgress = [&](qint64 position) {
        if (left || position < 50000)
            return;
        left = true;
        if (session.FormCloseQuery())
            session.requestEnd();
    };
    session.FormShow(program);
    QVERIFY(view.armed);
    session.Timer1Timer();

    QVERIFY(left);
    QVERIFY(!view.finished);
    QCOMPARE(readFile(program + QStringLiteral("/first.bin")), first);
    QVERIFY(!QFileInfo::exists(program + QStringLiteral("/second.bin")));
    VersionTable table;
    QVERIFY(table.open(database));
    QVERIFY(table.Locate(QStringLiteral("first.bin")));
    QCOMPARE(table.FieldAsString(QStringLiteral("ver")), QStringLiteral("1.1"));
    QVERIFY(!table.Locate(QStringLiteral("second.bin")));
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "pass") == 0) {
        QCoreApplication app(argc, argv);
        return runPass(app.arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    TestInstallOrder test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_install_order.moc"
