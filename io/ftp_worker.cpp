// The FTP client's transfer thread: libcurl's multi interface driven on a thread of its own, the
// received data written (and shown to an observer) there, sockets tracked so that a wait inside
// libcurl can be broken off from outside.
#include "io/ftp_worker.h"

#include "platform/platform.h"

#include <QFile>

namespace {

// libcurl reads this much per turn (its default is 16 KB).
constexpr long kReceiveBufferBytes = 512L * 1024;
// Received data goes to the file in writes of about this size.
constexpr qsizetype kWriteChunkBytes = 1024 * 1024;
// How long the thread sleeps in libcurl's poll when nothing happens; an abort wakes it at once.
constexpr int kPollMs = 1000;

} // namespace

int FtpExchange::code() const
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

std::shared_ptr<FtpWorker> FtpWorker::start()
{
    std::shared_ptr<FtpWorker> worker(new FtpWorker());
    // The thread holds the worker too: a thread left behind at the end keeps its state alive.
    worker->m_thread = std::thread([worker] { worker->loop(); });
    return worker;
}

FtpWorker::~FtpWorker()
{
    // Only reached once the thread has been joined or left to end on its own.
    if (m_thread.joinable())
        m_thread.detach();
}

void FtpWorker::submit(std::shared_ptr<FtpJob> job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(std::move(job));
    }
    m_changed.notify_all();
}

bool FtpWorker::waitFor(const FtpJob& job, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return job.done; });
}

void FtpWorker::abort(FtpJob& job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    job.abort = true;
    if (m_current.get() != &job)
        return; // still queued: it will not start
    if (m_wakeable)
        curl_multi_wakeup(m_wakeable);
    shutdownSocketsLocked();
}

void FtpWorker::abandon(FtpJob& job)
{
    std::lock_guard<std::mutex> guard(job.sinkLock);
    job.output = nullptr;
    job.observer = nullptr;
}

void FtpWorker::cutShortOverdueGoodbye()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_goodbyeSince && std::chrono::steady_clock::now() - *m_goodbyeSince >= kGoodbye)
        shutdownSocketsLocked();
}

// Takes its own reference: the worker must outlive this wait even when the caller lets go of it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void FtpWorker::stop(std::shared_ptr<FtpWorker> worker, std::chrono::milliseconds limit)
{
    auto quit = std::make_shared<FtpJob>();
    quit->kind = FtpJob::Kind::Quit;
    worker->submit(quit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!(ended = worker->waitFor(*quit, std::chrono::milliseconds(20)))
        && std::chrono::steady_clock::now() < deadline) {
        worker->cutShortOverdueGoodbye();
        // A job that was given up on is still winding down: make sure it cannot wait.
        std::lock_guard<std::mutex> guard(worker->m_lock);
        if (worker->m_current && worker->m_current->abort)
            worker->shutdownSocketsLocked();
    }
    if (ended)
        worker->m_thread.join();
    else
        worker->m_thread.detach(); // it ends on its own; its state lives as long as it does
}

void FtpWorker::shutdownSocketsLocked()
{
    for (curl_socket_t socket : m_sockets)
        platform::shutdownSocket(platform::SocketHandle(socket));
}

void FtpWorker::loop()
{
    for (;;) {
        std::shared_ptr<FtpJob> job;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_changed.wait(guard, [&] { return !m_queue.empty(); });
            job = m_queue.front();
            m_queue.pop_front();
            m_current = job;
        }
        execute(*job);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            job->done = true;
            m_current.reset();
        }
        m_changed.notify_all();
        if (job->kind == FtpJob::Kind::Quit)
            return;
    }
}

void FtpWorker::execute(FtpJob& job)
{
    switch (job.kind) {
    case FtpJob::Kind::Connect:
        if (m_easy || m_multi)
            releaseHandles();
        if (job.abort) {
            job.aborted = true;
            job.result = CURLE_ABORTED_BY_CALLBACK;
            return;
        }
        createHandles(job);
        if (!m_easy) {
            job.result = CURLE_FAILED_INIT;
            return;
        }
        perform(job);
        return;
    case FtpJob::Kind::Request:
        if (job.abort) {
            job.aborted = true;
            job.result = CURLE_ABORTED_BY_CALLBACK;
            return;
        }
        if (!m_easy) {
            job.result = CURLE_FAILED_INIT;
            return;
        }
        perform(job);
        return;
    case FtpJob::Kind::Release:
    case FtpJob::Kind::Quit:
        releaseHandles();
        return;
    }
}

void FtpWorker::createHandles(FtpJob& job)
{
    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
    if (!m_multi || !m_easy) {
        releaseHandles();
        return;
    }
    CURL* easy = m_easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 120L);
    // No read time-out: a server that stops answering keeps the wait going until the user
    // leaves (the waiting thread keeps handling the window's events meanwhile).
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 365L * 24 * 3600);
    curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
    // RETR without a SIZE of its own: the transfer reads until the server closes the data
    // connection and its final reply decides, so a size that the server misreports is for
    // the caller's size test to catch.
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_USERNAME, job.user.constData());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, job.password.constData());
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &FtpWorker::onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FtpWorker::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Called inside libcurl's own blocking waits too, so an abort ends them even where shutting
    // the socket down does not wake a waiting poll.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &FtpWorker::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &FtpWorker::onSocketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &FtpWorker::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A name lookup still running when the handle goes is left behind instead of waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    std::lock_guard<std::mutex> guard(m_lock);
    m_wakeable = m_multi;
}

void FtpWorker::releaseHandles()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wakeable = nullptr;
        m_goodbyeSince = std::chrono::steady_clock::now();
    }
    if (m_easy)
        curl_easy_cleanup(m_easy);
    // Closing the cached control connection sends QUIT and waits for the answer, unless the
    // connection is shut down because the answer is overdue.
    if (m_multi)
        curl_multi_cleanup(m_multi);
    m_easy = nullptr;
    m_multi = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    m_goodbyeSince.reset();
}

void FtpWorker::perform(FtpJob& job)
{
    m_job = &job;
    curl_slist* quote = nullptr;
    for (const QByteArray& command : job.quote)
        quote = curl_slist_append(quote, command.constData());
    curl_easy_setopt(m_easy, CURLOPT_URL, job.url.constData());
    curl_easy_setopt(m_easy, CURLOPT_NOBODY, job.noBody ? 1L : 0L);
    curl_easy_setopt(m_easy, CURLOPT_QUOTE, quote);

    CURLcode result = CURLE_OK;
    bool aborted = false;
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy)
                        result = msg->data.result;
                }
                break;
            }
            if (job.abort) {
                aborted = true;
                break;
            }
            curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
        }
        // Removing a request that is still running closes its connection without a QUIT.
        curl_multi_remove_handle(m_multi, m_easy);
    }
    curl_easy_setopt(m_easy, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);
    writePending(job);
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &job.responseCode);
    if (job.kind == FtpJob::Kind::Connect && result == CURLE_OK) {
        char* address = nullptr;
        if (curl_easy_getinfo(m_easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address)
            job.serverAddress = address;
        curl_easy_getinfo(m_easy, CURLINFO_PRIMARY_PORT, &job.serverPort);
    }
    if (aborted || job.abort) {
        job.aborted = true;
        if (result == CURLE_OK)
            result = CURLE_ABORTED_BY_CALLBACK;
    }
    job.result = result;
    m_job = nullptr;
}

bool FtpWorker::writePending(FtpJob& job)
{
    std::lock_guard<std::mutex> guard(job.sinkLock);
    if (!job.wantsBody || !job.output) {
        // Given up on by the caller: nothing more is written or shown to anyone.
        job.pending.clear();
        return !job.wantsBody;
    }
    if (!job.pending.isEmpty()) {
        if (job.output->write(job.pending.constData(), job.pending.size()) != job.pending.size())
            job.writeFailed = true;
        else if (job.observer)
            job.observer(QByteArrayView(job.pending));
    }
    job.pending.clear();
    return !job.writeFailed;
}

size_t FtpWorker::onWrite(char* ptr, size_t size, size_t count, void* user)
{
    auto* self = static_cast<FtpWorker*>(user);
    FtpJob* job = self->m_job;
    const size_t bytes = size * count;
    if (!job || !job->wantsBody) // no body is expected outside Get
        return bytes;
    job->dataStarted = true;
    if (job->maxBytes >= 0 && job->received.load() + qint64(bytes) > job->maxBytes) {
        // Stopped at the promised size: nothing past it reaches the file.
        job->exceeded = true;
        return 0;
    }
    // libcurl hands data over 16 KB at a time; gathering it into large writes spares a large
    // file tens of thousands of system calls.
    job->pending.append(ptr, qsizetype(bytes));
    if (job->pending.size() >= kWriteChunkBytes && !self->writePending(*job))
        return 0;
    job->received += qint64(bytes);
    return bytes;
}

int FtpWorker::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    FtpJob* job = static_cast<FtpWorker*>(user)->m_job;
    if (!job)
        return 0;
    if (type == CURLINFO_HEADER_OUT) {
        QByteArray text(data, qsizetype(size));
        const qsizetype space = text.indexOf(' ');
        FtpExchange exchange;
        exchange.verb = (space < 0 ? text.trimmed() : text.left(space)).toUpper();
        job->exchanges.push_back(exchange);
    } else if (type == CURLINFO_HEADER_IN) {
        job->partialLine.append(data, qsizetype(size));
        qsizetype end;
        while ((end = job->partialLine.indexOf('\n')) >= 0) {
            QByteArray line = job->partialLine.left(end);
            job->partialLine.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            if (job->exchanges.empty())
                job->exchanges.push_back(FtpExchange { "(greeting)", {} });
            job->exchanges.back().lines.append(line);
            if (job->exchanges.back().verb == "RETR"
                && (line.startsWith("150") || line.startsWith("125")))
                job->dataStarted = true;
        }
    }
    return 0;
}

int FtpWorker::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    FtpJob* job = static_cast<FtpWorker*>(user)->m_job;
    return job && job->abort ? 1 : 0;
}

int FtpWorker::onSocketOptions(void* user, curl_socket_t socket, curlsocktype purpose)
{
    auto* self = static_cast<FtpWorker*>(user);
    if (purpose == CURLSOCKTYPE_ACCEPT) {
        // In active mode anyone who can reach the listening port may connect first: only a
        // data connection from the server we are logged in to is taken.
        char* serverAddress = nullptr;
        curl_easy_getinfo(self->m_easy, CURLINFO_PRIMARY_IP, &serverAddress);
        if (!serverAddress || !*serverAddress
            || !platform::socketPeerIs(platform::SocketHandle(socket), serverAddress)) {
            if (self->m_job)
                self->m_job->foreignPeer = true;
            return CURL_SOCKOPT_ERROR;
        }
    }
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_sockets.insert(socket);
    return CURL_SOCKOPT_OK;
}

int FtpWorker::onCloseSocket(void* user, curl_socket_t socket)
{
    auto* self = static_cast<FtpWorker*>(user);
    // Closed under the lock, so a shutdown from another thread never meets a reused number.
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_sockets.erase(socket);
    platform::closeSocket(platform::SocketHandle(socket));
    return 0;
}
