// The platform's file services against real folders, other processes and things another user can
// plant or swap while they run: the private temp folder, the lock on a program folder, the install
// copy, the record's place, the path limits, the file for a secret.
#include "compat/qt_compat.h"
#include "fixtures/test_files.h"
#include "fixtures/test_skip.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>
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

// The run lock's file in a program folder, by the name a user sees.
const QString kLockFile = QStringLiteral(".updater.lock");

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

// `command` run as nobody (root only): setpriv with nobody's ids and no other groups.
QStringList asNobody(const QStringList& command)
{
    return QStringList { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" }
    + command;
}

const QFile::Permissions kOpenToAll
    = kPrivate | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

QByteArray bytesOfSize(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    char* const p = data.data();
    for (qsizetype i = 0; i < size; ++i)
        p[i] = char('a' + i % 23);
    return data;
}

struct stat lstatOf(const QString& path)
{
    struct stat st { };
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0)
        qFatal("cannot lstat %s", qPrintable(path));
    return st;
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
    void folderLockIsNotHeldByReaders();
    void folderLockFileMustBeAPlainFile_data();
    void folderLockFileMustBeAPlainFile();

    void stagingOfAKilledCopyIsRemovedNextTime();
    void onlyStagingFilesAreRemoved();
    void runningProgramIsReplacedByRename();
    void installWritesTheDataOnce_data();
    void installWritesTheDataOnce();
    void installTakesNoLinkForItsTarget();
    void installNeverPassesALinkBelowTheProgramFolder_data();
    void installNeverPassesALinkBelowTheProgramFolder();
    void installReachesRealSubfolders_data();
    void installReachesRealSubfolders();
    void syncFileDataTakesOnlyARegularFile_data();
    void syncFileDataTakesOnlyARegularFile();
    void installRaceTouchesNoOtherFile_data();
    void installRaceTouchesNoOtherFile();

    void recordPlaceOfAUser_data();
    void recordPlaceOfAUser();
    void recordPlaceIsNeverSteered_data();
    void recordPlaceIsNeverSteered();
    void perUserPlacesAreCheckedAllTheWayUp_data();
    void perUserPlacesAreCheckedAllTheWayUp();

    void pathLimits_data();
    void pathLimits();

    void privateFileIsItsOwnersAlone_data();
    void privateFileIsItsOwnersAlone();
    void privateFileNeverTakesAName_data();
    void privateFileNeverTakesAName();
    void privateFileIsRemovedWhenItsWriteFails();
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
    // Nothing but the lock file is written into the program folder, and only its owner may open
    // it (so hold the lock).
    QCOMPARE(QDir(program.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { kLockFile });
    QCOMPARE(lstatOf(program.filePath(kLockFile)).st_mode & 07777, mode_t(0600));
}

// A run that is killed leaves no lock behind.
void TestPlatformFiles::folderLockDiesWithItsProcess()
{
    QTemporaryDir program;
    QVERIFY(platform::tryLockFolder(program.path().toStdString())); // makes the lock file
    QProcess holder;
    // util-linux flock(1) takes the same kind of lock on the lock file and holds it itself (-o:
    // the command, a cat waiting for its input, holds none), until it is killed.
    holder.start("flock", { "-o", "-x", program.filePath(kLockFile), "cat" });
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

// A user who may only read the program folder cannot hold its lock: flock(1) on the folder itself
// (or on the lock file, which it cannot open) stops no update, while a second run of ours is still
// kept out.
void TestPlatformFiles::folderLockIsNotHeldByReaders()
{
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), kOpenToAll));
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkdir(program));
    QVERIFY(QFile::setPermissions(program, kOpenToAll));
    const bool root = ::geteuid() == 0;
    // As root the reader is nobody; otherwise this user, who holds the folder the same way.
    QStringList hold { "flock", "-x", "-n", program, "-c", "echo held; exec cat" };
    if (root)
        hold = asNobody(hold);
    QProcess holder;
    holder.start(hold.takeFirst(), hold);
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    const auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(5000);
    });

    auto lock = platform::tryLockFolder(program.toStdString());
    QVERIFY2(lock, "a reader's flock on the folder stopped the run");
    QVERIFY(!platform::tryLockFolder(program.toStdString()));
    if (root) {
        const QString lockFile = program + "/" + kLockFile;
        QCOMPARE(
            QProcess::execute("setpriv", asNobody({ "flock", "-x", "-n", lockFile, "true" }).mid(1))
                == 0,
            false);
        QCOMPARE(lstatOf(lockFile).st_uid, uid_t(0)); // the folder is root's
        QCOMPARE(lstatOf(lockFile).st_mode & 07777, mode_t(0600));
    }
}

void TestPlatformFiles::folderLockFileMustBeAPlainFile_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("link to another file") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("second name of another file") << "hardlink";
    QTest::newRow("folder") << "folder";
    QTest::newRow("FIFO") << "fifo";
}

// What a user who may write the folder put at the lock file's name is never locked, opened
// through, or changed: the run cannot be kept apart from another, so it is refused.
void TestPlatformFiles::folderLockFileMustBeAPlainFile()
{
    QFETCH(QString, plant);
    QTemporaryDir dir;
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkdir(program));
    const QString lockFile = program + "/" + kLockFile;
    const QString other = dir.filePath("other");
    writeFile(other, "someone's");
    QVERIFY(QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QByteArray lockName = QFile::encodeName(lockFile);
    if (plant == "link")
        QVERIFY(QFile::link(other, lockFile));
    else if (plant == "dangling")
        QVERIFY(QFile::link(dir.filePath("missing"), lockFile));
    else if (plant == "hardlink")
        QCOMPARE(::link(QFile::encodeName(other).constData(), lockName.constData()), 0);
    else if (plant == "folder")
        QVERIFY(QDir().mkdir(lockFile));
    else
        QCOMPARE(::mkfifo(lockName.constData(), 0600), 0);

    QVERIFY_THROWS_EXCEPTION(
        platform::PlatformError, platform::tryLockFolder(program.toStdString()));
    QCOMPARE(readFile(other), QByteArray("someone's"));
    QCOMPARE(lstatOf(other).st_mode & 07777, mode_t(0604));
    QVERIFY(!QFileInfo::exists(dir.filePath("missing")));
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
    QTest::addColumn<bool>("synced"); // the source was synced beforehand (SourceData::Synced)
    QTest::newRow("new file, same file system") << "new" << true << false;
    QTest::newRow("replaced file, same file system") << "replace" << true << false;
    QTest::newRow("source with a second name") << "second name" << false << false;
    QTest::newRow("source on another file system") << "other fs" << false << false;
    QTest::newRow("new file, source synced") << "new" << true << true;
    QTest::newRow("replaced file, source synced") << "replace" << true << true;
    QTest::newRow("source with a second name, synced") << "second name" << false << true;
    QTest::newRow("source on another file system, synced") << "other fs" << false << true;
}

// On the target's file system the downloaded file becomes the installed one without a copy of
// its data, and stays in place; a source that already has another name, or lies on another file
// system, is copied. A source synced beforehand is installed the same way, the replaced file's
// permissions included.
void TestPlatformFiles::installWritesTheDataOnce()
{
    QFETCH(QString, situation);
    QFETCH(bool, shared);
    QFETCH(bool, synced);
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

    if (synced)
        QVERIFY(platform::syncFileData(source.toStdString()));
    platform::copyFileOver(source.toStdString(), target.toStdString(), platform::FolderSync::Now,
        synced ? platform::SourceData::Synced : platform::SourceData::Unsynced);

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

// A link at the target's name is replaced by the new file, as a missing file would be: the file
// it leads to keeps its content, and gives the new file neither its owner nor its permissions.
void TestPlatformFiles::installTakesNoLinkForItsTarget()
{
    QTemporaryDir dir;
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkdir(program));
    const QString other = dir.filePath("other");
    writeFile(other, "someone's");
    QVERIFY(QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner));
    if (::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
    const QString target = program + "/app.bin";
    QVERIFY(QFile::link(other, target));
    const QString source = dir.filePath("download.bin");
    writeFile(source, "new content");
    QVERIFY(QFile::setPermissions(source,
        kOpenToAll & ~(QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther)));

    platform::copyFileOver(source.toStdString(), target.toStdString());

    const struct stat installed = lstatOf(target);
    QVERIFY(S_ISREG(installed.st_mode));
    QCOMPARE(readFile(target), QByteArray("new content"));
    QCOMPARE(installed.st_mode & 07777, mode_t(0644));
    QCOMPARE(installed.st_uid, ::geteuid());
    QCOMPARE(readFile(other), QByteArray("someone's"));
    QCOMPARE(lstatOf(other).st_mode & 07777, mode_t(0600));
}

void TestPlatformFiles::installNeverPassesALinkBelowTheProgramFolder_data()
{
    QTest::addColumn<QString>("link"); // where the link to the outside folder is planted
    QTest::addColumn<QString>("name"); // the name the list gives
    QTest::addColumn<bool>("locked"); // whether the run holds the program folder's lock
    QTest::addColumn<QString>("level"); // the level the refusal names ("": not checked)
    struct Row {
        const char* row;
        const char* link;
        const char* name;
        bool locked;
        const char* level;
    };
    const Row rows[] = {
        { "first level, the target's folder", "sub", "sub/x.dll", true, "sub" },
        { "first level, a folder below it", "sub", "sub/inner/x.dll", true, "sub" },
        { "middle level", "a/sub", "a/sub/inner/x.dll", true, "a/sub" },
        { "below a real folder", "a/sub", "a/sub/x.dll", true, "a/sub" },
        { "first level, spelled with ./ and //", "sub", ".//sub/./inner//x.dll", true, "sub" },
        { "the target's folder, no lock held", "sub", "sub/x.dll", false, "" },
    };
    for (const Row& r : rows)
        QTest::newRow(r.row) << QString(r.link) << QString(r.name) << r.locked << QString(r.level);
}

// Whoever may write the program folder can plant a link as a folder of a listed name: an install
// through it would write outside the program folder. Every level below the locked folder is
// opened without following a link; without the lock (no program folder known), the target's own
// folder is. The stale staging files of such a folder are not touched either, nor is any file
// written there by a whole-content write.
void TestPlatformFiles::installNeverPassesALinkBelowTheProgramFolder()
{
    QFETCH(QString, link);
    QFETCH(QString, name);
    QFETCH(bool, locked);
    QFETCH(QString, level);
    QTemporaryDir dir, outside;
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkpath(program + "/a"));
    std::unique_ptr<platform::FolderLock> lock;
    if (locked) {
        // As the updater asks for it: the folder with a separator at its end.
        lock = platform::tryLockFolder((program + "/").toStdString());
        QVERIFY(lock);
    }
    const QStringList outsideFiles { "x.dll", ".x.dll.~updAb12Z9", "inner/x.dll",
        "inner/.x.dll.~updAb12Z9" };
    for (const QString& file : outsideFiles)
        writeFile(outside.filePath(file), "not the updater's");
    QVERIFY(QFile::link(outside.path(), program + "/" + link));
    const QString source = dir.filePath("x.dll");
    writeFile(source, "from the list");
    const QString target = program + "/" + name;
    const QString folder = target.left(target.lastIndexOf('/'));

    QString error;
    try {
        platform::copyFileOver(source.toStdString(), target.toStdString());
    } catch (const platform::PlatformError& e) {
        error = QString::fromStdString(e.what());
    }
    bool written = true;
    try {
        platform::replaceFileContent(target.toStdString(), "from the list");
    } catch (const platform::PlatformError&) {
        written = false;
    }
    const int removed = platform::removeStaleStagingFiles(folder.toStdString());

    // What is outside first: a refusal that still wrote or removed there is no refusal.
    for (const QString& file : outsideFiles)
        QCOMPARE(readFile(outside.filePath(file)), QByteArray("not the updater's"));
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(outside.path()).entryList(all, QDir::Name),
        QStringList({ ".x.dll.~updAb12Z9", "inner", "x.dll" }));
    QCOMPARE(QDir(outside.filePath("inner")).entryList(all, QDir::Name),
        QStringList({ ".x.dll.~updAb12Z9", "x.dll" }));
    QCOMPARE(int(lstatOf(source).st_nlink), 1); // no second name of the download anywhere
    QVERIFY(S_ISLNK(lstatOf(program + "/" + link).st_mode));
    QVERIFY2(!error.isEmpty(), "installed through the link");
    QVERIFY2(!written, "written whole through the link");
    QCOMPARE(removed, 0);
    if (!level.isEmpty())
        QVERIFY2(error.endsWith(": " + level + " is a link"), qPrintable(error));
}

void TestPlatformFiles::installReachesRealSubfolders_data()
{
    QTest::addColumn<QString>("name"); // the name the list gives
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("linkedProgram"); // the program folder is asked for through a link
    QTest::newRow("name without a folder part") << "x.dll" << true << false;
    QTest::newRow("real nested folder") << "a/sub/x.dll" << true << false;
    QTest::newRow("real nested folder, spelled with ./ and //")
        << "./a//sub/x.dll" << true << false;
    QTest::newRow("program folder reached through a link") << "a/sub/x.dll" << true << true;
    QTest::newRow("real nested folder, no lock held") << "a/sub/x.dll" << false << false;
}

// Real folders below the program folder take their files, and lose their stale staging files;
// a link above the program folder (the administrator's, not a listed name's) is no level of it.
void TestPlatformFiles::installReachesRealSubfolders()
{
    QFETCH(QString, name);
    QFETCH(bool, locked);
    QFETCH(bool, linkedProgram);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("real/a/sub")));
    QString program = dir.filePath("real");
    if (linkedProgram) {
        QVERIFY(QFile::link(program, dir.filePath("linked")));
        program = dir.filePath("linked");
    }
    std::unique_ptr<platform::FolderLock> lock;
    if (locked) {
        lock = platform::tryLockFolder((program + "/").toStdString());
        QVERIFY(lock);
    }
    const QString target = program + "/" + name;
    const QString folder = target.left(target.lastIndexOf('/'));
    const QString real = QFileInfo(dir.filePath("real/" + name)).absolutePath();
    writeFile(real + "/.x.dll.~updAb12Z9", "left by a killed run");
    writeFile(real + "/x.dll", "old");
    const QString source = dir.filePath("x.dll");
    writeFile(source, "from the list");

    QCOMPARE(platform::removeStaleStagingFiles(folder.toStdString()), 1);
    platform::copyFileOver(source.toStdString(), target.toStdString());
    QCOMPARE(readFile(real + "/x.dll"), QByteArray("from the list"));
    QCOMPARE(platform::replaceFileContent(target.toStdString(), "written whole"),
        platform::ContentWrite::Written);
    QCOMPARE(readFile(real + "/x.dll"), QByteArray("written whole"));
    QStringList left = QDir(real).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    left.removeAll(kLockFile);
    QCOMPARE(left, QStringList { "x.dll" });
}

void TestPlatformFiles::syncFileDataTakesOnlyARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("synced"); // else PlatformError
    QTest::newRow("regular file") << "file" << true;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("link to a regular file") << "link" << false;
    QTest::newRow("FIFO without a writer") << "fifo" << false;
    QTest::newRow("folder") << "folder" << false;
}

// Only a regular file under the very name given is synced: a link is not followed to what it
// leads to, and a FIFO put at the name is refused rather than waited on.
void TestPlatformFiles::syncFileDataTakesOnlyARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, synced);
    QTemporaryDir dir;
    const QString path = dir.filePath("download.bin");
    const QString other = dir.filePath("other.bin");
    writeFile(other, "someone's");
    if (kind == "file")
        writeFile(path, "new content");
    else if (kind == "link")
        QVERIFY(QFile::link(other, path));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));

    if (synced) {
        QVERIFY(platform::syncFileData(path.toStdString()));
        QCOMPARE(readFile(path), QByteArray("new content"));
    } else {
        QVERIFY_THROWS_EXCEPTION(
            platform::PlatformError, platform::syncFileData(path.toStdString()));
    }
}

void TestPlatformFiles::installRaceTouchesNoOtherFile_data()
{
    QTest::addColumn<bool>("copied"); // the download is copied (it has a second name) or linked
    QTest::newRow("copy beside the target") << true;
    QTest::newRow("second name of the download") << false;
}

// Root installs into a folder that nobody owns, while nobody swaps a link to a root-only file
// over the staging file the moment it appears: the root-only file keeps its owner, permissions and
// content, and each install either puts the new file in place or fails with the old one left.
void TestPlatformFiles::installRaceTouchesNoOtherFile()
{
    QFETCH(bool, copied);
    if (::geteuid() != 0)
        QSKIP("the race is another user's against root's install: it needs root to set up");
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), kOpenToAll));
    const QString program = dir.filePath("program");
    QVERIFY(QDir().mkdir(program));
    QCOMPARE(QProcess::execute("chown", { "nobody:nogroup", program }), 0);
    const QString secret = dir.filePath("secret");
    writeFile(secret, "root only");
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
    const QString target = program + "/app.bin";
    const QByteArray fresh = bytesOfSize(copied ? 8 << 20 : 64 << 10);

    QProcess racer;
    racer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command = asNobody({ STAGING_RACER, program, ".app.bin.~upd", secret, "60" });
    racer.start(command.first(), command.mid(1));
    QVERIFY(racer.waitForReadyRead(10000));
    QCOMPARE(racer.readLine().trimmed(), QByteArray("ready"));
    const auto stop = qScopeGuard([&] {
        racer.kill();
        racer.waitForFinished(5000);
    });

    QElapsedTimer clock;
    clock.start();
    int attempts = 0;
    int refused = 0;
    for (; attempts < 200 && clock.elapsed() < 10000 && refused < 20; ++attempts) {
        writeFile(target, "old");
        QCOMPARE(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
        const QString source = dir.filePath("download.bin");
        QFile::remove(source);
        writeFile(source, fresh);
        // A download with a second name is copied, not linked.
        if (copied)
            QCOMPARE(::link(QFile::encodeName(source).constData(),
                         QFile::encodeName(dir.filePath("second name")).constData()),
                0);
        bool installed = true;
        try {
            platform::copyFileOver(source.toStdString(), target.toStdString());
        } catch (const platform::PlatformError&) {
            installed = false;
            ++refused;
        }
        const struct stat victim = lstatOf(secret);
        QCOMPARE(victim.st_uid, uid_t(0));
        QCOMPARE(victim.st_gid, gid_t(0));
        QCOMPARE(victim.st_mode & 07777, mode_t(0600));
        QCOMPARE(readFile(secret), QByteArray("root only"));
        const struct stat now = lstatOf(target);
        QVERIFY2(S_ISREG(now.st_mode), "the target is no regular file");
        QVERIFY(readFile(target) == (installed ? fresh : QByteArray("old")));
        QCOMPARE(now.st_uid, uid_t(65534));
        if (copied)
            QFile::remove(dir.filePath("second name"));
    }
    qInfo("%d installs, %d refused after the staging file was swapped", attempts, refused);
    // Without a swap this test would show nothing: the copy gives the racer time enough.
    if (copied)
        QVERIFY2(refused > 0, "the racer never got in");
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
        probe.start(RECORD_PROBE, QStringList());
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
    QTest::newRow("link above the folder") << "link above";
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
    } else if (plant == "folder link") {
        QVERIFY(QDir(folder).removeRecursively());
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), folder));
    }
    // Above the folder: "up" leads to the folder's parent through a link.
    const QString up = dir.filePath("up");
    QVERIFY(QFile::link(dir.path(), up));
    const QString asked = plant == "link above" ? up + "/karvo/registry.ini" : record;
    QVERIFY_THROWS_EXCEPTION(
        platform::PlatformError, platform::prepareRecordFile(asked.toStdString()));
    QCOMPARE(readFile(secret), QByteArray("root only"));

    // A clean place is prepared: the folder is made, readable by everyone.
    const QString fresh = dir.filePath("lib/karvo/registry.ini");
    platform::prepareRecordFile(fresh.toStdString());
    QCOMPARE(QFileInfo(dir.filePath("lib/karvo")).permissions()
            & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
        kPrivate | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(!QFileInfo::exists(fresh));
}

void TestPlatformFiles::perUserPlacesAreCheckedAllTheWayUp_data()
{
    QTest::addColumn<QString>("place"); // runtime: XDG_RUNTIME_DIR; tmpdir: TMPDIR; state:
                                        // XDG_STATE_HOME of the record
    QTest::addColumn<QString>("level"); // what the folder above the asked one is
    QTest::addColumn<bool>("taken");
    for (const char* place : { "runtime", "tmpdir", "state" }) {
        const QString p = QString::fromLatin1(place);
        QTest::addRow("%s: plain folders", place) << p << "plain" << true;
        QTest::addRow("%s: sticky folder open to all above ours", place) << p << "sticky" << true;
        QTest::addRow("%s: link on the way", place) << p << "link" << false;
        QTest::addRow("%s: folder of another user on the way", place) << p << "foreign" << false;
        QTest::addRow("%s: group may write a folder on the way", place) << p << "group" << false;
        QTest::addRow("%s: all may write a folder on the way", place) << p << "world" << false;
    }
}

// The per-user places come from the environment: a folder above them that another user may
// change (a link, a folder of theirs, one they may write) lets that user swap the whole path, so
// such a place is passed over for the next one, as a place that is no private folder is.
void TestPlatformFiles::perUserPlacesAreCheckedAllTheWayUp()
{
    QFETCH(QString, place);
    QFETCH(QString, level);
    QFETCH(bool, taken);
    const bool root = ::geteuid() == 0;
    if (place == "state" && !root)
        QSKIP("the per-user record is nobody's here, and only root can run as nobody");
    if (level == "foreign" && !root)
        QSKIP("only root can hand a folder to another user");
    // The record is looked up as nobody, the temp folder as this user; a third user owns the
    // foreign folder.
    const uid_t user = place == "state" ? 65534 : ::geteuid();
    const QByteArray owner = QByteArray::number(user);
    QTemporaryDir dir, safe;
    QVERIFY(QFile::setPermissions(dir.path(), kOpenToAll));
    const auto chownTo = [](const QString& path, const QByteArray& id) {
        return QProcess::execute("chown", { id + ":" + id, path }) == 0;
    };
    // dir/above/asked, or dir/above -> dir/real/asked for the link.
    const QString above = dir.filePath("above");
    const QString asked = above + "/asked";
    QString real = above;
    if (level == "link") {
        real = dir.filePath("real");
        QVERIFY(QFile::link(real, above));
    }
    QVERIFY(QDir().mkpath(real + "/asked"));
    QVERIFY(QFile::setPermissions(real + "/asked", place == "runtime" ? kPrivate : kOpenToAll));
    if (root)
        QVERIFY(chownTo(real + "/asked", owner));
    const QByteArray aboveMode = level == "sticky" ? "1777"
        : level == "group"                         ? "0775"
        : level == "world"                         ? "0777"
                                                   : "0755";
    QCOMPARE(QProcess::execute("chmod", { aboveMode, real }), 0);
    if (level == "foreign")
        QVERIFY(chownTo(real, "12345"));

    if (place == "state") {
        const QString home = dir.filePath("home");
        QVERIFY(QDir().mkdir(home));
        QVERIFY(chownTo(home, owner));
        QProcess probe;
        const QStringList command = asNobody(
            { "env", "-i", "HOME=" + home, "XDG_STATE_HOME=" + asked + "/state", RECORD_PROBE });
        probe.start(command.first(), command.mid(1));
        QVERIFY(probe.waitForFinished(20000));
        QVERIFY2(probe.exitCode() == 0, probe.readAllStandardError().constData());
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput().trimmed()),
            taken ? asked + "/state/karvo/registry.ini"
                  : home + "/.local/state/karvo/registry.ini");
        return;
    }
    QVERIFY(QFile::setPermissions(safe.path(), kPrivate));
    ScopedEnv xdg("XDG_RUNTIME_DIR", place == "runtime" ? asked.toUtf8() : QByteArray());
    ScopedEnv tmp("TMPDIR", place == "runtime" ? safe.path().toUtf8() : asked.toUtf8());
    const QString got = tempDir();
    const QString expected
        = place == "runtime" ? asked + "/updater/" : asked + "/updater-" + owner + "/";
    if (taken) {
        QCOMPARE(got, expected);
    } else {
        // The runtime folder gives way to $TMPDIR, $TMPDIR to /tmp.
        QVERIFY2(!got.startsWith(dir.path()), qPrintable(got));
        if (place == "runtime")
            QVERIFY2(got.startsWith(safe.path() + "/"), qPrintable(got));
        else
            QVERIFY2(got.startsWith("/tmp/updater-" + owner), qPrintable(got));
    }
    QVERIFY(isPrivateFolderOfOurs(got));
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

void TestPlatformFiles::privateFileIsItsOwnersAlone_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 0") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 0277: takes the owner's write") << 0277;
    QTest::newRow("umask 0777: takes everything") << 0777;
}

// Mode 0600 from the file's first instant, whatever the umask lets through or takes away.
void TestPlatformFiles::privateFileIsItsOwnersAlone()
{
    QFETCH(int, mask);
    QTemporaryDir dir;
    const QString path = dir.filePath("minisign.key");
    const mode_t old = ::umask(mode_t(mask));
    const auto restore = qScopeGuard([old] { ::umask(old); });

    platform::createPrivateFile(path.toStdString(), "untrusted comment: secret\nRWQ=\n");

    const struct stat st = lstatOf(path);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(readFile(path), QByteArray("untrusted comment: secret\nRWQ=\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "minisign.key" });
}

void TestPlatformFiles::privateFileNeverTakesAName_data()
{
    QTest::addColumn<QString>("kind"); // what is at the name before
    QTest::newRow("a file") << "file";
    QTest::newRow("a private file") << "private";
    QTest::newRow("a link to someone's file") << "link";
    QTest::newRow("a link that leads nowhere") << "dangling";
    QTest::newRow("a link to a folder") << "folder link";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a FIFO") << "fifo";
}

// Whatever is at the name, the call fails and nothing is written anywhere: not into a file there,
// not through a link into the file it leads to, not at the name a dangling link gives.
void TestPlatformFiles::privateFileNeverTakesAName()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("minisign.key");
    const QString other = dir.filePath("someone.txt");
    writeFile(other, "someone's");
    QVERIFY(QFile::setPermissions(
        other, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString nowhere = dir.filePath("nowhere");
    const QString folder = dir.filePath("folder");
    QVERIFY(QDir().mkdir(folder));
    if (kind == "file")
        writeFile(path, "someone's");
    else if (kind == "private")
        platform::createPrivateFile(path.toStdString(), "someone's");
    else if (kind == "link")
        QVERIFY(QFile::link(other, path));
    else if (kind == "dangling")
        QVERIFY(QFile::link(nowhere, path));
    else if (kind == "folder link")
        QVERIFY(QFile::link(folder, path));
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const struct stat before = lstatOf(path);

    try {
        platform::createPrivateFile(path.toStdString(), "the secret");
        QFAIL("created over what was there");
    } catch (const platform::PlatformError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("cannot create " + path), e.what());
    }

    const struct stat after = lstatOf(path);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_size, before.st_size);
    if (kind == "file" || kind == "private")
        QCOMPARE(readFile(path), QByteArray("someone's"));
    QCOMPARE(readFile(other), QByteArray("someone's"));
    QCOMPARE(lstatOf(other).st_mode & 07777, mode_t(0644));
    QVERIFY(!QFileInfo::exists(nowhere) && !QFileInfo(nowhere).isSymLink());
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

// A write that fails part way (here: past the process's file size limit) leaves no file behind,
// neither the part written nor an empty one.
void TestPlatformFiles::privateFileIsRemovedWhenItsWriteFails()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("minisign.key");
    struct rlimit old { };
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    bool thrown = false;
    {
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        });
        struct rlimit small = old;
        small.rlim_cur = 4;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        try {
            platform::createPrivateFile(path.toStdString(), "more than four bytes");
        } catch (const platform::PlatformError& e) {
            thrown = QString::fromUtf8(e.what()).contains("cannot write " + path);
        }
    }
    QVERIFY(thrown);
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestPlatformFiles)
#include "tst_platform_files.moc"
