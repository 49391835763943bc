// FTP over libcurl's multi interface: one easy handle (and so one logged-in control connection)
// for the whole run, waits that run the event pump between polls, progress emitted outside
// libcurl's callbacks.
#include "io/ftp_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringEncoder>
#include <curl/curl.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// libcurl reads this much per turn of the wait loop (its default is 16 KB).
constexpr long kReceiveBufferBytes = 512L * 1024;
// Received data goes to the file in writes of about this size.
constexpr qsizetype kWriteChunkBytes = 1024 * 1024;

// One command sent on the control connection and the reply lines that came back to it. Only the
// verb is kept, so nothing here can hold the password.
struct Exchange {
    QByteArray verb;
    QList<QByteArray> lines;
    int code() const
    {
        if (lines.isEmpty())
            return 0;
        const QByteArray& last = lines.last();
        if (last.size() < 3)
            return 0;
        bool ok = false;
        const int value = last.left(3).toInt(&ok);
        return ok ? value : 0;
    }
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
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
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool isConnected = false;
    bool utf8Paths = false;
    bool busy = false;
    bool abortRequested = false;
    std::function<void()> pump;

    // State of the running request, written by libcurl's callbacks and read by the wait loop.
    std::vector<Exchange> exchanges;
    QByteArray partialLine;
    QFile* output = nullptr;
    QByteArray pending; // received data not yet written to output
    qint64 received = 0;
    bool writeFailed = false;
    bool dataStarted = false;

    ~Data() { releaseHandles(); }

    void releaseHandles()
    {
        if (easy && multi)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        // Closing the cached control connection sends QUIT.
        if (multi)
            curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }

    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        auto* self = static_cast<Data*>(user);
        if (type == CURLINFO_HEADER_OUT) {
            QByteArray text(data, qsizetype(size));
            const qsizetype space = text.indexOf(' ');
            Exchange exchange;
            exchange.verb = (space < 0 ? text.trimmed() : text.left(space)).toUpper();
            self->exchanges.push_back(exchange);
        } else if (type == CURLINFO_HEADER_IN) {
            self->partialLine.append(data, qsizetype(size));
            qsizetype end;
            while ((end = self->partialLine.indexOf('\n')) >= 0) {
                QByteArray line = self->partialLine.left(end);
                self->partialLine.remove(0, end + 1);
                if (line.endsWith('\r'))
                    line.chop(1);
                if (self->exchanges.empty())
                    self->exchanges.push_back(Exchange { "(greeting)", {} });
                self->exchanges.back().lines.append(line);
                if (self->exchanges.back().verb == "RETR"
                    && (line.startsWith("150") || line.startsWith("125")))
                    self->dataStarted = true;
            }
        }
        return 0;
    }

    static size_t onWrite(char* ptr, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Data*>(user);
        const size_t bytes = size * count;
        if (!self->output) // no body is expected outside Get
            return bytes;
        self->dataStarted = true;
        // libcurl hands data over 16 KB at a time; gathering it into large writes spares a
        // large file tens of thousands of system calls.
        self->pending.append(ptr, qsizetype(bytes));
        if (self->pending.size() >= kWriteChunkBytes && !self->writePending())
            return 0;
        self->received += qint64(bytes);
        return bytes;
    }

    // Writes what onWrite has gathered; false (and writeFailed) when the file refuses it.
    bool writePending()
    {
        if (!pending.isEmpty() && output
            && output->write(pending.constData(), pending.size()) != pending.size())
            writeFailed = true;
        pending.clear();
        return !writeFailed;
    }

    void createHandles()
    {
        ensureCurlGlobal();
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) {
            releaseHandles();
            throw FtpError("FTP: libcurl could not be initialised");
        }
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 120L);
        // No read time-out: a server that stops answering keeps the wait going until the user
        // leaves (the wait keeps handling the window's events meanwhile).
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 365L * 24 * 3600);
        curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
        // RETR without a SIZE of its own: the transfer reads until the server closes the data
        // connection and its final reply decides, so a size that the server misreports is for
        // the caller's size test to catch.
        curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Data::onDebug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Data::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }

    QByteArray encodePath(const QString& serverPath) const
    {
        QByteArray bytes;
        if (utf8Paths) {
            bytes = serverPath.toUtf8();
        } else {
            QStringEncoder gbk("GBK");
            if (!gbk.isValid())
                throw FtpError("FTP: no GBK encoder available");
            bytes = gbk.encode(serverPath);
            if (gbk.hasError())
                throw FtpError(
                    "FTP: the path cannot be written in GBK: " + serverPath.toStdString());
        }
        for (char c : bytes) {
            if (c == '\r' || c == '\n' || c == '\0')
                throw FtpError("FTP: a path may not hold line breaks or NUL bytes");
        }
        return bytes;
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

    // One request on the easy handle, waited for with the event pump running between polls.
    // Progress signals are emitted here, after curl_multi_perform has returned, never from a
    // libcurl callback.
    CURLcode run(const QByteArray& url, bool noBody, curl_slist* quote, bool reportProgress)
    {
        exchanges.clear();
        partialLine.clear();
        received = 0;
        writeFailed = false;
        dataStarted = false;
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_NOBODY, noBody ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_QUOTE, quote);

        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            throw FtpError("FTP: the request could not be started");
        busy = true;
        // A progress handler or the pump may throw; the handle must still leave the multi stack.
        struct Unwind {
            Data* d;
            bool armed = true;
            ~Unwind()
            {
                if (!armed)
                    return;
                // The connection of the broken-off request is closed; a later request of this
                // client logs in again on a new one, unless a disconnect was asked meanwhile.
                curl_multi_remove_handle(d->multi, d->easy);
                curl_easy_setopt(d->easy, CURLOPT_QUOTE, nullptr);
                d->busy = false;
                if (d->abortRequested) {
                    d->abortRequested = false;
                    d->isConnected = false;
                    d->releaseHandles();
                }
            }
        } unwind { this };
        bool began = false;
        qint64 reported = 0;
        CURLcode result = CURLE_OK;
        bool aborted = false;
        for (;;) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &running);
            if (reportProgress) {
                if (dataStarted && !began) {
                    began = true;
                    emit q->workBegin(0);
                }
                if (began && received != reported) {
                    reported = received;
                    emit q->work(received);
                }
            }
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                        result = msg->data.result;
                }
                break;
            }
            if (abortRequested) {
                aborted = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
            if (pump)
                pump();
            else
                QCoreApplication::processEvents();
            if (abortRequested) {
                aborted = true;
                break;
            }
        }
        unwind.armed = false;
        // Removing a request that is still running closes its connection without a QUIT.
        curl_multi_remove_handle(multi, easy);
        curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
        busy = false;
        if (reportProgress && began)
            emit q->workEnd();
        if (aborted || abortRequested) {
            abortRequested = false;
            isConnected = false;
            releaseHandles();
            throw FtpError("FTP: the connection was closed while waiting");
        }
        if (!keepsConnection(result))
            isConnected = false;
        return result;
    }

    std::string describe(const char* what, CURLcode code) const
    {
        long reply = 0;
        if (easy)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
        std::string text = std::string("FTP: ") + what + " failed: " + curl_easy_strerror(code);
        if (reply > 0)
            text += " (server reply " + std::to_string(reply) + ")";
        return text;
    }

    const Exchange* lastExchange(const char* verb) const
    {
        for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
            if (it->verb == verb)
                return &*it;
        }
        return nullptr;
    }

    void requireIdleAndConnected(const char* what) const
    {
        if (busy)
            throw FtpError(std::string("FTP: ") + what + ": another request is still running");
        if (!isConnected || !easy)
            throw FtpError(std::string("FTP: ") + what + ": not connected");
    }
};

FtpClient::FtpClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Data>())
{
    d->q = this;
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

void FtpClient::connectAndLogin()
{
    if (d->busy)
        throw FtpError("FTP: connect: another request is still running");
    if (d->isConnected || d->easy)
        disconnect();
    if (!hostTextIsPlain(d->host))
        throw FtpError("FTP: the host setting is not a host name with an optional port");
    d->baseUrl = "ftp://" + d->host + "/";
    CURLU* parsed = curl_url();
    const CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, d->baseUrl.constData(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK)
        throw FtpError("FTP: the host setting is not a host name with an optional port");

    d->createHandles();
    d->utf8Paths = false;
    // Image type from the start, as the login of a binary client does: servers answer SIZE in
    // ASCII type with 550 or with a size that RETR in image type would not give.
    curl_slist* feat = curl_slist_append(nullptr, "*TYPE I");
    feat = curl_slist_append(feat, "*FEAT");
    CURLcode code;
    try {
        code = d->run(d->baseUrl, true, feat, false);
    } catch (...) {
        curl_slist_free_all(feat);
        throw;
    }
    curl_slist_free_all(feat);
    if (code != CURLE_OK) {
        const std::string message = d->describe("connect and log in", code);
        d->isConnected = false;
        d->releaseHandles();
        throw FtpError(message);
    }
    d->isConnected = true;

    // RFC 2640: a server that lists UTF8 takes UTF-8 paths; older servers expect GBK.
    if (const Exchange* reply = d->lastExchange("FEAT"); reply && reply->code() == 211) {
        for (const QByteArray& line : reply->lines) {
            if (line.startsWith(' ') && line.trimmed().toUpper() == "UTF8")
                d->utf8Paths = true;
        }
    }
    if (d->utf8Paths) {
        curl_slist* opts = curl_slist_append(nullptr, "*OPTS UTF8 ON");
        try {
            code = d->run(d->baseUrl, true, opts, false);
        } catch (...) {
            curl_slist_free_all(opts);
            throw;
        }
        curl_slist_free_all(opts);
        if (code != CURLE_OK) {
            const std::string message = d->describe("connect and log in", code);
            disconnect();
            throw FtpError(message);
        }
    }
}

qint32 FtpClient::Size(const QString& serverPath)
{
    d->requireIdleAndConnected("SIZE");
    // SIZE goes as a command of its own rather than through a body-less request on the file:
    // libcurl then keeps no state from a refused SIZE that would spoil the next RETR.
    const QByteArray command = "*SIZE " + d->encodePath(serverPath);
    curl_slist* quote = curl_slist_append(nullptr, command.constData());
    CURLcode code;
    try {
        code = d->run(d->baseUrl, true, quote, false);
    } catch (...) {
        curl_slist_free_all(quote);
        throw;
    }
    curl_slist_free_all(quote);
    if (code != CURLE_OK)
        throw FtpError(d->describe("SIZE", code));
    const Exchange* reply = d->lastExchange("SIZE");
    if (!reply || reply->code() != 213)
        return -1;
    bool ok = false;
    const qint64 value = reply->lines.last().mid(4).trimmed().toLongLong(&ok);
    if (!ok || value < 0 || value > std::numeric_limits<qint32>::max())
        return -1;
    return qint32(value);
}

void FtpClient::Get(const QString& serverPath, const QString& localPath)
{
    d->requireIdleAndConnected("RETR");
    const QByteArray url = d->baseUrl + Data::percentEncoded(d->encodePath(serverPath));
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString() + ": "
            + file.errorString().toStdString());
    d->output = &file;
    d->pending.reserve(kWriteChunkBytes + CURL_MAX_WRITE_SIZE);
    CURLcode code;
    try {
        code = d->run(url, false, nullptr, true);
    } catch (...) {
        d->writePending();
        d->output = nullptr;
        throw;
    }
    d->writePending();
    d->output = nullptr;
    const bool flushed = file.flush();
    file.close();
    if (d->writeFailed || !flushed)
        throw FtpError("FTP: the local file cannot be written: " + localPath.toStdString());
    if (code != CURLE_OK)
        throw FtpError(d->describe(("RETR " + serverPath.toStdString()).c_str(), code));
}

void FtpClient::disconnect()
{
    d->isConnected = false;
    if (d->busy) {
        // Called from an event handled during a wait: the waiting call cleans up once the pump
        // has returned to it, so nothing is freed under it.
        d->abortRequested = true;
        return;
    }
    d->releaseHandles();
}
