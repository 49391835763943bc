// The file update against a real FTP server (pyftpdlib) and a real SQLite table in a temporary
// program folder: every ending of a file, the log and the progress bar, the outcome, what is
// recorded, and what the end of the pass writes back.
#include "fixtures/ado_list.h"
#include "fixtures/session_run.h"
#include "fixtures/walk_lines.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>

namespace {

const QStringList kHeading = headingLines("1.1", "2024-05-01");

} // namespace

Q_DECLARE_METATYPE(ListRow)

// How the walk over the list ended, as the pass shows it: every file went through (the finish
// button), a file failed (neither the finish button nor a box), or a failure escaped the walk to
// the pass's failure guard (its box).
enum class Walk { Succeeded, FileFailed, Escaped };

// One program folder at 1.0 with an empty table, the release 1.1 on the server, one session per
// test, driven the way the program drives it.
class TestDownloadFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<SessionRun> m_run;

    QString serverFile(const QString& name) const
    {
        return m_run->serverRoot("UPDATE/1.1/" + name);
    }
    QString program(const QString& name = {}) const { return m_run->program(name); }
    RecordingView& view() { return m_run->view; }
    QStringList tableRows(const QString& columns = "filename, ver, filesize, createdate") const
    {
        return m_run->tableRows(columns);
    }
    void exec(const QString& sql) { SqliteDb(program("main.dat")).exec(sql); }

    // A program folder at 1.0 with an empty table; the release 1.1 lies on the server.
    void prepare(const FtpServerOptions& options = {})
    {
        m_run = std::make_unique<SessionRun>();
        m_run->serverOptions = options;
        m_run->serverOptions.logCommands = true;
        m_run->writeIni("[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
        exec("create table updates (filename varchar(255), ver varchar(50), filesize "
             "integer, createdate datetime, note text default 'kept')");
        writeFile(serverFile("Ver.INI"), "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
        m_run->startServer();
    }

    // The show step over the program folder; the timer is armed, the table open when expected.
    void startSession(bool expectTable = true)
    {
        m_run->start();
        QVERIFY(view().armed);
        QCOMPARE(m_run->tableHandles(), expectTable ? 1 : 0);
    }

    // Publishes `rows` as the release's list and runs the pass, which connects, finds the newer
    // version and walks the list with DownloadFiles; the log then holds the walk's lines alone.
    Walk download(const QList<ListRow>& rows)
    {
        writeFile(serverFile("UPDATE.XML"), adoList(rows));
        m_run->session->Timer1Timer();
        if (!view().boxes.isEmpty())
            return Walk::Escaped;
        return view().finished ? Walk::Succeeded : Walk::FileFailed;
    }

    QStringList fetchedPaths() const { return m_run->fetchedFiles(); }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QDir::tempPath().toUtf8()); }
    void cleanup() { m_run.reset(); }

    // A new file whose size matches: fetched, installed over the old one, recorded.
    void installsNewFile()
    {
        prepare();
        const QByteArray data(3000, 'n');
        writeFile(serverFile("app.dat"), data);
        writeFile(program() + "app.dat", "old");
        const auto executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup;
        QVERIFY(QFile::setPermissions(program() + "app.dat", executable));
        startSession();
        writeFile(m_run->downloads("app.dat"), "stale copy from an earlier run");
        QCOMPARE(download({ { "app.dat", "1.1", data.size() } }), Walk::Succeeded);
        QCOMPARE(view().log, kHeading + installedLines("app.dat", "3"));
        QCOMPARE(readFile(program() + "app.dat"), data);
        // The replaced file's permissions carry over: an installed program stays executable.
        const auto userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
        QCOMPARE(QFile::permissions(program() + "app.dat") & ~userBits, executable);
        QCOMPARE(readFile(m_run->downloads("app.dat")), data); // the temporary copy stays
        QCOMPARE(tableRows(), QStringList { "app.dat|1.1|3000|2024-05-01 10:20:30" });
        // The bar's maximum is the server's size while the file comes, and 0 afterwards.
        QCOMPARE(view().maxima.last(), quint32(3000));
        QCOMPARE(view().positions.last(), 0);
        QVERIFY(view().positions.contains(3000));
        // No temporary file of the install is left beside the target (nor, once the table is
        // closed, anything of the table's).
        m_run->session.reset(); // closes the table
        QCOMPARE(QDir(program()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({ ".updater.lock", "app.dat", "main.dat", "upconfig.ini" }));
    }

    // A newer version of a recorded file replaces the record's ver, size and date, not its name
    // nor the columns the updater does not know.
    void updatesRecordedFile()
    {
        prepare();
        writeFile(serverFile("app.dat"), QByteArray(10, 'x'));
        exec("insert into updates values ('app.dat', '1.2', 5, '2020-01-01 00:00:00', 'mine')");
        startSession();
        QCOMPARE(download({ { "app.dat", "1.3", 10 } }), Walk::Succeeded);
        QCOMPARE(tableRows(), QStringList { "app.dat|1.3|10|2024-05-01 10:20:30" });
        QCOMPARE(tableRows("note"), QStringList { "mine" });
        QCOMPARE(view().log, kHeading + installedLines("app.dat", "1"));
    }

    // Files recorded at the same or a newer version are skipped without a line; an empty list
    // is a success with the heading alone.
    void skipsCurrentFiles_data()
    {
        QTest::addColumn<QList<ListRow>>("rows");
        QTest::newRow("empty list") << QList<ListRow> {};
        QTest::newRow("same version") << QList<ListRow> { { "a.dat", "1.1", 1 } };
        QTest::newRow("older on the server") << QList<ListRow> { { "a.dat", "1.0", 1 } };
        QTest::newRow("all current")
            << QList<ListRow> { { "a.dat", "1.1", 1 }, { "b.dat", "0.9", 1 } };
    }
    void skipsCurrentFiles()
    {
        QFETCH(QList<ListRow>, rows);
        prepare();
        exec("insert into updates (filename, ver) values ('a.dat', '1.1'), ('b.dat', '1.1')");
        startSession();
        QCOMPARE(download(rows), Walk::Succeeded);
        QCOMPARE(view().log, kHeading);
        QVERIFY(fetchedPaths().isEmpty());
    }

    // A download whose size differs from the list: reported, not installed, not recorded, and
    // the walk goes on with the next file.
    void sizeTestFails_data()
    {
        QTest::addColumn<int>("sizeOffset");
        QTest::addColumn<qint64>("listSize");
        QTest::addColumn<QString>("kb");
        QTest::newRow("list one byte more") << 0 << qint64(2049) << "2";
        QTest::newRow("server reports one byte more") << 1 << qint64(2048) << "3";
        QTest::newRow("list size -1") << 0 << qint64(-1) << "2";
    }
    void sizeTestFails()
    {
        QFETCH(int, sizeOffset);
        QFETCH(qint64, listSize);
        QFETCH(QString, kb);
        FtpServerOptions o;
        o.sizeOffset = sizeOffset;
        prepare(o);
        writeFile(serverFile("bad.dat"), QByteArray(2048, 'b'));
        writeFile(serverFile("next.dat"), QByteArray(4, 'n'));
        writeFile(program() + "bad.dat", "old");
        startSession();
        QCOMPARE(
            download({ { "bad.dat", "1.1", listSize }, { "next.dat", "1.1", 4 + sizeOffset } }),
            Walk::FileFailed);
        const QStringList bad = damagedLines("bad.dat", kb);
        QCOMPARE(view().log.mid(3, 5), bad);
        QCOMPARE(readFile(program() + "bad.dat"), QByteArray("old"));
        QVERIFY(!tableRows().join(',').contains("bad.dat"));
        QVERIFY(fetchedPaths().contains("RETR UPDATE/1.1/next.dat"));
    }

    // A file the server does not have, and names that would leave the program folder: the error
    // line, nothing fetched for a refused name, nothing recorded, the bar back at 0.
    void fileErrors_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refusedBeforeNetwork");
        QTest::newRow("missing on the server") << "gone.dat" << false;
        QTest::newRow("parent folder") << "..\\app.exe" << true;
        QTest::newRow("parent folder, slash") << "sub/../../app.exe" << true;
        QTest::newRow("leading slash") << "/etc/passwd" << true;
        QTest::newRow("leading backslash") << "\\app.exe" << true;
        QTest::newRow("drive colon") << "C:app.exe" << true;
    }
    void fileErrors()
    {
        QFETCH(QString, name);
        QFETCH(bool, refusedBeforeNetwork);
        prepare();
        startSession();
        QCOMPARE(download({ { name, "1.1", 10 } }), Walk::FileFailed);
        QCOMPARE(view().log, kHeading + errorLines(name));
        QVERIFY(tableRows().isEmpty());
        QCOMPARE(view().positions.last(), 0);
        if (refusedBeforeNetwork)
            QCOMPARE(fetchedPaths(), QStringList());
        // The failed file's size is not kept for the bar: the next transfer that announces no
        // total (the version file of a second pass) shows a maximum of 0.
        const qsizetype maxima = view().maxima.size();
        m_run->session->Timer1Timer();
        QVERIFY(view().maxima.size() > maxima);
        QCOMPARE(view().maxima.at(maxima), 0u);
    }

    // A copy into the program folder that fails is that file's error, never Installed.
    void copyFailureIsAnError()
    {
        prepare();
        writeFile(serverFile("sub/x.dat"), "1234");
        // The download lands (its folder is made in the temp folder), the install cannot.
        startSession();
        QCOMPARE(download({ { "sub/x.dat", "1.1", 4 } }), Walk::FileFailed);
        const QStringList expected = kHeading
            + QStringList { logLine(LogLineId::Downloading, "sub/x.dat"),
                  logLine(LogLineId::FileSize, "1"), logLine(LogLineId::Downloaded),
                  logLine(LogLineId::Installing), logLine(LogLineId::DownloadFailed, "sub/x.dat"),
                  logLine(LogLineId::FileEnd) };
        QCOMPARE(view().log, expected);
        QVERIFY(!QFile::exists(program() + "sub/x.dat"));
        QVERIFY(tableRows().isEmpty());
    }

    // A refused recording after an install: the file is in place, the block ends with the error
    // line; the failed change stays pending and, refused again at the next lookup, ends the walk.
    void recordingFails()
    {
        prepare();
        exec("create trigger refuse before insert on updates when new.filename = 'r.dat' "
             "begin select raise(abort, 'refused'); end");
        writeFile(serverFile("r.dat"), "12345");
        writeFile(serverFile("s.dat"), "6");
        startSession();
        QCOMPARE(download({ { "r.dat", "1.1", 5 }, { "s.dat", "1.1", 1 } }), Walk::Escaped);
        const QStringList expected = kHeading
            + QStringList { logLine(LogLineId::Downloading, "r.dat"),
                  logLine(LogLineId::FileSize, "1"), logLine(LogLineId::Downloaded),
                  logLine(LogLineId::Installing), logLine(LogLineId::Installed),
                  logLine(LogLineId::DownloadFailed, "r.dat"), logLine(LogLineId::FileEnd) };
        QCOMPARE(view().log, expected);
        QCOMPARE(readFile(program() + "r.dat"), QByteArray("12345"));
        QVERIFY(tableRows().isEmpty());
        // The walk ended at r.dat's record: s.dat is not installed.
        QVERIFY(!QFile::exists(program() + "s.dat"));
    }

    // Two records with one name: the first is recorded before the second is looked up, so the
    // second is fetched only when it is newer.
    void duplicateNames_data()
    {
        QTest::addColumn<QString>("secondVer");
        QTest::addColumn<int>("retrievals");
        QTest::newRow("same version") << "1.1" << 1;
        QTest::newRow("newer version") << "1.2" << 2;
    }
    void duplicateNames()
    {
        QFETCH(QString, secondVer);
        QFETCH(int, retrievals);
        prepare();
        writeFile(serverFile("d.dat"), "dd");
        startSession();
        QCOMPARE(download({ { "d.dat", "1.1", 2 }, { "d.dat", secondVer, 2 } }), Walk::Succeeded);
        QCOMPARE(fetchedPaths().filter("RETR ").size(), retrievals);
        QCOMPARE(tableRows(), QStringList { "d.dat|" + secondVer + "|2|2024-05-01 10:20:30" });
    }

    // Without an open table the first lookup ends the walk with an error, before any fetch.
    void closedTableEndsTheWalk()
    {
        prepare();
        QFile::remove(program("main.dat"));
        startSession(false);
        QCOMPARE(download({ { "a.dat", "1.1", 1 } }), Walk::Escaped);
        QCOMPARE(view().log, kHeading);
        QVERIFY(fetchedPaths().isEmpty());
    }

    // The whole pass: success writes upconfig.ini and the machine record and turns the next
    // button into the finish button; a failed file writes neither.
    void passOutcome_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("every file installed") << false;
        QTest::newRow("a file failed") << true;
    }
    void passOutcome()
    {
        QFETCH(bool, damaged);
        prepare();
        writeFile(serverFile("app.dat"), "abc");
        writeFile(serverFile("UPDATE.XML"), adoList({ { "app.dat", "1.1", damaged ? 4 : 3 } }));
        const QByteArray ini = readFile(program() + "upconfig.ini");
        startSession();
        m_run->session->Timer1Timer();
        // The version step marks its line, and the end of the pass marks it once more.
        QCOMPARE(view().steps, QList<int>({ 0, 1, 2, 3, 2 }));
        QVERIFY(view().logShown);
        QCOMPARE(view().boxes, QStringList());
        QCOMPARE(view().finished, !damaged);
        QCOMPARE(m_run->closeAsks(), damaged);
        if (damaged) {
            QCOMPARE(readFile(program() + "upconfig.ini"), ini);
            QVERIFY(!QFile::exists(m_run->record()));
        } else {
            QCOMPARE(readFile(program() + "upconfig.ini"),
                QByteArray("[UPDATE]\r\nVER=1.1\r\nPATH=1.1\r\nLastUpdate=2024-05-01\r\n"
                           "[COMMON]\r\nExename=\r\nDataVer=0\r\n"));
            QVERIFY(readFile(m_run->record()).contains("Ver=1.1"));
        }
    }

    // A leave confirmed while a file comes in: no box, nothing recorded for that file, and the
    // program's end waits for the pass to return.
    void leaveDuringDownload()
    {
        FtpServerOptions o;
        o.throttle = 64 * 1024;
        prepare(o);
        writeFile(serverFile("slow.dat"), QByteArray(1 << 20, 's'));
        writeFile(serverFile("UPDATE.XML"), adoList({ { "slow.dat", "1.1", 1 << 20 } }));
        startSession();
        bool asked = false;
        view().onNetworkWait = [&] {
            if (!asked && !view().positions.isEmpty() && view().positions.last() > 0) {
                asked = true;
                QVERIFY(m_run->session->FormCloseQuery()); // answered Yes: closing is allowed
                m_run->session->requestEnd();
            }
        };
        m_run->session->Timer1Timer();
        QVERIFY(asked);
        QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
        QVERIFY(!m_run->errorsShown());
        QVERIFY(!view().finished);
        QVERIFY(tableRows().isEmpty());
        QVERIFY(!QFile::exists(program() + "slow.dat"));
        QVERIFY(view().quitCalls > 0);
    }

    // The install copy of a file runs while the window keeps answering: here the copy is not
    // done before the window has handled its events three times (it gives up waiting after
    // 10 s). A leave confirmed meanwhile lets the copy end, records nothing and shows no box.
    void windowAnswersDuringInstall_data()
    {
        QTest::addColumn<bool>("leave");
        QTest::newRow("goes on") << false;
        QTest::newRow("leave confirmed") << true;
    }
    void windowAnswersDuringInstall()
    {
        QFETCH(bool, leave);
        prepare();
        writeFile(serverFile("big.dat"), "0123456789");
        std::atomic<bool> installing { false };
        std::atomic<int> turns { 0 }; // while the install ran
        m_run->fake.afterInstall = [&](const QString&) {
            installing = true;
            const QDeadlineTimer deadline(10000);
            while (turns < 3 && !deadline.hasExpired())
                QThread::msleep(1);
            installing = false;
        };
        startSession();
        view().onLocalWork = [&] {
            if (installing && ++turns == 2 && leave) {
                QVERIFY(m_run->session->FormCloseQuery());
                m_run->session->requestEnd();
            }
        };
        const Walk walk = download({ { "big.dat", "1.1", 10 } });
        QVERIFY2(turns >= 3, "the window was not answered while the install ran");
        QCOMPARE(readFile(program() + "big.dat"), QByteArray("0123456789"));
        if (leave) {
            QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
            QVERIFY(!m_run->errorsShown());
            QVERIFY(!view().finished);
            QVERIFY(tableRows().isEmpty());
            QVERIFY(view().quitCalls > 0);
        } else {
            QCOMPARE(walk, Walk::Succeeded);
            QCOMPARE(tableRows(), QStringList { "big.dat|1.1|10|2024-05-01 10:20:30" });
        }
    }

    void nothingFetchedDuringAnInstall_data()
    {
        QTest::addColumn<QList<ListRow>>("rows"); // each file's server content is its size
        QTest::addColumn<QString>("next"); // the file to fetch after a.dat
        const ListRow a { "a.dat", "1.1", 10 };
        QTest::newRow("the next file") << QList<ListRow> { a, { "b.dat", "1.1", 20 } } << "b.dat";
        QTest::newRow("past a current file")
            << QList<ListRow> { a, { "c.dat", "1.0", 5 }, { "b.dat", "1.1", 20 } } << "b.dat";
        QTest::newRow("the same name in other letters")
            << QList<ListRow> { a, { "A.DAT", "1.1", 20 } } << "A.DAT";
        QTest::newRow("the next file missing on the server")
            << QList<ListRow> { a, { "gone.dat", "1.1", 5 }, { "b.dat", "1.1", 20 } } << "b.dat";
        QTest::newRow("a refused name first")
            << QList<ListRow> { a, { "../x.dat", "1.1", 5 }, { "b.dat", "1.1", 20 } } << "b.dat";
    }
    // With one connection the walk's own connection fetches nothing while a file is installed:
    // the next file's transfer starts after its own line, so it never holds back the lines and
    // the record of the file before it. The log, the progress bar, the table and the program
    // folder end as each file comes after the one before.
    void nothingFetchedDuringAnInstall()
    {
        QFETCH(QList<ListRow>, rows);
        QFETCH(QString, next);
        prepare();
        exec("insert into updates values ('c.dat', '1.0', 5, '2020-01-01 00:00:00', 'mine')");
        for (const ListRow& row : rows) {
            if (!row.filename.startsWith("gone"))
                writeFile(serverFile(row.filename), QByteArray(row.filesize, 'f'));
        }
        startSession();
        const QString nextCopy = m_run->downloads(next);
        const qint64 nextSize = [&] {
            for (const ListRow& row : rows)
                if (row.filename == next)
                    return row.filesize;
            return qint64(-1);
        }();
        std::atomic<bool> cameAhead { false };
        m_run->fake.afterInstall = [&](const QString& target) {
            if (!target.endsWith("/a.dat"))
                return;
            // The install of a.dat lasts until the next file has arrived, or for 0.5 s.
            const QDeadlineTimer deadline(500);
            while (!deadline.hasExpired() && !cameAhead) {
                cameAhead = QFileInfo(nextCopy).size() == nextSize;
                QThread::msleep(5);
            }
        };

        const Walk walk = download(rows);

        QVERIFY(!cameAhead);
        QStringList lines = kHeading;
        QList<quint32> maxima;
        bool failed = false;
        for (const ListRow& row : rows) {
            if (row.filename == "c.dat")
                continue;
            if (row.filename.startsWith("..") || row.filename.startsWith("gone")) {
                lines += errorLines(row.filename);
                failed = true;
                continue;
            }
            lines += installedLines(row.filename, QString::number((row.filesize + 1023) / 1024));
            maxima << quint32(row.filesize);
            QCOMPARE(readFile(program(row.filename)), QByteArray(row.filesize, 'f'));
        }
        QCOMPARE(view().log, lines);
        QCOMPARE(view().maxima.mid(2), maxima); // after those of the version file and the list
        QCOMPARE(view().positions.last(), 0);
        QCOMPARE(walk, failed ? Walk::FileFailed : Walk::Succeeded);
        QCOMPARE(tableRows("filename").size(), maxima.size() + 1);
    }

    // Another program holds the table locked when a record is stored: the window answers while
    // the record waits. Released, the record is stored; a leave confirmed during the wait ends
    // it at once, without the record, where the lock would still let it through a moment later.
    void windowAnswersWhileTheTableIsLocked_data()
    {
        QTest::addColumn<bool>("leave");
        QTest::newRow("lock released") << false;
        QTest::newRow("leave confirmed") << true;
    }
    void windowAnswersWhileTheTableIsLocked()
    {
        QFETCH(bool, leave);
        prepare();
        writeFile(serverFile("a.dat"), "aa");
        startSession();
        std::optional<SqliteDb> other(std::in_place, program("main.dat"), false);
        other->exec("BEGIN IMMEDIATE"); // holds the write lock
        bool locked = true;
        std::atomic<bool> installed { false };
        m_run->fake.afterInstall = [&](const QString&) { installed = true; };
        int turns = 0; // once the file is in place, so while its record waits
        bool left = false;
        int turnsAfterLeave = 0;
        view().onLocalWork = [&] {
            if (!installed)
                return;
            ++turns;
            if (left && ++turnsAfterLeave == 5 && locked) {
                other->exec("ROLLBACK"); // too late: the record gave up at the leave
                locked = false;
            }
            if (turns == 3) {
                if (leave) {
                    QVERIFY(m_run->session->FormCloseQuery());
                    left = true;
                    m_run->session->requestEnd();
                } else {
                    other->exec("ROLLBACK");
                    locked = false;
                }
            }
        };
        const Walk walk = download({ { "a.dat", "1.1", 2 } });
        if (locked)
            other->exec("ROLLBACK");
        // The other program ends. (Before that, SQLite may keep a closed connection's descriptor
        // open while another connection of the process holds a lock on the file.)
        other.reset();
        QVERIFY2(turns >= 3, "the window was not answered while the record waited");
        QCOMPARE(readFile(program() + "a.dat"), QByteArray("aa"));
        if (leave) {
            QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
            QVERIFY(!view().finished);
            QVERIFY(tableRows().isEmpty());
            QCOMPARE(m_run->tableHandles(), 0); // the leave let the table go
        } else {
            QCOMPARE(walk, Walk::Succeeded);
            QCOMPARE(tableRows(), QStringList { "a.dat|1.1|2|2024-05-01 10:20:30" });
        }
    }

    // The show step reads a table that another program holds locked: the window answers
    // meanwhile, and a tick of the timer handled then does not start the pass under the table
    // being read; it is armed again and comes once the show step is done.
    void tickWhileTheShowStepReadsALockedTable()
    {
        prepare();
        std::optional<SqliteDb> other(std::in_place, program("main.dat"), false);
        other->exec("BEGIN EXCLUSIVE"); // no reader gets in
        bool locked = true;
        int turns = 0;
        bool rearmed = false;
        view().onLocalWork = [&] {
            ++turns;
            if (turns == 2) {
                const qsizetype arms = view().trace.count("arm");
                m_run->session->Timer1Timer(); // the tick, handled inside the show step
                rearmed = view().trace.count("arm") == arms + 1 && view().steps.isEmpty();
            } else if (turns == 4 && locked) {
                other->exec("ROLLBACK");
                locked = false;
            }
        };
        m_run->start();
        if (locked)
            other->exec("ROLLBACK");
        other.reset(); // the other program ends
        QVERIFY2(turns >= 4, "the window was not answered while the table was read");
        QVERIFY(rearmed);
        QVERIFY(view().steps.isEmpty());
        QCOMPARE(m_run->logins(), 0);
        // The show step read the table: the pass that the timer starts now looks it up.
        QCOMPARE(m_run->tableHandles(), 1);
        writeFile(serverFile("a.dat"), "aa");
        QCOMPARE(download({ { "a.dat", "1.1", 2 } }), Walk::Succeeded);
        QCOMPARE(tableRows(), QStringList { "a.dat|1.1|2|2024-05-01 10:20:30" });
    }

    // A list of many records that are all current: reading and walking it lets the window
    // answer, and a leave confirmed there ends the walk without a box or a write-back.
    void leaveDuringALongList()
    {
        prepare();
        const int n = 50000;
        QList<ListRow> rows;
        {
            SqliteDb table(program("main.dat"), false);
            table.exec("BEGIN");
            for (int i = 0; i < n; ++i) {
                const QString name = QStringLiteral("f%1.dat").arg(i);
                rows.append({ name, "1.1", 1 });
                table.exec("insert into updates (filename, ver, filesize) values ('" + name
                    + "', '1.1', 1)");
            }
            table.exec("COMMIT");
        }
        const QByteArray ini = readFile(program() + "upconfig.ini");
        startSession();
        bool asked = false;
        view().onLocalWork = [&] {
            if (!asked) {
                asked = true;
                QVERIFY(m_run->session->FormCloseQuery());
                m_run->session->requestEnd();
            }
        };
        download(rows);
        QVERIFY2(asked, "the window was not answered during the list");
        QCOMPARE(view().boxes, QStringList { boxLine(MessageId::ConfirmLeave) });
        QVERIFY(!view().finished);
        QVERIFY(fetchedPaths().isEmpty());
        QCOMPARE(readFile(program() + "upconfig.ini"), ini);
        QVERIFY(!QFile::exists(m_run->record()));
        QVERIFY(view().quitCalls > 0);
    }
};

QTEST_GUILESS_MAIN(TestDownloadFiles)
#include "tst_download_files.moc"
