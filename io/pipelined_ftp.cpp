#include "io/pipelined_ftp.h"

#include "io/ftp_path.h"
#include "platform/platform.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait asks whether to stop.
constexpr int kTurnMs = 20;
constexpr std::chrono::seconds kConnectLimit { 120 };
// How long the server has to make the data connection once it has said the transfer begins.
constexpr std::chrono::seconds kAcceptLimit { 60 };
// How long a transfer stopped at its size limit waits for the server's final reply.
constexpr std::chrono::seconds kAfterStopLimit { 5 };
// A reply line longer than this, or a reply of more lines, is no FTP any server speaks.
constexpr qsizetype kLongestLine = 8 * 1024;
constexpr int kMostLines = 1000;
constexpr std::size_t kReceiveBytes = 256 * 1024;

struct Reply {
    int code = 0;
    QList<QByteArray> lines;

    bool preliminary() const { return code >= 100 && code < 200; }
    bool positive() const { return code >= 200 && code < 300; }
};

// A socket closed when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(platform::SocketHandle handle)
        : m_handle(handle)
    {
    }
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    platform::SocketHandle get() const { return m_handle; }
    bool open() const { return m_handle != platform::kNoSocket; }
    void reset(platform::SocketHandle handle = platform::kNoSocket)
    {
        if (open())
            platform::closeSocket(m_handle);
        m_handle = handle;
    }

private:
    platform::SocketHandle m_handle = platform::kNoSocket;
};

bool isPlain(const QByteArray& text)
{
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

// The active-mode command for the listening port: EPRT (RFC 2428), or PORT for an IPv4 address.
QByteArray portCommand(bool eprt, const std::string& address, std::uint16_t port)
{
    const bool v6 = address.find(':') != std::string::npos;
    if (eprt) {
        return "EPRT |" + QByteArray(v6 ? "2" : "1") + "|" + QByteArray::fromStdString(address)
            + "|" + QByteArray::number(port) + "|\r\n";
    }
    if (v6)
        throw FtpError("FTP: the server takes no EPRT, and PORT cannot name an IPv6 address");
    QByteArray host = QByteArray::fromStdString(address);
    host.replace('.', ',');
    return "PORT " + host + "," + QByteArray::number(port >> 8) + ","
        + QByteArray::number(port & 0xff) + "\r\n";
}

std::string replyText(const char* what, const Reply& reply)
{
    return std::string("FTP: ") + what + " failed (server reply " + std::to_string(reply.code)
        + ")";
}

} // namespace

struct PipelinedFtp::Data {
    std::function<bool()> stopped;
    Socket control;
    // What the last login used, for loginAgain.
    std::string serverAddress;
    std::uint16_t serverPort = 0;
    QByteArray user, password;
    QByteArray inbox; // control bytes received and not yet read as lines
    bool isConnected = false;
    bool utf8Paths = false;
    bool eprtRefused = false;

    // Closes the connection, and throws `message` as an FtpError.
    [[noreturn]] void breakOff(const std::string& message)
    {
        close();
        throw FtpError(message);
    }

    void close()
    {
        isConnected = false;
        control.reset();
        inbox.clear();
    }

    // Waits until one of `watches` is ready: its index; -1 once `limit` has passed (never,
    // without one). A stop breaks the connection off.
    int wait(const platform::SocketWatch* watches, std::size_t count,
        std::optional<Clock::time_point> limit = std::nullopt)
    {
        for (;;) {
            if (stopped && stopped())
                breakOff("FTP: the connection was closed while waiting");
            int turn = kTurnMs;
            if (limit) {
                const auto left
                    = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now())
                          .count();
                if (left <= 0)
                    return -1;
                turn = int(std::min<long long>(turn, left));
            }
            int ready = -1;
            try {
                ready = platform::waitSockets(watches, count, turn);
            } catch (const platform::PlatformError& e) {
                breakOff(std::string("FTP: ") + e.what());
            }
            if (ready >= 0)
                return ready;
        }
    }

    void sendAll(const QByteArray& bytes)
    {
        // A few commands fit the socket's buffer at once: the wait is only for a full one.
        qsizetype sent = 0;
        for (;;) {
            try {
                sent += qsizetype(platform::sendSome(
                    control.get(), bytes.constData() + sent, std::size_t(bytes.size() - sent)));
            } catch (const platform::PlatformError& e) {
                breakOff(std::string("FTP: the connection failed: ") + e.what());
            }
            if (sent >= bytes.size())
                return;
            const platform::SocketWatch watch { control.get(), true };
            wait(&watch, 1);
        }
    }

    // Reads more of the control connection into the inbox: false once `limit` passed first.
    bool receive(std::optional<Clock::time_point> limit = std::nullopt)
    {
        const platform::SocketWatch watch { control.get(), false };
        if (wait(&watch, 1, limit) < 0)
            return false;
        char buffer[4096];
        std::optional<std::size_t> got;
        try {
            got = platform::receiveSome(control.get(), buffer, sizeof buffer);
        } catch (const platform::PlatformError& e) {
            breakOff(std::string("FTP: the connection failed: ") + e.what());
        }
        if (got && *got == 0)
            breakOff("FTP: the server closed the connection");
        if (got)
            inbox.append(buffer, qsizetype(*got));
        return true;
    }

    // One line of the control connection, without its end; nullopt once `limit` passed.
    std::optional<QByteArray> readLine(std::optional<Clock::time_point> limit)
    {
        for (;;) {
            const qsizetype end = inbox.indexOf('\n');
            if (end >= 0) {
                QByteArray line = inbox.left(end);
                inbox.remove(0, end + 1);
                if (line.endsWith('\r'))
                    line.chop(1);
                return line;
            }
            if (inbox.size() > kLongestLine)
                breakOff("FTP: the server sent a reply line too long to be one");
            if (!receive(limit))
                return std::nullopt;
        }
    }

    static int codeOf(const QByteArray& line)
    {
        if (line.size() < 3)
            return 0;
        int code = 0;
        for (int i = 0; i < 3; ++i) {
            if (line[i] < '0' || line[i] > '9')
                return 0;
            code = code * 10 + (line[i] - '0');
        }
        if (code < 100 || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            return 0;
        return code;
    }

    // The next whole reply (all lines of a multi-line one); nullopt once `limit` passed.
    std::optional<Reply> readReply(std::optional<Clock::time_point> limit = std::nullopt)
    {
        std::optional<QByteArray> first = readLine(limit);
        if (!first)
            return std::nullopt;
        Reply reply;
        reply.code = codeOf(*first);
        if (reply.code == 0)
            breakOff("FTP: the server's reply is not FTP");
        reply.lines << *first;
        if (first->size() > 3 && first->at(3) == '-') {
            const QByteArray last = first->left(3) + ' ';
            for (;;) {
                std::optional<QByteArray> line = readLine(limit);
                if (!line)
                    return std::nullopt;
                if (reply.lines.size() >= kMostLines)
                    breakOff("FTP: the server's reply does not end");
                reply.lines << *line;
                if (line->startsWith(last) || *line == last.trimmed())
                    break;
            }
        }
        // A server that goes away says so with 421 and closes the connection.
        if (reply.code == 421)
            breakOff(replyText("the connection", reply));
        return reply;
    }

    Reply nextReply() { return *readReply(); }

    void login();

    // A fresh connection and login in place of this one; one that fails leaves the client
    // disconnected (a stop included), without a word.
    void loginAgain()
    {
        close();
        try {
            login();
        } catch (const FtpError&) {
            close();
        }
    }

    void requireConnected() const
    {
        if (!isConnected)
            throw FtpError("FTP: not connected");
    }
};

PipelinedFtp::PipelinedFtp(std::function<bool()> stopped)
    : d(std::make_unique<Data>())
{
    d->stopped = std::move(stopped);
}

PipelinedFtp::~PipelinedFtp()
{
    if (d->isConnected) {
        try {
            static const char quit[] = "QUIT\r\n";
            platform::sendSome(d->control.get(), quit, sizeof quit - 1);
        } catch (const platform::PlatformError&) {
        }
    }
}

bool PipelinedFtp::connected() const
{
    return d->isConnected;
}

void PipelinedFtp::connectAndLogin(const std::string& address, std::uint16_t port,
    const QByteArray& user, const QByteArray& password)
{
    d->close();
    if (!isPlain(user) || !isPlain(password))
        throw FtpError("FTP: the user name or password holds a line break or a NUL byte");
    d->serverAddress = address;
    d->serverPort = port;
    d->user = user;
    d->password = password;
    d->eprtRefused = false;
    d->login();
}

void PipelinedFtp::Data::login()
{
    try {
        control.reset(platform::beginConnect(serverAddress, serverPort));
    } catch (const platform::PlatformError& e) {
        throw FtpError(std::string("FTP: cannot connect: ") + e.what());
    }
    const platform::SocketWatch watch { control.get(), true };
    if (wait(&watch, 1, Clock::now() + kConnectLimit) < 0)
        breakOff("FTP: cannot connect: no answer within 120 s");
    try {
        platform::finishConnect(control.get());
    } catch (const platform::PlatformError& e) {
        breakOff(std::string("FTP: cannot connect: ") + e.what());
    }

    Reply greeting = nextReply();
    while (greeting.preliminary())
        greeting = nextReply();
    if (greeting.code != 220)
        breakOff(replyText("the greeting", greeting));

    sendAll("USER " + user + "\r\n");
    const Reply userReply = nextReply();
    // Image type from the start, then the features; after USER they go with PASS in one write.
    const QByteArray typeAndFeatures = "TYPE I\r\nFEAT\r\n";
    if (userReply.code == 331) {
        sendAll("PASS " + password + "\r\n" + typeAndFeatures);
        const Reply passReply = nextReply();
        if (passReply.code != 230 && passReply.code != 202)
            breakOff(replyText("the login", passReply));
    } else if (userReply.code == 230) {
        sendAll(typeAndFeatures);
    } else {
        breakOff(replyText("the login", userReply));
    }
    const Reply typeReply = nextReply();
    if (!typeReply.positive())
        breakOff(replyText("TYPE I", typeReply));
    const Reply features = nextReply();
    // RFC 2640: a server that lists UTF8 takes UTF-8 paths; older servers expect GBK.
    utf8Paths = false;
    if (features.code == 211) {
        for (const QByteArray& line : features.lines) {
            if (line.startsWith(' ') && line.trimmed().toUpper() == "UTF8")
                utf8Paths = true;
        }
    }
    if (utf8Paths) {
        sendAll("OPTS UTF8 ON\r\n");
        nextReply(); // a server that lists UTF8 may use it without being asked
    }
    isConnected = true;
}

void PipelinedFtp::retrieve(const QString& serverPath, const QString& localPath, qint64 maxBytes,
    const std::function<void(qint32 size)>& sized, const FtpClient::DataObserver& observer,
    const Progress& progress)
{
    d->requireConnected();
    const QByteArray path = ftpPathBytes(serverPath, d->utf8Paths);
    const std::string what = "RETR " + serverPath.toStdString();

    // An existing file is replaced by a new one, never written into (it may share its data with
    // an installed file).
    QFile::remove(localPath);
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString() + ": "
            + file.errorString().toStdString());

    // The server connects to a port of ours on the address the control connection uses.
    Socket listener;
    std::uint16_t listenPort = 0;
    std::string listenAddress;
    try {
        listener.reset(platform::listenBeside(d->control.get()));
        listenAddress = platform::socketLocalAddress(listener.get(), listenPort);
    } catch (const platform::PlatformError& e) {
        throw FtpError(std::string("FTP: no port for the data connection: ") + e.what());
    }
    const auto port = [&] { return portCommand(!d->eprtRefused, listenAddress, listenPort); };
    const QByteArray retr = "RETR " + path + "\r\n";
    d->sendAll("SIZE " + path + "\r\n" + port() + retr);

    // Replies are matched to commands by their order alone, so one that cannot answer its
    // command means the two sides no longer agree on the order: the connection is given up.
    const Reply sizeReply = d->nextReply();
    if (sizeReply.code != 213
        && (sizeReply.code < 400 || sizeReply.code == 425 || sizeReply.code == 426))
        d->breakOff(replyText("SIZE", sizeReply) + ", not an answer to SIZE");
    qint32 size = -1;
    if (sizeReply.code == 213) {
        bool ok = false;
        const qint64 value = sizeReply.lines.last().mid(4).trimmed().toLongLong(&ok);
        if (ok && value >= 0 && value <= std::numeric_limits<qint32>::max())
            size = qint32(value);
    }
    if (sized)
        sized(size);

    // The port's reply and the RETR's first, in either order: some servers (pyftpdlib) answer an
    // active-mode port only once they have connected to it, after the RETR's reply.
    Reply portReply;
    Reply retrReply;
    const auto readPortAndRetr = [&] {
        const Reply first = d->nextReply();
        const Reply second = d->nextReply();
        if (first.preliminary() || (!first.positive() && second.positive())) {
            retrReply = first;
            portReply = second;
        } else {
            portReply = first;
            retrReply = second;
        }
        // A port that failed, yet a transfer that begins: the server is not following us.
        if (!portReply.positive() && retrReply.preliminary())
            d->breakOff(replyText("the data port", portReply));
        if ((portReply.positive() && portReply.code != 200) || portReply.preliminary()
            || (retrReply.preliminary() && retrReply.code != 125 && retrReply.code != 150)
            || retrReply.positive())
            d->breakOff(
                replyText(what.c_str(), retrReply) + ", not an answer to the port and RETR");
    };
    readPortAndRetr();
    // A server that knows no EPRT (500, 501, 502) or not for this protocol (522) gets PORT, from
    // now on; the RETR sent with the EPRT was refused for want of a port.
    const bool eprtUnknown = portReply.code == 500 || portReply.code == 501 || portReply.code == 502
        || portReply.code == 522;
    if (!d->eprtRefused && eprtUnknown) {
        d->eprtRefused = true;
        d->sendAll(port() + retr);
        readPortAndRetr();
    }
    if (!portReply.positive() || !retrReply.preliminary()) {
        // No transfer, yet the server may have connected to the port already, and some servers
        // (pyftpdlib) answer the end of that connection later with a reply of its own, which
        // would then pass for the answer to the next command. A fresh login leaves that behind.
        const std::string message = !portReply.positive() ? replyText("the data port", portReply)
                                                          : replyText(what.c_str(), retrReply);
        listener.reset();
        d->loginAgain();
        throw FtpError(message);
    }

    // The transfer has begun (FtpClient's progress begins here too); it ends however it ends.
    if (progress.begin)
        progress.begin(0);
    struct EndOfWork {
        const Progress& progress;
        ~EndOfWork()
        {
            if (progress.end)
                progress.end();
        }
    } endOfWork { progress };

    // The transfer begins: the server connects to the port. A reply meanwhile ends it.
    Socket data;
    const Clock::time_point acceptLimit = Clock::now() + kAcceptLimit;
    while (!data.open()) {
        const platform::SocketWatch watches[]
            = { { listener.get(), false }, { d->control.get(), false } };
        const int ready = d->wait(watches, 2, acceptLimit);
        if (ready < 0)
            d->breakOff("FTP: " + what + ": the server made no data connection within 60 s");
        if (ready == 1) {
            const Reply early = d->nextReply();
            d->breakOff(replyText(what.c_str(), early));
        }
        try {
            data.reset(platform::acceptConnection(listener.get()));
        } catch (const platform::PlatformError& e) {
            d->breakOff(std::string("FTP: the data connection failed: ") + e.what());
        }
    }
    listener.reset();
    // In active mode anyone who reaches the port may connect before the server does.
    if (!platform::socketPeerIs(data.get(), d->serverAddress))
        d->breakOff("FTP: " + what
            + ": a data connection came from another address than the server's and was refused");

    std::vector<char> buffer(kReceiveBytes);
    qint64 received = 0;
    bool exceeded = false;
    bool writeFailed = false;
    for (;;) {
        const platform::SocketWatch watch { data.get(), false };
        d->wait(&watch, 1);
        std::optional<std::size_t> got;
        try {
            got = platform::receiveSome(data.get(), buffer.data(), buffer.size());
        } catch (const platform::PlatformError& e) {
            d->breakOff("FTP: " + what + ": the data connection failed: " + e.what());
        }
        if (!got)
            continue;
        if (*got == 0)
            break;
        if (maxBytes >= 0 && received + qint64(*got) > maxBytes) {
            // Stopped at the promised size: nothing past it reaches the file.
            exceeded = true;
            break;
        }
        if (file.write(buffer.data(), qint64(*got)) != qint64(*got)) {
            writeFailed = true;
            break;
        }
        if (observer)
            observer(QByteArrayView(buffer.data(), qsizetype(*got)));
        received += qint64(*got);
        if (progress.work)
            progress.work(received);
    }
    data.reset();
    file.close();

    if (exceeded || writeFailed) {
        // The server answers the closed data connection (426, or 226 when all was sent); one
        // that does not answer in time leaves the connection unusable.
        if (!d->readReply(Clock::now() + kAfterStopLimit))
            d->close();
        if (exceeded)
            throw FtpOversizeError("FTP: " + what + ": more than " + std::to_string(maxBytes)
                + " bytes arrived; the transfer was stopped");
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString());
    }
    const Reply done = d->nextReply();
    if (done.code < 400 && done.code != 226 && done.code != 250)
        d->breakOff(replyText(what.c_str(), done) + ", not an end of the transfer");
    if (!done.positive())
        throw FtpError(replyText(what.c_str(), done));
}
