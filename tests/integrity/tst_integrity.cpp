// The pass against hostile servers, local attackers and unlucky users, with real pyftpdlib servers,
// real SQLite tables and real program folders: only what the release published is installed, the
// table and the updater's own files are never replaced, inputs are bounded, two runs never share
// a folder or a download, and what a killed run leaves is cleared.
#include "fixtures/ado_list.h"
#include "fixtures/jet_writer.h"
#include "fixtures/session_run.h"
#include "fixtures/walk_lines.h"
#include "release/file_names.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kInfoFailed = boxLine(MessageId::UpdateInfoFailed);
const QString kConfigUnreadable = boxLine(MessageId::ConfigUnreadable);
const QString kLockRefused = boxLine(MessageId::FolderNotLockable);

// Lets every user pass through the folders above a program folder (a QTemporaryDir is 0700), so
// a second user can reach it.
void openToAll(const QString& path)
{
    QVERIFY(QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther));
}

QStringList asNobody(const QStringList& command)
{
    return QStringList { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" }
    + command;
}

// The lines of the walk after its three heading lines.
QStringList walkLines(const RecordingView& view)
{
    return view.log.mid(3);
}

QByteArray bytesOf(qsizetype size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    char* const p = data.data();
    for (qsizetype i = 0; i < size; ++i)
        p[i] = char(seed + (i * 7 + i / 251) % 61);
    return data;
}

// A program folder at 1.0 with an empty table and a release 1.1 on a pyftpdlib server.
struct Release {
    std::unique_ptr<SessionRun> run = std::make_unique<SessionRun>();
    QList<ListRow> rows;

    explicit Release(const FtpServerOptions& options = {},
        const QByteArray& ini = "[UPDATE]\r\nVER=1.0\r\nLastUpdate=2020-01-01\r\nPATH=1.1\r\n"
                                "[COMMON]\r\nExename=\r\nDataVer=0\r\n")
    {
        run->serverOptions = options;
        run->serverOptions.logCommands = true;
        run->writeIni(ini);
        run->createTable();
        run->publish("UPDATE/1.1/Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
    }

    // A file of the release, listed with its true size unless `listedSize` says otherwise.
    void add(const QString& name, const QByteArray& bytes, qint64 listedSize = -2)
    {
        run->publish("UPDATE/1.1/" + name, bytes);
        rows << ListRow { name, QStringLiteral("1.1"),
            listedSize == -2 ? bytes.size() : listedSize };
    }
    // A record for a file the server does not need to have.
    void list(const QString& name, qint64 size) { rows << ListRow { name, "1.1", size }; }

    void start()
    {
        run->publish("UPDATE/1.1/UPDATE.XML", adoList(rows));
        run->start();
    }

    // The whole pass, as the first tick of the timer runs it.
    void pass() { run->session->Timer1Timer(); }
    // The pass against a server that may never stop sending: the user leaves after 30 s, so a
    // transfer that is not stopped cannot hang the test. Whether the pass ended before that.
    bool passEndsUnaided()
    {
        QElapsedTimer clock;
        clock.start();
        bool left = false;
        view().onNetworkWait = [this, &clock, &left] {
            if (clock.elapsed() > 30000 && !left) {
                left = true;
                run->closeRequest();
            }
        };
        pass();
        view().onNetworkWait = nullptr;
        return clock.elapsed() < 30000;
    }

    QString program(const QString& name = {}) const { return run->program(name); }
    // The folder the run downloads into.
    QString downloads(const QString& name = {}) const { return run->session->GetTempDir() + name; }
    RecordingView& view() { return run->view; }
    QStringList fetched() const { return run->fetchedFiles(); }
};

} // namespace

Q_DECLARE_METATYPE(FtpServerOptions)

class TestIntegrity : public QObject {
    Q_OBJECT
private slots:
    void receivedBytesMustMatchTheList_data();
    void receivedBytesMustMatchTheList();
    void versionFileAndListAreCapped_data();
    void versionFileAndListAreCapped();

    void secondRunOnTheFolderEndsAfterOneBox();
    void runLockBelongsToWriters_data();
    void runLockBelongsToWriters();
    void runsOnTwoFoldersShareNoDownload();

    void tableFilesAreNeverInstalled_data();
    void tableFilesAreNeverInstalled();
    void listedConfigurationIsInstalledAndWrittenBack();
    void configurationIsNeverWrittenThroughALink_data();
    void configurationIsNeverWrittenThroughALink();
    void configurationNamesArePlain_data();
    void configurationNamesArePlain();
    void windowsDeviceNamesFailAlone();
    void tableAndListInSubfoldersUpdate();
    void jetTableSeedsItsCompanionAndStaysUntouched();
    void unreadableJetTableFetchesEverythingOnce_data();
    void unreadableJetTableFetchesEverythingOnce();

    void overlongNamesAreRefusedBeforeUse_data();
    void overlongNamesAreRefusedBeforeUse();

    void fileInASubfolderInstalls();
    void staleStagingFilesAreRemoved();
    void laterDownloadNeverWritesIntoTheInstalledFile();
    void installRaceOfTheFolderOwner();

    void foreignDataConnectionFailsOnlyItsFile_data();
    void foreignDataConnectionFailsOnlyItsFile();
};

void TestIntegrity::receivedBytesMustMatchTheList_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<FtpServerOptions>("options");
    QTest::addColumn<qint64>("keptAtMost"); // bytes the download may leave in the temp folder

    FtpServerOptions oversize;
    oversize.oversize.insert("app.bin", 5000);
    QTest::newRow("5,010 bytes for a 10-byte file") << qint64(10) << oversize << qint64(5010);
    FtpServerOptions halfway;
    halfway.shortData.insert("app.bin", 50000);
    QTest::newRow("half of 100,000 bytes, then 226") << qint64(100000) << halfway << qint64(50000);
    FtpServerOptions endless;
    endless.endless << "app.bin";
    QTest::newRow("data without end") << qint64(10) << endless << qint64(1 << 20);
}

// The size test takes the bytes received too: a file that is not exactly what the list and the
// server promised is damaged, whatever the server's SIZE and 226 said; a transfer is stopped once
// it passes the promised size.
void TestIntegrity::receivedBytesMustMatchTheList()
{
    QFETCH(qint64, size);
    QFETCH(FtpServerOptions, options);
    QFETCH(qint64, keptAtMost);

    Release release(options);
    release.add("app.bin", bytesOf(size, 'a'));
    release.add("good.bin", "fine");
    writeFile(release.program("app.bin"), "installed");
    release.start();

    QVERIFY2(release.passEndsUnaided(), "the endless transfer was not stopped");

    QCOMPARE(walkLines(release.view()),
        damagedLines("app.bin", QString::number((size + 1023) / 1024))
            + installedLines("good.bin", "1"));
    QCOMPARE(readFile(release.program("app.bin")), QByteArray("installed"));
    QCOMPARE(release.run->tableRows("filename"), QStringList { "good.bin" });
    QVERIFY(!release.view().finished);
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.0"));
    QVERIFY(QFileInfo(release.downloads("app.bin")).size() <= keptAtMost);
}

void TestIntegrity::versionFileAndListAreCapped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("steps");
    QTest::newRow("version file without end") << "Ver.INI" << QList<int> { 0, 1 };
    // The pass marks the version line once more after a newer version was found.
    QTest::newRow("list without end") << "UPDATE.XML" << QList<int> { 0, 1, 2, 2 };
}

// A server that sends a version file or a list without end cannot fill the temp folder: the
// download stops at its cap and the pass ends with its failure box.
void TestIntegrity::versionFileAndListAreCapped()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, steps);
    FtpServerOptions options;
    options.endless << name;
    Release release(options);
    release.add("app.bin", "data");
    release.start();
    QVERIFY2(release.passEndsUnaided(), "the endless transfer was not stopped");

    QCOMPARE(release.view().boxes, QStringList { kInfoFailed });
    QCOMPARE(release.view().steps, steps);
    QVERIFY(QFileInfo(release.downloads(name)).size() <= 256 * 1024 * 1024);
    QVERIFY(release.fetched().isEmpty());
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.0"));
}

// A second start while a pass runs (nested here in the first pass's transfer, as a second process
// would run beside it) ends after one box and touches nothing; the first pass installs the whole
// file and records it once.
void TestIntegrity::secondRunOnTheFolderEndsAfterOneBox()
{
    FtpServerOptions options;
    options.throttle = 4 * 1024 * 1024;
    Release release(options);
    const QByteArray big = bytesOf(8 * 1024 * 1024, 'b');
    release.add("big.bin", big);
    release.start();

    std::unique_ptr<RecordingView> secondView;
    std::unique_ptr<UpdateSession> second;
    release.view().onProgress = [&](qint64 position) {
        if (second || position <= 0)
            return;
        secondView = std::make_unique<RecordingView>();
        second = std::make_unique<UpdateSession>(*secondView, release.run->fake.services());
        second->FormCreate(encryptedSettings(release.run->server->hostText(),
            release.run->server->user(), release.run->server->password()));
        second->FormShow(release.program());
        if (secondView->armed)
            second->Timer1Timer();
    };
    release.pass();

    QVERIFY(second);
    QCOMPARE(secondView->boxes, QStringList { boxLine(MessageId::FolderInUse) });
    QVERIFY(!secondView->armed);
    QCOMPARE(secondView->quitCalls, 1);
    QCOMPARE(release.run->tableHandles(), 1); // the first run's alone

    QVERIFY(release.view().finished);
    QVERIFY(readFile(release.program("big.bin")) == big);
    QCOMPARE(release.run->tableRows("filename"), QStringList { "big.bin" });

    // Once the first run has ended, the folder is free again.
    second.reset();
    release.run->session.reset();
    RecordingView thirdView;
    UpdateSession third(thirdView, release.run->fake.services());
    third.FormShow(release.program());
    QVERIFY(thirdView.boxes.isEmpty());
    QVERIFY(thirdView.armed);
}

void TestIntegrity::runLockBelongsToWriters_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("a reader holds the folder") << "reader" << QStringList();
    QTest::newRow("the lock file is a link") << "link" << QStringList { kLockRefused };
    QTest::newRow("the lock file has a second name") << "hardlink" << QStringList { kLockRefused };
}

// Who may only read the program folder cannot stop its updates by holding a lock on it; a lock
// file that leads elsewhere cannot be trusted to keep two runs apart, so it ends the run after one
// box, before anything is read or written.
void TestIntegrity::runLockBelongsToWriters()
{
    QFETCH(QString, plant);
    QFETCH(QStringList, boxes);
    Release release;
    release.add("app.bin", "new");
    const QString lockFile = release.program(".updater.lock");
    const QString other = release.run->other("other");
    writeFile(other, "someone's");
    QProcess holder;
    const auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    if (plant == "reader") {
        openToAll(QFileInfo(release.run->path()).path());
        openToAll(release.run->path());
        QStringList hold { "flock", "-x", "-n", release.run->path(), "-c", "echo held; exec cat" };
        if (::geteuid() == 0)
            hold = asNobody(hold);
        holder.start(hold.takeFirst(), hold);
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    } else if (plant == "link") {
        QVERIFY(QFile::link(other, lockFile));
    } else {
        QCOMPARE(
            ::link(QFile::encodeName(other).constData(), QFile::encodeName(lockFile).constData()),
            0);
    }
    release.start();
    QCOMPARE(release.view().boxes, boxes);
    QCOMPARE(release.view().armed, boxes.isEmpty());
    QCOMPARE(readFile(other), QByteArray("someone's"));
    if (!boxes.isEmpty()) {
        QCOMPARE(release.view().quitCalls, 1);
        QCOMPARE(release.run->tableHandles(), 0);
        return;
    }
    release.pass();
    QVERIFY(release.view().finished);
    QCOMPARE(readFile(release.program("app.bin")), QByteArray("new"));
}

// Two program folders updated at once by one user share the temp folder but no download: each
// installs its own release.
void TestIntegrity::runsOnTwoFoldersShareNoDownload()
{
    FtpServerOptions options;
    options.throttle = 2 * 1024 * 1024;
    Release first(options), second;
    second.run->fake.tempDir = first.run->fake.tempDir;
    const QByteArray firstBytes = bytesOf(2 * 1024 * 1024, 'f');
    const QByteArray secondBytes = bytesOf(1024 * 1024, 's');
    first.add("app.bin", firstBytes);
    second.add("app.bin", secondBytes);
    first.start();
    second.start();

    bool ran = false;
    first.view().onProgress = [&](qint64 position) {
        if (ran || position <= 0)
            return;
        ran = true;
        second.pass();
    };
    first.pass();

    QVERIFY(ran);
    QVERIFY(first.downloads() != second.downloads());
    QVERIFY(second.view().finished);
    QVERIFY(first.view().finished);
    QVERIFY(readFile(second.program("app.bin")) == secondBytes);
    QVERIFY(readFile(first.program("app.bin")) == firstBytes);
}

void TestIntegrity::tableFilesAreNeverInstalled_data()
{
    QTest::addColumn<QByteArray>("database"); // [COMMON] Database, empty: the default
    QTest::addColumn<QStringList>("names");
    QTest::newRow("main.dat and its companions")
        << QByteArray()
        << QStringList { "main.dat", "main.dat-wal", "main.dat-shm", "main.dat-journal" };
    QTest::newRow("other spellings of it")
        << QByteArray() << QStringList { "MAIN.DAT", "./main.dat", "main.dat.", "Main.Dat-WAL" };
    QTest::newRow("the configured table")
        << QByteArray("local.db") << QStringList { "local.db", "LOCAL.DB-journal" };
    QTest::newRow("the run lock's file")
        << QByteArray() << QStringList { ".updater.lock", "./.UPDATER.LOCK." };
    QTest::newRow("the companion of a table of another engine")
        << QByteArray()
        << QStringList { "main.dat.sqlite", "MAIN.DAT.SQLITE-wal", "main.dat.sqlite-shm",
               "main.dat.sqlite-journal" };
    QTest::newRow("a table in a subfolder, in any spelling")
        << QByteArray("data\\main.dat")
        << QStringList { "data/main.dat", "DATA\\Main.Dat", "data//./main.dat-wal",
               "data./main.dat", "data/main.dat.sqlite" };
}

// A release that lists the table's file (or a file SQLite keeps beside it) would replace the
// table under the updater: each such record fails alone, the table stays whole.
void TestIntegrity::tableFilesAreNeverInstalled()
{
    QFETCH(QByteArray, database);
    QFETCH(QStringList, names);
    QByteArray ini = "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nDataVer=0\r\n";
    if (!database.isEmpty())
        ini += "Database=" + database + "\r\n";
    Release release({}, ini);
    const QString table = database.isEmpty()
        ? "main.dat"
        : QString::fromLatin1(database).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!database.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(release.program(table)).absolutePath()));
        QVERIFY(QFile::rename(release.program("main.dat"), release.program(table)));
    }
    QStringList expected;
    for (const QString& name : names) {
        release.list(name, 0);
        expected << errorLines(name);
    }
    release.add("good.bin", "fine");
    expected << installedLines("good.bin", "1");
    release.start();
    release.pass();

    QCOMPARE(walkLines(release.view()), expected);
    QCOMPARE(
        release.fetched(), QStringList({ "SIZE UPDATE/1.1/good.bin", "RETR UPDATE/1.1/good.bin" }));
    QCOMPARE(SqliteDb(release.program(table), false).rows("select filename from updates"),
        QStringList { "good.bin" });
    QVERIFY(!release.view().finished);
}

// A release may ship a new upconfig.ini: it is installed, and the version is then written into
// the installed file, not into the copy read at the start.
void TestIntegrity::listedConfigurationIsInstalledAndWrittenBack()
{
    Release release;
    const QByteArray shipped = "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n; shipped with 1.1\r\n"
                               "[COMMON]\r\nExename=\r\nDataVer=0\r\nNewKey=from the release\r\n";
    release.add("upconfig.ini", shipped);
    release.start();
    release.pass();

    QVERIFY(release.view().finished);
    const QByteArray installed = readFile(release.program("upconfig.ini"));
    QVERIFY2(installed.contains("; shipped with 1.1\r\n"), installed.constData());
    QVERIFY(installed.contains("NewKey=from the release\r\n"));
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));
    QCOMPARE(release.run->iniValue("LastUpdate"), QStringLiteral("2024-05-01"));
}

void TestIntegrity::configurationIsNeverWrittenThroughALink_data()
{
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("link") << false;
    QTest::newRow("second name (hard link)") << true;
}

// The folder's owner puts a link to another file in place of upconfig.ini during the download:
// the write-back is refused (the pass's failure box), and neither the link nor the file it leads
// to changes. A second name of another file is written as a file of its own: the other file keeps
// its content.
void TestIntegrity::configurationIsNeverWrittenThroughALink()
{
    QFETCH(bool, hardLink);
    Release release;
    release.add("app.bin", "new");
    const QString ini = release.program("upconfig.ini");
    const QString other = release.run->other("other.ini");
    const QByteArray someones = "[UPDATE]\r\nVER=0.1\r\n; someone's\r\n";
    writeFile(other, someones);
    release.run->fake.afterInstall = [&](const QString&) {
        QVERIFY(QFile::remove(ini));
        if (hardLink)
            QCOMPARE(
                ::link(QFile::encodeName(other).constData(), QFile::encodeName(ini).constData()),
                0);
        else
            QVERIFY(QFile::link(other, ini));
    };
    release.start();
    release.pass();

    QVERIFY(release.view().finished);
    QCOMPARE(readFile(other), someones);
    if (hardLink) {
        QVERIFY(release.view().boxes.isEmpty());
        QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));
        struct stat st { };
        QCOMPARE(::lstat(QFile::encodeName(ini).constData(), &st), 0);
        QCOMPARE(int(st.st_nlink), 1);
        return;
    }
    QCOMPARE(release.view().boxes, QStringList { kInfoFailed });
    QVERIFY(QFileInfo(ini).isSymLink());
    QCOMPARE(readFile(ini), someones);
    QVERIFY(!QFileInfo::exists(release.run->record()));
}

void TestIntegrity::configurationNamesArePlain_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::newRow("Filever with a folder") << QByteArray("[UPDATE]\r\nFilever=../../victim\r\n");
    QTest::newRow("FileXML with a drive") << QByteArray("[UPDATE]\r\nFileXML=C:list\r\n");
    QTest::newRow("Database elsewhere") << QByteArray("[COMMON]\r\nDatabase=/etc/app.db\r\n");
    QTest::newRow("Database in the parent") << QByteArray("[COMMON]\r\nDatabase=..\\main.dat\r\n");
    QTest::newRow("Database on a drive") << QByteArray("[COMMON]\r\nDatabase=C:\\x\r\n");
    QTest::newRow("Database on a share") << QByteArray("[COMMON]\r\nDatabase=\\\\server\\x\r\n");
    QTest::newRow("Database a device") << QByteArray("[COMMON]\r\nDatabase=NUL\r\n");
    QTest::newRow("FileXML below a parent")
        << QByteArray("[UPDATE]\r\nFileXML=lists\\..\\..\\UPDATE\r\n");
}

// The names of upconfig.ini are joined to the temp and program folders: a folder part makes the
// configuration unreadable, the program ends after the box, and nothing is opened.
void TestIntegrity::configurationNamesArePlain()
{
    QFETCH(QByteArray, ini);
    Release release({}, ini);
    release.start();
    QCOMPARE(release.view().boxes, QStringList { kConfigUnreadable });
    QVERIFY(!release.view().armed);
    QCOMPARE(release.view().quitCalls, 1);
    // The names keep their defaults: the table opened is the program folder's main.dat, and
    // nothing on the server is asked for, not even by a tick of the timer now.
    QCOMPARE(release.run->tableHandles(), 1);
    release.pass();
    QCOMPARE(release.run->logins(), 0);
    QCOMPARE(release.view().boxes, QStringList { kConfigUnreadable });
}

// Windows opens a device for these names in any folder and with any extension: each such record
// fails alone, on every platform, so that a release behaves the same everywhere.
void TestIntegrity::windowsDeviceNamesFailAlone()
{
    Release release;
    QVERIFY(QDir().mkpath(release.program("sub")));
    QStringList expected;
    for (const QString name : { "NUL", "con.txt", "sub/COM1.log", "Lpt9", "aux .x", "CONOUT$" }) {
        release.add(name, "device");
        expected << errorLines(name);
    }
    release.add("nul2.txt", "a plain file");
    expected << installedLines("nul2.txt", "1");
    release.start();
    release.pass();

    QCOMPARE(walkLines(release.view()), expected);
    QCOMPARE(
        release.fetched(), QStringList({ "SIZE UPDATE/1.1/nul2.txt", "RETR UPDATE/1.1/nul2.txt" }));
    QCOMPARE(release.run->tableRows("filename"), QStringList { "nul2.txt" });
    QVERIFY(!release.view().finished);
}

// The table in a subfolder of the program folder and the list in a subfolder of the release, as
// installations of the system this one replaces have them: the update runs as with plain names,
// the list lands in the same subfolder of the private temp folder, and a listed file of the
// table's name in its folder is refused.
void TestIntegrity::tableAndListInSubfoldersUpdate()
{
    const QByteArray ini
        = "[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\nFileXML=lists\\UPDATE\r\n"
          "Filever=meta/Ver\r\n[COMMON]\r\nDataVer=0\r\nDatabase=data\\main.dat\r\n";
    for (const bool listsTheTable : { false, true }) {
        Release release({}, ini);
        QVERIFY(QDir().mkpath(release.program("data")));
        QVERIFY(QFile::rename(release.program("main.dat"), release.program("data/main.dat")));
        QVERIFY(QDir().mkpath(release.program("sub")));
        release.run->publish(
            "UPDATE/1.1/meta/Ver.INI", "[COMM]\r\nVER=1.1\r\nLastUpdate=2024-05-01\r\n");
        release.add("app.bin", bytesOf(5000, 'a'));
        release.add("sub/b.txt", "in a subfolder");
        if (listsTheTable)
            release.add("Data\\MAIN.DAT", "not a table");
        release.run->publish("UPDATE/1.1/lists/UPDATE.XML", adoList(release.rows));
        release.run->start();
        QCOMPARE(openHandles(release.program("data/main.dat")), 1);
        release.pass();

        QCOMPARE(release.view().boxes, QStringList());
        QCOMPARE(release.view().finished, !listsTheTable);
        QCOMPARE(release.run->iniValue("VER"), listsTheTable ? "1.0" : "1.1");
        QCOMPARE(readFile(release.program("app.bin")), bytesOf(5000, 'a'));
        QCOMPARE(readFile(release.program("sub/b.txt")), QByteArray("in a subfolder"));
        QCOMPARE(SqliteDb(release.program("data/main.dat"), false)
                     .rows("select filename from updates order by filename"),
            (QStringList { "app.bin", "sub/b.txt" }));
        QVERIFY(QFileInfo(release.downloads("lists/UPDATE.XML")).isFile());
        QVERIFY(QFileInfo(release.downloads("meta/Ver.INI")).isFile());
        QVERIFY(!QFileInfo::exists(release.program("lists")));
        QVERIFY(!QFileInfo::exists(release.program("main.dat")));
        QVERIFY(!release.fetched().contains("RETR UPDATE/1.1/Data\\MAIN.DAT"));
    }
}

namespace {

const QDateTime kJetDate(QDate(2019, 3, 4), QTime(5, 6, 7), Qt::UTC);

// A release 1.1 of four files; `jetRows` records what the old system installed, written as a
// Jet 4 main.dat by the test writer in place of the SQLite table.
void publishFourFiles(Release& release)
{
    for (const char* name : { "a.bin", "b.bin", "c.bin", "d.bin" })
        release.add(QString::fromLatin1(name), bytesOf(3000, name[0]));
}

} // namespace

// An installation of the system this one replaces: its main.dat is a Jet 4 database whose
// updates table records a.bin and b.bin at 1.1 and c.bin at 1.0. The first run makes the companion
// main.dat.sqlite from it and fetches only c.bin (newer) and d.bin (not recorded); main.dat is
// byte for byte what it was; a second run over the same release fetches nothing.
void TestIntegrity::jetTableSeedsItsCompanionAndStaysUntouched()
{
    Release release;
    QVERIFY(QFile::remove(release.program("main.dat")));
    writeJetUpdatesFile(release.program("main.dat"),
        { { "a.bin", "1.1", 3000, kJetDate, {} }, { "b.bin", "1.1", 3000, kJetDate, {} },
            { "c.bin", "1.0", 2000, kJetDate, {} } });
    const QByteArray jetBytes = readFile(release.program("main.dat"));
    publishFourFiles(release);
    release.start();
    release.pass();

    QVERIFY(release.view().finished);
    QCOMPARE(release.fetched(),
        QStringList({ "SIZE UPDATE/1.1/c.bin", "RETR UPDATE/1.1/c.bin", "SIZE UPDATE/1.1/d.bin",
            "RETR UPDATE/1.1/d.bin" }));
    QCOMPARE(readFile(release.program("c.bin")), bytesOf(3000, 'c'));
    QVERIFY(!QFileInfo::exists(release.program("a.bin")));
    QCOMPARE(readFile(release.program("main.dat")), jetBytes);
    SqliteDb companion(release.program("main.dat.sqlite"), false);
    QCOMPARE(companion.rows("select filename, ver, filesize from updates order by filename"),
        (QStringList { "a.bin|1.1|3000", "b.bin|1.1|3000", "c.bin|1.1|3000", "d.bin|1.1|3000" }));
    QCOMPARE(companion.rows("select createdate from updates where filename = 'a.bin'"),
        QStringList { "2019-03-04 05:06:07" });
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));

    // The same release again, from 1.0: the companion is used as it is, not seeded again.
    release.run->session.reset();
    release.run->writeIni("[UPDATE]\r\nVER=1.0\r\nPATH=1.1\r\n[COMMON]\r\nDataVer=0\r\n");
    const qsizetype fetchedBefore = release.fetched().size();
    release.run->start();
    release.pass();
    QVERIFY(release.view().finished);
    QCOMPARE(release.fetched().size(), fetchedBefore);
    QCOMPARE(readFile(release.program("main.dat")), jetBytes);
}

void TestIntegrity::unreadableJetTableFetchesEverythingOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("no table updates") << "other table";
    QTest::newRow("a column missing") << "no ver";
    QTest::newRow("damaged after its header") << "damaged";
}

// Where the Jet file's table cannot be read, the companion starts empty: every listed file is
// fetched once and the update completes; the Jet file stays as it was.
void TestIntegrity::unreadableJetTableFetchesEverythingOnce()
{
    QFETCH(QString, kind);
    Release release;
    const QString jet = release.program("main.dat");
    QVERIFY(QFile::remove(jet));
    const std::vector<JetUpdatesRow> rows { { "a.bin", "1.1", 3000, kJetDate, {} } };
    if (kind == QLatin1String("other table")) {
        writeJetUpdatesFile(jet, rows, QStringLiteral("versions"));
    } else if (kind == QLatin1String("no ver")) {
        writeJetUpdatesFile(jet, rows, QStringLiteral("updates"), QStringLiteral("ver"));
    } else {
        writeJetUpdatesFile(jet, rows);
        QByteArray bytes = readFile(jet);
        // The header page stays; every later page is noise.
        char* const p = bytes.data();
        for (qsizetype i = 4096; i < bytes.size(); ++i)
            p[i] = char((i * 131) % 251);
        writeFile(jet, bytes);
    }
    const QByteArray jetBytes = readFile(jet);
    publishFourFiles(release);
    release.start();
    release.pass();

    QVERIFY(release.view().finished);
    QCOMPARE(release.fetched().size(), 8);
    QCOMPARE(readFile(release.program("a.bin")), bytesOf(3000, 'a'));
    QCOMPARE(readFile(jet), jetBytes);
    QCOMPARE(SqliteDb(release.program("main.dat.sqlite"), false)
                 .rows("select filename from updates order by filename"),
        (QStringList { "a.bin", "b.bin", "c.bin", "d.bin" }));
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));
}

void TestIntegrity::overlongNamesAreRefusedBeforeUse_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("256-byte name") << QString(256, 'n');
    QTest::newRow("86 CJK characters (258 bytes)") << QString(86, QChar(0x6587));
    QTest::newRow("100,000 characters") << QString(100000, 'm');
    QTest::newRow("1,000,000 characters") << QString(1000000, 'w');
    QString deep;
    for (int i = 0; i < 21; ++i)
        deep += QString(200, QChar('a' + i)) + '/';
    QTest::newRow("path over 4,096 bytes") << deep + "x";
}

// A name the platform cannot hold is refused before anything about it is sent, and the log shows
// it cut short; the connection serves the files after it as before.
void TestIntegrity::overlongNamesAreRefusedBeforeUse()
{
    QFETCH(QString, name);
    Release release;
    release.list(name, 10);
    release.add("good.bin", "fine");
    release.start();
    QElapsedTimer clock;
    clock.start();
    release.pass();
    qInfo("pass with the long name: %lld ms", qint64(clock.elapsed()));

    const QString shown = loggedFileName(name);
    QVERIFY(shown.size() <= 301);
    QCOMPARE(walkLines(release.view()), errorLines(shown) + installedLines("good.bin", "1"));
    QCOMPARE(
        release.fetched(), QStringList({ "SIZE UPDATE/1.1/good.bin", "RETR UPDATE/1.1/good.bin" }));
    QCOMPARE(release.run->tableRows("filename"), QStringList { "good.bin" });
}

// A listed file in a subfolder is downloaded into the same subfolder of the private temp folder
// (made there as needed) and installed where that folder exists in the program folder; no
// folder is ever made in the program folder.
void TestIntegrity::fileInASubfolderInstalls()
{
    Release release;
    QVERIFY(QDir().mkpath(release.program("sub")));
    release.add("sub/x.txt", "in a subfolder");
    release.add("missing/y.txt", "no such folder here");
    release.start();
    release.pass();

    const QStringList notInstalled { logLine(LogLineId::Downloading, "missing/y.txt"),
        logLine(LogLineId::FileSize, "1"), logLine(LogLineId::Downloaded),
        logLine(LogLineId::Installing), logLine(LogLineId::DownloadFailed, "missing/y.txt"),
        logLine(LogLineId::FileEnd) };
    QCOMPARE(walkLines(release.view()), installedLines("sub/x.txt", "1") + notInstalled);
    QCOMPARE(readFile(release.program("sub/x.txt")), QByteArray("in a subfolder"));
    QCOMPARE(readFile(release.downloads("sub/x.txt")), QByteArray("in a subfolder"));
    QVERIFY(!QFileInfo::exists(release.program("missing")));
    QCOMPARE(release.run->tableRows("filename"), QStringList { "sub/x.txt" });
}

// A run killed during an install leaves a staging file beside the target; the next pass removes
// those of its own naming and leaves every other file alone.
void TestIntegrity::staleStagingFilesAreRemoved()
{
    Release release;
    QVERIFY(QDir().mkpath(release.program("sub")));
    writeFile(release.program(".app.bin.~updQ1w2E3"), QByteArray(300000, 's'));
    writeFile(release.program("sub/.x.txt.~updZ9y8X7"), QByteArray(1000, 's'));
    writeFile(release.program(".app.bin.keep"), "the user's");
    writeFile(release.program("notes.~updQ1w2E3"), "the user's");
    release.add("sub/x.txt", "new");
    release.start();
    release.pass();

    QVERIFY(release.view().finished);
    QStringList left = QDir(release.program()).entryList(QDir::Files | QDir::Hidden);
    left.erase(std::remove_if(left.begin(), left.end(),
                   [](const QString& name) { return name.startsWith("main.dat-"); }), // WAL files
        left.end());
    left.sort();
    QCOMPARE(left,
        QStringList(
            { ".app.bin.keep", ".updater.lock", "main.dat", "notes.~updQ1w2E3", "upconfig.ini" }));
    QCOMPARE(QDir(release.program("sub")).entryList(QDir::Files | QDir::Hidden),
        QStringList { "x.txt" });
}

// Where the temp folder shares the program folder's file system, the installed file is the
// downloaded copy under a second name. The next release's download of that file makes a new copy:
// a damaged transfer (stopped at the listed size) leaves the installed file as it was.
void TestIntegrity::laterDownloadNeverWritesIntoTheInstalledFile()
{
    Release release;
    release.add("app.bin", "version one");
    release.start();
    release.pass();
    QVERIFY(release.view().finished);
    QCOMPARE(readFile(release.program("app.bin")), QByteArray("version one"));
    struct stat installed { };
    struct stat downloaded { };
    QCOMPARE(::stat(QFile::encodeName(release.program("app.bin")).constData(), &installed), 0);
    QCOMPARE(::stat(QFile::encodeName(release.downloads("app.bin")).constData(), &downloaded), 0);
    QCOMPARE(installed.st_ino, downloaded.st_ino); // one file: what this test is about

    // Release 1.2 lists app.bin with the old size, and the server sends more than that.
    release.run->session.reset();
    release.run->publish("UPDATE/1.1/Ver.INI", "[COMM]\r\nVER=1.2\r\nLastUpdate=2024-06-01\r\n");
    release.run->publish("UPDATE/1.1/app.bin", "version two, longer");
    release.rows = { ListRow { "app.bin", "1.2", 11 } };
    release.start();
    release.pass();

    const QStringList lines = walkLines(release.view());
    QCOMPARE(lines.mid(lines.lastIndexOf(logLine(LogLineId::Downloading, "app.bin"))),
        damagedLines("app.bin", "1"));
    QCOMPARE(readFile(release.program("app.bin")), QByteArray("version one"));
    QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));
}

// Root updates a program folder that nobody owns, while nobody swaps a link to a root-only file
// over each staging file of the install the moment it appears: the root-only file keeps its owner
// and content, and the program file is the new one (recorded) or the old one (its failure shown).
void TestIntegrity::installRaceOfTheFolderOwner()
{
    if (::geteuid() != 0)
        QSKIP("the race is another user's against root's pass: it needs root to set up");
    Release release;
    // Downloads on another file system are copied beside the target: the widest window.
    QTemporaryDir shm(QStringLiteral("/dev/shm/integrity-XXXXXX"));
    if (shm.isValid())
        release.run->fake.tempDir = shm.path() + "/";
    openToAll(QFileInfo(release.run->path()).path());
    QCOMPARE(QProcess::execute("chown", { "-R", "nobody:nogroup", release.run->path() }), 0);
    const QString secret = release.run->other("secret");
    writeFile(secret, "root only");
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
    writeFile(release.program("app.bin"), "old");
    QCOMPARE(::chown(QFile::encodeName(release.program("app.bin")).constData(), 65534, 65534), 0);
    const QByteArray big = bytesOf(8 * 1024 * 1024, 'r');
    release.add("app.bin", big);

    QProcess racer;
    racer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command
        = asNobody({ STAGING_RACER, release.run->path(), ".app.bin.~upd", secret, "60" });
    racer.start(command.first(), command.mid(1));
    QVERIFY(racer.waitForReadyRead(10000));
    QCOMPARE(racer.readLine().trimmed(), QByteArray("ready"));
    const auto stop = qScopeGuard([&] {
        racer.kill();
        racer.waitForFinished(5000);
    });
    release.start();
    release.pass();

    struct stat victim { };
    QCOMPARE(::lstat(QFile::encodeName(secret).constData(), &victim), 0);
    QCOMPARE(victim.st_uid, uid_t(0));
    QCOMPARE(victim.st_mode & 07777, mode_t(0600));
    QCOMPARE(readFile(secret), QByteArray("root only"));
    struct stat installed { };
    QCOMPARE(::lstat(QFile::encodeName(release.program("app.bin")).constData(), &installed), 0);
    QVERIFY(S_ISREG(installed.st_mode));
    QCOMPARE(installed.st_uid, uid_t(65534));
    const bool replaced = readFile(release.program("app.bin")) == big;
    if (!replaced)
        QCOMPARE(readFile(release.program("app.bin")), QByteArray("old"));
    QCOMPARE(release.run->tableRows("filename").contains("app.bin"), replaced);
    QCOMPARE(release.view().log.contains(logLine(LogLineId::DownloadFailed, "app.bin")), !replaced);
}

void TestIntegrity::foreignDataConnectionFailsOnlyItsFile_data()
{
    // The server's data ports, in order: 1 the version file, 2 the list, 3 a.bin, 4 b.bin (and
    // after that b.bin's second try, then c.bin).
    QTest::addColumn<QList<int>>("racedPorts");
    QTest::newRow("b.bin raced once") << QList<int> { 4 };
    QTest::newRow("b.bin raced on both tries") << QList<int> { 4, 5 };
}

// Another local user (nobody, from 127.0.0.2) connects to the active-mode data port before the
// server: that connection is refused and the file is fetched once more over a fresh login.
// Raced once, it installs; raced twice, that file alone fails and the files after it install.
void TestIntegrity::foreignDataConnectionFailsOnlyItsFile()
{
    QFETCH(QList<int>, racedPorts);
    FtpServerOptions options;
    options.raceData = "#!/bin/sh\necho owned\n";
    options.racePorts = racedPorts;
    Release release(options);
    const QByteArray a = bytesOf(3000, 'a');
    const QByteArray b = bytesOf(70000, 'b');
    const QByteArray c = bytesOf(5000, 'c');
    release.add("a.bin", a);
    release.add("b.bin", b);
    release.add("c.bin", c);
    release.start();
    release.pass();

    const bool retried = racedPorts.size() == 1;
    QCOMPARE(walkLines(release.view()),
        installedLines("a.bin", "3")
            + (retried ? installedLines("b.bin", "69") : errorLines("b.bin"))
            + installedLines("c.bin", "5"));
    QCOMPARE(readFile(release.program("a.bin")), a);
    QCOMPARE(readFile(release.program("c.bin")), c);
    QCOMPARE(release.fetched(),
        QStringList({ "SIZE UPDATE/1.1/a.bin", "RETR UPDATE/1.1/a.bin", "SIZE UPDATE/1.1/b.bin",
            "RETR UPDATE/1.1/b.bin", "RETR UPDATE/1.1/b.bin", "SIZE UPDATE/1.1/c.bin",
            "RETR UPDATE/1.1/c.bin" }));
    const QStringList recorded = release.run->tableRows(QStringLiteral("filename"));
    if (retried) {
        QCOMPARE(readFile(release.program("b.bin")), b);
        QCOMPARE(recorded, (QStringList { "a.bin", "b.bin", "c.bin" }));
        QVERIFY(release.view().finished);
        QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.1"));
    } else {
        QVERIFY(!QFileInfo::exists(release.program("b.bin")));
        QCOMPARE(recorded, (QStringList { "a.bin", "c.bin" }));
        QVERIFY(!release.view().finished);
        QCOMPARE(release.run->iniValue("VER"), QStringLiteral("1.0"));
    }
}

QTEST_GUILESS_MAIN(TestIntegrity)
#include "tst_integrity.moc"
