// Benchmark driver for the window's answers: the real update window (offscreen) runs its pass
// while a timer on the window's thread ticks every 5 ms; the longest time between two ticks is
// the longest the window kept the user waiting. The pass's fixed pauses (200, 500, 1000 ms) are
// skipped: they handle no events by design.
//
//   bench_responsive gaps PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD RECORD_FILE LEAVE_AFTER_S
//       from the show until the pass has ended; once the pass has run LEAVE_AFTER_S seconds
//       (negative: never) the window is closed and the close question answered Yes. Prints
//       "worst_gap_ms X ticks N outcome finished|left|failed".
//   bench_responsive exit PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD RECORD_FILE
//       runs the pass to its end, prints "answered_ns T" (the steady clock, CLOCK_MONOTONIC on
//       Linux) and then presses the finish button; the caller times the process's end against T.
#include "des/des_encrypt.h"
#include "update/system_services.h"
#include "update/uni_update.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray encrypt(const QByteArray& plain, const QByteArray& key)
{
    return QByteArray::fromStdString(EncryptHexText(plain.toStdString(), key.toStdString()));
}

int run(const QString& mode, const QStringList& a)
{
    const bool exitMode = mode == QLatin1String("exit");
    if (a.size() != (exitMode ? 6 : 7)) {
        std::fprintf(stderr,
            "usage: bench_responsive gaps PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD "
            "RECORD_FILE LEAVE_AFTER_S\n"
            "       bench_responsive exit PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD "
            "RECORD_FILE\n");
        return 2;
    }
    QString tempDir = a[1];
    if (!tempDir.endsWith(QLatin1Char('/')))
        tempDir += QLatin1Char('/');
    const QString recordFile = a[5];
    const double leaveAfter = exitMode ? -1 : a[6].toDouble();

    // The pass runs inside Timer1's handler: from its first call, the online check, until the
    // handler has returned.
    bool passStarted = false;
    bool passReturned = false;
    SessionServices services = systemServices();
    services.isOnline = [&passStarted] {
        passStarted = true;
        return true;
    };
    services.tempDir = [tempDir] { return tempDir; };
    services.sleepMs = [](int) {};
    services.findWindow = [](const QString&) { return quintptr(0); };
    services.writeMachineRecord
        = [recordFile](const QString& keyPath, const QString& valueName, const QString& value) {
              writeMachineRecordFile(recordFile, keyPath, valueName, value);
          };
    const QByteArray key = "BenchKey";
    Tfrm_update window({ encrypt(a[2].toUtf8(), key), encrypt(a[4].toUtf8(), key),
                           encrypt(a[3].toUtf8(), key), key },
        services);
    window.setAppPath(a[0]);
    // Connected after the window's own handler, so it runs once the pass has returned.
    QObject::connect(&window.timer1(), &QTimer::timeout, &window, [&] {
        if (passStarted)
            passReturned = true;
    });
    const auto passRunning = [&] { return passStarted && !passReturned; };

    bool left = false;
    bool alreadyCurrent = false;
    qint64 passStart = 0;
    window.setMessageAnswerer([&](MessageId id, const QString& argument) {
        const MessageBoxText box = messageBoxText(id, argument);
        // The end of the driver asks the close question too when the pass did not finish;
        // only a question during the pass is a leave.
        if (id != MessageId::ConfirmLeave)
            std::fprintf(stderr, "box: %s: %s\n", qPrintable(box.title), qPrintable(box.text));
        else if (passRunning())
            left = true;
        alreadyCurrent = alreadyCurrent || id == MessageId::AlreadyCurrent;
        return box.buttons == MessageButtons::YesNo ? MessageAnswer::Yes : MessageAnswer::Ok;
    });
    if (!exitMode)
        window.setQuitHook([] { QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); }); });

    // The ticks: each one notes how long it has been since the last.
    qint64 lastTick = 0;
    qint64 worst = 0;
    int ticks = 0;
    bool passSeen = false;
    bool leaveAsked = false;
    QTimer tick;
    tick.setInterval(5);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = nowNs();
        if (lastTick != 0)
            worst = std::max(worst, now - lastTick);
        lastTick = now;
        ++ticks;
        const bool running = passRunning();
        if (running && !passSeen) {
            passSeen = true;
            passStart = now;
        }
        if (running && leaveAfter >= 0 && !leaveAsked
            && now - passStart >= qint64(leaveAfter * 1e9)) {
            leaveAsked = true;
            window.close(); // the close question, answered Yes by the hook
        }
        if (!passSeen || running)
            return;
        tick.stop();
        if (exitMode) {
            std::printf("answered_ns %lld\n", static_cast<long long>(nowNs()));
            std::fflush(stdout);
            window.btn_NextClick();
        } else {
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(0, &window, [&] {
        lastTick = nowNs();
        tick.start();
        window.show();
    });
    QApplication::exec();
    if (!exitMode) {
        // Finished: the next button became the finish button, or the release was already current.
        const auto* next = window.findChild<QPushButton*>(QStringLiteral("btn_Next"));
        const bool finished = alreadyCurrent || (next && next->isEnabled());
        const char* outcome = left ? "left" : (finished ? "finished" : "failed");
        std::printf("worst_gap_ms %.1f ticks %d outcome %s\n", double(worst) / 1e6, ticks, outcome);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList args = QApplication::arguments().mid(1);
    const QString mode = args.isEmpty() ? QString() : args.takeFirst();
    if (mode != QLatin1String("gaps") && mode != QLatin1String("exit")) {
        std::fprintf(stderr, "usage: bench_responsive gaps|exit ...\n");
        return 2;
    }
    return run(mode, args);
}
