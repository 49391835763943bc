// The FTP client against pyftpdlib (with scripted faults) and vsftpd, plus the online check and
// the private temp folder.
#include "compat/qt_compat.h"
#include "fixtures/ftp_fixture.h"
#include "fixtures/test_files.h"
#include "fixtures/test_skip.h"
#include "io/ftp_client.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// vsftpd comes from scripts/setup-deps, so in CI only a machine that cannot run it (no root) may
// skip.
#define SKIP_WITHOUT_VSFTPD(error)                                                                 \
    do {                                                                                           \
        if ((error) == QLatin1String("vsftpd is not installed"))                                   \
            SKIP_MISSING_TOOL("vsftpd is not installed (scripts/setup-deps installs it)");         \
        QSKIP(qPrintable("vsftpd cannot run here: " + (error)));                                   \
    } while (false)

namespace {

const QByteArray kUser = "ftp-user-Xq7";
const QByteArray kPassword = "pw-Secr3t-9zK";

QByteArray gbk(const QString& text)
{
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

// A file whose name is the given raw bytes (QFile would re-encode a name as UTF-8).
void writeRawNamedFile(const QByteArray& folder, const QByteArray& name, const QByteArray& bytes)
{
    const QByteArray path = folder + '/' + name;
    std::FILE* f = std::fopen(path.constData(), "wb");
    QVERIFY(f);
    QCOMPARE(std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f), size_t(bytes.size()));
    std::fclose(f);
}

struct Event {
    char kind; // 'b' begin, 'w' work, 'e' end
    qint64 value;
    bool onUiThread;
};

} // namespace

class TestFtpClient : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QTemporaryDir m_local;
    QByteArray m_big;
    const QString kChinese = QStringLiteral("中文名.txt");

    FtpServerFixture::Options options() const
    {
        FtpServerFixture::Options o;
        o.user = QString::fromUtf8(kUser);
        o.password = QString::fromUtf8(kPassword);
        return o;
    }

    void login(FtpClient& client, const FtpServerFixture& server)
    {
        client.setHost(server.hostText());
        client.setUsername(kUser);
        client.setPassword(kPassword);
        client.connectAndLogin();
        QVERIFY(client.connected());
    }

    QString local(const QString& name) const { return m_local.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir(m_root.path()).mkpath("UPDATE/1.0"));
        m_big.resize(300000);
        for (char& c : m_big)
            c = char(QRandomGenerator::global()->bounded(256));
        writeFile(m_root.filePath("UPDATE/1.0/big.bin"), m_big);
        writeFile(m_root.filePath("UPDATE/1.0/Ver.INI"), "[COMM]\r\nVER=1.1\r\n");
        writeFile(m_root.filePath("UPDATE/1.0/empty.bin"), "");
        // The same name twice: once in UTF-8 bytes, once in GBK bytes, with different contents,
        // so a download shows which bytes the server received.
        writeRawNamedFile(m_root.path().toUtf8(), kChinese.toUtf8(), "named in utf-8");
        writeRawNamedFile(m_root.path().toUtf8(), gbk(kChinese), "named in gbk");
    }

    void cleanupTestCase()
    {
        // QDir cannot name a file whose name is not UTF-8.
        std::remove((m_root.path().toUtf8() + '/' + gbk(kChinese)).constData());
    }

    void connectAndLogin_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("expectConnected");
        QTest::newRow("accepted") << 0 << true;
        QTest::newRow("wrong password") << 1 << false;
        QTest::newRow("login refused") << 2 << false;
        QTest::newRow("nothing listening") << 3 << false;
    }

    void connectAndLogin()
    {
        QFETCH(int, fault);
        QFETCH(bool, expectConnected);
        auto o = options();
        o.refuseLogin = fault == 2;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));

        FtpClient client;
        QVERIFY(!client.connected());
        client.setHost(
            fault == 3 ? "127.0.0.1:" + QByteArray::number(freeLocalPort()) : server.hostText());
        client.setUsername(kUser);
        client.setPassword(fault == 1 ? QByteArray("pw-Wr0ng-4tT") : kPassword);
        QString message;
        try {
            client.connectAndLogin();
        } catch (const FtpError& e) {
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(client.connected(), expectConnected);
        QCOMPARE(message.isEmpty(), expectConnected);
        QVERIFY2(!message.contains(kUser) && !message.contains(kPassword)
                && !message.contains("pw-Wr0ng-4tT"),
            qPrintable(message));
        if (expectConnected) {
            QCOMPARE(client.Size("UPDATE/1.0/big.bin"), qint32(m_big.size()));
        } else {
            QVERIFY_THROWS_EXCEPTION(FtpError, client.Size("UPDATE/1.0/big.bin"));
            QVERIFY_THROWS_EXCEPTION(
                FtpError, client.Get("UPDATE/1.0/big.bin", local("never.bin")));
        }
    }

    void hostWithUserInfoIsRefused()
    {
        FtpClient client;
        client.setHost("user:" + kPassword + "@127.0.0.1:21");
        client.setUsername(kUser);
        client.setPassword(kPassword);
        try {
            client.connectAndLogin();
            QFAIL("a host with user info was accepted");
        } catch (const FtpError& e) {
            QVERIFY(!QByteArray(e.what()).contains(kPassword));
        }
        QVERIFY(!client.connected());
    }

    // SIZE answers, and a RETR on the same connection right after each of them.
    void sizeThenGet_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("noSize");
        QTest::addColumn<int>("sizeOffset");
        QTest::addColumn<QString>("sizeReply");
        QTest::addColumn<qint32>("expected");
        QTest::newRow("213") << "UPDATE/1.0/big.bin" << false << 0 << QString() << qint32(300000);
        QTest::newRow("empty file")
            << "UPDATE/1.0/empty.bin" << false << 0 << QString() << qint32(0);
        QTest::newRow("550 missing")
            << "UPDATE/1.0/none.bin" << false << 0 << QString() << qint32(-1);
        QTest::newRow("500 no SIZE")
            << "UPDATE/1.0/big.bin" << true << 0 << QString() << qint32(-1);
        QTest::newRow("wrong number")
            << "UPDATE/1.0/big.bin" << false << 7 << QString() << qint32(300007);
        QTest::newRow("213 not a number")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 many bytes" << qint32(-1);
        QTest::newRow("213 beyond 32 bits")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 4294967296" << qint32(-1);
        QTest::newRow("350 other code")
            << "UPDATE/1.0/big.bin" << false << 0 << "350 300000" << qint32(-1);
    }

    void sizeThenGet()
    {
        QFETCH(QString, path);
        QFETCH(bool, noSize);
        QFETCH(int, sizeOffset);
        QFETCH(QString, sizeReply);
        QFETCH(qint32, expected);
        auto o = options();
        o.noSize = noSize;
        o.sizeOffset = sizeOffset;
        o.sizeReply = sizeReply;
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);

        QCOMPARE(client.Size(path), expected);
        QVERIFY(client.connected());
        // A refused SIZE must not spoil the next RETR of the same connection.
        client.Get("UPDATE/1.0/big.bin", local("after-size.bin"));
        QCOMPARE(readFile(local("after-size.bin")), m_big);
        QCOMPARE(client.Size(path), expected);

        // One login for all of it: the control connection is kept.
        int logins = 0;
        for (const QByteArray& line : server.commandLog())
            logins += line.startsWith("USER ");
        QCOMPARE(logins, 1);
        QVERIFY(server.commandLog().contains("SIZE " + path.toUtf8()));
        QVERIFY(server.commandLog().contains("RETR UPDATE/1.0/big.bin"));
        QVERIFY(server.commandLog().contains("TYPE I"));
    }

    void getReplacesLocalFile()
    {
        FtpServerFixture server(m_root.path(), options());
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        writeFile(local("Ver.INI"), QByteArray(5000, 'x'));
        client.Get("UPDATE/1.0/Ver.INI", local("Ver.INI"));
        QCOMPARE(readFile(local("Ver.INI")), QByteArray("[COMM]\r\nVER=1.1\r\n"));
        writeFile(local("empty.bin"), "old");
        client.Get("UPDATE/1.0/empty.bin", local("empty.bin"));
        QVERIFY(QFileInfo::exists(local("empty.bin")));
        QCOMPARE(readFile(local("empty.bin")), QByteArray());
    }

    void getFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("dropAfter");
        QTest::addColumn<QString>("localName");
        QTest::newRow("missing file") << "UPDATE/1.0/none.bin" << qint64(-1) << "none.bin";
        QTest::newRow("refused file") << "UPDATE/1.0/big.bin" << qint64(-1) << "refused.bin";
        QTest::newRow("data connection dropped")
            << "UPDATE/1.0/big.bin" << qint64(70000) << "dropped.bin";
        QTest::newRow("local file cannot be created")
            << "UPDATE/1.0/big.bin" << qint64(-1) << "no-such-folder/big.bin";
    }

    void getFailures()
    {
        QFETCH(QString, path);
        QFETCH(qint64, dropAfter);
        QFETCH(QString, localName);
        auto o = options();
        o.dropAfter = dropAfter;
        if (localName == "refused.bin")
            o.refuse << "big.bin";
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);

        QString message;
        try {
            client.Get(path, local(localName));
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(!message.isEmpty(), "the failed download was reported as done");
        QVERIFY2(!message.contains(kUser) && !message.contains(kPassword), qPrintable(message));
        if (dropAfter > 0)
            QVERIFY(QFileInfo(local(localName)).size() <= dropAfter);
        // The control connection survives a failed transfer.
        QVERIFY(client.connected());
        client.Get("UPDATE/1.0/Ver.INI", local("Ver-after-failure.INI"));
        QCOMPARE(readFile(local("Ver-after-failure.INI")), QByteArray("[COMM]\r\nVER=1.1\r\n"));
    }

    void progressEvents_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("throttle");
        QTest::newRow("throttled 300000 bytes")
            << "UPDATE/1.0/big.bin" << qint64(300000) << qint64(120000);
        QTest::newRow("empty file") << "UPDATE/1.0/empty.bin" << qint64(0) << qint64(0);
    }

    void progressEvents()
    {
        QFETCH(QString, path);
        QFETCH(qint64, size);
        QFETCH(qint64, throttle);
        auto o = options();
        o.throttle = throttle;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);

        QList<Event> events;
        QThread* ui = QCoreApplication::instance()->thread();
        connect(&client, &FtpClient::workBegin, this, [&](qint64 max) {
            events.append({ 'b', max, QThread::currentThread() == ui });
        });
        connect(&client, &FtpClient::work, this, [&](qint64 count) {
            events.append({ 'w', count, QThread::currentThread() == ui });
        });
        connect(&client, &FtpClient::workEnd, this, [&] {
            events.append({ 'e', 0, QThread::currentThread() == ui });
        });
        client.Size(path); // no events for a command without data
        QVERIFY(events.isEmpty());
        client.Get(path, local("progress.bin"));

        QVERIFY(events.size() >= 2);
        QCOMPARE(events.first().kind, 'b');
        QCOMPARE(events.first().value, qint64(0)); // no total is announced
        QCOMPARE(events.last().kind, 'e');
        qint64 last = 0;
        for (int i = 1; i + 1 < events.size(); ++i) {
            QCOMPARE(events[i].kind, 'w');
            QVERIFY(events[i].value > last);
            last = events[i].value;
        }
        QCOMPARE(last, size);
        // The throttled server pauses for about two seconds after its first 262144 bytes: the
        // bytes before the pause are reported before the rest arrives.
        if (throttle > 0)
            QVERIFY2(events.size() >= 4 && events[1].value < size,
                "a throttled transfer reports progress along the way");
        for (const Event& e : events)
            QVERIFY(e.onUiThread);

        // A refused file has no data transfer and so no progress events.
        events.clear();
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Get("UPDATE/1.0/none.bin", local("n.bin")));
        QVERIFY(events.isEmpty());
    }

    // While a transfer is stalled the wait keeps handling events; a disconnect asked from inside
    // one of them ends the waiting call with an error, and the client can be used again.
    void pumpRunsDuringStallAndDisconnectEndsTheWait()
    {
        auto o = options();
        o.stallAfter = 20000;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);

        int pumps = 0;
        bool disconnectAsked = false;
        qint64 bytesAtDisconnect = -1;
        qint64 lastWork = 0;
        connect(&client, &FtpClient::work, this, [&](qint64 count) { lastWork = count; });
        QElapsedTimer stalled;
        client.setEventPump([&] {
            ++pumps;
            if (lastWork < 20000) {
                stalled.restart();
                pumps = 0;
                return;
            }
            // Stalled for a while: count the turns, then leave as a user would.
            if (stalled.elapsed() >= 1000 && !disconnectAsked) {
                disconnectAsked = true;
                bytesAtDisconnect = lastWork;
                client.disconnect();
                QVERIFY(!client.connected());
            }
        });
        QString message;
        try {
            client.Get("UPDATE/1.0/big.bin", local("stalled.bin"));
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(disconnectAsked, "the pump stopped being called during the stall");
        QVERIFY2(!message.isEmpty(), "the broken-off download was reported as done");
        QCOMPARE(bytesAtDisconnect, qint64(20000));
        // A second of stall with a poll of 50 ms: far more than 10 turns unless the wait blocks.
        QVERIFY2(pumps >= 10, qPrintable(QString::number(pumps)));
        QVERIFY(!client.connected());
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Size("UPDATE/1.0/big.bin"));

        // Usable again after a new login.
        client.setEventPump({});
        client.connectAndLogin();
        QVERIFY(client.connected());
        QCOMPARE(client.Size("UPDATE/1.0/big.bin"), qint32(300000));
        client.disconnect();
        QVERIFY(!client.connected());
    }

    // A server that takes the connection but never greets: the connection attempt keeps the
    // events flowing, and a disconnect from one of them ends it.
    void disconnectDuringSilentConnect()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        FtpClient client;
        client.setHost("127.0.0.1:" + QByteArray::number(silent.serverPort()));
        client.setUsername(kUser);
        client.setPassword(kPassword);
        int pumps = 0;
        client.setEventPump([&] {
            if (++pumps == 10)
                client.disconnect();
        });
        QVERIFY_THROWS_EXCEPTION(FtpError, client.connectAndLogin());
        QCOMPARE(pumps, 10);
        QVERIFY(!client.connected());
    }

    // The default pump is the Qt event loop: a timer fires during a stalled transfer.
    void defaultPumpHandlesTimers()
    {
        auto o = options();
        o.stallAfter = 0;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto client = std::make_unique<FtpClient>();
        login(*client, server);
        bool fired = false;
        QTimer::singleShot(300, this, [&] {
            fired = true;
            client->disconnect();
        });
        QVERIFY_THROWS_EXCEPTION(FtpError, client->Get("UPDATE/1.0/big.bin", local("t.bin")));
        QVERIFY(fired);
        client.reset(); // destroyed after the broken-off call
    }

    void chineseNames_data()
    {
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QByteArray>("expectedContent");
        QTest::addColumn<QByteArray>("expectedRetr");
        QTest::newRow("UTF8 in FEAT")
            << true << QByteArray("named in utf-8") << QByteArray("RETR " + kChinese.toUtf8());
        QTest::newRow("no UTF8 in FEAT: GBK")
            << false << QByteArray("named in gbk") << QByteArray("RETR " + gbk(kChinese));
    }

    void chineseNames()
    {
        QFETCH(bool, utf8);
        QFETCH(QByteArray, expectedContent);
        QFETCH(QByteArray, expectedRetr);
        auto o = options();
        o.utf8 = utf8;
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        client.Get(kChinese, local("chinese.txt"));
        QCOMPARE(readFile(local("chinese.txt")), expectedContent);
        QCOMPARE(client.Size(kChinese), qint32(expectedContent.size()));
        const QList<QByteArray> log = server.commandLog();
        QVERIFY(log.contains(expectedRetr));
        QCOMPARE(log.contains("OPTS UTF8 ON"), utf8);
        QVERIFY(log.contains("PASS ******"));
    }

    void unencodablePathIsRefused()
    {
        auto o = options();
        o.utf8 = false;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        QVERIFY_THROWS_EXCEPTION(
            FtpError, client.Get(QStringLiteral("\U0001F600.txt"), local("emoji.txt")));
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Size(QStringLiteral("a\r\nDELE b")));
        QVERIFY(client.connected());
    }

    void vsftpd()
    {
        VsftpdFixture server(m_root.path());
        if (!server.start())
            SKIP_WITHOUT_VSFTPD(server.error());
        FtpClient client;
        client.setHost(server.hostText());
        client.setUsername(server.user());
        client.setPassword(server.password());
        client.connectAndLogin();
        QVERIFY(client.connected());
        QCOMPARE(client.Size("UPDATE/1.0/big.bin"), qint32(300000));
        QCOMPARE(client.Size("UPDATE/1.0/none.bin"), qint32(-1));
        client.Get("UPDATE/1.0/big.bin", local("vs-big.bin"));
        QCOMPARE(readFile(local("vs-big.bin")), m_big);
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Get("UPDATE/1.0/none.bin", local("vs-n.bin")));
        client.Get(kChinese, local("vs-chinese.txt"));
        QCOMPARE(readFile(local("vs-chinese.txt")), QByteArray("named in utf-8"));
        client.disconnect();
    }

    void vsftpdWrongPassword()
    {
        VsftpdFixture server(m_root.path());
        if (!server.start())
            SKIP_WITHOUT_VSFTPD(server.error());
        FtpClient client;
        client.setHost(server.hostText());
        client.setUsername(kUser); // not a user vsftpd knows (local users are off)
        client.setPassword(kPassword);
        try {
            client.connectAndLogin();
            QFAIL("a login vsftpd refuses was reported as done");
        } catch (const FtpError& e) {
            QVERIFY(!QByteArray(e.what()).contains(kPassword));
            QVERIFY(!QByteArray(e.what()).contains(kUser));
        }
        QVERIFY(!client.connected());
    }

    // --- what the caller may ask of a download ---

    // A transfer that brings more than the caller allows is stopped there; the limit itself is
    // fine. The connection stays usable.
    void getStopsPastMaxBytes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<bool>("oversize");
        QTest::newRow("limit below the size") << "UPDATE/1.0/big.bin" << qint64(100000) << true;
        QTest::newRow("one byte short") << "UPDATE/1.0/big.bin" << qint64(299999) << true;
        QTest::newRow("exactly the size") << "UPDATE/1.0/big.bin" << qint64(300000) << false;
        QTest::newRow("empty file, limit 0") << "UPDATE/1.0/empty.bin" << qint64(0) << false;
        QTest::newRow("limit 0, data arrives") << "UPDATE/1.0/Ver.INI" << qint64(0) << true;
    }

    void getStopsPastMaxBytes()
    {
        QFETCH(QString, path);
        QFETCH(qint64, maxBytes);
        QFETCH(bool, oversize);
        FtpServerFixture server(m_root.path(), options());
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        QByteArray seen;
        const auto observer
            = [&](QByteArrayView bytes) { seen.append(bytes.data(), bytes.size()); };
        const QString target = local("limited.bin");
        bool stopped = false;
        try {
            client.Get(path, target, maxBytes, observer);
        } catch (const FtpOversizeError&) {
            stopped = true;
        }
        QCOMPARE(stopped, oversize);
        QVERIFY(QFileInfo(target).size() <= maxBytes);
        QCOMPARE(seen, readFile(target)); // the observer saw exactly what was written
        if (!oversize)
            QCOMPARE(readFile(target), readFile(m_root.filePath(path)));
        client.Get("UPDATE/1.0/Ver.INI", local("after-limit.INI"));
        QCOMPARE(readFile(local("after-limit.INI")), QByteArray("[COMM]\r\nVER=1.1\r\n"));
    }

    // The observer sees the bytes in order, piece by piece as they are written; once Get has
    // thrown it is never called again.
    void observerSeesTheBytesAsWritten()
    {
        QByteArray large(3 * 1024 * 1024 + 123, Qt::Uninitialized);
        char* const p = large.data();
        for (qsizetype i = 0; i < large.size(); ++i)
            p[i] = char((i * 7919) >> 5);
        writeFile(m_root.filePath("UPDATE/1.0/large.bin"), large);
        {
            FtpServerFixture server(m_root.path(), options());
            QVERIFY2(server.start(), qPrintable(server.error()));
            FtpClient client;
            login(client, server);
            QByteArray seen;
            int pieces = 0;
            client.Get("UPDATE/1.0/large.bin", local("large.bin"), -1, [&](QByteArrayView bytes) {
                seen.append(bytes.data(), bytes.size());
                ++pieces;
            });
            QCOMPARE(seen, large);
            QVERIFY2(pieces >= 3, qPrintable(QString::number(pieces)));
        }

        auto o = options();
        o.stallAfter = 1536 * 1024; // past the first write of 1 MB
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        std::atomic<qint64> observed { 0 };
        std::atomic<bool> calledAfterReturn { false };
        std::atomic<bool> returned { false };
        qint64 lastWork = 0;
        connect(&client, &FtpClient::work, this, [&](qint64 count) { lastWork = count; });
        QElapsedTimer stalled;
        client.setEventPump([&] {
            if (lastWork < o.stallAfter) {
                stalled.restart();
                return;
            }
            if (stalled.elapsed() >= 300)
                client.disconnect();
        });
        QVERIFY_THROWS_EXCEPTION(FtpError,
            client.Get(
                "UPDATE/1.0/large.bin", local("large-stalled.bin"), -1, [&](QByteArrayView bytes) {
                    if (returned)
                        calledAfterReturn = true;
                    observed += bytes.size();
                }));
        returned = true;
        // What was written was seen, and only that: the first large write, and the rest of what
        // had arrived only when the transfer thread wrote it before the caller gave up (it may
        // be that quick on a busy machine); nothing is seen once Get has thrown.
        QVERIFY(observed > 0 && observed <= o.stallAfter);
        QThread::msleep(300);
        QVERIFY(!calledAfterReturn);
        QCOMPARE(QFileInfo(local("large-stalled.bin")).size(), observed.load());
    }

    // In active mode another local process can connect to the client's data port before the
    // server does (here from 127.0.0.2, with the server on 127.0.0.1): its data is refused and
    // the transfer fails.
    void foreignDataConnectionIsRefused()
    {
        auto o = options();
        o.raceData = "#!/bin/sh\necho owned\n";
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        QString message;
        try {
            client.Get("UPDATE/1.0/Ver.INI", local("raced.INI"));
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.contains("another address"), qPrintable(message));
        QVERIFY(!readFile(local("raced.INI")).contains("owned"));
        bool announced = false;
        for (const QByteArray& line : server.commandLog())
            announced = announced || line.startsWith("EPRT ") || line.startsWith("PORT ");
        QVERIFY(announced);
    }

    // A foreign connection that wins the race for one transfer's data port costs that transfer
    // a second try over a fresh login, not the client's connection: raced once, the file
    // arrives; raced on the second try too, only that file fails. Either way the next file
    // arrives over the same client.
    void foreignDataConnectionIsTriedOnceMore_data()
    {
        QTest::addColumn<QList<int>>("racedPorts");
        QTest::addColumn<bool>("arrives");
        QTest::newRow("raced once") << QList<int> { 1 } << true;
        QTest::newRow("raced twice") << QList<int> { 1, 2 } << false;
    }

    void foreignDataConnectionIsTriedOnceMore()
    {
        QFETCH(QList<int>, racedPorts);
        QFETCH(bool, arrives);
        auto o = options();
        o.raceData = "#!/bin/sh\necho owned\n";
        o.racePorts = racedPorts;
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        QByteArray seen;
        const auto observer
            = [&seen](QByteArrayView bytes) { seen.append(bytes.data(), bytes.size()); };
        QString message;
        try {
            client.Get("UPDATE/1.0/big.bin", local("raced.bin"), -1, observer);
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY(client.connected());
        if (arrives) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            QCOMPARE(readFile(local("raced.bin")), m_big);
            QCOMPARE(seen, m_big);
        } else {
            QVERIFY2(message.contains("another address"), qPrintable(message));
            QVERIFY(!readFile(local("raced.bin")).contains("owned"));
            QCOMPARE(seen, QByteArray());
        }
        client.Get("UPDATE/1.0/Ver.INI", local("next.INI"));
        QCOMPARE(readFile(local("next.INI")), readFile(m_root.filePath("UPDATE/1.0/Ver.INI")));
        QByteArrayList retrieved;
        int logins = 0;
        for (const QByteArray& line : server.commandLog()) {
            if (line.startsWith("RETR "))
                retrieved << line;
            logins += line.startsWith("USER ") ? 1 : 0;
        }
        QCOMPARE(retrieved,
            (QByteArrayList {
                "RETR UPDATE/1.0/big.bin", "RETR UPDATE/1.0/big.bin", "RETR UPDATE/1.0/Ver.INI" }));
        QCOMPARE(logins, 1 + racedPorts.size());
    }

    // --- waits that never block the caller ---

    // The server sends the whole file but withholds its final reply: the caller's pump keeps
    // running through that wait, and a disconnect ends it.
    void withheldFinalReply()
    {
        auto o = options();
        o.withhold226 = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);
        const qint64 size = readFile(m_root.filePath("UPDATE/1.0/Ver.INI")).size();
        qint64 lastWork = 0;
        connect(&client, &FtpClient::work, this, [&](qint64 count) { lastWork = count; });
        int turnsAfterData = 0;
        QElapsedTimer sinceData;
        client.setEventPump([&] {
            if (lastWork < size)
                return;
            if (turnsAfterData++ == 0)
                sinceData.start();
            if (sinceData.elapsed() >= 1000)
                client.disconnect();
        });
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Get("UPDATE/1.0/Ver.INI", local("w.INI")));
        QCOMPARE(lastWork, size);
        // A second of waiting, turns at least every 10 ms: far more than 20 unless it blocks.
        QVERIFY2(turnsAfterData >= 20, qPrintable(QString::number(turnsAfterData)));
        QVERIFY(!client.connected());
    }

    // A server that never answers QUIT: neither a disconnect nor the client's end waits for it,
    // and the client logs in again right away.
    void serverIgnoresQuit()
    {
        auto o = options();
        o.ignoreQuit = true;
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        QElapsedTimer clock;
        clock.start();
        {
            FtpClient client;
            login(client, server);
            client.disconnect();
            QVERIFY(!client.connected());
            client.connectAndLogin();
            QCOMPARE(client.Size("UPDATE/1.0/big.bin"), qint32(300000));
        }
        // Only a hang is caught here (the goodbye used to wait for ever); the time to the end
        // is measured in bench/update.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        int quits = 0;
        for (const QByteArray& line : server.commandLog())
            quits += line == "QUIT";
        QCOMPARE(quits, 2); // the goodbye was said both times, then cut short
    }

    // A disconnect while the server has not yet greeted breaks the connection off: no login is
    // sent. Left alone, the slow greeting still leads to a login.
    void delayedGreeting_data()
    {
        QTest::addColumn<bool>("leave");
        QTest::newRow("waited for") << false;
        QTest::newRow("broken off") << true;
    }

    void delayedGreeting()
    {
        QFETCH(bool, leave);
        auto o = options();
        o.greetingDelay = 1.5;
        o.logCommands = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        client.setHost(server.hostText());
        client.setUsername(kUser);
        client.setPassword(kPassword);
        QVERIFY(!client.connecting());
        bool connectingSeen = false;
        QElapsedTimer clock;
        clock.start();
        client.setEventPump([&] {
            connectingSeen = connectingSeen || client.connecting();
            if (leave && clock.elapsed() >= 300)
                client.disconnect();
        });
        bool failed = false;
        try {
            client.connectAndLogin();
        } catch (const FtpError&) {
            failed = true;
        }
        QVERIFY(connectingSeen);
        QVERIFY(!client.connecting());
        QCOMPARE(failed, leave);
        QCOMPARE(client.connected(), !leave);
        if (leave) {
            QTest::qWait(1800); // past the greeting
            for (const QByteArray& line : server.commandLog())
                QVERIFY2(!line.startsWith("USER"), line.constData());
        }
    }

    // A connection attempt to an address that never answers (SYNs vanish) is broken off by a
    // disconnect. Runs in a private network namespace, where such an address can be made.
    void blackHoledConnect()
    {
        if (qEnvironmentVariableIsSet("UPDATER_BLACK_HOLE_CHILD")) {
            FtpClient client;
            client.setHost("10.77.0.2:21");
            client.setUsername(kUser);
            client.setPassword(kPassword);
            int turns = 0;
            bool connectingSeen = false;
            client.setEventPump([&] {
                connectingSeen = connectingSeen || client.connecting();
                if (++turns == 50)
                    client.disconnect();
            });
            QVERIFY_THROWS_EXCEPTION(FtpError, client.connectAndLogin());
            QCOMPARE(turns, 50);
            QVERIFY(connectingSeen);
            QVERIFY(!client.connected() && !client.connecting());
            return;
        }
        // v1 answers nothing: it has no address, and the neighbour entry keeps the kernel from
        // failing the connection for want of an ARP reply.
        const QString setup = "ip link add v0 type veth peer name v1"
                              " && ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up"
                              " && ip link set v1 up"
                              " && ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev v0";
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("UPDATER_BLACK_HOLE_CHILD", "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("unshare",
            { "-n", "sh", "-c", setup + " && exec \"$0\" blackHoledConnect",
                QCoreApplication::applicationFilePath() });
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        if (output.contains("unshare:") || output.contains("RTNETLINK"))
            QSKIP(qPrintable("no private network namespace here: " + output));
        QVERIFY2(child.exitCode() == 0, qPrintable(output));
        QVERIFY2(
            output.contains("PASS   : TestFtpClient::blackHoledConnect()"), qPrintable(output));
    }

    // --- names outside ASCII ---

    // A non-ASCII name refused (550) in one encoding is tried once in the other; what worked
    // stays for the connection, so the next such name goes out in it at once.
    void nameInTheOtherEncoding_data()
    {
        QTest::addColumn<bool>("serverListsUtf8");
        QTest::addColumn<bool>("namesInUtf8");
        QTest::newRow("UTF8 in FEAT, GBK names") << true << false;
        QTest::newRow("no UTF8 in FEAT, UTF-8 names") << false << true;
    }

    void nameInTheOtherEncoding()
    {
        QFETCH(bool, serverListsUtf8);
        QFETCH(bool, namesInUtf8);
        QTemporaryDir root;
        const QString first = QStringLiteral("数据.dat");
        const QString second = QStringLiteral("说明.txt");
        const auto bytesOf
            = [&](const QString& name) { return namesInUtf8 ? name.toUtf8() : gbk(name); };
        writeRawNamedFile(root.path().toUtf8(), bytesOf(first), "first file");
        writeRawNamedFile(root.path().toUtf8(), bytesOf(second), "second file");
        auto o = options();
        o.utf8 = serverListsUtf8;
        o.logCommands = true;
        FtpServerFixture server(root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        FtpClient client;
        login(client, server);

        QCOMPARE(client.Size(QStringLiteral("缺少.bin")), qint32(-1)); // missing in both
        QCOMPARE(client.Size(first), qint32(10));
        client.Get(first, local("first.dat"));
        QCOMPARE(readFile(local("first.dat")), QByteArray("first file"));
        client.Get(second, local("second.txt"));
        QCOMPARE(readFile(local("second.txt")), QByteArray("second file"));
        QVERIFY_THROWS_EXCEPTION(FtpError, client.Get(QStringLiteral("缺少.bin"), local("m")));

        const QByteArray wrongFirst = namesInUtf8 ? gbk(first) : first.toUtf8();
        const QList<QByteArray> log = server.commandLog();
        QCOMPARE(log.count("SIZE " + wrongFirst), 1);
        QCOMPARE(log.count("SIZE " + bytesOf(first)), 1);
        QCOMPARE(log.count("RETR " + wrongFirst), 0);
        QCOMPARE(log.count("RETR " + bytesOf(first)), 1);
        QCOMPARE(log.count("RETR " + bytesOf(second)), 1);
        // Settled: the missing name is not tried twice any more.
        const QByteArray missingOther
            = namesInUtf8 ? gbk(QStringLiteral("缺少.bin")) : QStringLiteral("缺少.bin").toUtf8();
        QCOMPARE(log.count("RETR " + missingOther), 0);
        std::remove((root.path().toUtf8() + '/' + gbk(first)).constData());
        std::remove((root.path().toUtf8() + '/' + gbk(second)).constData());
    }

    // vsftpd in its default configuration does not list UTF8 in FEAT, yet keeps the UTF-8 names
    // of a Linux disk: a name published that way is found.
    void vsftpdDefaultConfigUtf8Names()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("UPDATE/1.1"));
        writeFile(root.filePath(QStringLiteral("UPDATE/1.1/数据.dat")), "data in utf-8 name");
        VsftpdFixture server(root.path(), false);
        if (!server.start())
            SKIP_WITHOUT_VSFTPD(server.error());
        FtpClient client;
        client.setHost(server.hostText());
        client.setUsername(server.user());
        client.setPassword(server.password());
        client.connectAndLogin();
        QCOMPARE(client.Size(QStringLiteral("UPDATE/1.1/数据.dat")), qint32(18));
        client.Get(QStringLiteral("UPDATE/1.1/数据.dat"), local("vs-data.dat"));
        QCOMPARE(readFile(local("vs-data.dat")), QByteArray("data in utf-8 name"));
    }

    // --- platform services the pass relies on ---

    void isOnlineInNetworkNamespaces_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("expected");
        const QString veth
            = "ip link add v0 type veth peer name v1 && ip link set v0 addrgenmode none"
              " && ip link set v1 addrgenmode none";
        QTest::newRow("loopback only, down") << QString() << QByteArray("0");
        QTest::newRow("loopback up") << "ip link set lo up" << QByteArray("0");
        // The kernel reports a link's carrier a moment after both ends are up (the link watch
        // runs at most once a second): the probe runs once v0 says so.
        const QString running
            = " && for i in $(seq 100); do ip -o link show v0 | grep -q 'state UP'"
              " && break; sleep 0.05; done";
        QTest::newRow("interface up and running without address")
            << veth + " && ip link set v1 up && ip link set v0 up" + running << QByteArray("0");
        QTest::newRow("interface up and running with address") << veth
                + " && ip addr add 10.77.0.1/24 dev v0 && ip link set v1 up && ip link set v0 up"
                + running << QByteArray("1");
        QTest::newRow("interface with address, up, no carrier")
            << veth + " && ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up" << QByteArray("0");
        QTest::newRow("interface with address, down")
            << veth + " && ip addr add 10.77.0.1/24 dev v0" << QByteArray("0");
    }

    void isOnlineInNetworkNamespaces()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, expected);
        QProcess probe;
        const QString script
            = (setup.isEmpty() ? QString() : setup + " && ") + "exec \"" ONLINE_PROBE "\"";
        probe.start("unshare", { "-n", "sh", "-c", script });
        QVERIFY(probe.waitForFinished(20000));
        if (probe.exitCode() != 0)
            QSKIP(qPrintable("no private network namespace here: "
                + QString::fromLocal8Bit(probe.readAllStandardError())));
        QCOMPARE(probe.readAllStandardOutput().trimmed(), expected);
    }
};

QTEST_GUILESS_MAIN(TestFtpClient)
#include "tst_ftp_client.moc"
