// PipelinedFtp against the pyftpdlib server with scripted faults: what the server receives, what
// arrives in the file and what the caller is told, and the state each failure leaves the client in.
#include "compat/qt_compat.h"
#include "fixtures/ftp_fixture.h"
#include "fixtures/test_files.h"
#include "io/pipelined_ftp.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kUser = "pftp-user-R4d";
const QByteArray kPassword = "pw-Pipe7-wQ2";
const QString kChinesePath = QStringLiteral("更新/文件.dat");
const QByteArray kVerIni = "[COMM]\r\nVER=1.1\r\n";

QByteArray gbk(const QString& text)
{
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

// Everything one retrieve told its caller, in order: 's' sized, 'b' begin, 'w' work, 'e' end.
struct Calls {
    QByteArray kinds;
    qint32 size = -2;
    qint64 beginMax = -1;
    QList<qint64> work;
    QByteArray seen;

    PipelinedFtp::Progress progress()
    {
        PipelinedFtp::Progress p;
        p.begin = [this](qint64 max) {
            kinds += 'b';
            beginMax = max;
        };
        p.work = [this](qint64 count) {
            kinds += 'w';
            work << count;
        };
        p.end = [this] { kinds += 'e'; };
        return p;
    }
};

struct Outcome {
    QString error; // empty: no exception
    bool oversize = false;
};

Outcome fetch(PipelinedFtp& client, const QString& path, const QString& target, Calls& calls,
    qint64 maxBytes = -1)
{
    Outcome out;
    try {
        client.retrieve(
            path, target, maxBytes,
            [&calls](qint32 size) {
                calls.kinds += 's';
                calls.size = size;
            },
            [&calls](QByteArrayView bytes) { calls.seen.append(bytes.data(), bytes.size()); },
            calls.progress());
    } catch (const FtpOversizeError& e) {
        out.error = QString::fromUtf8(e.what());
        out.oversize = true;
    } catch (const FtpError& e) {
        out.error = QString::fromUtf8(e.what());
    }
    return out;
}

// The transfer commands the server received, in order; a well-formed EPRT or PORT of the
// client's loopback address as just "EPRT" or "PORT", any other kept whole so a comparison shows
// it.
QByteArrayList transfers(const QList<QByteArray>& log)
{
    static const QRegularExpression eprt(
        QStringLiteral("^EPRT \\|1\\|127\\.0\\.0\\.1\\|[1-9][0-9]*\\|$"));
    static const QRegularExpression port(QStringLiteral("^PORT 127,0,0,1,[0-9]+,[0-9]+$"));
    QByteArrayList out;
    for (const QByteArray& line : log) {
        if (line.startsWith("EPRT "))
            out << (eprt.match(QString::fromLatin1(line)).hasMatch() ? QByteArray("EPRT") : line);
        else if (line.startsWith("PORT "))
            out << (port.match(QString::fromLatin1(line)).hasMatch() ? QByteArray("PORT") : line);
        else if (line.startsWith("SIZE ") || line.startsWith("RETR "))
            out << line;
    }
    return out;
}

int countStarting(const QList<QByteArray>& log, const QByteArray& start)
{
    int n = 0;
    for (const QByteArray& line : log)
        n += line.startsWith(start) ? 1 : 0;
    return n;
}

// A successful transfer as its caller saw it: the SIZE answer first, then begin (no total),
// work counts rising to the size of the file, end; the observer saw exactly the file's bytes.
void checkCalls(const Calls& calls, const QString& target, const QByteArray& expected)
{
    QCOMPARE(readFile(target), expected);
    QCOMPARE(calls.seen, expected);
    QVERIFY2(QRegularExpression(QStringLiteral("^sbw*e$"))
                 .match(QString::fromLatin1(calls.kinds))
                 .hasMatch(),
        calls.kinds.constData());
    QCOMPARE(calls.beginMax, qint64(0));
    qint64 last = 0;
    for (qint64 count : calls.work) {
        QVERIFY2(count > last, qPrintable(QString::number(count)));
        last = count;
    }
    QCOMPARE(last, qint64(expected.size()));
}

} // namespace

class TestPipelinedFtp : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QTemporaryDir m_local;
    QByteArray m_big;
    QByteArray m_large;

    FtpServerFixture::Options options() const
    {
        FtpServerFixture::Options o;
        o.user = QString::fromUtf8(kUser);
        o.password = QString::fromUtf8(kPassword);
        o.logCommands = true;
        return o;
    }

    QString local(const QString& name) const { return m_local.filePath(name); }
    QByteArray served(const QString& path) const { return readFile(m_root.filePath(path)); }

    static void login(PipelinedFtp& client, const FtpServerFixture& server)
    {
        client.connectAndLogin("127.0.0.1", server.port(), kUser, kPassword);
        QVERIFY(client.connected());
    }

    // A fresh login, tried again while the server refuses it for having as many connections
    // from this address as it allows (maxPerIp): success shows the server saw an earlier one
    // end. The bound only keeps a fault from hanging the test.
    static bool loginOnceLetIn(PipelinedFtp& client, const FtpServerFixture& server)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            try {
                client.connectAndLogin("127.0.0.1", server.port(), kUser, kPassword);
                return true;
            } catch (const FtpError&) {
                if (clock.elapsed() > 20000)
                    return false;
                QThread::msleep(50);
            }
        }
    }

    // The next file over the same client arrives whole.
    void nextFileArrives(PipelinedFtp& client, const QString& name)
    {
        QVERIFY(client.connected());
        Calls calls;
        const Outcome out = fetch(client, "UPDATE/1.0/Ver.INI", local(name), calls);
        QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
        checkCalls(calls, local(name), kVerIni);
        QCOMPARE(calls.size, qint32(kVerIni.size()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(m_local.isValid());
        m_big.resize(300000);
        for (char& c : m_big)
            c = char(QRandomGenerator::global()->bounded(256));
        m_large.resize(3 * 1024 * 1024 + 123);
        char* const large = m_large.data();
        for (qsizetype i = 0; i < m_large.size(); ++i)
            large[i] = char((i * 7919) >> 5);
        writeFile(m_root.filePath("UPDATE/1.0/big.bin"), m_big);
        writeFile(m_root.filePath("UPDATE/1.0/large.bin"), m_large);
        writeFile(m_root.filePath("UPDATE/1.0/Ver.INI"), kVerIni);
        writeFile(m_root.filePath("UPDATE/1.0/empty.bin"), "");
        // The same path twice, once in UTF-8 bytes and once in GBK bytes, with different
        // contents: a download shows which bytes the server received.
        const QByteArray root = m_root.path().toUtf8();
        for (const auto& [folder, name, content] :
            { std::tuple { kChinesePath.section('/', 0, 0).toUtf8(),
                  kChinesePath.section('/', 1).toUtf8(), QByteArray("named in utf-8") },
                std::tuple { gbk(kChinesePath.section('/', 0, 0)),
                    gbk(kChinesePath.section('/', 1)), QByteArray("named in gbk") } }) {
            QCOMPARE(::mkdir((root + '/' + folder).constData(), 0755), 0);
            std::FILE* f = std::fopen((root + '/' + folder + '/' + name).constData(), "wb");
            QVERIFY(f);
            QCOMPARE(std::fwrite(content.constData(), 1, size_t(content.size()), f),
                size_t(content.size()));
            std::fclose(f);
        }
    }

    void cleanupTestCase()
    {
        // QDir cannot name a file whose name is not UTF-8.
        const QByteArray folder
            = m_root.path().toUtf8() + '/' + gbk(kChinesePath.section('/', 0, 0));
        std::remove((folder + '/' + gbk(kChinesePath.section('/', 1))).constData());
        ::rmdir(folder.constData());
    }

    // --- logging in ---

    void connectAndLogin_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("expectConnected");
        QTest::addColumn<QString>("says"); // in the error message
        QTest::addColumn<int>("usersSent"); // USER commands the server received from this client
        QTest::newRow("accepted") << "" << kUser << kPassword << true << "" << 1;
        QTest::newRow("wrong password")
            << "" << kUser << QByteArray("pw-Wr0ng-4tT") << false << "530" << 1;
        QTest::newRow("login refused") << "refuse" << kUser << kPassword << false << "530" << 1;
        QTest::newRow("greeting 421") << "full" << kUser << kPassword << false << "421" << 0;
        QTest::newRow("nothing listening")
            << "closed" << kUser << kPassword << false << "cannot connect" << 0;
        QTest::newRow("CR LF in the password")
            << "" << kUser << QByteArray("pw\r\nSITE x") << false << "" << 0;
        QTest::newRow("LF in the user")
            << "" << QByteArray("us\ner") << kPassword << false << "" << 0;
        QTest::newRow("NUL in the password")
            << "" << kUser << QByteArray("pw\0x", 4) << false << "" << 0;
    }

    void connectAndLogin()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(bool, expectConnected);
        QFETCH(QString, says);
        QFETCH(int, usersSent);
        auto o = options();
        o.refuseLogin = fault == "refuse";
        o.maxPerIp = fault == "full" ? 1 : 0;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        // The one connection the full server allows.
        PipelinedFtp holder({});
        if (fault == "full")
            login(holder, server);
        const int usersBefore = countStarting(server.commandLog(), "USER ");

        PipelinedFtp client({});
        QVERIFY(!client.connected());
        QString message;
        try {
            client.connectAndLogin(
                "127.0.0.1", fault == "closed" ? freeLocalPort() : server.port(), user, password);
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QCOMPARE(client.connected(), expectConnected);
        QCOMPARE(message.isEmpty(), expectConnected);
        QVERIFY2(message.contains(says), qPrintable(message));
        QVERIFY2(!message.toUtf8().contains(user) && !message.toUtf8().contains(password),
            qPrintable(message));
        const QList<QByteArray> log = server.commandLog();
        QCOMPARE(countStarting(log, "USER ") - usersBefore, usersSent);
        if (usersSent == 0 && fault.isEmpty())
            QVERIFY2(log.isEmpty(), log.join('\n').constData()); // nothing at all was sent
        if (fault == "full")
            QVERIFY(log.contains("# refused a connection: too many from this address"));

        if (expectConnected) {
            nextFileArrives(client, "login.INI");
        } else {
            // Not logged in: a retrieve fails before it touches the local file.
            writeFile(local("kept.INI"), "kept");
            Calls calls;
            const Outcome out = fetch(client, "UPDATE/1.0/Ver.INI", local("kept.INI"), calls);
            QVERIFY(!out.error.isEmpty());
            QCOMPARE(calls.kinds, QByteArray());
            QCOMPARE(readFile(local("kept.INI")), QByteArray("kept"));
        }
    }

    // A server that lists UTF8 gets UTF-8 paths (after OPTS UTF8 ON), any other GBK paths.
    void pathEncoding_data()
    {
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QByteArray>("pathBytes");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("UTF8 in FEAT")
            << true << kChinesePath.toUtf8() << QByteArray("named in utf-8");
        QTest::newRow("no UTF8 in FEAT: GBK")
            << false << gbk(kChinesePath) << QByteArray("named in gbk");
    }

    void pathEncoding()
    {
        QFETCH(bool, utf8);
        QFETCH(QByteArray, pathBytes);
        QFETCH(QByteArray, content);
        auto o = options();
        o.utf8 = utf8;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        Calls calls;
        const Outcome out = fetch(client, kChinesePath, local("chinese.dat"), calls);
        QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
        checkCalls(calls, local("chinese.dat"), content);
        QCOMPARE(calls.size, qint32(content.size()));
        const QList<QByteArray> log = server.commandLog();
        QCOMPARE(
            transfers(log), (QByteArrayList { "SIZE " + pathBytes, "EPRT", "RETR " + pathBytes }));
        QCOMPARE(log.contains("OPTS UTF8 ON"), utf8);
        QVERIFY(log.contains("TYPE I"));

        // A path with no form in the server's encoding is refused before anything is sent or
        // the local file is touched; the connection stays.
        if (!utf8) {
            writeFile(local("emoji.dat"), "kept");
            Calls refused;
            const Outcome bad
                = fetch(client, QStringLiteral("更新/\U0001F600.dat"), local("emoji.dat"), refused);
            QVERIFY(!bad.error.isEmpty());
            QCOMPARE(refused.kinds, QByteArray());
            QCOMPARE(readFile(local("emoji.dat")), QByteArray("kept"));
            QCOMPARE(transfers(server.commandLog()).size(), 3);
            nextFileArrives(client, "after-emoji.INI");
        }
    }

    // --- files that arrive ---

    // The file arrives byte for byte; `sized` gets the number of a 213 answer and -1 for any
    // other; the server receives SIZE, EPRT and RETR per file and nothing else, and the next
    // file follows on the same login.
    void retrieve_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("noSize");
        QTest::addColumn<int>("sizeOffset");
        QTest::addColumn<QString>("sizeReply");
        QTest::addColumn<qint32>("expectedSize");
        QTest::newRow("213") << "UPDATE/1.0/big.bin" << false << 0 << QString() << qint32(300000);
        QTest::newRow("213, 3 MiB")
            << "UPDATE/1.0/large.bin" << false << 0 << QString() << qint32(3 * 1024 * 1024 + 123);
        QTest::newRow("empty file")
            << "UPDATE/1.0/empty.bin" << false << 0 << QString() << qint32(0);
        QTest::newRow("213 with a wrong number")
            << "UPDATE/1.0/big.bin" << false << 7 << QString() << qint32(300007);
        QTest::newRow("500 no SIZE")
            << "UPDATE/1.0/big.bin" << true << 0 << QString() << qint32(-1);
        QTest::newRow("213 not a number")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 many bytes" << qint32(-1);
        QTest::newRow("213 negative")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 -1000" << qint32(-1);
        QTest::newRow("213 largest 32-bit number")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 2147483647" << qint32(2147483647);
        QTest::newRow("213 one past 32 bits")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 2147483648" << qint32(-1);
        QTest::newRow("213 beyond 32 bits")
            << "UPDATE/1.0/big.bin" << false << 0 << "213 4294967296" << qint32(-1);
    }

    void retrieve()
    {
        QFETCH(QString, path);
        QFETCH(bool, noSize);
        QFETCH(int, sizeOffset);
        QFETCH(QString, sizeReply);
        QFETCH(qint32, expectedSize);
        auto o = options();
        o.noSize = noSize;
        o.sizeOffset = sizeOffset;
        o.sizeReply = sizeReply;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        Calls calls;
        const Outcome out = fetch(client, path, local("retrieved.bin"), calls);
        QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
        checkCalls(calls, local("retrieved.bin"), served(path));
        QCOMPARE(calls.size, expectedSize);
        if (served(path).size() > 1024 * 1024)
            QVERIFY2(calls.work.size() >= 2, "a large transfer reports progress along the way");
        QVERIFY(client.connected());

        Calls second;
        const Outcome next = fetch(client, "UPDATE/1.0/Ver.INI", local("second.INI"), second);
        QVERIFY2(next.error.isEmpty(), qPrintable(next.error));
        checkCalls(second, local("second.INI"), kVerIni);

        const QList<QByteArray> log = server.commandLog();
        QCOMPARE(transfers(log),
            (QByteArrayList { "SIZE " + path.toUtf8(), "EPRT", "RETR " + path.toUtf8(),
                "SIZE UPDATE/1.0/Ver.INI", "EPRT", "RETR UPDATE/1.0/Ver.INI" }));
        QCOMPARE(countStarting(log, "USER "), 1);
    }

    // An existing local file is replaced by a new one, never written into: another name for
    // its data (a hard link, as an installed file may be) keeps the old content, whether the
    // file arrives or the server refuses it. A refusal leaves nothing of the old content under
    // the name, tells the caller the server's code, and the client goes on with the next file.
    void replacesLocalFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("says");
        QTest::newRow("arrives") << "UPDATE/1.0/big.bin" << false << "";
        QTest::newRow("empty file arrives") << "UPDATE/1.0/empty.bin" << false << "";
        QTest::newRow("refused file") << "UPDATE/1.0/big.bin" << true << "550";
        QTest::newRow("missing file") << "UPDATE/1.0/none.bin" << false << "550";
    }

    void replacesLocalFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, refuse);
        QFETCH(QString, says);
        auto o = options();
        if (refuse)
            o.refuse << QFileInfo(path).fileName();
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        const QString target = local("replaced.bin");
        const QString alias = local("replaced-alias.bin");
        QFile::remove(target);
        QFile::remove(alias);
        const QByteArray old(5000, 'o');
        writeFile(target, old);
        QCOMPARE(
            ::link(QFile::encodeName(target).constData(), QFile::encodeName(alias).constData()), 0);

        Calls calls;
        const Outcome out = fetch(client, path, target, calls);
        QCOMPARE(readFile(alias), old);
        if (says.isEmpty()) {
            QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
            checkCalls(calls, target, served(path));
        } else {
            QVERIFY2(out.error.contains(says), qPrintable(out.error));
            QVERIFY(!out.oversize);
            QVERIFY2(!QFileInfo::exists(target) || QFileInfo(target).size() == 0,
                qPrintable(QString::number(QFileInfo(target).size())));
            // No transfer began: no progress at all.
            QCOMPARE(calls.kinds, QByteArray("s"));
            QCOMPARE(calls.seen, QByteArray());
        }
        nextFileArrives(client, "after-replace.INI");
        const QByteArrayList sent = transfers(server.commandLog());
        QCOMPARE(sent.mid(0, 3),
            (QByteArrayList { "SIZE " + path.toUtf8(), "EPRT", "RETR " + path.toUtf8() }));
        QCOMPARE(sent.size(), 6);
    }

    // --- transfers that fail ---

    // More data than the caller allows is stopped there: the file and the observer hold at
    // most that much, all of it the start of the real file, and the client either still
    // follows the server (the next file arrives) or has let the connection go.
    void oversize_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("extra"); // bytes the server sends past the file's end
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<bool>("oversize");
        QTest::newRow("1000 bytes more than promised")
            << "UPDATE/1.0/big.bin" << qint64(1000) << qint64(300000) << true;
        QTest::newRow("1 byte more than promised, 3 MiB")
            << "UPDATE/1.0/large.bin" << qint64(1) << qint64(3 * 1024 * 1024 + 123) << true;
        QTest::newRow("limit below the size")
            << "UPDATE/1.0/big.bin" << qint64(0) << qint64(100000) << true;
        QTest::newRow("one byte short")
            << "UPDATE/1.0/big.bin" << qint64(0) << qint64(299999) << true;
        QTest::newRow("exactly the size")
            << "UPDATE/1.0/big.bin" << qint64(0) << qint64(300000) << false;
        QTest::newRow("empty file, limit 0")
            << "UPDATE/1.0/empty.bin" << qint64(0) << qint64(0) << false;
        QTest::newRow("limit 0, data arrives")
            << "UPDATE/1.0/Ver.INI" << qint64(0) << qint64(0) << true;
    }

    void oversize()
    {
        QFETCH(QString, path);
        QFETCH(qint64, extra);
        QFETCH(qint64, maxBytes);
        QFETCH(bool, oversize);
        auto o = options();
        if (extra > 0)
            o.oversize.insert(QFileInfo(path).fileName(), extra);
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        const QString target = local("limited.bin");
        Calls calls;
        const Outcome out = fetch(client, path, target, calls, maxBytes);
        QCOMPARE(out.oversize, oversize);
        QCOMPARE(out.error.isEmpty(), !oversize);
        const QByteArray written = readFile(target);
        QVERIFY2(written.size() <= maxBytes, qPrintable(QString::number(written.size())));
        QVERIFY(served(path).startsWith(written));
        QCOMPARE(calls.seen, written);
        QVERIFY2(
            calls.kinds.startsWith("sb") && calls.kinds.endsWith('e'), calls.kinds.constData());
        if (!oversize)
            checkCalls(calls, target, served(path));
        // pyftpdlib answers the closed data connection at once, so the client keeps it.
        QVERIFY(client.connected());
        nextFileArrives(client, "after-limit.INI");
    }

    // A transfer the server ends with an error (426 after a dropped data connection) fails
    // that file only; one whose control connection dies fails the client, which says so and
    // refuses the next file until it logs in again.
    void transferFails_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("data connection dropped, 426") << false;
        QTest::newRow("control connection killed") << true;
    }

    void transferFails()
    {
        QFETCH(bool, killed);
        const qint64 cut = 70000;
        auto o = options();
        if (killed) {
            o.killLogin = 1;
            o.killAfter = cut;
        } else {
            o.dropAfter = cut;
        }
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        const QString target = local("cut.bin");
        Calls calls;
        const Outcome out = fetch(client, "UPDATE/1.0/big.bin", target, calls);
        QVERIFY2(!out.error.isEmpty(), "the cut transfer was reported as done");
        QVERIFY(!out.oversize);
        if (!killed)
            QVERIFY2(out.error.contains("426"), qPrintable(out.error));
        const QByteArray written = readFile(target);
        QVERIFY2(written.size() <= cut, qPrintable(QString::number(written.size())));
        QVERIFY(m_big.startsWith(written));
        QCOMPARE(calls.seen, written);
        QVERIFY2(
            calls.kinds.startsWith("sb") && calls.kinds.endsWith('e'), calls.kinds.constData());
        QCOMPARE(client.connected(), !killed);
        if (killed) {
            QVERIFY(server.commandLog().contains("# closed login 1"));
            Calls refused;
            writeFile(local("after-kill.INI"), "kept");
            QVERIFY(!fetch(client, "UPDATE/1.0/Ver.INI", local("after-kill.INI"), refused)
                         .error.isEmpty());
            QCOMPARE(readFile(local("after-kill.INI")), QByteArray("kept"));
            login(client, server);
        }
        nextFileArrives(client, "after-cut.INI");
    }

    // --- stopping ---

    // Once `stopped` says yes, whatever the client waits for is broken off: the call throws,
    // the client is disconnected, and the server sees the connection end (it then takes a new
    // one in place of the only one it allows).
    void stop_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("waiting for the greeting") << "greeting";
        QTest::newRow("data stalled") << "stall";
        QTest::newRow("final reply withheld") << "withheld";
    }

    void stop()
    {
        QFETCH(QString, phase);
        int turns = 0; // asked since the phase was reached
        qint64 lastWork = -1;
        const qint64 stallAt = 20000;
        const qint64 reached = phase == "stall" ? stallAt : kVerIni.size();
        PipelinedFtp client([&] {
            if (phase == "greeting" || lastWork >= reached)
                ++turns;
            return turns > 5;
        });

        if (phase == "greeting") {
            // Takes the connection, never greets.
            QTcpServer silent;
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            QVERIFY_THROWS_EXCEPTION(FtpError,
                client.connectAndLogin("127.0.0.1", silent.serverPort(), kUser, kPassword));
            QVERIFY(!client.connected());
            QVERIFY(silent.waitForNewConnection(10000));
            QTcpSocket* peer = silent.nextPendingConnection();
            QVERIFY(peer);
            QVERIFY(peer->state() == QAbstractSocket::UnconnectedState
                || peer->waitForDisconnected(10000));
            QCOMPARE(peer->readAll(), QByteArray()); // no login was sent
            return;
        }

        auto o = options();
        o.maxPerIp = 1;
        if (phase == "stall")
            o.stall.insert("big.bin", stallAt);
        else
            o.withhold226 = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        login(client, server);

        const QString path = phase == "stall" ? "UPDATE/1.0/big.bin" : "UPDATE/1.0/Ver.INI";
        const QString target = local("stopped.bin");
        Calls calls;
        PipelinedFtp::Progress progress = calls.progress();
        progress.work = [&](qint64 count) {
            calls.kinds += 'w';
            lastWork = count;
        };
        QString message;
        try {
            client.retrieve(
                path, target, -1, {},
                [&calls](QByteArrayView bytes) { calls.seen.append(bytes.data(), bytes.size()); },
                progress);
        } catch (const FtpError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(!message.isEmpty(), "the stopped transfer was reported as done");
        QVERIFY(turns > 5);
        QCOMPARE(lastWork, reached);
        QCOMPARE(readFile(target), served(path).left(reached));
        QCOMPARE(calls.seen, served(path).left(reached));
        QVERIFY2(calls.kinds.startsWith('b') && calls.kinds.endsWith('e'), calls.kinds.constData());
        QVERIFY(!client.connected());

        PipelinedFtp next({});
        QVERIFY2(loginOnceLetIn(next, server), "the server kept the stopped connection");
        if (phase == "stall") // the other server withholds every final reply
            nextFileArrives(next, "after-stop.INI");
    }

    // --- the data connection ---

    // In active mode another local process can connect to the client's data port before the
    // server does (here from 127.0.0.2): it is refused, none of its bytes reach the file, and
    // the connection is given up.
    void foreignDataConnectionIsRefused()
    {
        auto o = options();
        o.raceData = "#!/bin/sh\necho owned\n";
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        const QString target = local("raced.bin");
        Calls calls;
        const Outcome out = fetch(client, "UPDATE/1.0/big.bin", target, calls);
        QVERIFY2(out.error.contains("another address"), qPrintable(out.error));
        QVERIFY(!readFile(target).contains("owned"));
        QCOMPARE(calls.seen, QByteArray());
        QVERIFY(!client.connected());
        QCOMPARE(transfers(server.commandLog()),
            (QByteArrayList { "SIZE UPDATE/1.0/big.bin", "EPRT", "RETR UPDATE/1.0/big.bin" }));
    }

    // A server that does not know EPRT gets PORT for the same file, and from then on PORT
    // alone, also after a refused file made the client log in again.
    void eprtRefusedFallsBackToPort_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("arrives");
        QTest::newRow("first file arrives") << "UPDATE/1.0/big.bin" << true;
        QTest::newRow("first file missing") << "UPDATE/1.0/none.bin" << false;
    }

    void eprtRefusedFallsBackToPort()
    {
        QFETCH(QString, first);
        QFETCH(bool, arrives);
        auto o = options();
        o.noEprt = true;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        PipelinedFtp client({});
        login(client, server);

        Calls calls;
        const Outcome out = fetch(client, first, local("port.bin"), calls);
        if (arrives) {
            QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
            checkCalls(calls, local("port.bin"), m_big);
            QCOMPARE(calls.size, qint32(m_big.size()));
        } else {
            QVERIFY2(out.error.contains("550"), qPrintable(out.error));
            QCOMPARE(calls.kinds, QByteArray("s"));
        }
        nextFileArrives(client, "after-port.INI");
        const QByteArray retr = "RETR " + first.toUtf8();
        QCOMPARE(transfers(server.commandLog()),
            (QByteArrayList { "SIZE " + first.toUtf8(), "EPRT", retr, "PORT", retr,
                "SIZE UPDATE/1.0/Ver.INI", "PORT", "RETR UPDATE/1.0/Ver.INI" }));
    }

    // --- the end ---

    // The client's end says QUIT and closes the connection without waiting for an answer: a
    // server that never answers QUIT does not hold it up, and sees the connection end.
    void quitOnDestruction_data()
    {
        QTest::addColumn<bool>("ignoreQuit");
        QTest::newRow("QUIT answered") << false;
        QTest::newRow("QUIT ignored") << true;
    }

    void quitOnDestruction()
    {
        QFETCH(bool, ignoreQuit);
        auto o = options();
        o.ignoreQuit = ignoreQuit;
        o.maxPerIp = 1;
        FtpServerFixture server(m_root.path(), o);
        QVERIFY2(server.start(), qPrintable(server.error()));
        QElapsedTimer clock;
        {
            PipelinedFtp client({});
            login(client, server);
            nextFileArrives(client, "before-quit.INI");
            clock.start();
        }
        // Only a hang is caught here.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        PipelinedFtp next({});
        QVERIFY2(loginOnceLetIn(next, server), "the server kept the ended connection");
        QTRY_VERIFY_WITH_TIMEOUT(server.commandLog().contains("QUIT"), 10000);
        QCOMPARE(server.commandLog().count("QUIT"), 1);
    }
};

QTEST_GUILESS_MAIN(TestPipelinedFtp)
#include "tst_pipelined_ftp.moc"
