// The file update against a real FTP server (pyftpdlib) and a real SQLite table in a temporary
// program folder: every ending of a file, the log and the progress bar, the outcome, what is
// recorded, and what the end of the pass writes back.
#include "fixtures/ftp_fixture.h"
#include "fixtures/recording_view.h"
#include "fixtures/test_files.h"
#include "platform/platform.h"
#include "update/update_session.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <sqlite3.h>

namespace {

struct ListRow {
    QString filename;
    QString ver;
    qint64 filesize;
    QString createdate = QStringLiteral("2024-05-01T10:20:30");
};

QString xmlEscaped(const QString& s)
{
    return s.toHtmlEscaped().replace('\'', "&apos;");
}

// A file list the way ADO writes it: UTF-8 without BOM, the four namespaces, a typed schema.
QByteArray adoList(const QList<ListRow>& rows)
{
    QString x
        = QStringLiteral("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\n"
                         "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\n"
                         "\txmlns:rs='urn:schemas-microsoft-com:rowset'\n"
                         "\txmlns:z='#RowsetSchema'>\n"
                         "<s:Schema id='RowsetSchema'>\n"
                         "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\n"
                         "\t\t<s:AttributeType name='filename' rs:number='1' rs:write='true'>\n"
                         "\t\t\t<s:datatype dt:type='string' dt:maxLength='255'/>\n"
                         "\t\t</s:AttributeType>\n"
                         "\t\t<s:AttributeType name='ver' rs:number='2' rs:write='true'>\n"
                         "\t\t\t<s:datatype dt:type='string' dt:maxLength='50'/>\n"
                         "\t\t</s:AttributeType>\n"
                         "\t\t<s:AttributeType name='filesize' rs:number='3' rs:write='true'>\n"
                         "\t\t\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' "
                         "rs:fixedlength='true'/>\n"
                         "\t\t</s:AttributeType>\n"
                         "\t\t<s:AttributeType name='createdate' rs:number='4' rs:write='true'>\n"
                         "\t\t\t<s:datatype dt:type='dateTime' rs:dbtype='variantdate' "
                         "dt:maxLength='16' rs:fixedlength='true'/>\n"
                         "\t\t</s:AttributeType>\n"
                         "\t\t<s:extends type='rs:rowbase'/>\n"
                         "\t</s:ElementType>\n"
                         "</s:Schema>\n"
                         "<rs:data>\n");
    for (const ListRow& r : rows)
        x += QStringLiteral("\t<z:row filename='%1' ver='%2' filesize='%3' createdate='%4'/>\n")
                 .arg(xmlEscaped(r.filename), xmlEscaped(r.ver), QString::number(r.filesize),
                     r.createdate);
    x += QStringLiteral("</rs:data>\n</xml>\n");
    return x.toUtf8();
}

// Runs SQL on the program folder's database outside the updater.
void exec(const QString& dbPath, const QString& sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open_v2(dbPath.toUtf8().constData(), &db,
                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &msg);
    const QString error = msg ? QString::fromUtf8(msg) : QString();
    sqlite3_free(msg);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(error));
}

// The table's rows as "filename|ver|filesize|createdate" (or the columns asked for), in table
// order.
QStringList tableRows(
    const QString& dbPath, const char* columns = "filename, ver, filesize, createdate")
{
    QStringList rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return { QStringLiteral("<cannot open>") };
    }
    sqlite3_stmt* st = nullptr;
    const QByteArray sql = QByteArray("select ") + columns + " from updates";
    sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        QStringList cols;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            cols << (t ? QString::fromUtf8(t) : QStringLiteral("NULL"));
        }
        rows << cols.join(QLatin1Char('|'));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

const QStringList kHeading = { QStringLiteral("升级到：V1.1"), QStringLiteral("日  期：2024-05-01"),
    QStringLiteral("开始下载文件-------------------------") };

QStringList installedLines(const QString& name, const QString& kb)
{
    return { QStringLiteral("下载文件：") + name,
        QStringLiteral("文件大小：") + kb + QStringLiteral("KB"), QStringLiteral("下载成功..."),
        QStringLiteral("开始更新..."), QStringLiteral("更新完成"), QStringLiteral(" ") };
}

QStringList errorLines(const QString& name)
{
    return { QStringLiteral("下载文件：") + name,
        QStringLiteral("错误：文件") + name + QStringLiteral("下载失败"), QStringLiteral(" ") };
}

} // namespace

// One program folder, one server folder, one temp folder, one session per test.
class TestDownloadFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_server, m_program, m_temp, m_db, m_record;
    std::unique_ptr<FtpServerFixture> m_ftp;
    std::unique_ptr<RecordingView> m_view;
    std::unique_ptr<UpdateSession> m_session;

    QString serverFile(const QString& name) const { return m_server + "/UPDATE/1.1/" + name; }

    // A program folder at 1.0 with an empty table; the release 1.1 lies on the server.
    void prepare(const FtpServerFixture::Options& options = {})
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_server = m_dir->filePath("server");
        m_program = m_dir->filePath("program") + '/';
        m_temp = m_dir->filePath("temp") + '/';
        m_db = m_program + "main.dat";
        m_record = m_dir->filePath("record.ini");
        QVERIFY(QDir().mkpath(m_server + "/UPDATE/1.1"));
        QVERIFY(QDir().mkpath(m_program));
        QVERIFY(QDir().mkpath(m_temp));
        writeFile(m_program + "upconfig.ini",
            "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nExename=\r\nDataVer=0\r\n");
        exec(m_db,
            "create table updates (filename varchar(255), ver varchar(50), filesize "
            "integer, createdate datetime, note text default 'kept')");
        writeFile(serverFile("Ver.INI"), "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
        platform::setMachineRecordFile(m_record.toStdString());

        FtpServerFixture::Options o = options;
        o.logCommands = true;
        m_ftp = std::make_unique<FtpServerFixture>(m_server, o);
        QVERIFY2(m_ftp->start(), qPrintable(m_ftp->error()));
    }

    void startSession(bool expectTable = true)
    {
        m_view = std::make_unique<RecordingView>();
        SessionServices services = SessionServices::system();
        services.isOnline = [] { return true; };
        services.tempDir = [this] { return m_temp; };
        services.findWindow = [](const QString&) { return quintptr(0); };
        services.sleepMs = [](int) {};
        services.today = [] { return QDate(2024, 5, 1); };
        m_session = std::make_unique<UpdateSession>(*m_view, services);
        m_session->FShowErrors = true;
        m_session->FFtpHost = m_ftp->hostText();
        m_session->FFtpUser = m_ftp->user();
        m_session->FFtpPassword = m_ftp->password();
        m_session->FormShow(m_program);
        QVERIFY(m_view->armed);
        QCOMPARE(m_session->ado_Coninfo.isOpen(), expectTable);
    }

    // Connects and runs DownloadFiles over `rows` as the pass would after the version check.
    bool download(const QList<ListRow>& rows)
    {
        writeFile(m_temp + "UPDATE.XML", adoList(rows));
        m_session->FServerVer = "1.1";
        if (!m_session->ConnectServer())
            throw std::runtime_error("cannot connect");
        m_view->log.clear();
        return m_session->DownloadFiles(m_session->GetTempDir(), m_session->FListFile);
    }

    QStringList fetchedPaths() const
    {
        QStringList out;
        for (const QByteArray& line : m_ftp->commandLog())
            if (line.startsWith("RETR ") || line.startsWith("SIZE "))
                out << QString::fromUtf8(line);
        return out;
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QDir::tempPath().toUtf8()); }
    void cleanup()
    {
        m_session.reset();
        m_view.reset();
        m_ftp.reset();
        m_dir.reset();
        platform::setMachineRecordFile({});
    }

    // A new file whose size matches: fetched, installed over the old one, recorded.
    void installsNewFile()
    {
        prepare();
        const QByteArray data(3000, 'n');
        writeFile(serverFile("app.dat"), data);
        writeFile(m_program + "app.dat", "old");
        const auto executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup;
        QVERIFY(QFile::setPermissions(m_program + "app.dat", executable));
        writeFile(m_temp + "app.dat", "stale copy from an earlier run");
        startSession();
        QVERIFY(download({ { "app.dat", "1.1", data.size() } }));
        QCOMPARE(m_view->log, kHeading + installedLines("app.dat", "3"));
        QCOMPARE(readFile(m_program + "app.dat"), data);
        // The replaced file's permissions carry over: an installed program stays executable.
        const auto userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
        QCOMPARE(QFile::permissions(m_program + "app.dat") & ~userBits, executable);
        QCOMPARE(readFile(m_temp + "app.dat"), data); // the temporary copy stays
        QCOMPARE(tableRows(m_db), QStringList { "app.dat|1.1|3000|2024-05-01 10:20:30" });
        // The bar's maximum is the server's size while the file comes, and 0 afterwards.
        QCOMPARE(m_view->maxima.last(), quint32(3000));
        QCOMPARE(m_view->positions.last(), 0);
        QVERIFY(m_view->positions.contains(3000));
        // No temporary file of the install is left beside the target (nor, once the table is
        // closed, anything of the table's).
        m_session->ado_Coninfo.close();
        QCOMPARE(QDir(m_program).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({ "app.dat", "main.dat", "upconfig.ini" }));
    }

    // A newer version of a recorded file replaces the record's ver, size and date, not its name
    // nor the columns the updater does not know.
    void updatesRecordedFile()
    {
        prepare();
        writeFile(serverFile("app.dat"), QByteArray(10, 'x'));
        exec(m_db,
            "insert into updates values ('app.dat', '1.2', 5, '2020-01-01 00:00:00', 'mine')");
        startSession();
        QVERIFY(download({ { "app.dat", "1.3", 10 } }));
        QCOMPARE(tableRows(m_db), QStringList { "app.dat|1.3|10|2024-05-01 10:20:30" });
        QCOMPARE(tableRows(m_db, "note"), QStringList { "mine" });
        QCOMPARE(m_view->log, kHeading + installedLines("app.dat", "1"));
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
        exec(m_db, "insert into updates (filename, ver) values ('a.dat', '1.1'), ('b.dat', '1.1')");
        startSession();
        QVERIFY(download(rows));
        QCOMPARE(m_view->log, kHeading);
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
        FtpServerFixture::Options o;
        o.sizeOffset = sizeOffset;
        prepare(o);
        writeFile(serverFile("bad.dat"), QByteArray(2048, 'b'));
        writeFile(serverFile("next.dat"), QByteArray(4, 'n'));
        writeFile(m_program + "bad.dat", "old");
        startSession();
        QVERIFY(
            !download({ { "bad.dat", "1.1", listSize }, { "next.dat", "1.1", 4 + sizeOffset } }));
        const QStringList bad
            = { "下载文件：bad.dat", "文件大小：" + kb + "KB", "文件已损坏...", "升级失败", " " };
        QCOMPARE(m_view->log.mid(3, 5), bad);
        QCOMPARE(readFile(m_program + "bad.dat"), QByteArray("old"));
        QVERIFY(!tableRows(m_db).join(',').contains("bad.dat"));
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
        QVERIFY(!download({ { name, "1.1", 10 } }));
        QCOMPARE(m_view->log, kHeading + errorLines(name));
        QVERIFY(tableRows(m_db).isEmpty());
        QCOMPARE(m_view->positions.last(), 0);
        QCOMPARE(m_session->FFileSize, 0u);
        if (refusedBeforeNetwork)
            QCOMPARE(fetchedPaths(), QStringList());
    }

    // A copy into the program folder that fails is that file's error, never "更新完成".
    void copyFailureIsAnError()
    {
        prepare();
        writeFile(serverFile("sub/x.dat"), "1234");
        QVERIFY(QDir().mkpath(m_temp + "sub")); // the download can land, the install cannot
        startSession();
        QVERIFY(!download({ { "sub/x.dat", "1.1", 4 } }));
        const QStringList expected = kHeading
            + QStringList { "下载文件：sub/x.dat", "文件大小：1KB", "下载成功...", "开始更新...",
                  "错误：文件sub/x.dat下载失败", " " };
        QCOMPARE(m_view->log, expected);
        QVERIFY(!QFile::exists(m_program + "sub/x.dat"));
        QVERIFY(tableRows(m_db).isEmpty());
    }

    // A refused recording after an install: the file is in place, the block ends with the error
    // line; the failed change stays pending and, refused again at the next lookup, ends the walk.
    void recordingFails()
    {
        prepare();
        exec(m_db,
            "create trigger refuse before insert on updates when new.filename = 'r.dat' "
            "begin select raise(abort, 'refused'); end");
        writeFile(serverFile("r.dat"), "12345");
        writeFile(serverFile("s.dat"), "6");
        startSession();
        QVERIFY_THROWS_EXCEPTION(
            Exception, download({ { "r.dat", "1.1", 5 }, { "s.dat", "1.1", 1 } }));
        const QStringList expected = kHeading
            + QStringList { "下载文件：r.dat", "文件大小：1KB", "下载成功...", "开始更新...",
                  "更新完成", "错误：文件r.dat下载失败", " " };
        QCOMPARE(m_view->log, expected);
        QCOMPARE(readFile(m_program + "r.dat"), QByteArray("12345"));
        QVERIFY(tableRows(m_db).isEmpty());
        QVERIFY(!fetchedPaths().contains("RETR UPDATE/1.1/s.dat"));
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
        QVERIFY(download({ { "d.dat", "1.1", 2 }, { "d.dat", secondVer, 2 } }));
        QCOMPARE(fetchedPaths().filter("RETR ").size(), retrievals);
        QCOMPARE(tableRows(m_db), QStringList { "d.dat|" + secondVer + "|2|2024-05-01 10:20:30" });
    }

    // Without an open table the first lookup ends the walk with an error, before any fetch.
    void closedTableEndsTheWalk()
    {
        prepare();
        QFile::remove(m_db);
        startSession(false);
        QVERIFY_THROWS_EXCEPTION(Exception, download({ { "a.dat", "1.1", 1 } }));
        QCOMPARE(m_view->log, kHeading);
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
        const QByteArray ini = readFile(m_program + "upconfig.ini");
        startSession();
        m_session->Timer1Timer();
        // The version step marks its line, and the end of the pass marks it once more.
        QCOMPARE(m_view->steps, QList<int>({ 0, 1, 2, 3, 2 }));
        QVERIFY(m_view->logShown);
        QCOMPARE(m_view->boxes, QStringList());
        QCOMPARE(m_view->finished, !damaged);
        QCOMPARE(m_session->FFinished, !damaged);
        if (damaged) {
            QCOMPARE(readFile(m_program + "upconfig.ini"), ini);
            QVERIFY(!QFile::exists(m_record));
        } else {
            QCOMPARE(readFile(m_program + "upconfig.ini"),
                QByteArray("[UPDATE]\r\nVER=1.1\r\nPATH=1.1\r\nLastUpdate=2024-05-01\r\n"
                           "[COMMON]\r\nExename=\r\nDataVer=0\r\n"));
            QVERIFY(readFile(m_record).contains("Ver=1.1"));
        }
    }

    // A leave confirmed while a file comes in: no box, nothing recorded for that file, and the
    // program's end waits for the pass to return.
    void leaveDuringDownload()
    {
        FtpServerFixture::Options o;
        o.throttle = 64 * 1024;
        prepare(o);
        writeFile(serverFile("slow.dat"), QByteArray(1 << 20, 's'));
        writeFile(serverFile("UPDATE.XML"), adoList({ { "slow.dat", "1.1", 1 << 20 } }));
        startSession();
        bool asked = false;
        m_view->onProcessEvents = [&] {
            if (!asked && !m_view->positions.isEmpty() && m_view->positions.last() > 0) {
                asked = true;
                QVERIFY(m_session->FormCloseQuery()); // answered Yes: closing is allowed
                m_session->requestEnd();
            }
        };
        m_session->Timer1Timer();
        QVERIFY(asked);
        QCOMPARE(m_view->boxes, QStringList { "询问|升级尚未完成，确认要退出吗？" });
        QVERIFY(!m_session->FShowErrors);
        QVERIFY(!m_view->finished);
        QVERIFY(tableRows(m_db).isEmpty());
        QVERIFY(!QFile::exists(m_program + "slow.dat"));
        QVERIFY(m_view->quitCalls > 0);
    }
};

QTEST_GUILESS_MAIN(TestDownloadFiles)
#include "tst_download_files.moc"
