// The platform's file services against real folders, other processes and things another user can
// plant: the private temp folder, the lock on a program folder, the path limits.
#include "fixtures/test_files.h"
#include "fixtures/test_skip.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sets (or, with a null value, removes) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

const QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

bool isPrivateFolderOfOurs(const QString& path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() && info.ownerId() == ::geteuid()
        && (info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser))
        == kPrivate;
}

QString tempDir()
{
    return QString::fromStdString(platform::tempDir());
}

struct stat statOf(const QString& path)
{
    struct stat st { };
    if (::stat(path.toLocal8Bit().constData(), &st) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    return st;
}

} // namespace

class TestPlatformFiles : public QObject {
    Q_OBJECT
private slots:
    void tempDirPrefersTheRuntimeFolder();
    void tempDirSkipsAnUnsafeRuntimeFolder_data();
    void tempDirSkipsAnUnsafeRuntimeFolder();
    void tempDirTakenNameGivesAFreshFolder_data();
    void tempDirTakenNameGivesAFreshFolder();

    void folderLockKeepsASecondRunOut();
    void folderLockDiesWithItsProcess();
    void folderLockOfAMissingFolderFails();

    void stagingOfAKilledCopyIsRemovedNextTime();
    void onlyStagingFilesAreRemoved();
    void runningProgramIsReplacedByRename();
    void installWritesTheDataOnce_data();
    void installWritesTheDataOnce();

    void recordPlaceOfAUser_data();
    void recordPlaceOfAUser();
    void recordPlaceIsNeverSteered_data();
    void recordPlaceIsNeverSteered();

    void pathLimits_data();
    void pathLimits();
};

void TestPlatformFiles::tempDirPrefersTheRuntimeFolder()
{
    QTemporaryDir runtime, base;
    QVERIFY(QFile::setPermissions(runtime.path(), kPrivate));
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8() + "/");
    ScopedEnv tmp("TMPDIR", base.path().toUtf8());

    const QString expected = runtime.path() + "/updater/";
    QCOMPARE(tempDir(), expected);
    QVERIFY(isPrivateFolderOfOurs(expected));
    QCOMPARE(tempDir(), expected); // already there: fine
    QVERIFY(QDir(base.path()).isEmpty()); // nothing made in the shared temp folder
}

void TestPlatformFiles::tempDirSkipsAnUnsafeRuntimeFolder_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("runtime folder open to others") << "open runtime";
    QTest::newRow("a link at runtime/updater") << "link";
    QTest::newRow("a file at runtime/updater") << "file";
    QTest::newRow("a relative runtime folder") << "relative";
}

// A runtime folder that is not this user's alone is passed over for the usual temp folder.
void TestPlatformFiles::tempDirSkipsAnUnsafeRuntimeFolder()
{
    QFETCH(QString, plant);
    QTemporaryDir runtime, base, elsewhere;
    QVERIFY(QFile::setPermissions(runtime.path(), kPrivate));
    QVERIFY(QFile::setPermissions(elsewhere.path(), kPrivate));
    QByteArray runtimeEnv = runtime.path().toUtf8();
    if (plant == "open runtime")
        QVERIFY(
            QFile::setPermissions(runtime.path(), kPrivate | QFile::ReadOther | QFile::ExeOther));
    else if (plant == "link")
        QVERIFY(QFile::link(elsewhere.path(), runtime.filePath("updater")));
    else if (plant == "file")
        writeFile(runtime.filePath("updater"), "x");
    else
        runtimeEnv = "relative/run";
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtimeEnv);
    ScopedEnv tmp("TMPDIR", base.path().toUtf8());

    const QString expected = base.path() + "/updater-" + QString::number(::geteuid()) + "/";
    QCOMPARE(tempDir(), expected);
    QVERIFY(isPrivateFolderOfOurs(expected));
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void TestPlatformFiles::tempDirTakenNameGivesAFreshFolder_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("folder open to others") << "open";
    QTest::newRow("link to a private folder") << "link";
    QTest::newRow("plain file") << "file";
    QTest::newRow("folder of another user") << "foreign";
}

// Another user who creates /tmp/updater-<uid> first (or a link, or a file there) cannot stop the
// updates: a fresh private folder is taken, the plant is left alone, and later runs reuse it.
void TestPlatformFiles::tempDirTakenNameGivesAFreshFolder()
{
    QFETCH(QString, plant);
    QTemporaryDir base, target;
    ScopedEnv xdg("XDG_RUNTIME_DIR", QByteArray());
    ScopedEnv tmp("TMPDIR", base.path().toUtf8());
    const QString prefix = "updater-" + QString::number(::geteuid());
    const QString usual = base.filePath(prefix);
    QVERIFY(QFile::setPermissions(target.path(), kPrivate));

    if (plant == "open") {
        QVERIFY(QDir().mkdir(usual));
        QVERIFY(QFile::setPermissions(usual, kPrivate | QFile::ReadOther | QFile::ExeOther));
    } else if (plant == "link") {
        QVERIFY(QFile::link(target.path(), usual));
    } else if (plant == "file") {
        writeFile(usual, "x");
    } else {
        QVERIFY(QDir().mkdir(usual));
        QVERIFY(QFile::setPermissions(usual, kPrivate));
        if (::geteuid() != 0 || QProcess::execute("chown", { "nobody", usual }) != 0)
            QSKIP("only root can hand a folder to another user");
    }
    const QFileInfo before(usual);
    const auto beforeOwner = before.ownerId();
    const auto beforePermissions = before.permissions();

    const QString first = tempDir();
    QVERIFY2(first.startsWith(base.path() + "/" + prefix + "-"), qPrintable(first));
    QCOMPARE(first.size(), (base.path() + "/" + prefix + "-XXXXXX/").size());
    QVERIFY(isPrivateFolderOfOurs(first));
    QCOMPARE(tempDir(), first); // the next run finds its own folder again
    QCOMPARE(
        QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(),
        2);

    const QFileInfo after(usual);
    QCOMPARE(after.ownerId(), beforeOwner);
    QCOMPARE(after.permissions(), beforePermissions);
    QVERIFY(QDir(target.path()).isEmpty());

    // A folder of that pattern that is not ours is no folder to reuse.
    QVERIFY(QDir(first).removeRecursively());
    QVERIFY(QDir().mkdir(first));
    QVERIFY(QFile::setPermissions(first, kPrivate | QFile::ReadOther | QFile::ExeOther));
    const QString second = tempDir();
    QVERIFY(second != first);
    QVERIFY(isPrivateFolderOfOurs(second));
}

void TestPlatformFiles::folderLockKeepsASecondRunOut()
{
    QTemporaryDir program;
    auto first = platform::tryLockFolder(program.path().toStdString());
    QVERIFY(first);
    // A second run, even in the same process, finds the folder taken.
    QVERIFY(!platform::tryLockFolder(program.path().toStdString()));
    QVERIFY(!platform::tryLockFolder((program.path() + "/").toStdString()));
    // Another folder is free.
    QTemporaryDir other;
    QVERIFY(platform::tryLockFolder(other.path().toStdString()));
    first.reset();
    QVERIFY(platform::tryLockFolder(program.path().toStdString()));
    // Nothing is written into the program folder.
    QVERIFY(QDir(program.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A run that is killed leaves no lock behind.
void TestPlatformFiles::folderLockDiesWithItsProcess()
{
    QTemporaryDir program;
    QProcess holder;
    // util-linux flock(1) takes the same kind of lock on the folder and holds it itself (-o: the
    // command, a cat waiting for its input, holds none), until it is killed.
    holder.start("flock", { "-o", "-x", program.path(), "cat" });
    if (!holder.waitForStarted(5000))
        SKIP_MISSING_TOOL("flock(1) is not installed (util-linux, from scripts/setup-deps)");
    bool taken = false;
    for (int i = 0; i < 400 && !taken; ++i) {
        taken = !platform::tryLockFolder(program.path().toStdString());
        if (!taken)
            QTest::qWait(25);
    }
    QVERIFY(taken);
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    holder.closeWriteChannel(); // the orphaned cat ends too
    // flock(1) forks cat before the child closes its copy of the locked descriptor: a kill that
    // comes right after the lock was seen may leave that copy open for a moment.
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = platform::tryLockFolder(program.path().toStdString()) != nullptr;
        if (!free)
            QTest::qWait(25);
    }
    QVERIFY(free);
}

void TestPlatformFiles::folderLockOfAMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY_THROWS_EXCEPTION(
        platform::PlatformError, platform::tryLockFolder(dir.filePath("gone").toStdString()));
}

// A copy killed part way leaves its staging file beside the target; the next run's clean-up
// removes it and leaves the target as it was.
void TestPlatformFiles::stagingOfAKilledCopyIsRemovedNextTime()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("source.fifo");
    QVERIFY(::mkfifo(fifo.toUtf8().constData(), 0600) == 0);
    const QString target = dir.filePath("program/app.bin");
    writeFile(target, "installed");

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        try {
            platform::copyFileOver(fifo.toStdString(), target.toStdString());
        } catch (...) {
        }
        ::_exit(0);
    }
    // The writer's end stays open, so the copy waits for more after these bytes.
    QFile writer(fifo);
    QVERIFY(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QCOMPARE(writer.write(QByteArray(100000, 'n')), qint64(100000));
    QString staging;
    for (int i = 0; i < 200 && staging.isEmpty(); ++i) {
        const QStringList names
            = QDir(dir.filePath("program")).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : names)
            if (name != "app.bin")
                staging = name;
        if (staging.isEmpty())
            QTest::qWait(25);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(staging.startsWith(".app.bin.~upd"), qPrintable(staging));
    QCOMPARE(staging.size(), QString(".app.bin.~updXXXXXX").size());

    QCOMPARE(platform::removeStaleStagingFiles(dir.filePath("program").toStdString()), 1);
    QCOMPARE(QDir(dir.filePath("program")).entryList(QDir::Files | QDir::Hidden),
        QStringList { "app.bin" });
    QCOMPARE(readFile(target), QByteArray("installed"));
}

void TestPlatformFiles::onlyStagingFilesAreRemoved()
{
    QTemporaryDir dir, outside;
    const QString d = dir.path() + "/";
    writeFile(d + ".a.txt.~updAb12Z9", "stale");
    writeFile(d + ".~upd.~updq1w2e3", "stale");
    writeFile(d + "a.txt.~updAb12Z9", "user's: no leading dot");
    writeFile(d + ".a.txt.Ab12Z9", "user's: no mark");
    writeFile(d + ".a.txt.~updAb12Z", "user's: five characters");
    writeFile(d + ".a.txt.~updAb1-Z9", "user's: not letters or digits");
    writeFile(outside.filePath("victim"), "elsewhere");
    QVERIFY(QFile::link(outside.filePath("victim"), d + ".link.~updAb12Z9"));
    QVERIFY(QDir().mkdir(d + ".dir.~updAb12Z9"));
    writeFile(d + "sub/.b.~updAb12Z9", "below: not this call's");

    QCOMPARE(platform::removeStaleStagingFiles(dir.path().toStdString()), 2);
    QStringList left
        = QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    QCOMPARE(left,
        QStringList({ ".a.txt.Ab12Z9", ".a.txt.~updAb1-Z9", ".a.txt.~updAb12Z", ".dir.~updAb12Z9",
            ".link.~updAb12Z9", "a.txt.~updAb12Z9", "sub" }));
    QCOMPARE(readFile(outside.filePath("victim")), QByteArray("elsewhere"));
    QVERIFY(QFileInfo::exists(d + "sub/.b.~updAb12Z9"));
    QCOMPARE(platform::removeStaleStagingFiles(dir.filePath("missing").toStdString()), 0);
}

// A running program's file is replaced by a rename: the program runs on from its old file, the
// next start gets the new one.
void TestPlatformFiles::runningProgramIsReplacedByRename()
{
    QTemporaryDir dir;
    const QString program = dir.filePath("running");
    QVERIFY(QFile::copy("/bin/sleep", program));
    QProcess running;
    running.start(program, { "30" });
    QVERIFY(running.waitForStarted(5000));
    writeFile(dir.filePath("new"), "#!/bin/sh\necho new\n");

    platform::copyFileOver(dir.filePath("new").toStdString(), program.toStdString());
    QCOMPARE(readFile(program), QByteArray("#!/bin/sh\necho new\n"));
    QVERIFY(QFileInfo(program).permissions() & QFile::ExeOwner); // the old file's permissions
    QCOMPARE(running.state(), QProcess::Running);
    running.kill();
    running.waitForFinished(5000);
}

void TestPlatformFiles::installWritesTheDataOnce_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("shared"); // the installed file is the source itself, under a new name
    QTest::newRow("new file, same file system") << "new" << true;
    QTest::newRow("replaced file, same file system") << "replace" << true;
    QTest::newRow("source with a second name") << "second name" << false;
    QTest::newRow("source on another file system") << "other fs" << false;
}

// On the target's file system the downloaded file becomes the installed one without a copy of
// its data, and stays in place; a source that already has another name, or lies on another file
// system, is copied.
void TestPlatformFiles::installWritesTheDataOnce()
{
    QFETCH(QString, situation);
    QFETCH(bool, shared);
    QTemporaryDir dir;
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkdir(program));
    const QString target = program + "/app.bin";
    QString source = dir.filePath("download.bin");
    std::unique_ptr<QTemporaryDir> elsewhere;
    if (situation == "other fs") {
        elsewhere = std::make_unique<QTemporaryDir>("/dev/shm/install-XXXXXX");
        if (!elsewhere->isValid() || statOf(elsewhere->path()).st_dev == statOf(program).st_dev)
            QSKIP("no second file system here (/dev/shm)");
        source = elsewhere->filePath("download.bin");
    }
    writeFile(source, "new content");
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner));
    if (situation == "second name")
        QVERIFY(::link(QFile::encodeName(source).constData(),
                    QFile::encodeName(dir.filePath("other name")).constData())
            == 0);
    if (situation == "replace") {
        writeFile(target, "old content");
        QVERIFY(QFile::setPermissions(
            target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));
    }

    platform::copyFileOver(source.toStdString(), target.toStdString());

    QCOMPARE(readFile(target), QByteArray("new content"));
    QCOMPARE(readFile(source), QByteArray("new content"));
    const struct stat installed = statOf(target);
    const struct stat downloaded = statOf(source);
    QCOMPARE(
        installed.st_dev == downloaded.st_dev && installed.st_ino == downloaded.st_ino, shared);
    QCOMPARE(installed.st_mode & 07777, mode_t(situation == "replace" ? 0740 : 0600));
    QCOMPARE(int(downloaded.st_nlink), situation == "second name" || shared ? 2 : 1);
    QCOMPARE(QDir(program).entryList(QDir::Files | QDir::Hidden), QStringList { "app.bin" });
}

void TestPlatformFiles::recordPlaceOfAUser_data()
{
    QTest::addColumn<bool>("stateHome"); // XDG_STATE_HOME set
    QTest::newRow("XDG_STATE_HOME") << true;
    QTest::newRow("~/.local/state") << false;
}

// A user who may not write /var/lib gets a per-user record of the same layout, and a successful
// update can write it; root keeps the machine-wide one.
void TestPlatformFiles::recordPlaceOfAUser()
{
    QFETCH(bool, stateHome);
    if (::geteuid() == 0) {
        QProcess probe;
        probe.start(RECORD_PROBE, {});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(
            probe.readAllStandardOutput().trimmed(), QByteArray("/var/lib/karvo/registry.ini"));
    }
    QTemporaryDir home;
    QVERIFY(QFile::setPermissions(home.path(), kPrivate | QFile::ReadOther | QFile::ExeOther));
    QStringList command { "env", "-i", "HOME=" + home.path() };
    if (stateHome)
        command << "XDG_STATE_HOME=" + home.filePath("state");
    command << RECORD_PROBE << "write";
    if (::geteuid() == 0) {
        // As nobody, who may write neither /var/lib nor anything but this home folder.
        if (QProcess::execute("chown", { "nobody", home.path() }) != 0)
            QSKIP("cannot hand a folder to nobody");
        command = QStringList { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" }
            + command;
    } else if (QFileInfo("/var/lib").isWritable()) {
        QSKIP("this user may write /var/lib");
    }
    QProcess probe;
    probe.start(command.takeFirst(), command);
    QVERIFY(probe.waitForFinished(20000));
    QVERIFY2(probe.exitCode() == 0, probe.readAllStandardError().constData());
    const QString expected = stateHome ? home.filePath("state/karvo/registry.ini")
                                       : home.filePath(".local/state/karvo/registry.ini");
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput().trimmed()), expected);
    QCOMPARE(
        readFile(expected), QByteArray("[HKEY_LOCAL_MACHINE\\software\\KARVO]\r\nVer=1.1\r\n"));
}

void TestPlatformFiles::recordPlaceIsNeverSteered_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("link to a secret") << "link";
    QTest::newRow("hard link to a secret") << "hardlink";
    QTest::newRow("folder at the record's name") << "folder";
    QTest::newRow("folder others may write to") << "open folder";
    QTest::newRow("folder of another user") << "foreign folder";
    QTest::newRow("link in place of the folder") << "folder link";
}

// What another user may have planted at the record's place is refused, and nothing is read
// through it or written into it.
void TestPlatformFiles::recordPlaceIsNeverSteered()
{
    QFETCH(QString, plant);
    QTemporaryDir dir;
    const QString folder = dir.filePath("karvo");
    const QString record = folder + "/registry.ini";
    const QString secret = dir.filePath("secret");
    writeFile(secret, "root only");
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::setPermissions(folder, kPrivate | QFile::ReadOther | QFile::ExeOther));

    if (plant == "link") {
        QVERIFY(QFile::link(secret, record));
    } else if (plant == "hardlink") {
        QVERIFY(::link(secret.toUtf8().constData(), record.toUtf8().constData()) == 0);
    } else if (plant == "folder") {
        QVERIFY(QDir().mkdir(record));
    } else if (plant == "open folder") {
        QVERIFY(QFile::setPermissions(
            folder, kPrivate | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    } else if (plant == "foreign folder") {
        if (::geteuid() != 0 || QProcess::execute("chown", { "nobody", folder }) != 0)
            QSKIP("only root can hand a folder to another user");
    } else {
        QVERIFY(QDir(folder).removeRecursively());
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), folder));
    }
    QVERIFY_THROWS_EXCEPTION(
        platform::PlatformError, platform::prepareRecordFile(record.toStdString()));
    QCOMPARE(readFile(secret), QByteArray("root only"));

    // A clean place is prepared: the folder is made, readable by everyone.
    const QString fresh = dir.filePath("lib/karvo/registry.ini");
    platform::prepareRecordFile(fresh.toStdString());
    QCOMPARE(QFileInfo(dir.filePath("lib/karvo")).permissions()
            & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
        kPrivate | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(!QFileInfo::exists(fresh));
}

void TestPlatformFiles::pathLimits_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fits");
    const QString base = "/opt/app/";
    QTest::newRow("plain") << base + "a.txt" << true;
    QTest::newRow("255-byte name") << base + QString(255, 'n') << true;
    QTest::newRow("256-byte name") << base + QString(256, 'n') << false;
    QTest::newRow("85 CJK characters (255 bytes)") << base + QString(85, QChar(0x7A0B)) << true;
    QTest::newRow("86 CJK characters (258 bytes)") << base + QString(86, QChar(0x7A0B)) << false;
    QTest::newRow("long folder part") << base + QString(256, 'd') + "/x" << false;
    QString path = "/";
    while (path.size() < 4095 - 101)
        path += QString(100, 'p') + "/";
    path += QString(4095 - path.size(), 'f');
    QTest::newRow("4,095-byte path") << path << true;
    QTest::newRow("4,096-byte path") << path + "f" << false;
    QTest::newRow("a million characters") << base + QString(1000000, 'm') << false;
}

void TestPlatformFiles::pathLimits()
{
    QFETCH(QString, path);
    QFETCH(bool, fits);
    QCOMPARE(platform::pathFits(path.toStdString()), fits);
}

QTEST_GUILESS_MAIN(TestPlatformFiles)
#include "tst_platform_files.moc"
