// Files fetched ahead on side connections against pyftpdlib: what arrives, in which order it is
// handed over, the bound on bytes ahead, servers that refuse extra logins, connections that fail
// and a stop in the middle of a transfer.
#include "fixtures/ftp_fixture.h"
#include "fixtures/test_files.h"
#include "io/ftp_client.h"
#include "update/transfer_scheduler.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Distinct bytes per file, so a file handed over under another record's key shows.
QByteArray content(int file, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char* const p = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        p[i] = char((i * 7 + file * 31) & 0xff);
    return bytes;
}

struct Taken {
    std::optional<TransferResult> result;
    std::vector<qint32> sizes; // what `sized` was given
    std::vector<ProgressEvent> progress;
};

Taken takeRecord(
    TransferScheduler& scheduler, qsizetype record, const std::function<void()>& pump = [] {})
{
    Taken taken;
    taken.result = scheduler.take(
        record, pump, [&](qint32 size) { taken.sizes.push_back(size); },
        [&](const ProgressEvent& event) {
            // The size comes first, once.
            QCOMPARE(taken.sizes.size(), std::size_t(1));
            taken.progress.push_back(event);
        });
    return taken;
}

bool waitFor(const std::function<bool()>& condition, int ms = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(ms))
            return false;
        QThread::msleep(5);
    }
    return true;
}

// A side connection has asked for the file (a record the walk reaches before that is withdrawn).
bool retrSent(const FtpServerFixture& server, int file)
{
    return server.commandLog().contains("RETR f" + QByteArray::number(file) + ".bin");
}

FtpServerOptions logged(FtpServerOptions options = {})
{
    options.logCommands = true;
    return options;
}

} // namespace

class TransferSchedulerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_served, m_temp;

    TransferScheduler::Login loginOf(const FtpServerFixture& server) const
    {
        return { "127.0.0.1", std::uint16_t(server.port()), server.user(), server.password() };
    }
    TransferRequest requestFor(int file, qint64 promised, bool hashed = false) const
    {
        return { file, QStringLiteral("f%1.bin").arg(file),
            m_temp + QStringLiteral("/sub/f%1.bin").arg(file), promised, hashed };
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_served = m_dir.path() + QStringLiteral("/served");
        m_temp = m_dir.path() + QStringLiteral("/temp");
        QDir(m_dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_served));
        QVERIFY(QDir().mkpath(m_temp));
    }

    void filesArriveWhole_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("files");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("hashed");
        QTest::newRow("one connection, small files") << 1 << 5 << qint64(4096) << false;
        QTest::newRow("four connections, small files") << 4 << 12 << qint64(4096) << false;
        QTest::newRow("four connections, hashed") << 4 << 8 << qint64(300000) << true;
        QTest::newRow("empty files") << 3 << 4 << qint64(0) << false;
    }
    // Every offered file is in its temp copy, whole, under its own record, with the server's
    // size and (hashed) its SHA-256; its progress begins, climbs and ends.
    void filesArriveWhole()
    {
        QFETCH(int, connections);
        QFETCH(int, files);
        QFETCH(qint64, size);
        QFETCH(bool, hashed);
        for (int i = 0; i < files; ++i)
            writeFile(m_served + QStringLiteral("/f%1.bin").arg(i), content(i, size));
        FtpServerFixture server(m_served, logged());
        QVERIFY2(server.start(), qPrintable(server.error()));

        TransferScheduler scheduler(loginOf(server), connections, qint64(1) << 30);
        for (int i = 0; i < files; ++i)
            QVERIFY(scheduler.offer(requestFor(i, size, hashed)));
        QVERIFY(!scheduler.offer(requestFor(0, size, hashed))); // offered already
        QVERIFY(waitFor([&] { return scheduler.loggedIn() == connections; }));
        for (int i = 0; i < files; ++i) {
            QVERIFY(waitFor([&] { return retrSent(server, i); }));
            const Taken taken = takeRecord(scheduler, i);
            QVERIFY(taken.result);
            QVERIFY(!scheduler.offered(i));
            const QByteArray expected = content(i, size);
            QCOMPARE(taken.result->size, qint32(size));
            QCOMPARE(taken.sizes, std::vector<qint32> { qint32(size) });
            QCOMPARE(taken.result->download.received, size);
            QCOMPARE(readFile(requestFor(i, size).tempCopy), expected);
            QCOMPARE(taken.result->download.sha256,
                hashed ? QString::fromLatin1(
                    QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex())
                       : QString());
            QVERIFY(!taken.progress.empty());
            QCOMPARE(taken.progress.front().kind, ProgressEvent::Begin);
            QCOMPARE(taken.progress.back().kind, ProgressEvent::End);
            qint64 last = 0;
            for (const ProgressEvent& event : taken.progress) {
                if (event.kind != ProgressEvent::Work)
                    continue;
                QVERIFY(event.value >= last);
                last = event.value;
            }
            QCOMPARE(last, size);
        }
    }

    // A file the walk reaches before any side connection began it is withdrawn at once: the
    // walk fetches it itself, and no connection fetches it afterwards.
    void notBegunIsWithdrawn()
    {
        writeFile(m_served + QStringLiteral("/f0.bin"), content(0, 100));
        FtpServerOptions options = logged();
        options.greetingDelay = 1.0; // the side connection is still logging in
        FtpServerFixture server(m_served, options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        TransferScheduler scheduler(loginOf(server), 1, 1 << 20);
        QVERIFY(scheduler.offer(requestFor(0, 100)));
        const Taken taken = takeRecord(scheduler, 0);
        QVERIFY(!taken.result);
        QVERIFY(taken.progress.empty());
        QVERIFY(!scheduler.offered(0));
        QVERIFY(waitFor([&] { return scheduler.loggedIn() == 1; }));
        QThread::msleep(300);
        QVERIFY(!server.commandLog().join('\n').contains("RETR"));
        QVERIFY(!QFile::exists(requestFor(0, 100).tempCopy));
    }

    // At most the bound of promised bytes waits to be taken, beyond the one file always allowed.
    void boundOnBytesAhead()
    {
        for (int i = 0; i < 4; ++i)
            writeFile(m_served + QStringLiteral("/f%1.bin").arg(i), content(i, 4096));
        FtpServerFixture server(m_served, logged());
        QVERIFY2(server.start(), qPrintable(server.error()));
        TransferScheduler scheduler(loginOf(server), 2, 10000);
        QVERIFY(scheduler.offer(requestFor(0, 20000))); // alone it may pass the bound
        QVERIFY(!scheduler.offer(requestFor(1, 4096)));
        QVERIFY(waitFor([&] { return retrSent(server, 0); }));
        QVERIFY(takeRecord(scheduler, 0).result); // served whole although 20000 were promised
        QVERIFY(scheduler.offer(requestFor(1, 4096)));
        QVERIFY(scheduler.offer(requestFor(2, 4096)));
        QVERIFY(!scheduler.offer(requestFor(3, 4096))); // 12288 > 10000
        QVERIFY(scheduler.offered(1) && scheduler.offered(2) && !scheduler.offered(3));
    }

    void refusedLogins_data()
    {
        QTest::addColumn<int>("maxPerIp");
        QTest::addColumn<bool>("refuseLogin");
        QTest::addColumn<int>("expectedLoggedIn");
        // The walk's own connection holds one of the server's places.
        QTest::newRow("two per address") << 2 << false << 1;
        QTest::newRow("one per address") << 1 << false << 0;
        QTest::newRow("login refused (530)") << 0 << true << 0;
    }
    // A server that allows fewer connections leaves fewer side connections, and nothing else:
    // with none left, offers are declined and the walk fetches everything itself.
    void refusedLogins()
    {
        QFETCH(int, maxPerIp);
        QFETCH(bool, refuseLogin);
        QFETCH(int, expectedLoggedIn);
        for (int i = 0; i < 3; ++i)
            writeFile(m_served + QStringLiteral("/f%1.bin").arg(i), content(i, 5000));
        FtpServerOptions options = logged();
        options.maxPerIp = maxPerIp;
        options.refuseLogin = refuseLogin;
        FtpServerFixture server(m_served, options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient walk;
        walk.setHost(server.hostText());
        walk.setUsername(server.user());
        walk.setPassword(server.password());
        if (!refuseLogin)
            walk.connectAndLogin();

        TransferScheduler scheduler(loginOf(server), 3, 1 << 20);
        // The one let in may still be logging in when the others have gone.
        QVERIFY(waitFor([&] {
            return scheduler.liveConnections() == expectedLoggedIn
                && scheduler.loggedIn() == expectedLoggedIn;
        }));
        QThread::msleep(200);
        QCOMPARE(scheduler.liveConnections(), expectedLoggedIn);
        if (expectedLoggedIn == 0) {
            QVERIFY(!scheduler.offer(requestFor(0, 5000)));
            return;
        }
        for (int i = 0; i < 3; ++i)
            QVERIFY(scheduler.offer(requestFor(i, 5000)));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(waitFor([&] { return retrSent(server, i); }));
            const Taken taken = takeRecord(scheduler, i);
            QVERIFY(taken.result);
            QCOMPARE(readFile(requestFor(i, 5000).tempCopy), content(i, 5000));
        }
        // The walk's own connection was never disturbed.
        QCOMPARE(walk.Size(QStringLiteral("f0.bin")), 5000);
    }

    void failedTransfers_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("connectionStays");
        QTest::newRow("RETR refused (550)") << QStringLiteral("refuse") << true;
        QTest::newRow("data connection dropped (426)") << QStringLiteral("drop") << true;
        QTest::newRow("no SIZE, then dropped") << QStringLiteral("nosize-drop") << true;
    }
    // A transfer that fails on a side connection is handed over as no result, its temp copy
    // gone: the walk fetches that file itself and meets the failure, if any, on its own.
    void failedTransfers()
    {
        QFETCH(QString, fault);
        QFETCH(bool, connectionStays);
        writeFile(m_served + QStringLiteral("/f0.bin"), content(0, 200000));
        writeFile(m_served + QStringLiteral("/f1.bin"), content(1, 3000));
        FtpServerOptions options = logged();
        if (fault == QLatin1String("refuse"))
            options.refuse << QStringLiteral("f0.bin");
        else
            options.dropAfter = 50000;
        options.noSize = fault.startsWith(QLatin1String("nosize"));
        FtpServerFixture server(m_served, options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        TransferScheduler scheduler(loginOf(server), 1, 1 << 20);
        QVERIFY(waitFor([&] { return scheduler.loggedIn() == 1; }));
        QVERIFY(scheduler.offer(requestFor(0, 200000)));
        QVERIFY(waitFor([&] { return retrSent(server, 0); }));
        QVERIFY(!takeRecord(scheduler, 0).result);
        QVERIFY(!QFile::exists(requestFor(0, 200000).tempCopy));
        QCOMPARE(scheduler.liveConnections(), connectionStays ? 1 : 0);
        // The next file still comes over the same side connection (dropAfter does not reach a
        // 3000-byte file).
        if (!connectionStays) {
            QVERIFY(!scheduler.offer(requestFor(1, 3000)));
            return;
        }
        QVERIFY(scheduler.offer(requestFor(1, 3000)));
        QVERIFY(waitFor([&] { return retrSent(server, 1); }));
        const Taken next = takeRecord(scheduler, 1);
        QVERIFY(next.result);
        QCOMPARE(readFile(requestFor(1, 3000).tempCopy), content(1, 3000));
        QCOMPARE(next.result->size, options.noSize ? -1 : 3000);
    }

    // A stop (a leave confirmed in the window) breaks off a transfer under way at once: the walk
    // waiting for it gets no result, and no partial file stays behind.
    void stopBreaksOffTransfers()
    {
        writeFile(m_served + QStringLiteral("/f0.bin"), content(0, 100));
        FtpServerOptions options;
        options.endless << QStringLiteral("f0.bin");
        FtpServerFixture server(m_served, options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        TransferScheduler scheduler(loginOf(server), 2, 1 << 20);
        QVERIFY(waitFor([&] { return scheduler.loggedIn() == 2; }));
        QVERIFY(scheduler.offer(requestFor(0, qint64(1) << 40)));
        QVERIFY(waitFor([&] { return QFile::exists(requestFor(0, 0).tempCopy); }));
        int pumped = 0;
        // A stop that did not break the transfer off would wait here for ever (the test's
        // time-out then fails it).
        const Taken taken = takeRecord(scheduler, 0, [&] {
            if (++pumped == 20)
                scheduler.stop();
        });
        QVERIFY(!taken.result);
        QVERIFY(pumped >= 20);
        QVERIFY(!QFile::exists(requestFor(0, 0).tempCopy));
        QVERIFY(!scheduler.offer(requestFor(1, 100)));
        QVERIFY(waitFor([&] { return scheduler.liveConnections() == 0; }));
    }
};

QTEST_GUILESS_MAIN(TransferSchedulerTest)
#include "tst_transfer_scheduler.moc"
