// FTP over libcurl: one easy handle (and so one logged-in control connection) for the whole run,
// driven on the transfer thread (io/ftp_worker) while the calling thread waits in the event pump;
// path encodings (UTF-8 or GBK) and the progress signals.
#include "io/ftp_client.h"
#include "io/ftp_path.h"

#include "io/ftp_worker.h"

#include <QCoreApplication>
#include <QFile>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// The calling thread runs its event pump at least this often while a call waits.
constexpr std::chrono::milliseconds kTurn { 10 };
// How long the end of the client may wait for its transfer thread (the goodbye included).
constexpr std::chrono::milliseconds kStopLimit { 600 };

// libcurl is initialised once and never cleaned up: a transfer thread that had to be left behind
// at the program's end may still be inside libcurl while the process exits.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurlGlobal()
{
    static CurlGlobal global;
}

// libcurl keeps the control connection after these errors (ftp_done's own list); every other
// error closes it, and a client that says it is connected would then lie.
bool keepsConnection(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_PARTIAL_FILE:
    case CURLE_UPLOAD_FAILED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_WRITE_ERROR:
    case CURLE_QUOTE_ERROR:
        return true;
    default:
        return false;
    }
}

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

// The host text may carry ":port"; anything that could change the meaning of the URL (user
// info, a path, a query) is refused rather than passed on.
bool hostTextIsPlain(const QByteArray& host)
{
    if (host.isEmpty())
        return false;
    for (char c : host) {
        if (!(isUnreserved(c) || c == ':' || c == '[' || c == ']'))
            return false;
    }
    return true;
}

} // namespace

struct FtpClient::Data {
    FtpClient* q = nullptr;
    QByteArray host, password, user;
    QByteArray baseUrl; // "ftp://host[:port]/"
    std::shared_ptr<FtpWorker> worker; // started with the first connection
    bool hasHandles = false; // the transfer thread holds handles (and maybe a connection)
    bool isConnected = false;
    bool isConnecting = false;
    std::string serverAddress;
    std::uint16_t serverPort = 0;
    // Paths go out in UTF-8 or in GBK; once a non-ASCII path has worked in one of them, that one
    // stays for the rest of the connection.
    bool utf8Paths = false;
    bool encodingSettled = false;
    bool busy = false;
    bool abortRequested = false;
    std::shared_ptr<FtpJob> running;
    std::function<void()> pump;

    ~Data()
    {
        if (worker)
            FtpWorker::stop(std::move(worker), kStopLimit);
    }

    // One RETR into `localPath` (and the other path encoding after a 550): false when a data
    // connection from another address was refused; throws FtpError on any other failure.
    bool retrieve(const QString& serverPath, const QString& localPath, qint64 maxBytes,
        const DataObserver& observer);
    // A fresh connection and login in place of the current one.
    void loginAgain();

    // Closes the connection on the transfer thread; nobody waits for the goodbye.
    void releaseAsync()
    {
        if (!hasHandles || !worker)
            return;
        hasHandles = false;
        auto job = std::make_shared<FtpJob>();
        job->kind = FtpJob::Kind::Release;
        worker->submit(std::move(job));
    }

    QByteArray encodePath(const QString& serverPath, bool utf8) const
    {
        return ftpPathBytes(serverPath, utf8);
    }

    // The encoding to try when a non-ASCII path was refused in the current one, if any: stock
    // servers that do not announce UTF8 may still keep UTF-8 names on disk, and the reverse.
    std::optional<bool> otherEncoding(const QString& serverPath) const
    {
        if (encodingSettled || ftpPathIsAscii(serverPath))
            return std::nullopt;
        try {
            encodePath(serverPath, !utf8Paths);
        } catch (const FtpError&) {
            return std::nullopt;
        }
        return !utf8Paths;
    }

    void settle(const QString& serverPath, bool utf8)
    {
        if (ftpPathIsAscii(serverPath) || encodingSettled)
            return;
        utf8Paths = utf8;
        encodingSettled = true;
    }

    static QByteArray percentEncoded(const QByteArray& bytes)
    {
        static const char hex[] = "0123456789ABCDEF";
        QByteArray out;
        out.reserve(bytes.size() * 3);
        for (char c : bytes) {
            if (isUnreserved(c) || c == '/') {
                out.append(c);
            } else {
                const auto b = static_cast<unsigned char>(c);
                out.append('%').append(hex[b >> 4]).append(hex[b & 15]);
            }
        }
        return out;
    }

    std::shared_ptr<FtpJob> request(const QByteArray& url, QList<QByteArray> quote = {})
    {
        auto job = std::make_shared<FtpJob>();
        job->kind = FtpJob::Kind::Request;
        job->url = url;
        job->quote = std::move(quote);
        return job;
    }

    // Hands the job to the transfer thread and waits for it with the event pump running.
    // Progress signals are emitted here, on the calling thread.
    void run(const std::shared_ptr<FtpJob>& job, bool reportProgress)
    {
        if (!worker)
            worker = FtpWorker::start();
        abortRequested = false;
        busy = true;
        running = job;
        worker->submit(job);
        // A progress handler or the pump may throw: the job is then broken off and given up on.
        struct Unwind {
            Data* d;
            bool armed = true;
            ~Unwind()
            {
                if (!armed)
                    return;
                d->worker->abort(*d->running);
                FtpWorker::abandon(*d->running);
                d->busy = false;
                d->running.reset();
                if (d->abortRequested) {
                    d->abortRequested = false;
                    d->isConnected = false;
                    d->releaseAsync();
                }
            }
        } unwind { this };

        bool began = false;
        qint64 reported = 0;
        bool aborted = false;
        // The pump runs first: a caller sees the state before the job's first results.
        for (;;) {
            if (pump)
                pump();
            else
                QCoreApplication::processEvents();
            if (abortRequested) {
                aborted = true;
                break;
            }
            const bool done = worker->waitFor(*job, kTurn);
            if (reportProgress) {
                if (job->dataStarted && !began) {
                    began = true;
                    emit q->workBegin(0);
                }
                const qint64 received = job->received;
                if (began && received != reported) {
                    reported = received;
                    emit q->work(received);
                }
            }
            if (done)
                break;
            if (abortRequested) {
                aborted = true;
                break;
            }
            worker->cutShortOverdueGoodbye();
        }
        unwind.armed = false;
        busy = false;
        running.reset();
        if (aborted) {
            worker->abort(*job);
            FtpWorker::abandon(*job);
        }
        if (reportProgress && began)
            emit q->workEnd();
        if (aborted || abortRequested) {
            abortRequested = false;
            isConnected = false;
            releaseAsync();
            throw FtpError("FTP: the connection was closed while waiting");
        }
        if (!keepsConnection(job->result))
            isConnected = false;
    }

    static std::string describe(const char* what, const FtpJob& job)
    {
        std::string text
            = std::string("FTP: ") + what + " failed: " + curl_easy_strerror(job.result);
        if (job.responseCode > 0)
            text += " (server reply " + std::to_string(job.responseCode) + ")";
        return text;
    }

    static const FtpExchange* lastExchange(const FtpJob& job, const char* verb)
    {
        for (auto it = job.exchanges.rbegin(); it != job.exchanges.rend(); ++it) {
            if (it->verb == verb)
                return &*it;
        }
        return nullptr;
    }

    void requireIdleAndConnected(const char* what) const
    {
        if (busy)
            throw FtpError(std::string("FTP: ") + what + ": another request is still running");
        if (!isConnected || !hasHandles)
            throw FtpError(std::string("FTP: ") + what + ": not connected");
    }

    // One SIZE in the given encoding: the value of a 213 reply (-1 otherwise) and the reply code.
    qint32 sizeIn(const QString& serverPath, bool utf8, int& code)
    {
        // SIZE goes as a command of its own rather than through a body-less request on the
        // file: libcurl then keeps no state from a refused SIZE that would spoil the next RETR.
        const QByteArray size = "*SIZE " + encodePath(serverPath, utf8);
        auto job = request(baseUrl, { size });
        run(job, false);
        if (job->result == CURLE_OK && lastExchange(*job, "USER")) {
            // libcurl logged in anew for this request (it drops the connection after a transfer
            // that was stopped, and a server may close an idle one): the new connection has the
            // type and options of a fresh login, and servers refuse SIZE in ASCII type. Set them
            // again and ask once more on that connection.
            QList<QByteArray> quote { "*TYPE I" };
            if (utf8Paths)
                quote << "*OPTS UTF8 ON";
            job = request(baseUrl, quote << size);
            run(job, false);
        }
        if (job->result != CURLE_OK)
            throw FtpError(describe("SIZE", *job));
        const FtpExchange* reply = lastExchange(*job, "SIZE");
        code = reply ? reply->code() : 0;
        if (code != 213)
            return -1;
        bool ok = false;
        const qint64 value = reply->lines.last().mid(4).trimmed().toLongLong(&ok);
        if (!ok || value < 0 || value > std::numeric_limits<qint32>::max())
            return -1;
        return qint32(value);
    }
};

FtpClient::FtpClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Data>())
{
    d->q = this;
    ensureCurlGlobal();
}

FtpClient::~FtpClient() = default;

void FtpClient::setHost(const QByteArray& host)
{
    d->host = host;
}
void FtpClient::setPassword(const QByteArray& password)
{
    d->password = password;
}
void FtpClient::setUsername(const QByteArray& user)
{
    d->user = user;
}
void FtpClient::setEventPump(std::function<void()> pump)
{
    d->pump = std::move(pump);
}

bool FtpClient::connected() const
{
    return d->isConnected;
}

bool FtpClient::connecting() const
{
    return d->isConnecting;
}

std::string FtpClient::serverAddress() const
{
    return d->serverAddress;
}

std::uint16_t FtpClient::serverPort() const
{
    return d->serverPort;
}

void FtpClient::connectAndLogin()
{
    if (d->busy)
        throw FtpError("FTP: connect: another request is still running");
    if (d->isConnected || d->hasHandles)
        disconnect();
    if (!hostTextIsPlain(d->host))
        throw FtpError("FTP: the host setting is not a host name with an optional port");
    d->baseUrl = "ftp://" + d->host + "/";
    CURLU* parsed = curl_url();
    const CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, d->baseUrl.constData(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK)
        throw FtpError("FTP: the host setting is not a host name with an optional port");

    d->utf8Paths = false;
    d->encodingSettled = false;
    d->isConnecting = true;
    struct ConnectingEnd {
        bool& flag;
        ~ConnectingEnd() { flag = false; }
    } connectingEnd { d->isConnecting };

    // Image type from the start, as the login of a binary client does: servers answer SIZE in
    // ASCII type with 550 or with a size that RETR in image type would not give.
    auto job = std::make_shared<FtpJob>();
    job->kind = FtpJob::Kind::Connect;
    job->url = d->baseUrl;
    job->quote = { "*TYPE I", "*FEAT" };
    job->user = d->user;
    job->password = d->password;
    d->hasHandles = true;
    d->run(job, false);
    if (job->result != CURLE_OK) {
        const std::string message = Data::describe("connect and log in", *job);
        d->isConnected = false;
        d->releaseAsync();
        throw FtpError(message);
    }
    d->isConnected = true;
    d->serverAddress = job->serverAddress;
    d->serverPort = std::uint16_t(job->serverPort);

    // RFC 2640: a server that lists UTF8 takes UTF-8 paths; older servers expect GBK.
    if (const FtpExchange* reply = Data::lastExchange(*job, "FEAT");
        reply && reply->code() == 211) {
        for (const QByteArray& line : reply->lines) {
            if (line.startsWith(' ') && line.trimmed().toUpper() == "UTF8")
                d->utf8Paths = true;
        }
    }
    if (d->utf8Paths) {
        const auto opts = d->request(d->baseUrl, { "*OPTS UTF8 ON" });
        d->run(opts, false);
        if (opts->result != CURLE_OK) {
            const std::string message = Data::describe("connect and log in", *opts);
            disconnect();
            throw FtpError(message);
        }
    }
}

qint32 FtpClient::Size(const QString& serverPath)
{
    d->requireIdleAndConnected("SIZE");
    int code = 0;
    const bool first = d->utf8Paths;
    const qint32 value = d->sizeIn(serverPath, first, code);
    if (code == 550) {
        if (const std::optional<bool> other = d->otherEncoding(serverPath)) {
            int otherCode = 0;
            const qint32 otherValue = d->sizeIn(serverPath, *other, otherCode);
            if (otherCode == 213) {
                d->settle(serverPath, *other);
                return otherValue;
            }
        }
    } else if (code == 213) {
        d->settle(serverPath, first);
    }
    return value;
}

void FtpClient::Get(const QString& serverPath, const QString& localPath, qint64 maxBytes,
    const DataObserver& observer)
{
    d->requireIdleAndConnected("RETR");
    // In active mode anyone who reaches the data port may connect before the server does; that
    // connection is refused, and libcurl's control connection is then of no further use (the
    // server's own data connection, or its complaint about the closed port, is still to come on
    // it). The transfer goes once more over a fresh login; a second refusal fails this file
    // alone, and the client is logged in again for the next one.
    if (d->retrieve(serverPath, localPath, maxBytes, observer))
        return;
    d->loginAgain();
    if (d->retrieve(serverPath, localPath, maxBytes, observer))
        return;
    d->loginAgain();
    throw FtpError("FTP: RETR " + serverPath.toStdString()
        + ": a data connection came from another address than the server's and was refused");
}

bool FtpClient::Data::retrieve(const QString& serverPath, const QString& localPath, qint64 maxBytes,
    const DataObserver& observer)
{
    const bool first = utf8Paths;
    const QByteArray firstUrl = baseUrl + percentEncoded(encodePath(serverPath, first));
    // An existing file is replaced by a new one, never written into: a copy an earlier run
    // installed may share its data with the installed file (see platform::copyFileOver). One
    // that cannot be removed (read-only on Windows, where that is shared by every name of a file)
    // fails the download.
    QFile::remove(localPath);
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString() + ": "
            + file.errorString().toStdString());

    const auto attempt = [&](const QByteArray& url) {
        auto job = request(url);
        job->noBody = false;
        job->wantsBody = true;
        job->output = &file;
        job->observer = observer;
        job->maxBytes = maxBytes;
        run(job, true);
        return job;
    };
    auto job = attempt(firstUrl);
    if (job->result != CURLE_OK && job->responseCode == 550 && job->received == 0) {
        if (const std::optional<bool> other = otherEncoding(serverPath)) {
            auto second = attempt(baseUrl + percentEncoded(encodePath(serverPath, *other)));
            if (second->result == CURLE_OK)
                settle(serverPath, *other);
            if (second->responseCode != 550 || second->received != 0)
                job = second;
        }
    } else if (job->result == CURLE_OK) {
        settle(serverPath, first);
    }
    const bool flushed = file.flush();
    file.close();
    const std::string what = "RETR " + serverPath.toStdString();
    if (job->exceeded)
        throw FtpOversizeError("FTP: " + what + ": more than " + std::to_string(maxBytes)
            + " bytes arrived; the transfer was stopped");
    if (job->writeFailed || !flushed)
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString());
    if (job->foreignPeer) {
        // Refused as it was accepted: nothing of it was written or seen.
        if (job->received != 0)
            throw FtpError(
                "FTP: " + what + ": a data connection came from another address than the server's");
        return false;
    }
    if (job->result != CURLE_OK)
        throw FtpError(describe(what.c_str(), *job));
    return true;
}

void FtpClient::Data::loginAgain()
{
    // The path encoding a non-ASCII path has settled stays: it is the server's, not the
    // connection's.
    const bool settled = encodingSettled;
    const bool utf8 = utf8Paths;
    q->connectAndLogin();
    if (settled) {
        utf8Paths = utf8;
        encodingSettled = true;
    }
}

void FtpClient::disconnect()
{
    d->isConnected = false;
    if (d->busy) {
        // Called from an event handled during a wait: the waiting call gives the job up once
        // the pump has returned to it; the transfer thread stops at once.
        d->abortRequested = true;
        if (d->running)
            d->worker->abort(*d->running);
        return;
    }
    d->releaseAsync();
}
