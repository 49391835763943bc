// Tests of the Win32 services, run under Wine by CI: the machine record in the 32-bit registry
// view and its per-user fallback, a real window found by its Chinese title and closed, the temp
// folder, the online check, installing program files as second names of their downloads or as
// copies, replacing program files that are in use (also the running one), and the program folder
// as the system names it.
#include "compat/qt_compat.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

std::wstring wide(const QString& s)
{
    return s.toStdWString();
}

const QString kMissing = QStringLiteral("<missing>");

// The value as a 32- or 64-bit program reads it, or kMissing.
QString readValue(HKEY root, const QString& keyPath, const QString& name, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(keyPath).c_str(), 0, KEY_QUERY_VALUE | view, &key)
        != ERROR_SUCCESS)
        return kMissing;
    wchar_t data[256] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(
        key, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return kMissing;
    return QString::fromWCharArray(data, int(size / sizeof(wchar_t))).remove(QChar(0));
}

void deleteTree(HKEY root, const QString& keyPath, REGSAM view)
{
    // Whatever a test did to the key's permissions, its owner may give itself access again.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(keyPath).c_str(), 0, WRITE_DAC | view, &key) == ERROR_SUCCESS) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
            RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
            LocalFree(sd);
        }
        RegCloseKey(key);
    }
    RegDeleteKeyExW(root, wide(keyPath).c_str(), view, 0);
}

QString uniqueKey(const char* what)
{
    return QStringLiteral("Software\\KARVO_TEST_%1_%2")
        .arg(QLatin1String(what))
        .arg(QCoreApplication::applicationPid());
}

QString helperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/win32_helper.exe");
}

// Starts the helper and waits for its "ready".
bool startHelper(QProcess& process, const QStringList& args)
{
    process.start(helperPath(), args);
    if (!process.waitForStarted(10000))
        return false;
    return process.waitForReadyRead(15000) && process.readAll().contains("ready");
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

std::string native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

// The name's own file (a link is not followed): its identity on the volume and its number of
// names, as Windows keeps them.
std::optional<BY_HANDLE_FILE_INFORMATION> fileInfo(const QString& path)
{
    HANDLE h = CreateFileW(wide(QDir::toNativeSeparators(path)).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info {};
    const bool read = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return read ? std::optional(info) : std::nullopt;
}

int linkCount(const QString& path)
{
    const auto info = fileInfo(path);
    return info ? int(info->nNumberOfLinks) : -1;
}

bool sameFile(const QString& a, const QString& b)
{
    const auto x = fileInfo(a);
    const auto y = fileInfo(b);
    return x && y && x->dwVolumeSerialNumber == y->dwVolumeSerialNumber
        && x->nFileIndexHigh == y->nFileIndexHigh && x->nFileIndexLow == y->nFileIndexLow;
}

bool setReadOnly(const QString& path, bool readOnly)
{
    const std::wstring name = wide(QDir::toNativeSeparators(path));
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES
        && SetFileAttributesW(name.c_str(),
            readOnly ? attributes | FILE_ATTRIBUTE_READONLY
                     : attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

// A new folder whose permissions are given in SDDL.
bool makeFolder(const QString& path, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes { sizeof attributes, sd, FALSE };
    const bool made
        = CreateDirectoryW(wide(QDir::toNativeSeparators(path)).c_str(), &attributes) != 0;
    LocalFree(sd);
    return made;
}

// The permissions (DACL) of a file in SDDL, or kMissing.
QString permissionsOf(const QString& path)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(wide(QDir::toNativeSeparators(path)).c_str(), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd)
        != ERROR_SUCCESS)
        return kMissing;
    LPWSTR text = nullptr;
    QString result = kMissing;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = QString::fromWCharArray(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestWin32Platform : public QObject {
    Q_OBJECT

private slots:
    void machineRecordIn32BitView_data();
    void machineRecordIn32BitView();
    void machineRecordGoesToTheVirtualStoreWhenRefused();
    void windowFoundByChineseTitleAndClosed();
    void windowThatRefusesToCloseIsNotWaitedFor();
    void tempFolder();
    void onlineCheckAnswers();
    void installByLinkOrCopy_data();
    void installByLinkOrCopy();
    void nextDownloadLeavesTheInstalledFile();
    void readOnlyInstalledFileKeepsItsDownloadName();
    void linkAtTheTargetIsRefused();
    void linkTakesTheProgramFolderPermissions();
    void replaceFileHeldOpen_data();
    void replaceFileHeldOpen();
    void runningProgramIsMovedAside();
    void gbkThroughCodePage936_data();
    void gbkThroughCodePage936();
    void textWithoutGbkFormIsRefused();
    void programFolderOfACopy_data();
    void programFolderOfACopy();
};

void TestWin32Platform::machineRecordIn32BitView_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("version") << QStringLiteral("1.1");
    QTest::newRow("Chinese text") << QStringLiteral("版本一点一");
}

void TestWin32Platform::machineRecordIn32BitView()
{
    QFETCH(QString, value);
    const QString keyPath = uniqueKey("view");
    deleteTree(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);

    platform::writeRegistryValue(keyPath.toStdString(), "Ver", value.toStdString());

    // 32-bit readers find it under the key; on 64-bit Windows 64-bit ones find it under
    // Wow6432Node (32-bit Windows has one view, the key itself).
    QCOMPARE(readValue(HKEY_LOCAL_MACHINE, keyPath, QStringLiteral("Ver"), KEY_WOW64_32KEY), value);
    BOOL wow64 = FALSE;
    QVERIFY(IsWow64Process(GetCurrentProcess(), &wow64));
    QString redirected = keyPath;
    if (wow64)
        redirected.replace(QStringLiteral("Software\\"), QStringLiteral("Software\\Wow6432Node\\"));
    QCOMPARE(
        readValue(HKEY_LOCAL_MACHINE, redirected, QStringLiteral("Ver"), KEY_WOW64_64KEY), value);
    QCOMPARE(readValue(HKEY_CURRENT_USER, keyPath, QStringLiteral("Ver"), 0), kMissing);
    deleteTree(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
}

// Where Windows virtualised the refused machine-wide writes of the 32-bit program this one
// replaces, and where the legacy readers of the value look: the user's virtual store, under the
// 32-bit view's WOW6432Node on 64-bit Windows, and without it on 32-bit Windows.
void TestWin32Platform::machineRecordGoesToTheVirtualStoreWhenRefused()
{
    const QString keyPath = uniqueKey("refused");
    BOOL wow64 = FALSE;
    QVERIFY(IsWow64Process(GetCurrentProcess(), &wow64));
    const QString virtualKey
        = QStringLiteral("Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\")
        + (wow64 ? QStringLiteral("WOW6432Node\\") : QString())
        + keyPath.mid(QStringLiteral("Software\\").size());
    deleteTree(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
    deleteTree(HKEY_CURRENT_USER, keyPath, 0);
    deleteTree(HKEY_CURRENT_USER, virtualKey, 0);
    // The machine-wide key exists but lets nobody write: what a user without admin rights meets.
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(keyPath).c_str(), 0, nullptr, 0,
                 KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
        LONG(ERROR_SUCCESS));
    PSECURITY_DESCRIPTOR sd = nullptr;
    QVERIFY(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    QCOMPARE(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), LONG(ERROR_SUCCESS));
    LocalFree(sd);
    RegCloseKey(key);

    platform::writeRegistryValue(keyPath.toStdString(), "Ver", "1.1");

    QCOMPARE(
        readValue(HKEY_CURRENT_USER, virtualKey, QStringLiteral("Ver"), 0), QStringLiteral("1.1"));
    QCOMPARE(
        readValue(HKEY_LOCAL_MACHINE, keyPath, QStringLiteral("Ver"), KEY_WOW64_32KEY), kMissing);
    QCOMPARE(readValue(HKEY_CURRENT_USER, keyPath, QStringLiteral("Ver"), 0), kMissing);
    // A second version replaces the first there.
    platform::writeRegistryValue(keyPath.toStdString(), "Ver", "1.2");
    QCOMPARE(
        readValue(HKEY_CURRENT_USER, virtualKey, QStringLiteral("Ver"), 0), QStringLiteral("1.2"));
    deleteTree(HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_32KEY);
    deleteTree(HKEY_CURRENT_USER, virtualKey, 0);
}

void TestWin32Platform::windowFoundByChineseTitleAndClosed()
{
    const QString title
        = QStringLiteral("我的程序 — 测试 %1").arg(QCoreApplication::applicationPid());
    QCOMPARE(platform::findTopLevelWindow(title.toStdString()), platform::WindowHandle(0));

    // The program takes 1.5 s to end after its window has gone, as one saving its state does.
    QProcess target;
    QVERIFY(startHelper(target, { QStringLiteral("window"), title, QStringLiteral("1500") }));
    const platform::WindowHandle window = platform::findTopLevelWindow(title.toStdString());
    QVERIFY(window != 0);
    // Only the exact title matches.
    QCOMPARE(platform::findTopLevelWindow(title.left(title.size() - 1).toStdString()),
        platform::WindowHandle(0));

    QElapsedTimer timer;
    timer.start();
    platform::requestWindowClose(window);
    // The close waited for the program to end, so its files can be replaced right away.
    QVERIFY2(target.waitForFinished(200), "the program was still running after the close");
    QVERIFY(timer.elapsed() >= 1000);
    QCOMPARE(target.exitCode(), 0);
    QCOMPARE(platform::findTopLevelWindow(title.toStdString()), platform::WindowHandle(0));
}

void TestWin32Platform::windowThatRefusesToCloseIsNotWaitedFor()
{
    const QString title = QStringLiteral("不肯关闭 %1").arg(QCoreApplication::applicationPid());
    QProcess target;
    QVERIFY(startHelper(target, { QStringLiteral("stubborn"), title }));
    const platform::WindowHandle window = platform::findTopLevelWindow(title.toStdString());
    QVERIFY(window != 0);

    QElapsedTimer timer;
    timer.start();
    platform::requestWindowClose(window);
    QVERIFY2(timer.elapsed() < 2000, "waited for a program whose window stayed open");
    QCOMPARE(platform::findTopLevelWindow(title.toStdString()), window);
    target.kill();
    target.waitForFinished(5000);
}

void TestWin32Platform::tempFolder()
{
    const QString temp = QString::fromStdString(platform::tempDir());
    QVERIFY2(temp.endsWith(QLatin1Char('\\')), qPrintable(temp));
    QVERIFY(!temp.contains(QLatin1Char('/')));
    QVERIFY(QFileInfo(temp).isDir());
    // The folder Qt also takes from GetTempPathW.
    QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(temp)).toLower(),
        QDir::cleanPath(QDir::tempPath()).toLower());
    QFile probe(temp + QStringLiteral("updater-probe-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY(probe.open(QIODevice::WriteOnly));
    probe.close();
    QVERIFY(probe.remove());
}

void TestWin32Platform::onlineCheckAnswers()
{
    // WinInet must load and answer. Like Windows, Wine counts a machine with a gateway as
    // connected, and the machine that runs the tests has one; the offline answer is seen end to
    // end, in a network namespace without a default route (tests/e2e_windows).
    QVERIFY(platform::isOnline());
}

void TestWin32Platform::installByLinkOrCopy_data()
{
    QTest::addColumn<bool>("replacing");
    QTest::addColumn<QString>("download"); // "plain", "second name" or "read-only"
    QTest::addColumn<bool>("byLink");
    QTest::newRow("new file") << false << "plain" << true;
    QTest::newRow("replaced file") << true << "plain" << true;
    // A download that already has a name elsewhere, or one that is read-only, is copied.
    QTest::newRow("download with a second name") << true << "second name" << false;
    QTest::newRow("read-only download") << false << "read-only" << false;
}

void TestWin32Platform::installByLinkOrCopy()
{
    QFETCH(bool, replacing);
    QFETCH(QString, download);
    QFETCH(bool, byLink);
    QTemporaryDir temp;
    QTemporaryDir program;
    QVERIFY(temp.isValid() && program.isValid());
    const QString source = temp.filePath(QStringLiteral("程序.dll"));
    const QString target = program.filePath(QStringLiteral("程序.dll"));
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere.dll"));
    QVERIFY(writeAll(source, "new program file"));
    if (replacing) {
        QVERIFY(writeAll(target, "old program file"));
        // The replaced file's attributes go to the new one.
        QVERIFY(SetFileAttributesW(
            wide(QDir::toNativeSeparators(target)).c_str(), FILE_ATTRIBUTE_HIDDEN));
    }
    if (download == QLatin1String("second name"))
        QVERIFY(CreateHardLinkW(wide(QDir::toNativeSeparators(elsewhere)).c_str(),
            wide(QDir::toNativeSeparators(source)).c_str(), nullptr));
    if (download == QLatin1String("read-only"))
        QVERIFY(setReadOnly(source, true));

    platform::copyFileOver(native(source), native(target));

    QCOMPARE(readAll(target), QByteArray("new program file"));
    QCOMPARE(readAll(source), QByteArray("new program file"));
    QCOMPARE(sameFile(source, target), byLink);
    const int downloadNames = download == QLatin1String("second name") ? 2 : 1;
    QCOMPARE(linkCount(target), byLink ? 2 : 1);
    QCOMPARE(linkCount(source), byLink ? 2 : downloadNames);
    const DWORD attributes = GetFileAttributesW(wide(QDir::toNativeSeparators(target)).c_str());
    QVERIFY(!(attributes & FILE_ATTRIBUTE_READONLY));
    QCOMPARE(bool(attributes & FILE_ATTRIBUTE_HIDDEN), replacing);
    QCOMPARE(filesIn(program.path()), QStringList { QStringLiteral("程序.dll") });
    setReadOnly(source, false);
}

void TestWin32Platform::nextDownloadLeavesTheInstalledFile()
{
    // What the FTP client does with an earlier download of the same name: remove it, then
    // create a new file, never one that is there.
    QTemporaryDir temp;
    QTemporaryDir program;
    QVERIFY(temp.isValid() && program.isValid());
    const QString source = temp.filePath(QStringLiteral("a.dll"));
    const QString target = program.filePath(QStringLiteral("a.dll"));
    QVERIFY(writeAll(source, "release 1.1"));
    platform::copyFileOver(native(source), native(target));
    QCOMPARE(linkCount(target), 2);

    QVERIFY(QFile::remove(source));
    QFile next(source);
    QVERIFY(next.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    QCOMPARE(next.write("release 1.2, not yet checked"), qint64(28));
    next.close();
    QCOMPARE(readAll(target), QByteArray("release 1.1"));
    QCOMPARE(linkCount(target), 1);
    QVERIFY(!sameFile(source, target));

    // And the next install by link replaces the name, not the data of the old file.
    const QString held = program.filePath(QStringLiteral("kept.dll"));
    QVERIFY(CreateHardLinkW(wide(QDir::toNativeSeparators(held)).c_str(),
        wide(QDir::toNativeSeparators(target)).c_str(), nullptr));
    platform::copyFileOver(native(source), native(target));
    QCOMPARE(readAll(target), QByteArray("release 1.2, not yet checked"));
    QCOMPARE(readAll(held), QByteArray("release 1.1"));
}

void TestWin32Platform::readOnlyInstalledFileKeepsItsDownloadName()
{
    // Read-only is an attribute of the file, so of every name of it: the download's name then
    // cannot be removed, and the FTP client's new file cannot be created in its place either.
    QTemporaryDir temp;
    QTemporaryDir program;
    QVERIFY(temp.isValid() && program.isValid());
    const QString source = temp.filePath(QStringLiteral("a.dll"));
    const QString target = program.filePath(QStringLiteral("a.dll"));
    QVERIFY(writeAll(source, "release 1.1"));
    platform::copyFileOver(native(source), native(target));
    QVERIFY(setReadOnly(target, true));

    // (Opened for writing instead, the name would lead into the installed file wherever the
    // read-only attribute is not enforced, as under Wine run by root.)
    QVERIFY(!QFile::remove(source));
    QFile next(source);
    QVERIFY(!next.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    QCOMPARE(readAll(target), QByteArray("release 1.1"));
    QVERIFY(setReadOnly(target, false));
}

void TestWin32Platform::linkAtTheTargetIsRefused()
{
    QTemporaryDir temp;
    QTemporaryDir program;
    QTemporaryDir outside;
    QVERIFY(temp.isValid() && program.isValid() && outside.isValid());
    const QString victim = outside.filePath(QStringLiteral("system.dll"));
    const QString target = program.filePath(QStringLiteral("a.dll"));
    const QString source = temp.filePath(QStringLiteral("a.dll"));
    QVERIFY(writeAll(victim, "not the updater's"));
    QVERIFY(writeAll(source, "release 1.1"));
    const BOOLEAN made = CreateSymbolicLinkW(wide(QDir::toNativeSeparators(target)).c_str(),
        wide(QDir::toNativeSeparators(victim)).c_str(), 0x2 /* allow unprivileged */);
    const auto info = fileInfo(target);
    if (!made || !info || !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        QSKIP("this system makes no symbolic links here (Wine 8 has none; Windows needs a right)");

    QVERIFY_THROWS_EXCEPTION(
        platform::PlatformError, platform::copyFileOver(native(source), native(target)));
    QCOMPARE(readAll(victim), QByteArray("not the updater's"));
    QCOMPARE(linkCount(victim), 1);
    QVERIFY(fileInfo(target)->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    QCOMPARE(filesIn(program.path()), QStringList { QStringLiteral("a.dll") });
}

void TestWin32Platform::linkTakesTheProgramFolderPermissions()
{
    // The download folder gives its files to their creator alone, the program folder also lets
    // every user read and run them: the installed file must have what a file made in the program
    // folder gets, though its data is the download's.
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString temp = parent.filePath(QStringLiteral("temp"));
    const QString program = parent.filePath(QStringLiteral("程序"));
    QVERIFY(makeFolder(temp, L"D:P(A;OICI;FA;;;SY)(A;;FA;;;AU)(A;OICIIO;FA;;;CO)"));
    QVERIFY(makeFolder(program, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;AU)(A;OICI;0x1200a9;;;BU)"));
    const QString probe = program + QStringLiteral("/probe.dll");
    QVERIFY(writeAll(probe, "made here"));
    const QString inherited = permissionsOf(probe);
    if (!inherited.contains(QStringLiteral(";BU)")))
        QSKIP("this system does not pass a folder's permissions on to new files (Wine)");

    const QString source = temp + QStringLiteral("/a.dll");
    const QString target = program + QStringLiteral("/a.dll");
    QVERIFY(writeAll(source, "release 1.1"));
    QVERIFY(!permissionsOf(source).contains(QStringLiteral(";BU)")));
    platform::copyFileOver(native(source), native(target));
    QCOMPARE(linkCount(target), 2);
    QCOMPARE(permissionsOf(target), inherited);
}

void TestWin32Platform::replaceFileHeldOpen_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("replaced");
    // The retries span about a second.
    QTest::newRow("released after 400 ms") << 400 << true;
    QTest::newRow("held for 8 s") << 8000 << false;
}

void TestWin32Platform::replaceFileHeldOpen()
{
    QFETCH(int, holdMs);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("程序.dll"));
    const QString source = dir.filePath(QStringLiteral("download.tmp"));
    QVERIFY(writeAll(target, "old program file"));
    QVERIFY(writeAll(source, "new program file"));

    QProcess holder;
    QVERIFY(startHelper(holder,
        { QStringLiteral("hold"), QDir::toNativeSeparators(target), QString::number(holdMs) }));
    bool threw = false;
    QString error;
    try {
        platform::copyFileOver(native(source), native(target));
    } catch (const platform::PlatformError& e) {
        threw = true;
        error = QString::fromStdString(e.what());
    }
    holder.waitForFinished(15000);

    QCOMPARE(!threw, replaced);
    QCOMPARE(readAll(target),
        replaced ? QByteArray("new program file") : QByteArray("old program file"));
    if (!replaced)
        QVERIFY2(error.contains(QStringLiteral("in use")), qPrintable(error));
    // Nothing is left beside the target either way: the installed file is the download's second
    // name, or the download has its one name again.
    QCOMPARE(filesIn(dir.path()),
        QStringList({ QStringLiteral("download.tmp"), QStringLiteral("程序.dll") }));
    QCOMPARE(linkCount(source), replaced ? 2 : 1);
}

void TestWin32Platform::runningProgramIsMovedAside()
{
    // A copy of this test program, started from a folder of its own, replaces its own file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("updater.exe"));
    const QString release = dir.filePath(QStringLiteral("release.bin"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    QVERIFY(writeAll(release, "the new updater"));

    QProcess copy;
    copy.start(program, { QStringLiteral("--replace-self"), QDir::toNativeSeparators(release) });
    QVERIFY(copy.waitForFinished(30000));
    QCOMPARE(copy.exitCode(), 0);

    QCOMPARE(readAll(program), QByteArray("the new updater"));
    const QFileInfo aside(program + QStringLiteral(".old"));
    QVERIFY(aside.exists());
    QCOMPARE(aside.size(), QFileInfo(QCoreApplication::applicationFilePath()).size());
    QVERIFY(GetFileAttributesW(wide(aside.filePath()).c_str()) & FILE_ATTRIBUTE_HIDDEN);
    // A copy, not a second name of the download that Windows would not let go while it runs.
    QCOMPARE(linkCount(program), 1);
    QCOMPARE(linkCount(release), 1);
}

void TestWin32Platform::gbkThroughCodePage936_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("strict"); // kMissing: refused
    QTest::addColumn<QString>("lenient");
    QTest::newRow("Chinese") << QByteArray("\xce\xd2\xb5\xc4\xb3\xcc\xd0\xf2")
                             << QStringLiteral("我的程序") << QStringLiteral("我的程序");
    QTest::newRow("ASCII") << QByteArray("VER=1.1\r\n") << QStringLiteral("VER=1.1\r\n")
                           << QStringLiteral("VER=1.1\r\n");
    QTest::newRow("GBK extension beyond GB2312")
        << QByteArray("\x81\x40") << QStringLiteral("丂") << QStringLiteral("丂");
    // A lead byte without its trail byte is not GBK; Windows reads it as '?' when told to go on.
    QTest::newRow("cut character") << QByteArray("ab\xce") << kMissing << QStringLiteral("ab?");
    QTest::newRow("empty") << QByteArray() << QString() << QString();
}

void TestWin32Platform::gbkThroughCodePage936()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, strict);
    QFETCH(QString, lenient);
    const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
    const auto toQString = [](const std::optional<std::u16string>& t) {
        return t ? QString::fromStdU16String(*t) : kMissing;
    };
    QCOMPARE(toQString(platform::gbkToUtf16(view)), strict);
    QCOMPARE(toQString(platform::gbkToUtf16(view, true)), lenient);
    if (strict != kMissing) {
        const std::optional<std::string> back = platform::utf16ToGbk(strict.toStdU16String());
        QVERIFY(back);
        QCOMPARE(QByteArray::fromStdString(*back), bytes);
    }
}

void TestWin32Platform::textWithoutGbkFormIsRefused()
{
    // No '?' and no look-alike is written in place of a character GBK does not have.
    for (const QString& text :
        { QStringLiteral("版本😀"), QStringLiteral("ﬁ"), QStringLiteral("عربي") })
        QVERIFY2(!platform::utf16ToGbk(text.toStdU16String()), qPrintable(text));
}

void TestWin32Platform::programFolderOfACopy_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("commandLineName"); // argv[0] the copy is given; empty: its own
    QTest::newRow("Chinese name with a space") << QStringLiteral("程序 目录") << QString();
    QTest::newRow("nested") << QStringLiteral("a b/更新/bin") << QString();
    // The folder comes from the system, not from the command line the starter made up.
    QTest::newRow("other argv[0]")
        << QStringLiteral("真的") << QStringLiteral("C:\\elsewhere\\假的.exe");
}

void TestWin32Platform::programFolderOfACopy()
{
    QFETCH(QString, folder);
    QFETCH(QString, commandLineName);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programDir = dir.filePath(folder);
    QVERIFY(QDir().mkpath(programDir));
    const QString program = programDir + QStringLiteral("/updater.exe");
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));

    QProcess copy;
    // Started from another working folder, so the answer cannot come from there.
    copy.setWorkingDirectory(QDir::tempPath());
    // Both live until the copy has ended.
    const std::wstring applicationName = wide(QDir::toNativeSeparators(program));
    std::wstring commandLine = wide(QStringLiteral("\"%1\" --program-folder").arg(commandLineName));
    if (!commandLineName.isEmpty()) {
        copy.setCreateProcessArgumentsModifier(
            [&applicationName, &commandLine](QProcess::CreateProcessArguments* args) {
                args->applicationName = applicationName.c_str();
                args->arguments = commandLine.data();
            });
    }
    copy.start(program, { QStringLiteral("--program-folder") });
    QVERIFY(copy.waitForFinished(30000));
    QCOMPARE(copy.exitCode(), 0);
    // The folder as Windows writes it: backslashes, one at the end.
    QCOMPARE(QString::fromUtf8(copy.readAllStandardOutput()),
        QDir::toNativeSeparators(programDir) + QLatin1Char('\\'));
}

int main(int argc, char* argv[])
{
    // The copy started by programFolderOfACopy: the folder it runs from.
    if (argc == 2 && QByteArray(argv[1]) == "--program-folder") {
        try {
            const std::optional<std::string> folder = platform::programFolder();
            if (!folder)
                return 2;
            std::fputs(folder->c_str(), stdout);
        } catch (const platform::PlatformError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    // The copy started by runningProgramIsMovedAside: replace our own file and report.
    if (argc == 3 && QByteArray(argv[1]) == "--replace-self") {
        QCoreApplication app(argc, argv);
        try {
            platform::copyFileOver(native(QCoreApplication::arguments().at(2)),
                native(QCoreApplication::applicationFilePath()));
        } catch (const platform::PlatformError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestWin32Platform test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_win32_platform.moc"
