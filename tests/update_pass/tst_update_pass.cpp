// The timed pass against a real pyftpdlib server, with a recording view and fake OS services:
// each outcome with its message box, step lines, log area, finished flag and write-back, and
// leaving (or not) while a transfer runs.
#include "fixtures/ado_list.h"
#include "fixtures/session_run.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

const QByteArray kUser = "updater-Kq2";
const QByteArray kPassword = "pw-Upd4te-77";
const QDate kToday(2026, 3, 9);

// The boxes as they stand in the trace.
const QString kOffline = "box " + boxLine(MessageId::Offline);
const QString kConnectFailed = "box " + boxLine(MessageId::ServerUnreachable);
const QString kInfoFailed = "box " + boxLine(MessageId::UpdateInfoFailed);
const QString kCurrent = "box " + boxLine(MessageId::AlreadyCurrent);
const QString kLeaveQuestion = "box " + boxLine(MessageId::ConfirmLeave);

// One run: a program folder at `localVer` with its table, the release folder UPDATE/1.0 on the
// server, the pauses traced among the window's calls.
struct Run : SessionRun {
    QString localVer = QStringLiteral("1.0");
    bool openTable = true;
    // Whether the program's end came inside a close request, so before the pass that the request
    // interrupted had returned.
    bool quitInsideClose = false;

    Run()
    {
        serverOptions.user = QString::fromUtf8(kUser);
        serverOptions.password = QString::fromUtf8(kPassword);
        fake.today = kToday;
        fake.onSleep = [this](int ms) { view.trace << "sleep " + QString::number(ms); };
        view.onQuit = [this] { quitInsideClose = m_closing; };
        QDir(serverRoot()).mkpath("UPDATE/1.0");
    }

    void closeRequest()
    {
        m_closing = true;
        SessionRun::closeRequest();
        m_closing = false;
    }

    // The program folder as the show step finds it, then the show step itself.
    void show()
    {
        writeIni("[UPDATE]\r\nVER=" + localVer.toUtf8()
            + "\r\nLastUpdate=2020-01-01\r\nPATH=1.0\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
        if (openTable)
            createTable();
        start();
        QCOMPARE(tableHandles(), openTable ? 1 : 0);
    }

    void putServerFile(const QString& name, const QByteArray& bytes)
    {
        publish("UPDATE/1.0/" + name, bytes);
    }

    void pass() { session->Timer1Timer(); }
    bool listRequested() const { return requested(QStringLiteral("UPDATE/1.0/UPDATE.XML")); }

private:
    bool m_closing = false;
};

enum class Fault {
    None,
    ListMissing, // not on the server
    TableNotOpen,
    FileMissing, // a listed file is not on the server
    EmptyList,
    RecordRefused, // the machine record cannot be written
    VerFileGone, // the version file's copy is gone after its download
    ListGone, // the list's copy is gone after its download
};

// What a finished pass shows.
struct Outcome {
    QStringList boxes;
    QList<int> steps;
    bool logShown;
    bool finished;
    QString writtenVer; // "" when nothing is written back
};

void checkOutcome(Run& run, const Outcome& expected)
{
    QCOMPARE(run.view.tracedBoxes(), expected.boxes);
    QCOMPARE(run.view.steps, expected.steps);
    QCOMPARE(run.view.logShown, expected.logShown);
    QVERIFY(!run.view.trace.contains("wrong icon"));
    if (expected.writtenVer.isEmpty()) {
        QCOMPARE(run.iniValue("VER"), run.localVer);
        QCOMPARE(run.iniValue("LastUpdate"), QStringLiteral("2020-01-01"));
        QVERIFY(!QFileInfo::exists(run.record()));
    } else {
        QCOMPARE(run.iniValue("VER"), expected.writtenVer);
    }
    QCOMPARE(run.view.quitCalls, 0);
    // Finished, leaving asks nothing more; and the pass is over: the next tick may start one.
    QCOMPARE(run.closeAsks(), !expected.finished);
    QVERIFY(run.tickStartsAPass());
}

const QByteArray kVerNewer = "[COMM]\r\nVER=1.1\r\nLastUpdate=2026-02-28\r\n";

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestUpdatePass : public QObject {
    Q_OBJECT

private slots:
    void offline()
    {
        Run run;
        run.fake.online = false;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        run.pass();
        checkOutcome(run, { { kOffline }, {}, false, false, "" });
        QCOMPARE(run.logins(), 0);
        QCOMPARE(run.view.trace, QStringList { kOffline });
        // After a confirmed leave the failure boxes stay away.
        Run silent;
        silent.fake.online = false;
        silent.show();
        silent.closeRequest();
        silent.pass();
        QCOMPARE(silent.view.tracedBoxes(), QStringList { kLeaveQuestion });
    }

    void loginFails_data()
    {
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("wrong password") << true << false;
        QTest::newRow("login refused") << false << true;
    }

    void loginFails()
    {
        QFETCH(bool, wrongPassword);
        QFETCH(bool, refuse);
        Run run;
        if (wrongPassword)
            run.password = "pw-Wr0ng";
        run.serverOptions.refuseLogin = refuse;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        run.pass();
        checkOutcome(run, { { kConnectFailed }, { 0 }, false, false, "" });
        QCOMPARE(run.view.trace, (QStringList { "sleep 200", "step 0", "events", kConnectFailed }));
        QTRY_COMPARE(run.serverConnections(), 0);
    }

    // Everything that happens up to and including the version comparison, and what the version
    // file gives the write-back once it names a newer version (the list then is empty).
    void versionFile_data()
    {
        QTest::addColumn<QString>("localVer");
        QTest::addColumn<QByteArray>("verFile"); // empty QByteArray(): not on the server
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<bool>("finished");
        // "VER|LastUpdate" written back into upconfig.ini; "" when nothing is written
        QTest::addColumn<QString>("written");

        const QList<int> two { 0, 1 };
        const QList<int> all { 0, 1, 2, 3, 2 };
        QTest::newRow("missing on the server")
            << "1.0" << QByteArray() << QStringList { kInfoFailed } << two << false << "";
        QTest::newRow("empty: version 1.0, current")
            << "1.0" << QByteArray("") << QStringList { kCurrent } << two << true << "";
        QTest::newRow("no VER: version 1.0, current")
            << "1.0" << QByteArray("[COMM]\r\nLastUpdate=2025-12-24\r\n")
            << QStringList { kCurrent } << two << true << "";
        QTest::newRow("VER in another section") << "1.0" << QByteArray("[COMMON]\r\nVER=9.9\r\n")
                                                << QStringList { kCurrent } << two << true << "";
        QTest::newRow("1.0 against 1.0") << "1.0" << QByteArray("[COMM]\r\nVER=1.0\r\n")
                                         << QStringList { kCurrent } << two << true << "";
        QTest::newRow("1.10 against 2.0") << "1.10" << QByteArray("[COMM]\r\nVER=2.0\r\n")
                                          << QStringList { kCurrent } << two << true << "";
        QTest::newRow("older on the server") << "2.0" << QByteArray("[COMM]\r\nVER=1.9\r\n")
                                             << QStringList { kCurrent } << two << true << "";
        QTest::newRow("server version not a number")
            << "1.0" << QByteArray("[COMM]\r\nVER=1.0a\r\n") << QStringList { kInfoFailed } << two
            << false << "";
        QTest::newRow("local version not a number")
            << "v1" << QByteArray("[COMM]\r\nVER=1.1\r\n") << QStringList { kInfoFailed } << two
            << false << "";
        QTest::newRow("local version empty") << "" << QByteArray("[COMM]\r\nVER=1.1\r\n")
                                             << QStringList { kInfoFailed } << two << false << "";
        QTest::newRow("newer, with its date")
            << "1.0" << QByteArray("[COMM]\r\nVER=1.1\r\nLastUpdate=2025-12-24\r\n")
            << QStringList() << all << true << "1.1|2025-12-24";
        QTest::newRow("newer, no date: today") << "1.0" << QByteArray("[COMM]\r\nVER=1.1\r\n")
                                               << QStringList() << all << true << "1.1|2026-03-09";
        QTest::newRow("newer in its section, other values in another")
            << "1.0"
            << QByteArray("[COMMON]\r\nVER=9.9\r\nLastUpdate=2000-01-01\r\n[COMM]\r\nVER=1.2\r\n")
            << QStringList() << all << true << "1.2|2026-03-09";
    }

    void versionFile()
    {
        QFETCH(QString, localVer);
        QFETCH(QByteArray, verFile);
        QFETCH(QStringList, boxes);
        QFETCH(QList<int>, steps);
        QFETCH(bool, finished);
        QFETCH(QString, written);
        const bool newer = !written.isEmpty();
        Run run;
        run.localVer = localVer;
        run.show();
        if (!verFile.isNull())
            run.putServerFile("Ver.INI", verFile);
        if (newer)
            run.putServerFile("UPDATE.XML", adoList({}));
        // A stale copy in the program folder goes whenever the version file has been read.
        writeFile(run.program("Ver.INI"), "stale");
        run.pass();

        checkOutcome(run, { boxes, steps, newer, finished, written.section('|', 0, 0) });
        if (newer)
            QCOMPARE(run.iniValue("LastUpdate"), written.section('|', 1));
        const bool read = !verFile.isNull();
        QCOMPARE(QFileInfo::exists(run.program("Ver.INI")), !read);
        if (read)
            QCOMPARE(readFile(run.downloads("Ver.INI")), verFile); // the copy stays
        QCOMPARE(QFileInfo::exists(run.downloads("UPDATE.XML")), newer);
        QStringList expectedTrace { "sleep 200", "step 0", "events", "sleep 200", "step 1",
            "events" };
        if (read)
            expectedTrace << "sleep 500"
                          << "events";
        if (newer)
            expectedTrace << QStringList { "step 2", "repaint", "step 3", "repaint", "sleep 1000",
                "logarea", "repaint", "events", "finished", "sleep 200", "step 2", "events" };
        expectedTrace << boxes;
        QCOMPARE(run.view.trace, expectedTrace);
    }

    // A temp copy from an earlier run is replaced, not appended to or kept.
    void earlierCopyIsReplaced()
    {
        Run run;
        run.show();
        run.putServerFile("Ver.INI", "[COMM]\r\nVER=1.0\r\n");
        writeFile(run.downloads("Ver.INI"), "[COMM]\r\nVER=5.0\r\n; old old old");
        run.pass();
        checkOutcome(run, { { kCurrent }, { 0, 1 }, false, true, "" });
        QCOMPARE(readFile(run.downloads("Ver.INI")), QByteArray("[COMM]\r\nVER=1.0\r\n"));
    }

    // From the file list on: each fault with the boxes, step lines, log area, finished flag, what
    // is written back and installed, and (once the log area is shown) the pass's own pauses,
    // event turns and repaints in their fixed order.
    void fileList_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<bool>("logShown");
        QTest::addColumn<bool>("finished");
        // The version file was read and named a newer version: the server was asked for the list.
        QTest::addColumn<bool>("listAsked");
        QTest::addColumn<QString>("logLine"); // a line the log holds; "" for none
        QTest::addColumn<bool>("installed"); // app.bin holds the new bytes
        QTest::addColumn<QString>("writtenVer"); // upconfig.ini's VER; "" when nothing is written
        QTest::addColumn<QString>("recorded"); // the machine record's version; "" for none
        QTest::addColumn<QStringList>("traceTail"); // after the log area is shown

        const QList<int> all { 0, 1, 2, 3, 2 };
        const QStringList end { "sleep 200", "step 2", "events" };
        QTest::newRow("list missing on the server")
            << Fault::ListMissing << QStringList { kInfoFailed } << QList<int> { 0, 1, 2, 2 }
            << false << false << true << "" << false << ""
            << "" << QStringList();
        QTest::newRow("table not open: failure escapes the file update")
            << Fault::TableNotOpen << QStringList { kInfoFailed } << all << true << false << true
            << "" << false << ""
            << "" << QStringList { kInfoFailed } + end;
        QTest::newRow("a file failed")
            << Fault::FileMissing << QStringList() << all << true << false << true
            << logLine(LogLineId::DownloadFailed, "app.bin") << false << ""
            << "" << end;
        QTest::newRow("update succeeded") << Fault::None << QStringList() << all << true << true
                                          << true << logLine(LogLineId::Installed) << true << "1.1"
                                          << "1.1" << QStringList { "finished" } + end;
        QTest::newRow("empty list: succeeded") << Fault::EmptyList << QStringList() << all << true
                                               << true << true << "" << false << "1.1"
                                               << "1.1" << QStringList { "finished" } + end;
        QTest::newRow("update succeeded, write-back refused")
            << Fault::RecordRefused << QStringList { kInfoFailed } << all << true << true << true
            << logLine(LogLineId::Installed) << true << "1.1"
            << "" << QStringList { "finished", kInfoFailed } + end;
        QTest::newRow("version file gone after its download")
            << Fault::VerFileGone << QStringList() << QList<int> { 0, 1 } << false << false << false
            << "" << false << ""
            << "" << QStringList();
        QTest::newRow("list gone after its download") << Fault::ListGone << QStringList() << all
                                                      << false << false << true << "" << false << ""
                                                      << "" << QStringList();
    }

    void fileList()
    {
        QFETCH(Fault, fault);
        QFETCH(QStringList, boxes);
        QFETCH(QList<int>, steps);
        QFETCH(bool, logShown);
        QFETCH(bool, finished);
        QFETCH(bool, listAsked);
        QFETCH(QString, logLine);
        QFETCH(bool, installed);
        QFETCH(QString, writtenVer);
        QFETCH(QString, recorded);
        QFETCH(QStringList, traceTail);

        Run run;
        run.openTable = fault != Fault::TableNotOpen;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        const QByteArray app = "new program bytes\n";
        const QByteArray old = "old program bytes\n";
        if (fault != Fault::ListMissing) {
            QList<ListRow> rows;
            if (fault != Fault::EmptyList)
                rows << ListRow { "app.bin", "1.1", app.size() };
            run.putServerFile("UPDATE.XML", adoList(rows));
        }
        if (fault != Fault::FileMissing)
            run.putServerFile("app.bin", app);
        writeFile(run.program("app.bin"), old);
        if (fault == Fault::RecordRefused) // a file where the record's folder should be
            run.fake.recordFile = run.program("upconfig.ini") + "/registry.ini";
        if (fault == Fault::VerFileGone)
            run.view.onProcessEvents = [&] {
                if (run.view.trace.contains("sleep 500"))
                    QFile::remove(run.downloads("Ver.INI"));
            };
        if (fault == Fault::ListGone)
            run.view.onRepaintAfterStep = [&](StepLine line) {
                if (line == StepLine::DOWFile)
                    QFile::remove(run.downloads("UPDATE.XML"));
            };
        run.pass();

        checkOutcome(run, { boxes, steps, logShown, finished, writtenVer });
        QCOMPARE(run.view.finished, finished);
        QCOMPARE(run.listRequested(), listAsked);
        if (!logLine.isEmpty())
            QVERIFY2(run.view.log.contains(logLine), qPrintable(run.view.log.join('\n')));
        QCOMPARE(readFile(run.program("app.bin")), installed ? app : old);
        if (!writtenVer.isEmpty())
            QCOMPARE(run.iniValue("LastUpdate"), QStringLiteral("2026-02-28"));
        QCOMPARE(QFileInfo::exists(run.record()), !recorded.isEmpty());
        if (!recorded.isEmpty())
            QVERIFY(readFile(run.record()).contains("Ver=" + recorded.toUtf8()));
        if (logShown) {
            const QStringList head { "sleep 200", "step 0", "events", "sleep 200", "step 1",
                "events", "sleep 500", "events", "step 2", "repaint", "step 3", "repaint",
                "sleep 1000", "logarea", "repaint", "events" };
            QCOMPARE(run.view.trace, head + traceTail);
            QCOMPARE(run.logins(), 1);
        }
    }

    // Progress: the bar's maximum is the server's size of the listed file (0 for the version
    // file and the list; a size query that failed reads as 4294967295), and it returns to 0
    // after each transfer.
    void progress_data()
    {
        QTest::addColumn<bool>("noSize");
        QTest::addColumn<quint32>("maximum");
        QTest::addColumn<bool>("finished");
        QTest::newRow("SIZE answered") << false << quint32(50000) << true;
        QTest::newRow("no SIZE answer") << true << quint32(4294967295u) << false;
    }

    void progress()
    {
        QFETCH(bool, noSize);
        QFETCH(quint32, maximum);
        QFETCH(bool, finished);
        Run run;
        run.serverOptions.noSize = noSize;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        QByteArray app(50000, 'a');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", adoList({ { "app.bin", "1.1", app.size() } }));
        run.pass();
        checkOutcome(run, { {}, { 0, 1, 2, 3, 2 }, true, finished, finished ? "1.1" : "" });
        QCOMPARE(run.view.maxima, (QList<quint32> { 0, 0, maximum }));
        QCOMPARE(run.view.position, qint64(0));
    }

    // The user leaves while a transfer is stalled: no box after the question, nothing written,
    // and the program's end comes once the pass has returned.
    void leaveDuringStalledTransfer_data()
    {
        QTest::addColumn<bool>("duringList");
        QTest::newRow("version file") << false;
        QTest::newRow("file list") << true;
    }

    void leaveDuringStalledTransfer()
    {
        QFETCH(bool, duringList);
        Run run;
        // The version file is 40 bytes: a stall after 10 stops it, one after 100 only the list.
        run.serverOptions.stallAfter = duringList ? 100 : 10;
        run.show();
        run.putServerFile("Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2026-02-28\r\n");
        QByteArray app(1000, 'x');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", adoList({ { "app.bin", "1.1", app.size() } }));
        int waitsAfterData = 0;
        bool asked = false;
        run.view.onNetworkWait = [&] {
            if (asked || run.view.position == 0)
                return; // no data yet
            if (duringList && !run.listRequested())
                return; // still the version file
            if (++waitsAfterData < 5)
                return;
            asked = true;
            run.closeRequest();
        };
        run.pass();

        QVERIFY(asked);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QCOMPARE(run.view.quitCalls, 1);
        QVERIFY2(!run.quitInsideClose, "the end came while the pass was running");
        QCOMPARE(run.view.trace.last(), QStringLiteral("quit"));
        QVERIFY(!run.errorsShown());
        QVERIFY(run.closeAsks());
        QTRY_COMPARE(run.serverConnections(), 0);
        QCOMPARE(run.view.steps, duringList ? (QList<int> { 0, 1, 2, 2 }) : (QList<int> { 0, 1 }));
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.0"));
        QVERIFY(!QFileInfo::exists(run.record()));
        QVERIFY(!run.view.logShown);
    }

    // Leaving at the pass's first event turn: the pass runs out without opening a connection.
    void leaveBeforeConnecting()
    {
        Run run;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        run.view.onProcessEvents = [&] {
            if (run.view.tracedBoxes().isEmpty())
                run.closeRequest();
        };
        run.pass();
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QCOMPARE(run.view.steps, QList<int> { 0 });
        QCOMPARE(run.logins(), 0);
        QCOMPARE(run.view.quitCalls, 1);
        QVERIFY(!run.quitInsideClose);
        QCOMPARE(run.view.trace.last(), QStringLiteral("quit"));
    }

    // Leaving while the client connects to a server that greets only after 1.5 s: the attempt is
    // broken off, no login is sent, nothing of the server is read, and the end comes once the
    // pass has returned.
    void leaveWhileConnecting()
    {
        Run run;
        run.serverOptions.greetingDelay = 1.5;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        writeFile(run.program("Ver.INI"), "stale");
        bool asked = false;
        run.view.onNetworkWait = [&] {
            // The online step is marked and the pass waits on the network with a connection to
            // the server open: the client connects (the greeting has not come).
            if (!asked && run.view.steps == QList<int> { 0 } && run.serverConnections() == 1) {
                asked = true;
                run.closeRequest();
            }
        };
        run.pass();
        QVERIFY(asked);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QCOMPARE(run.view.steps, QList<int> { 0 });
        QCOMPARE(run.view.quitCalls, 1);
        QVERIFY(!run.quitInsideClose);
        QCOMPARE(run.view.trace.last(), QStringLiteral("quit"));
        QTRY_COMPARE(run.serverConnections(), 0); // the attempt was broken off
        QCOMPARE(readFile(run.program("Ver.INI")), QByteArray("stale"));
        QTest::qWait(1800); // past the greeting
        QCOMPARE(run.logins(), 0);
    }

    // A close request answered No during a transfer: the transfer and the pass go on.
    void closeAnsweredNoDuringTransfer()
    {
        Run run;
        // 10000 bytes/s: the server pauses for about two seconds after the first 32768 bytes,
        // so the transfer is surely in flight when the user asks.
        run.serverOptions.throttle = 10000;
        run.show();
        run.view.answer = MessageAnswer::No;
        run.putServerFile("Ver.INI", kVerNewer);
        QByteArray app(40000, 'y');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", adoList({ { "app.bin", "1.1", app.size() } }));
        bool asked = false;
        run.view.onNetworkWait = [&] {
            // The bar's maximum is app.bin's size once SIZE has answered: this wait belongs to the
            // RETR of app.bin.
            if (!asked && run.view.maxima.contains(40000) && run.view.position > 0) {
                asked = true;
                run.closeRequest();
            }
        };
        run.pass();
        QVERIFY(asked);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QVERIFY(run.errorsShown());
        QCOMPARE(run.view.quitCalls, 0);
        QVERIFY(!run.closeAsks());
        QCOMPARE(readFile(run.program("app.bin")), app);
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.1"));
        // The connection stays open after the pass.
        QVERIFY(stillConnectedAMomentLater(run.server->port()));
        QVERIFY(!run.server->commandLog().contains("QUIT"));
    }

    // A released configuration fails the write-back like a refused write, silently after a leave.
    void writeBackAfterReleasedConfig()
    {
        Run run;
        run.show();
        run.putServerFile("Ver.INI", kVerNewer);
        run.putServerFile("UPDATE.XML", adoList({}));
        bool left = false;
        run.view.onRepaintAfterStep = [&](StepLine) {
            if (run.view.logShown && !left) {
                left = true;
                run.closeRequest(); // answered Yes: the configuration is released
            }
        };
        run.pass();
        QVERIFY(left);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        // The walk finished (the finish button), yet nothing is written.
        QVERIFY(run.view.finished);
        QVERIFY(!run.closeAsks());
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.0"));
        QVERIFY(!QFileInfo::exists(run.record()));
    }

    // An announced total is the bar's maximum, held to 32 bits.
    void progressHandlers()
    {
        RecordingView view;
        FakeServices fake;
        UpdateSession session(view, fake.services());
        session.FTP_DOWNWorkBegin(999);
        session.FTP_DOWNWorkBegin(qint64(1) << 40);
        QCOMPARE(view.maxima, (QList<quint32> { 999, 4294967295u }));
        session.FTP_DOWNWork(77);
        QCOMPARE(view.position, qint64(77));
        session.FTP_DOWNWorkEnd();
        QCOMPARE(view.position, qint64(0));
    }
};

QTEST_GUILESS_MAIN(TestUpdatePass)
#include "tst_update_pass.moc"
