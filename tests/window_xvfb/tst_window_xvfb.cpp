// Under a real X server (Xvfb, started here): finding other programs' windows by title and asking
// them to close, and the real updater program answering its message boxes through xdotool.
#include "fixtures/test_files.h"
#include "fixtures/test_skip.h"
#include "platform/platform.h"
#include "update/messages.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <functional>

namespace {

constexpr int kPatienceMs = 30000;

// Waits until `ready` holds, checking every 50 ms; gives up after kPatienceMs (a hung program,
// not a slow one).
bool waitUntil(const std::function<bool()>& ready)
{
    QDeadlineTimer deadline(kPatienceMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        QThread::msleep(50);
    }
    return ready();
}

QString runTool(const QString& program, const QStringList& args)
{
    QProcess tool;
    tool.start(program, args);
    if (!tool.waitForFinished(kPatienceMs))
        return QString();
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// Window ids whose name matches `pattern` (xdotool's own lookup, independent of ours).
QStringList xdotoolSearch(const QString& pattern, bool onlyVisible)
{
    QStringList args { QStringLiteral("search") };
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    args << QStringLiteral("--name") << pattern;
    const QString out = runTool(QStringLiteral("xdotool"), args);
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

// The title of the box that `id` names, as a pattern that matches it alone (no title of the
// table holds a character that a pattern reads).
QString boxTitle(MessageId id)
{
    return QLatin1Char('^') + messageBoxText(id).title + QLatin1Char('$');
}

QString waitForVisibleWindow(const QString& pattern)
{
    QString found;
    waitUntil([&] {
        const QStringList ids = xdotoolSearch(pattern, true);
        found = ids.isEmpty() ? QString() : ids.first();
        return !found.isEmpty();
    });
    return found;
}

// Gives the window the keyboard focus and types `key` as a user would, through XTEST: Qt
// does not take synthetic key events (what xdotool sends to a named window) from every window.
void pressKey(const QString& window, const QString& key)
{
    runTool(QStringLiteral("xdotool"),
        { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window });
    runTool(QStringLiteral("xdotool"), { QStringLiteral("key"), key });
}

platform::WindowHandle waitForHandle(const QString& title)
{
    platform::WindowHandle handle = 0;
    waitUntil([&] {
        handle = platform::findTopLevelWindow(title.toStdString());
        return handle != 0;
    });
    return handle;
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

class TestWindowXvfb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void findAndClose_data();
    void findAndClose();
    void onlyExactTitles();
    void vanishedWindow();
    void noDisplay();

    void missingConfiguration();
    void runningApplicationClosed();
    void runningApplicationKept();

private:
    QProcessEnvironment childEnvironment() const;
    void startTarget(QProcess& process, const QString& title, const QString& marker);
    // The updater copied into its own program folder, as deployed.
    void startUpdater(QProcess& process, const QTemporaryDir& folder, bool offline);

    QProcess m_xvfb;
    QProcess m_windowManager;
    QString m_display;
    bool m_canGoOffline = false;
};

void TestWindowXvfb::initTestCase()
{
    for (const char* tool : { "Xvfb", "xdotool" })
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/setup-deps)").arg(tool)));
    // Xvfb picks a free display itself and tells its number on the descriptor given.
    // -noreset: by default Xvfb resets whenever its last client leaves, and a program that
    // connects during the reset is turned away.
    m_xvfb.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
            QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("1024x768x24") });
    QVERIFY(m_xvfb.waitForStarted());
    QVERIFY(waitUntil([&] {
        m_xvfb.waitForReadyRead(100);
        return m_xvfb.canReadLine();
    }));
    m_display = QStringLiteral(":") + QString::fromLatin1(m_xvfb.readLine()).trimmed();
    qputenv("DISPLAY", m_display.toLocal8Bit());
    QVERIFY(waitUntil([] {
        return !runTool(QStringLiteral("xdotool"), { QStringLiteral("getmouselocation") })
                    .isEmpty();
    }));
    // Without a network the updater's pass stops at its first step, whatever this machine has.
    m_canGoOffline = QProcess::execute(QStringLiteral("unshare"),
                         { QStringLiteral("-n"), QStringLiteral("true") })
        == 0;
}

void TestWindowXvfb::cleanupTestCase()
{
    stopProcess(m_windowManager);
    stopProcess(m_xvfb);
}

void TestWindowXvfb::cleanup()
{
    stopProcess(m_windowManager);
}

QProcessEnvironment TestWindowXvfb::childEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

void TestWindowXvfb::startTarget(QProcess& process, const QString& title, const QString& marker)
{
    process.setProcessEnvironment(childEnvironment());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(CLOSE_TARGET_PROGRAM), { title, marker });
    QVERIFY(process.waitForStarted());
}

void TestWindowXvfb::startUpdater(QProcess& process, const QTemporaryDir& folder, bool offline)
{
    const QString program = folder.filePath(QStringLiteral("updater"));
    QVERIFY(QFile::copy(QStringLiteral(UPDATER_PROGRAM), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    process.setProcessEnvironment(childEnvironment());
    process.setWorkingDirectory(QDir::tempPath());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (offline)
        process.start(QStringLiteral("unshare"), { QStringLiteral("-n"), program });
    else
        process.start(program, QStringList());
    QVERIFY(process.waitForStarted());
}

void TestWindowXvfb::findAndClose_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("windowManager");
    // Qt writes _NET_WM_NAME (UTF-8); xmessage only WM_NAME (STRING, or COMPOUND_TEXT for
    // Chinese).
    QTest::newRow("Qt, Chinese title") << "target"
                                       << "进销存管理系统 - 主窗口" << false;
    QTest::newRow("WM_NAME only") << "xmessage"
                                  << "Legacy App 2.0" << false;
    QTest::newRow("WM_NAME only, Chinese") << "xmessage"
                                           << "旧版程序" << false;
    QTest::newRow("inside a window manager's frame") << "target"
                                                     << "进销存管理系统" << true;
}

void TestWindowXvfb::findAndClose()
{
    QFETCH(QString, program);
    QFETCH(QString, title);
    QFETCH(bool, windowManager);

    if (windowManager) {
        if (QStandardPaths::findExecutable(QStringLiteral("evilwm")).isEmpty())
            SKIP_MISSING_TOOL("evilwm is not installed (scripts/setup-deps installs it)");
        m_windowManager.setProcessEnvironment(childEnvironment());
        m_windowManager.start(
            QStringLiteral("evilwm"), { QStringLiteral("-fn"), QStringLiteral("fixed") });
        QVERIFY(m_windowManager.waitForStarted());
        // evilwm has taken the root window once it answers as the window manager.
        QVERIFY(waitUntil([] {
            return runTool(QStringLiteral("xprop"),
                { QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK") })
                .contains(QLatin1String("window id"));
        }));
    }

    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("marker"));
    QProcess target;
    if (program == QLatin1String("target")) {
        startTarget(target, title, marker);
    } else {
        target.setProcessEnvironment(childEnvironment());
        target.setProcessChannelMode(QProcess::ForwardedChannels);
        target.start(QStringLiteral("xmessage"),
            { QStringLiteral("-title"), title, QStringLiteral("hello") });
        QVERIFY(target.waitForStarted());
    }
    const platform::WindowHandle handle = waitForHandle(title);
    QVERIFY2(handle != 0,
        qPrintable(title + QLatin1Char('\n')
            + runTool(
                QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") })));
    // The window found is the client itself, the one that xdotool finds by its name too.
    const QStringList ids = xdotoolSearch(
        QStringLiteral("^") + QRegularExpression::escape(title) + QStringLiteral("$"), false);
    QVERIFY2(ids.contains(QString::number(handle)), qPrintable(ids.join(QLatin1Char(' '))));
    if (windowManager) {
        // The client sits inside the window manager's frame, not directly below the root.
        const QString tree = runTool(QStringLiteral("xwininfo"),
            { QStringLiteral("-id"), QString::number(handle), QStringLiteral("-tree") });
        const QRegularExpression root(QStringLiteral("Root window id: (0x[0-9a-f]+)"));
        const QRegularExpression parent(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
        const QString rootId = root.match(tree).captured(1);
        const QString parentId = parent.match(tree).captured(1);
        QVERIFY2(!rootId.isEmpty() && !parentId.isEmpty(), qPrintable(tree));
        QVERIFY2(rootId != parentId, qPrintable(tree));
    }

    platform::requestWindowClose(handle);
    QVERIFY(target.waitForFinished(kPatienceMs));
    if (program == QLatin1String("target")) {
        QCOMPARE(target.exitCode(), 0);
        QCOMPARE(readFile(marker), QByteArray("closed\n"));
    }
    QVERIFY(waitUntil([&] { return platform::findTopLevelWindow(title.toStdString()) == 0; }));
}

void TestWindowXvfb::onlyExactTitles()
{
    QTemporaryDir dir;
    QProcess target;
    startTarget(target, QStringLiteral("Main App"), dir.filePath(QStringLiteral("marker")));
    QVERIFY(waitForHandle(QStringLiteral("Main App")) != 0);
    for (const char* other : { "Main", "Main App ", "main app", "Main App 2", "" })
        QCOMPARE(platform::findTopLevelWindow(other), platform::WindowHandle(0));
    stopProcess(target);
}

void TestWindowXvfb::vanishedWindow()
{
    // A window that is gone by the time it is asked (or never was) costs nothing.
    QTemporaryDir dir;
    QProcess target;
    startTarget(target, QStringLiteral("Short Lived"), dir.filePath(QStringLiteral("marker")));
    const platform::WindowHandle handle = waitForHandle(QStringLiteral("Short Lived"));
    QVERIFY(handle != 0);
    stopProcess(target);
    platform::requestWindowClose(handle);
    platform::requestWindowClose(0x3ffffffe);
    platform::requestWindowClose(0);
    QCOMPARE(platform::findTopLevelWindow("Short Lived"), platform::WindowHandle(0));
}

void TestWindowXvfb::noDisplay()
{
    // A session without X (Wayland only) cannot see other programs' windows: nothing is found.
    QTemporaryDir dir;
    QProcess target;
    startTarget(
        target, QStringLiteral("Hidden From Wayland"), dir.filePath(QStringLiteral("marker")));
    QVERIFY(waitForHandle(QStringLiteral("Hidden From Wayland")) != 0);
    qunsetenv("DISPLAY");
    const platform::WindowHandle handle = platform::findTopLevelWindow("Hidden From Wayland");
    platform::requestWindowClose(0x3ffffffe);
    qputenv("DISPLAY", m_display.toLocal8Bit());
    QCOMPARE(handle, platform::WindowHandle(0));
    stopProcess(target);
}

void TestWindowXvfb::missingConfiguration()
{
    QTemporaryDir folder;
    QProcess updater;
    startUpdater(updater, folder, m_canGoOffline);

    const QString box = waitForVisibleWindow(boxTitle(MessageId::ConfigMissing));
    QVERIFY2(!box.isEmpty(), "the box of the missing configuration did not appear");
    // The box comes while the window is being shown, before it is on screen.
    QVERIFY(!xdotoolSearch(QStringLiteral("^升级正在进行\\.\\.\\.$"), false).isEmpty());
    QVERIFY(xdotoolSearch(QStringLiteral("^升级正在进行\\.\\.\\.$"), true).isEmpty());

    pressKey(box, QStringLiteral("Return"));
    QVERIFY2(updater.waitForFinished(kPatienceMs), "the updater did not end");
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);
}

void TestWindowXvfb::runningApplicationClosed()
{
    if (!m_canGoOffline)
        QSKIP("unshare -n is not allowed here; the pass would reach the network");
    const QString title = QStringLiteral("进销存管理系统");
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("upconfig.ini")),
        ("[UPDATE]\r\nVER=1.0\r\n[COMMON]\r\nExename=" + title + "\r\nDataVer=1\r\n").toUtf8());
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("marker"));
    QProcess target;
    startTarget(target, title, marker);
    QVERIFY(!waitForVisibleWindow(QStringLiteral("^") + title + QStringLiteral("$")).isEmpty());

    QProcess updater;
    startUpdater(updater, folder, true);
    const QString question = waitForVisibleWindow(boxTitle(MessageId::CloseRunningProgram));
    QVERIFY2(!question.isEmpty(), "the question to close the running program did not appear");
    QVERIFY(xdotoolSearch(QStringLiteral("^升级正在进行\\.\\.\\.$"), true).isEmpty());
    pressKey(question, QStringLiteral("Return")); // Yes is the default answer

    // The other program was asked once and closed itself.
    QVERIFY(target.waitForFinished(kPatienceMs));
    QCOMPARE(readFile(marker), QByteArray("closed\n"));

    // The timer was armed: the pass ran and found no network.
    const QString offline = waitForVisibleWindow(boxTitle(MessageId::Offline));
    QVERIFY2(!offline.isEmpty(), "the pass did not start");
    QVERIFY(!xdotoolSearch(QStringLiteral("^升级正在进行\\.\\.\\.$"), true).isEmpty());
    pressKey(offline, QStringLiteral("Return"));

    // Leaving the unfinished update asks first; Yes ends the program.
    QVERIFY(waitUntil([] { return xdotoolSearch(boxTitle(MessageId::Offline), true).isEmpty(); }));
    const platform::WindowHandle window = platform::findTopLevelWindow("升级正在进行...");
    QVERIFY(window != 0);
    platform::requestWindowClose(window);
    const QString leave = waitForVisibleWindow(boxTitle(MessageId::ConfirmLeave));
    QVERIFY2(!leave.isEmpty(), "the close question did not appear");
    pressKey(leave, QStringLiteral("Return"));
    QVERIFY2(updater.waitForFinished(kPatienceMs), "the updater did not end");
    QCOMPARE(updater.exitCode(), 0);
}

void TestWindowXvfb::runningApplicationKept()
{
    const QString title = QStringLiteral("Main App");
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("upconfig.ini")),
        "[COMMON]\r\nExename=Main App\r\nDataVer=1\r\n");
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("marker"));
    QProcess target;
    startTarget(target, title, marker);
    QVERIFY(!waitForVisibleWindow(QStringLiteral("^Main App$")).isEmpty());

    QProcess updater;
    startUpdater(updater, folder, m_canGoOffline);
    const QString question = waitForVisibleWindow(boxTitle(MessageId::CloseRunningProgram));
    QVERIFY2(!question.isEmpty(), "the question to close the running program did not appear");
    pressKey(question, QStringLiteral("alt+n")); // 否(N): Escape does nothing in a question

    // The program ends without another question, and the other program is left alone.
    QVERIFY2(updater.waitForFinished(kPatienceMs), "the updater did not end");
    QCOMPARE(updater.exitCode(), 0);
    QCOMPARE(target.state(), QProcess::Running);
    QCOMPARE(readFile(marker), QByteArray("<missing>")); // never asked to close
    stopProcess(target);
}

QTEST_GUILESS_MAIN(TestWindowXvfb)
#include "tst_window_xvfb.moc"
