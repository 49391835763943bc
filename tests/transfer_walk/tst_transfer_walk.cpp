// The walk with several transfer connections against a real FTP server (pyftpdlib) and a real
// SQLite table: its log, the progress bar's maxima, the table and the program folder are those of
// the walk with one connection, whatever the server does to the side connections; a leave stops
// everything at once; a file's lines and record never wait for a later file's transfer. With one
// connection, the server sees the very commands it always saw.
#include "fixtures/ado_list.h"
#include "fixtures/session_run.h"
#include "fixtures/walk_lines.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>

Q_DECLARE_METATYPE(ListRow)
Q_DECLARE_METATYPE(FtpServerOptions)
using FileSizes = QMap<QString, qint64>;

namespace {

const QString kRelease = QStringLiteral("UPDATE/1.1/");
const QByteArray kRefusedNote = "# refused a connection: too many from this address";

// What a run leaves behind: what the window showed, the table and the program folder.
struct Outcome {
    QStringList log;
    QList<quint32> maxima;
    QStringList boxes;
    bool finished = false;
    QStringList table;
    QStringList files; // "path|size|SHA-1" of each file in the program folder
};

// The bytes of a file of the release: `size` bytes that differ from file to file.
QByteArray content(const QString& name, qint64 size)
{
    QByteArray out;
    out.reserve(size);
    const QByteArray seed = name.toUtf8() + ':';
    while (out.size() < size)
        out += seed + QByteArray::number(out.size()) + '\n';
    out.truncate(size);
    return out;
}

// Every file in `folder` (below it too), with its size and hash; the table's file and the run's
// lock by name only.
QStringList folderFiles(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        if (name == "main.dat" || name == ".updater.lock") {
            out << name;
            continue;
        }
        const QByteArray bytes = readFile(path);
        out << name + '|' + QString::number(bytes.size()) + '|'
                + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
    }
    out.sort();
    return out;
}

// Waits up to 30 s for `done`.
bool waitFor(const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(30000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

class TestTransferWalk : public QObject {
    Q_OBJECT

    std::unique_ptr<SessionRun> m_run;

    RecordingView& view() { return m_run->view; }
    QString downloaded(const QString& name) const { return m_run->downloads(name); }

    // A program folder at 1.0 whose table holds current.dat at 1.1; the release 1.1 on the server
    // with `files` (name: size; a name not given is missing there) and the list `rows`; the
    // session shown with `connections` transfer connections.
    void prepare(int connections, const FtpServerOptions& options, const QList<ListRow>& rows,
        const QMap<QString, qint64>& files)
    {
        m_run = std::make_unique<SessionRun>();
        m_run->serverOptions = options;
        m_run->serverOptions.logCommands = true;
        m_run->transferConnections = connections;
        m_run->writeIni("[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
        SqliteDb(m_run->program("main.dat"))
            .exec("create table updates (filename varchar(255), ver varchar(50), filesize "
                  "integer, createdate datetime); insert into updates values ('current.dat', "
                  "'1.1', 3, '2020-01-01 00:00:00')");
        m_run->publish(kRelease + "Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            m_run->publish(kRelease + it.key(), content(it.key(), it.value()));
        m_run->publish(kRelease + "UPDATE.XML", adoList(rows));
        m_run->start();
        QVERIFY(view().armed);
    }

    // The pass, then what it left (the session is gone afterwards, its table closed).
    Outcome pass()
    {
        m_run->session->Timer1Timer();
        Outcome out { view().log, view().maxima, view().boxes, view().finished, {}, {} };
        m_run->session.reset();
        out.table = m_run->tableRows();
        out.files = folderFiles(m_run->program());
        return out;
    }

    int noted(const QByteArray& note) const { return m_run->server->commandLog().count(note); }
    QStringList retrievals() const
    {
        QStringList out = m_run->fetchedFiles().filter(QRegularExpression("^RETR "));
        out.sort();
        return out;
    }

    // Leaves as the user does: the question, answered Yes, then the end.
    void confirmLeave()
    {
        QVERIFY(m_run->session->FormCloseQuery());
        m_run->session->requestEnd();
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QDir::tempPath().toUtf8()); }
    void cleanup() { m_run.reset(); }

    void sameAsOneConnection_data()
    {
        QTest::addColumn<FtpServerOptions>("options");
        QTest::addColumn<QList<ListRow>>("rows");
        QTest::addColumn<FileSizes>("files");
        // The whole release ends installed and recorded.
        QTest::addColumn<bool>("installsAll");
        // Connections the server refuses for its limit per address, and logins it sees, with
        // four transfer connections: the walk's own login and those of the four side connections
        // the server let in (one that was closed does not log in again).
        QTest::addColumn<int>("refused");
        QTest::addColumn<int>("logins");
        // The second login is closed part way through a file, which the walk fetches again.
        QTest::addColumn<bool>("killed");

        const qint64 large = 8 * 1024 * 1024;
        FtpServerOptions mixed;
        mixed.refuse << "refused.dat";
        QTest::newRow("mixed release")
            << mixed
            << QList<ListRow> { { "a.dat", "1.1", 1000 }, { "large.dat", "1.1", large },
                   { "b.dat", "1.1", 2000 }, { "refused.dat", "1.1", 500 },
                   { "../x.dat", "1.1", 10 }, { "damaged.dat", "1.1", 3001 },
                   { "d.dat", "1.1", 40 }, { "current.dat", "1.1", 3 }, { "c.dat", "1.1", 70000 },
                   { "gone.dat", "1.1", 5 }, { "d.dat", "1.2", 40 }, { "sub/e.dat", "1.1", 100 },
                   { "D.DAT", "1.1", 40 }, { "f.dat", "1.1", 0 } }
            << QMap<QString, qint64> { { "a.dat", 1000 }, { "large.dat", large }, { "b.dat", 2000 },
                   { "refused.dat", 500 }, { "damaged.dat", 3000 }, { "d.dat", 40 },
                   { "current.dat", 3 }, { "c.dat", 70000 }, { "sub/e.dat", 100 }, { "f.dat", 0 } }
            << false << 0 << 5 << false;

        QList<ListRow> good;
        QMap<QString, qint64> goodFiles;
        for (int i = 0; i < 12; ++i) {
            const QString name = QStringLiteral("f%1.dat").arg(i);
            const qint64 size = 256 * 1024 + i * 1000;
            good.append({ name, "1.1", size });
            goodFiles.insert(name, size);
        }
        for (int limit : { 2, 1 }) {
            FtpServerOptions o;
            o.maxPerIp = limit;
            QTest::addRow("server allows %d connections", limit)
                << o << good << goodFiles << true << 5 - limit << limit << false;
        }
        FtpServerOptions kill;
        kill.killLogin = 2; // the first side connection to log in
        kill.killAfter = 64 * 1024;
        QTest::newRow("a side connection dies")
            << kill << good << goodFiles << true << 0 << 5 << true;
    }
    // With four transfer connections the walk shows, installs and records exactly what it does
    // with one: its lines, the bar's maxima, the table's rows and the program folder's files.
    // A server that refuses extra connections, or drops one part way, changes none of it.
    void sameAsOneConnection()
    {
        QFETCH(FtpServerOptions, options);
        QFETCH(QList<ListRow>, rows);
        QFETCH(FileSizes, files);
        QFETCH(bool, installsAll);
        QFETCH(int, refused);
        QFETCH(int, logins);
        QFETCH(bool, killed);

        prepare(1, options, rows, files);
        const Outcome one = pass();
        const QStringList oneRetrievals = retrievals();
        QCOMPARE(m_run->logins(), 1);

        prepare(4, options, rows, files);
        // While the first file is installed, the side connections meet the server's faults.
        bool seen = true;
        bool first = true;
        m_run->fake.afterInstall = [&](const QString&) {
            if (!first)
                return;
            first = false;
            seen = waitFor([&] {
                return noted(kRefusedNote) >= refused && (!killed || noted("# closed login 2") == 1)
                    && m_run->logins() >= logins;
            });
        };
        Outcome four = pass();
        QVERIFY2(seen, "the side connections did not meet the server's faults");

        QCOMPARE(four.log, one.log);
        // The file whose side connection was closed may have shown its maximum already when the
        // walk fetches it again: the same maximum once more.
        QList<quint32> oneMaxima = one.maxima;
        if (killed) {
            for (QList<quint32>* maxima : { &four.maxima, &oneMaxima })
                maxima->erase(std::unique(maxima->begin(), maxima->end()), maxima->end());
        }
        QCOMPARE(four.maxima, oneMaxima);
        QCOMPARE(four.boxes, one.boxes);
        QCOMPARE(four.finished, one.finished);
        QCOMPARE(four.table, one.table);
        QCOMPARE(four.files, one.files);

        QCOMPARE(noted(kRefusedNote), refused);
        // A side connection whose RETR was refused logs in afresh: the server may already have
        // connected to its data port and answer that connection's end later.
        const auto refusedRetrievals = [&](const QStringList& lines) {
            int n = 0;
            for (const QString& line : lines) {
                const QString name = line.section(QLatin1Char('/'), -1);
                n += options.refuse.contains(name) || !files.contains(line.section('/', 2));
            }
            return n;
        };
        QCOMPARE(m_run->logins(),
            logins + refusedRetrievals(retrievals()) - refusedRetrievals(oneRetrievals));
        if (installsAll) {
            QVERIFY(one.finished);
            QVERIFY(one.boxes.isEmpty());
            QCOMPARE(one.table.size(), rows.size() + 1);
            for (const ListRow& row : rows)
                QCOMPARE(
                    readFile(m_run->program(row.filename)), content(row.filename, row.filesize));
            // Each file came once, and the one whose connection was closed once more.
            QStringList fourRetrievals = retrievals();
            if (killed) {
                QCOMPARE(noted("# closed login 2"), 1);
                QCOMPARE(fourRetrievals.removeDuplicates(), 1);
            }
            QCOMPARE(fourRetrievals, oneRetrievals);
        } else {
            // The release shows every ending a file can have.
            for (const LogLineId id :
                { LogLineId::Installed, LogLineId::Damaged, LogLineId::DownloadFailed })
                QVERIFY(one.log.contains(logLine(
                    id, id == LogLineId::DownloadFailed ? QStringLiteral("gone.dat") : QString())));
        }
    }

    void leaveWhileSidesWork_data()
    {
        // The file whose install is under way at the leave (it ends in place, unrecorded).
        QTest::addColumn<QString>("underWay");
        QTest::addColumn<QString>("when");
        QTest::newRow("waiting for a file in transfer") << QString() << "waiting";
        QTest::newRow("during an install") << "s.dat"
                                           << "install";
        QTest::newRow("right after the first record") << QString() << "record";
    }
    // A leave with side connections at work: the files installed before it keep their records,
    // nothing is installed after it, the pass ends without a box of its own, and no connection
    // stays open.
    void leaveWhileSidesWork()
    {
        QFETCH(QString, underWay);
        QFETCH(QString, when);
        FtpServerOptions o;
        if (when == "waiting")
            o.stall.insert("s.dat", 4096);
        const QList<ListRow> rows { { "a.dat", "1.1", 1000 }, { "s.dat", "1.1", 300000 },
            { "c.dat", "1.1", 3000 }, { "e.dat", "1.1", 5000 } };
        QMap<QString, qint64> files;
        for (const ListRow& row : rows)
            files.insert(row.filename, row.filesize);
        prepare(4, o, rows, files);

        bool left = false;
        qsizetype installedBefore = -1; // the installed lines the log showed by then
        const auto leaveNow = [&] {
            if (left)
                return;
            left = true;
            installedBefore = view().log.count(logLine(LogLineId::Installed));
            confirmLeave();
        };
        bool sidesDone = true;
        std::atomic<bool> installing { false };
        std::atomic<bool> leaveSeen { false };
        m_run->fake.afterInstall = [&](const QString& target) {
            if (when == "record" && target.endsWith("/a.dat")) {
                // The files after it have come on the side connections meanwhile.
                sidesDone = waitFor([&] {
                    for (const ListRow& row : rows.mid(1))
                        if (QFileInfo(downloaded(row.filename)).size() != row.filesize)
                            return false;
                    return true;
                });
            }
            if (when == "install" && target.endsWith("/s.dat")) {
                installing = true;
                waitFor([&] { return bool(leaveSeen); });
                installing = false;
            }
        };
        view().onNetworkWait = [&] {
            if (when == "waiting" && !view().log.isEmpty()
                && view().log.last() == logLine(LogLineId::Downloading, "s.dat"))
                leaveNow();
        };
        view().onLocalWork = [&] {
            if (installing && !left) {
                leaveNow();
                leaveSeen = true;
            }
        };
        view().onLog = [&](const QString& line) {
            if (when == "record" && line == logLine(LogLineId::FileEnd))
                leaveNow();
        };

        m_run->session->Timer1Timer();
        QVERIFY(sidesDone);
        QVERIFY2(left, "no leave came");
        QCOMPARE(installedBefore, 1); // a.dat's
        QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
        QVERIFY(!view().finished);
        QVERIFY(view().quitCalls > 0);
        // The pass has returned: every connection, the side ones included, is closed.
        QCOMPARE(establishedConnections(), 0);
        m_run->session.reset();
        QCOMPARE(m_run->tableRows("filename"), (QStringList { "current.dat", "a.dat" }));
        for (const ListRow& row : rows) {
            const bool expected = row.filename == "a.dat" || row.filename == underWay;
            QVERIFY2(QFileInfo::exists(m_run->program(row.filename)) == expected,
                qPrintable(row.filename));
        }
    }

    void nextFileStalls_data()
    {
        QTest::addColumn<int>("connections");
        QTest::newRow("one connection") << 1;
        QTest::newRow("side connections") << 4;
    }
    // The file after the current one stalls (on a side connection, or on the walk's own): the
    // current file's installed line and its record come all the same, before the walk waits for
    // the next; a leave then keeps that record.
    void nextFileStalls()
    {
        QFETCH(int, connections);
        FtpServerOptions o;
        o.stall.insert("s.dat", 4096);
        const QList<ListRow> rows { { "a.dat", "1.1", 1000 }, { "s.dat", "1.1", 20000 } };
        prepare(connections, o, rows, { { "a.dat", 1000 }, { "s.dat", 20000 } });
        bool checked = false;
        // Should the walk wait on the stalled file before it reaches its line, the leave still
        // comes (the test fails, rather than waiting for the stall forever).
        QElapsedTimer waited;
        waited.start();
        view().onNetworkWait = [&] {
            if (checked)
                return;
            const bool reached = !view().log.isEmpty()
                && view().log.last() == logLine(LogLineId::Downloading, "s.dat");
            if (!reached) {
                if (waited.hasExpired(20000))
                    confirmLeave();
                return;
            }
            checked = true;
            QCOMPARE(view().log,
                headingLines("1.1", "2024-05-01") + installedLines("a.dat", "1")
                    + QStringList { logLine(LogLineId::Downloading, "s.dat") });
            QVERIFY(QFileInfo(downloaded("s.dat")).size() <= 4096);
            confirmLeave();
        };
        m_run->session->Timer1Timer();
        QVERIFY2(checked, "the walk did not reach the stalled file with a.dat's lines shown");
        QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
        m_run->session.reset();
        // a.dat's record was posted before the walk waited: the walk got no further than s.dat,
        // and a leave drops a change that was not posted.
        QCOMPARE(
            m_run->tableRows("filename, ver"), (QStringList { "current.dat|1.1", "a.dat|1.1" }));
        QCOMPARE(readFile(m_run->program("a.dat")), content("a.dat", 1000));
        QVERIFY(!QFileInfo::exists(m_run->program("s.dat")));
    }

    // With one transfer connection the server sees the commands it always saw, in their order.
    void oneConnectionCommands()
    {
        const QList<ListRow> rows { { "a.dat", "1.1", 10 }, { "current.dat", "1.1", 3 },
            { "b.dat", "1.1", 20 } };
        prepare(1, {}, rows, { { "a.dat", 10 }, { "b.dat", 20 }, { "current.dat", 3 } });
        QVERIFY(pass().finished);
        QStringList commands;
        static const QRegularExpression port(
            QStringLiteral("^EPRT \\|1\\|127\\.0\\.0\\.1\\|\\d+\\|$"));
        for (const QByteArray& line : m_run->server->commandLog())
            commands << QString::fromUtf8(line).replace(port, "EPRT |1|127.0.0.1|*|");
        // The login and the client's settings, the version file and the list, then SIZE and the
        // download of each file to fetch.
        const QStringList expected { "USER user", "PASS ******", "PWD", "TYPE I", "FEAT",
            "OPTS UTF8 ON", "EPRT |1|127.0.0.1|*|", "TYPE I", "RETR UPDATE/1.1/Ver.INI",
            "EPRT |1|127.0.0.1|*|", "RETR UPDATE/1.1/UPDATE.XML", "SIZE UPDATE/1.1/a.dat",
            "EPRT |1|127.0.0.1|*|", "RETR UPDATE/1.1/a.dat", "SIZE UPDATE/1.1/b.dat",
            "EPRT |1|127.0.0.1|*|", "RETR UPDATE/1.1/b.dat", "QUIT" };
        QCOMPARE(commands, expected);
    }
};

QTEST_GUILESS_MAIN(TestTransferWalk)
#include "tst_transfer_walk.moc"
