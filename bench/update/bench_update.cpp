// Benchmark driver: runs the updater's real pass (connect, version file, file list, every file
// downloaded, size-tested, installed and recorded, write-back) without a window, or measures how
// often the window would be served while a transfer waits on a stalled server.
//
//   bench_update update PROGRAM_DIR TEMP_DIR HOST:PORT USER PASSWORD RECORD_FILE [PUBLIC_KEY]
//     (PUBLIC_KEY: the base64 line of a minisign.pub; the pass then checks the release's
//     signatures and every file's SHA-256, as an updater built with that key does)
//   bench_update latency HOST:PORT USER PASSWORD SERVER_PATH TEMP_FILE SECONDS
//   bench_update sha256 FILE   (the hash a signed pass computes, alone: its MB/s on this machine)
//
// The pass transfers as many files at once as the updater built from this tree
// (UpdaterTransferConnections); UPDATER_TRANSFER_CONNECTIONS in the environment sets another
// number for the benchmark.
#include "connection_settings.h"
#include "des/des_encrypt.h"
#include "io/ftp_client.h"
#include "sign/sha256.h"
#include "update/system_services.h"
#include "update/update_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>

namespace {

// A window that shows nothing and answers every question with Yes.
class NullView : public UpdateView {
public:
    void enableStep(StepLine) override { }
    void showLogArea() override { }
    void repaintNow() override { }
    void handleEvents(EventTurn turn) override
    {
        if (turn != EventTurn::LocalWork)
            QCoreApplication::processEvents();
    }
    void appendLog(const QString& line) override { log << line; }
    void setProgressMaximum(quint32) override { }
    void setProgressPosition(qint64) override { }
    void markFinished() override { finished = true; }
    MessageAnswer messageBox(MessageId id, const QString& argument) override
    {
        const MessageBoxText box = messageBoxText(id, argument);
        std::fprintf(stderr, "box: %s: %s\n", qPrintable(box.title), qPrintable(box.text));
        boxes++;
        return box.buttons == MessageButtons::YesNo ? MessageAnswer::Yes : MessageAnswer::Ok;
    }
    void armTimer() override { armed = true; }
    void quitApplication() override { }

    QStringList log;
    bool finished = false;
    bool armed = false;
    int boxes = 0;
};

QByteArray encrypt(const QByteArray& plain, const QByteArray& key)
{
    return QByteArray::fromStdString(EncryptHexText(plain.toStdString(), key.toStdString()));
}

int runUpdate(const QStringList& a)
{
    if (a.size() != 6 && a.size() != 7) {
        std::fprintf(stderr,
            "usage: bench_update update PROGRAM_DIR TEMP_DIR HOST:PORT USER "
            "PASSWORD RECORD_FILE [PUBLIC_KEY]\n");
        return 2;
    }
    const QString programDir = a[0];
    QString tempDir = a[1];
    if (!tempDir.endsWith(QLatin1Char('/')))
        tempDir += QLatin1Char('/');
    const QString recordFile = a[5];

    NullView view;
    SessionServices services = systemServices();
    services.tempDir = [tempDir] { return tempDir; };
    services.sleepMs = [](int) {}; // the fixed pauses are the same for every peer-less run
    services.findWindow = [](const QString&) { return quintptr(0); };
    services.writeMachineRecord
        = [recordFile](const QString& keyPath, const QString& valueName, const QString& value) {
              writeMachineRecordFile(recordFile, keyPath, valueName, value);
          };
    UpdateSession session(view, services);
    const QByteArray key = "BenchKey";
    int connections = UPDATER_TRANSFER_CONNECTIONS;
    if (const QByteArray value = qgetenv("UPDATER_TRANSFER_CONNECTIONS"); !value.isEmpty()) {
        bool ok = false;
        connections = value.toInt(&ok);
        if (!ok || connections < 1 || connections > 16) {
            std::fprintf(stderr, "UPDATER_TRANSFER_CONNECTIONS must be a number from 1 to 16\n");
            return 2;
        }
    }
    session.FormCreate(
        { encrypt(a[2].toUtf8(), key), encrypt(a[4].toUtf8(), key), encrypt(a[3].toUtf8(), key),
            key, a.size() == 7 ? a[6].toUtf8() : QByteArray(), connections });
    session.FormShow(programDir);
    if (!view.armed) {
        std::fprintf(stderr, "the show step did not arm the timer\n");
        return 1;
    }
    session.Timer1Timer();
    if (!view.finished || view.boxes) {
        std::fprintf(stderr, "the update did not finish:\n%s\n",
            qPrintable(view.log.join(QLatin1Char('\n'))));
        return 1;
    }
    return 0;
}

int runLatency(const QStringList& a)
{
    if (a.size() != 6) {
        std::fprintf(stderr,
            "usage: bench_update latency HOST:PORT USER PASSWORD SERVER_PATH "
            "TEMP_FILE SECONDS\n");
        return 2;
    }
    FtpClient ftp;
    ftp.setHost(a[0].toUtf8());
    ftp.setUsername(a[1].toUtf8());
    ftp.setPassword(a[2].toUtf8());
    ftp.connectAndLogin();

    // A timer that wants to run every 5 ms stands for the window's input and paint events: the
    // gaps between its ticks are the longest the window would wait for an answer.
    QElapsedTimer clock;
    qint64 last = -1, worst = 0, ticks = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            worst = std::max(worst, now - last);
        last = now;
        ticks++;
    });
    QTimer::singleShot(int(a[5].toDouble() * 1000), [&] { ftp.disconnect(); });
    clock.start();
    probe.start();
    try {
        ftp.Get(a[3], a[4]);
        std::fprintf(stderr, "the transfer ended; the server was meant to stall\n");
        return 1;
    } catch (const FtpError&) {
        // the disconnect above ends the stalled transfer
    }
    std::printf("ticks %lld max_gap_ms %.1f\n", ticks, worst / 1e6);
    return 0;
}

// SHA-256 of a file read in the pieces a download hands over (1 MiB), timed without the reads.
int runSha256(const QStringList& a)
{
    if (a.size() != 1) {
        std::fprintf(stderr, "usage: bench_update sha256 FILE\n");
        return 2;
    }
    QFile file(a[0]);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(a[0]));
        return 1;
    }
    Sha256 hash;
    QByteArray piece;
    qint64 total = 0, hashing = 0;
    QElapsedTimer clock;
    while (!(piece = file.read(1024 * 1024)).isEmpty()) {
        clock.start();
        hash.update(piece.constData(), std::size_t(piece.size()));
        hashing += clock.nsecsElapsed();
        total += piece.size();
    }
    const std::string hex = hash.hexFinal();
    std::printf("%s %.1f MB/s\n", hex.c_str(), hashing ? total * 1e3 / double(hashing) : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString mode = args.isEmpty() ? QString() : args.takeFirst();
    try {
        if (mode == QLatin1String("update"))
            return runUpdate(args);
        if (mode == QLatin1String("latency"))
            return runLatency(args);
        if (mode == QLatin1String("sha256"))
            return runSha256(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_update: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_update update|latency|sha256 ...\n");
    return 2;
}
