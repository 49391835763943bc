// The timed pass against a real pyftpdlib server, with a recording view and fake OS services:
// each outcome with its message box, step lines, log area, finished flag and write-back, and
// leaving (or not) while a transfer runs.
#include "fixtures/ftp_fixture.h"
#include "fixtures/recording_view.h"
#include "io/profile_file.h"
#include "platform/platform.h"
#include "update/update_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>

#include <functional>
#include <map>

namespace {

const QByteArray kUser = "updater-Kq2";
const QByteArray kPassword = "pw-Upd4te-77";
const QDate kToday(2026, 3, 9);

const QString kOffline = QStringLiteral("box 连接失败|请检查计算机是否已连接互联网！");
const QString kConnectFailed = QStringLiteral("box 服务器繁忙|连接升级服务器失败，请稍后重试！");
const QString kInfoFailed = QStringLiteral("box 服务器繁忙|获取升级信息失败，请稍后重试！");
const QString kCurrent = QStringLiteral("box 智能升级|您计算机上已是最新版本，此时不需升级！");
const QString kLeaveQuestion = QStringLiteral("box 询问|升级尚未完成，确认要退出吗？");

// The recording window, plus what only the pass tests need: the session it belongs to, whether
// the pass was still running when the end came, and a user's hook for network waits.
class FakeView : public RecordingView {
public:
    bool passRunningAtQuit = true;
    UpdateSession* session = nullptr;
    std::function<void()> onNetworkWait;

    void quitApplication() override
    {
        RecordingView::quitApplication();
        passRunningAtQuit = session && session->passRunning();
    }

    // The user closes the window: the close question, then the end when it allows closing, as
    // the window does.
    void closeRequest()
    {
        if (session->FormCloseQuery())
            session->requestEnd();
    }
};

QByteArray listXml(const QList<std::tuple<QString, QString, qint64>>& rows)
{
    QByteArray data;
    for (const auto& [name, ver, size] : rows)
        data += "\t<z:row filename='" + name.toUtf8() + "' ver='" + ver.toUtf8() + "' filesize='"
            + QByteArray::number(size) + "' createdate='2026-03-01T10:00:00'/>\r\n";
    return "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
           "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
           "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
           "\txmlns:z='#RowsetSchema'>\r\n"
           "<s:Schema id='RowsetSchema'>\r\n"
           "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n"
           "\t\t<s:AttributeType name='filename' rs:number='1'>\r\n"
           "\t\t\t<s:datatype dt:type='string' dt:maxLength='255'/>\r\n"
           "\t\t</s:AttributeType>\r\n"
           "\t\t<s:AttributeType name='ver' rs:number='2'>\r\n"
           "\t\t\t<s:datatype dt:type='string' dt:maxLength='50'/>\r\n"
           "\t\t</s:AttributeType>\r\n"
           "\t\t<s:AttributeType name='filesize' rs:number='3'>\r\n"
           "\t\t\t<s:datatype dt:type='int' dt:maxLength='4'/>\r\n"
           "\t\t</s:AttributeType>\r\n"
           "\t\t<s:AttributeType name='createdate' rs:number='4'>\r\n"
           "\t\t\t<s:datatype dt:type='dateTime' dt:maxLength='16'/>\r\n"
           "\t\t</s:AttributeType>\r\n"
           "\t\t<s:extends type='rs:rowbase'/>\r\n"
           "\t</s:ElementType>\r\n"
           "</s:Schema>\r\n"
           "<rs:data>\r\n"
        + data + "</rs:data>\r\n</xml>\r\n";
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool createTable(const QString& path)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.toUtf8().constData(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        == SQLITE_OK;
    ok = ok
        && sqlite3_exec(db,
               "CREATE TABLE updates (filename TEXT, ver TEXT, filesize INTEGER, "
               "createdate DATETIME)",
               nullptr, nullptr, nullptr)
            == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// One run: a server folder, a program folder, a temp folder, the session and its view.
struct Run {
    QTemporaryDir serverRoot, appDir, tempDir, recordDir;
    FtpServerOptions serverOptions;
    bool online = true;
    QByteArray password = kPassword;
    QString localVer = QStringLiteral("1.0");
    bool openTable = true;
    QList<int> sleeps;
    FakeView view;
    std::unique_ptr<FtpServerFixture> server;
    std::unique_ptr<UpdateSession> session;

    Run()
    {
        serverOptions.user = QString::fromUtf8(kUser);
        serverOptions.password = QString::fromUtf8(kPassword);
        serverOptions.logCommands = true;
    }

    QString serverFile(const QString& name) const
    {
        return serverRoot.filePath("UPDATE/1.0/" + name);
    }
    QString ini() const { return appDir.filePath("upconfig.ini"); }
    QString record() const { return recordDir.filePath("registry.ini"); }

    void putServerFile(const QString& name, const QByteArray& bytes)
    {
        QVERIFY(writeFile(serverFile(name), bytes));
    }

    // Starts the server and sets the session up as the show step leaves it.
    void prepare()
    {
        QVERIFY(serverRoot.isValid() && appDir.isValid() && tempDir.isValid());
        QDir(serverRoot.path()).mkpath("UPDATE/1.0");
        server = std::make_unique<FtpServerFixture>(serverRoot.path(), serverOptions);
        QVERIFY2(server->start(), qPrintable(server->error()));

        QVERIFY(writeFile(ini(),
            "[UPDATE]\r\nVER=" + localVer.toUtf8()
                + "\r\nLastUpdate=2020-01-01\r\nPATH=1.0\r\n[COMMON]\r\n"
                  "Exename=\r\nDataVer=0\r\n"));
        QVERIFY(createTable(appDir.filePath("main.dat")));
        platform::setMachineRecordFile(record().toStdString());

        SessionServices services;
        services.isOnline = [this] { return online; };
        services.tempDir = [this] { return tempDir.path() + '/'; };
        services.findWindow = [](const QString&) { return quintptr(0); };
        services.closeWindow = [](quintptr) {};
        services.sleepMs = [this](int ms) {
            sleeps << ms;
            view.trace << "sleep " + QString::number(ms);
        };
        services.today = [] { return kToday; };
        session = std::make_unique<UpdateSession>(view, services);
        view.session = session.get();
        // Waits of the client run the user's hook, not the pass's own event turns.
        session->FTP_DOWN.setEventPump([this] {
            if (view.onNetworkWait)
                view.onNetworkWait();
        });

        UpdateSession& s = *session;
        s.FAppPath = appDir.path() + '/';
        s.FConfig = std::make_unique<UpdateConfig>(ini());
        ConfigValues values;
        s.FConfig->read(values);
        s.FLocalVer = values.FLocalVer;
        s.FServerPath = values.FServerPath;
        s.FVerFile = values.FVerFile;
        s.FListFile = values.FListFile;
        s.FDatabase = values.FDatabase;
        s.FFtpHost = server->hostText();
        s.FFtpUser = kUser;
        s.FFtpPassword = password;
        if (openTable)
            QVERIFY(s.ado_Coninfo.open(s.FAppPath + s.FDatabase));
    }

    void pass() { session->Timer1Timer(); }

    QString iniValue(const QString& key) const
    {
        return ProfileFile(ini()).readString("UPDATE", key, "<none>");
    }
    int logins() const
    {
        int n = 0;
        for (const QByteArray& line : server->commandLog())
            n += line.startsWith("USER ");
        return n;
    }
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
    QCOMPARE(run.session->FFinished, expected.finished);
    QVERIFY(!run.view.trace.contains("wrong icon"));
    QVERIFY(!run.session->passRunning());
    if (expected.writtenVer.isEmpty()) {
        QCOMPARE(run.iniValue("VER"), run.localVer);
        QCOMPARE(run.iniValue("LastUpdate"), QStringLiteral("2020-01-01"));
        QVERIFY(!QFileInfo::exists(run.record()));
    } else {
        QCOMPARE(run.iniValue("VER"), expected.writtenVer);
    }
    QCOMPARE(run.view.quitCalls, 0);
}

const QByteArray kVerNewer = "[COMM]\r\nVER=1.1\r\nLastUpdate=2026-02-28\r\n";

} // namespace

class TestUpdatePass : public QObject {
    Q_OBJECT

private slots:
    void offline()
    {
        Run run;
        run.online = false;
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        run.pass();
        checkOutcome(run, { { kOffline }, {}, false, false, "" });
        QCOMPARE(run.logins(), 0);
        QCOMPARE(run.view.trace, QStringList { kOffline });
        // After a confirmed leave the failure boxes stay away.
        Run silent;
        silent.online = false;
        silent.prepare();
        silent.session->FShowErrors = false;
        silent.pass();
        QVERIFY(silent.view.tracedBoxes().isEmpty());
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
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        run.pass();
        checkOutcome(run, { { kConnectFailed }, { 0 }, false, false, "" });
        QCOMPARE(run.view.trace, (QStringList { "sleep 200", "step 0", "events", kConnectFailed }));
        QVERIFY(!run.session->FTP_DOWN.connected());
    }

    // Everything that happens up to and including the version comparison.
    void versionFile_data()
    {
        QTest::addColumn<QString>("localVer");
        QTest::addColumn<QByteArray>("verFile"); // empty QByteArray(): not on the server
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<QString>("serverVer");
        QTest::addColumn<QString>("serverDate");

        const QList<int> two { 0, 1 };
        QTest::newRow("missing on the server")
            << "1.0" << QByteArray() << QStringList { kInfoFailed } << two << false << ""
            << "";
        QTest::newRow("empty: version 1.0, current")
            << "1.0" << QByteArray("") << QStringList { kCurrent } << two << true << "1.0"
            << "2026-03-09";
        QTest::newRow("no VER: version 1.0, current")
            << "1.0" << QByteArray("[COMM]\r\nLastUpdate=2025-12-24\r\n")
            << QStringList { kCurrent } << two << true << "1.0"
            << "2025-12-24";
        QTest::newRow("VER in another section") << "1.0" << QByteArray("[COMMON]\r\nVER=9.9\r\n")
                                                << QStringList { kCurrent } << two << true << "1.0"
                                                << "2026-03-09";
        QTest::newRow("1.0 against 1.0") << "1.0" << QByteArray("[COMM]\r\nVER=1.0\r\n")
                                         << QStringList { kCurrent } << two << true << "1.0"
                                         << "2026-03-09";
        QTest::newRow("1.10 against 2.0") << "1.10" << QByteArray("[COMM]\r\nVER=2.0\r\n")
                                          << QStringList { kCurrent } << two << true << "2.0"
                                          << "2026-03-09";
        QTest::newRow("older on the server") << "2.0" << QByteArray("[COMM]\r\nVER=1.9\r\n")
                                             << QStringList { kCurrent } << two << true << "1.9"
                                             << "2026-03-09";
        QTest::newRow("server version not a number")
            << "1.0" << QByteArray("[COMM]\r\nVER=1.0a\r\n") << QStringList { kInfoFailed } << two
            << false << "1.0a"
            << "2026-03-09";
        QTest::newRow("local version not a number")
            << "v1" << QByteArray("[COMM]\r\nVER=1.1\r\n") << QStringList { kInfoFailed } << two
            << false << "1.1"
            << "2026-03-09";
        QTest::newRow("local version empty") << "" << QByteArray("[COMM]\r\nVER=1.1\r\n")
                                             << QStringList { kInfoFailed } << two << false << "1.1"
                                             << "2026-03-09";
    }

    void versionFile()
    {
        QFETCH(QString, localVer);
        QFETCH(QByteArray, verFile);
        QFETCH(QStringList, boxes);
        QFETCH(QList<int>, steps);
        QFETCH(bool, finished);
        QFETCH(QString, serverVer);
        QFETCH(QString, serverDate);
        Run run;
        run.localVer = localVer;
        run.prepare();
        if (!verFile.isNull())
            run.putServerFile("Ver.INI", verFile);
        // A stale copy in the program folder goes whenever the version file has been read.
        QVERIFY(writeFile(run.appDir.filePath("Ver.INI"), "stale"));
        run.pass();

        checkOutcome(run, { boxes, steps, false, finished, "" });
        QCOMPARE(run.session->FServerVer, serverVer);
        QCOMPARE(run.session->FServerDate, serverDate);
        const bool read = !verFile.isNull();
        QCOMPARE(QFileInfo::exists(run.appDir.filePath("Ver.INI")), !read);
        if (read)
            QCOMPARE(readFile(run.tempDir.filePath("Ver.INI")), verFile); // the copy stays
        QVERIFY(!QFileInfo::exists(run.tempDir.filePath("UPDATE.XML")));
        QStringList expectedTrace { "sleep 200", "step 0", "events", "sleep 200", "step 1",
            "events" };
        if (read)
            expectedTrace << "sleep 500"
                          << "events";
        expectedTrace << boxes;
        QCOMPARE(run.view.trace, expectedTrace);
    }

    // A temp copy from an earlier run is replaced, not appended to or kept.
    void earlierCopyIsReplaced()
    {
        Run run;
        run.prepare();
        run.putServerFile("Ver.INI", "[COMM]\r\nVER=1.0\r\n");
        QVERIFY(writeFile(run.tempDir.filePath("Ver.INI"), "[COMM]\r\nVER=5.0\r\n; old old old"));
        run.pass();
        checkOutcome(run, { { kCurrent }, { 0, 1 }, false, true, "" });
        QCOMPARE(readFile(run.tempDir.filePath("Ver.INI")), QByteArray("[COMM]\r\nVER=1.0\r\n"));
    }

    void fileList_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("list missing on the server") << 0;
        QTest::newRow("table not open: failure escapes the file update") << 1;
        QTest::newRow("a file failed") << 2;
        QTest::newRow("update succeeded") << 3;
        QTest::newRow("empty list: succeeded") << 4;
        QTest::newRow("update succeeded, write-back refused") << 5;
        QTest::newRow("version file gone after its download") << 6;
        QTest::newRow("list gone after its download") << 7;
    }

    void fileList()
    {
        QFETCH(int, variant);
        Run run;
        run.openTable = variant != 1;
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        const QByteArray app = "new program bytes\n";
        if (variant != 0) {
            QList<std::tuple<QString, QString, qint64>> rows;
            if (variant != 4)
                rows << std::tuple<QString, QString, qint64> { "app.bin", "1.1", app.size() };
            run.putServerFile("UPDATE.XML", listXml(rows));
        }
        if (variant != 2)
            run.putServerFile("app.bin", app);
        QVERIFY(writeFile(run.appDir.filePath("app.bin"), "old program bytes\n"));
        if (variant == 5) // a file where the record's folder should be: the record is refused
            platform::setMachineRecordFile(run.ini().toStdString() + "/registry.ini");
        if (variant == 6)
            run.view.onProcessEvents = [&] {
                if (run.view.trace.contains("sleep 500"))
                    QFile::remove(run.tempDir.filePath("Ver.INI"));
            };
        if (variant == 7)
            run.view.onRepaintAfterStep = [&](StepLine line) {
                if (line == StepLine::DOWFile)
                    QFile::remove(run.tempDir.filePath("UPDATE.XML"));
            };
        run.pass();
        const auto restore = qScopeGuard([] { platform::setMachineRecordFile(""); });

        const QList<int> all { 0, 1, 2, 3, 2 };
        switch (variant) {
        case 0:
            checkOutcome(run, { { kInfoFailed }, { 0, 1, 2, 2 }, false, false, "" });
            QVERIFY(run.session->FServerVer == "1.1");
            break;
        case 1:
            checkOutcome(run, { { kInfoFailed }, all, true, false, "" });
            break;
        case 2:
            checkOutcome(run, { {}, all, true, false, "" });
            QVERIFY(run.view.log.contains(QStringLiteral("错误：文件app.bin下载失败")));
            QCOMPARE(readFile(run.appDir.filePath("app.bin")), QByteArray("old program bytes\n"));
            QVERIFY(!run.view.finished);
            break;
        case 3:
        case 4:
            checkOutcome(run, { {}, all, true, true, "1.1" });
            QVERIFY(run.view.finished);
            QCOMPARE(run.iniValue("LastUpdate"), QStringLiteral("2026-02-28"));
            QCOMPARE(readFile(run.record()).contains("1.1"), true);
            QCOMPARE(readFile(run.appDir.filePath("app.bin")),
                variant == 3 ? app : QByteArray("old program bytes\n"));
            break;
        case 5:
            checkOutcome(run, { { kInfoFailed }, all, true, true, "1.1" });
            QVERIFY(run.view.finished);
            QCOMPARE(readFile(run.appDir.filePath("app.bin")), app);
            break;
        case 6:
            checkOutcome(run, { {}, { 0, 1 }, false, false, "" });
            QVERIFY(run.session->FServerVer.isEmpty());
            break;
        case 7:
            checkOutcome(run, { {}, { 0, 1, 2, 3, 2 }, false, false, "" });
            break;
        }
        if (variant >= 1 && variant <= 5) {
            // The fixed order of the pass's own pauses, event turns and repaints.
            QStringList head { "sleep 200", "step 0", "events", "sleep 200", "step 1", "events",
                "sleep 500", "events", "step 2", "repaint", "step 3", "repaint", "sleep 1000",
                "logarea", "repaint", "events" };
            QCOMPARE(run.view.trace.mid(0, head.size()), head);
            QStringList tail;
            if (variant == 3 || variant == 4)
                tail << "finished";
            if (variant == 5)
                tail << "finished" << kInfoFailed;
            if (variant == 1)
                tail << kInfoFailed;
            tail << "sleep 200"
                 << "step 2"
                 << "events";
            QCOMPARE(run.view.trace.mid(head.size()), tail);
            QCOMPARE(run.logins(), 1);
        }
    }

    // Progress: the bar's maximum is the server's size of the listed file (0 for the version
    // file and the list), and it returns to 0 after each transfer.
    void progress()
    {
        Run run;
        run.localVer = "1.0";
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        QByteArray app(50000, 'a');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", listXml({ { "app.bin", "1.1", app.size() } }));
        run.pass();
        checkOutcome(run, { {}, { 0, 1, 2, 3, 2 }, true, true, "1.1" });
        QCOMPARE(run.view.maxima, (QList<quint32> { 0, 0, 50000 }));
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
        run.prepare();
        run.putServerFile("Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2026-02-28\r\n");
        QByteArray app(1000, 'x');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", listXml({ { "app.bin", "1.1", app.size() } }));
        int waitsAfterData = 0;
        bool asked = false;
        run.view.onNetworkWait = [&] {
            if (asked || run.view.position == 0)
                return; // no data yet
            if (duringList && run.session->FServerVer.isEmpty())
                return; // still the version file
            if (++waitsAfterData < 5)
                return;
            asked = true;
            run.view.closeRequest();
        };
        run.pass();

        QVERIFY(asked);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QCOMPARE(run.view.quitCalls, 1);
        QVERIFY2(!run.view.passRunningAtQuit, "the end came while the pass was running");
        QCOMPARE(run.view.trace.last(), QStringLiteral("quit"));
        QVERIFY(!run.session->FShowErrors);
        QVERIFY(!run.session->FFinished);
        QVERIFY(!run.session->FTP_DOWN.connected());
        QVERIFY(!run.session->FConfig);
        QCOMPARE(run.view.steps, duringList ? (QList<int> { 0, 1, 2, 2 }) : (QList<int> { 0, 1 }));
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.0"));
        QVERIFY(!QFileInfo::exists(run.record()));
        QVERIFY(!run.view.logShown);
    }

    // Leaving at the pass's first event turn: the pass runs out without opening a connection.
    void leaveBeforeConnecting()
    {
        Run run;
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        run.view.onProcessEvents = [&] {
            if (run.view.tracedBoxes().isEmpty())
                run.view.closeRequest();
        };
        run.pass();
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QCOMPARE(run.view.steps, QList<int> { 0 });
        QCOMPARE(run.logins(), 0);
        QCOMPARE(run.view.quitCalls, 1);
        QVERIFY(!run.view.passRunningAtQuit);
    }

    // A close request answered No during a transfer: the transfer and the pass go on.
    void closeAnsweredNoDuringTransfer()
    {
        Run run;
        // 10000 bytes/s: the server pauses for about two seconds after the first 32768 bytes,
        // so the transfer is surely in flight when the user asks.
        run.serverOptions.throttle = 10000;
        run.prepare();
        run.view.answer = MessageAnswer::No;
        run.putServerFile("Ver.INI", kVerNewer);
        QByteArray app(40000, 'y');
        run.putServerFile("app.bin", app);
        run.putServerFile("UPDATE.XML", listXml({ { "app.bin", "1.1", app.size() } }));
        bool asked = false;
        run.view.onNetworkWait = [&] {
            // FFileSize is set once SIZE has answered: this wait belongs to the RETR of app.bin.
            if (!asked && run.session->FFileSize == 40000 && run.view.position > 0) {
                asked = true;
                run.view.closeRequest();
            }
        };
        run.pass();
        QVERIFY(asked);
        QCOMPARE(run.view.tracedBoxes(), QStringList { kLeaveQuestion });
        QVERIFY(run.session->FShowErrors);
        QCOMPARE(run.view.quitCalls, 0);
        QVERIFY(run.session->FFinished);
        QCOMPARE(readFile(run.appDir.filePath("app.bin")), app);
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.1"));
        QVERIFY(run.session->FTP_DOWN.connected()); // the connection stays open after the pass
    }

    // A released configuration fails the write-back like a refused write, silently after a leave.
    void writeBackAfterReleasedConfig()
    {
        Run run;
        run.prepare();
        run.putServerFile("Ver.INI", kVerNewer);
        run.putServerFile("UPDATE.XML", listXml({}));
        run.view.onRepaintAfterStep = [&](StepLine) {
            if (run.view.logShown && run.session->FConfig) {
                // As a confirmed leave leaves the session, minus the disconnect.
                run.session->FShowErrors = false;
                run.session->FConfig.reset();
            }
        };
        run.pass();
        QVERIFY(run.view.tracedBoxes().isEmpty());
        QVERIFY(run.session->FFinished);
        QCOMPARE(run.iniValue("VER"), QStringLiteral("1.0"));
        QVERIFY(!QFileInfo::exists(run.record()));
    }

    void progressHandlers()
    {
        FakeView view;
        SessionServices services;
        UpdateSession session(view, services);
        session.FFileSize = 1234;
        session.FTP_DOWNWorkBegin(0);
        session.FTP_DOWNWorkBegin(999);
        session.FTP_DOWNWorkBegin(qint64(1) << 40);
        session.FFileSize = 4294967295u; // a failed size query
        session.FTP_DOWNWorkBegin(0);
        QCOMPARE(view.maxima, (QList<quint32> { 1234, 999, 4294967295u, 4294967295u }));
        session.FTP_DOWNWork(77);
        QCOMPARE(view.position, qint64(77));
        session.FTP_DOWNWorkEnd();
        QCOMPARE(view.position, qint64(0));
    }
};

QTEST_GUILESS_MAIN(TestUpdatePass)
#include "tst_update_pass.moc"
