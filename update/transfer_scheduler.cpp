#include "update/transfer_scheduler.h"

#include "io/pipelined_ftp.h"

#include <QFile>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How often a waiting take() runs the walk's pump.
constexpr std::chrono::milliseconds kTurn { 10 };

struct Job {
    TransferRequest request;
    enum class Phase { Queued, Running, Done } phase = Phase::Queued;
    bool failed = false;
    TransferResult result;
    bool sized = false; // the SIZE answer is in result.size
    std::vector<ProgressEvent> progress; // not yet handed to the walk
};

} // namespace

struct TransferScheduler::State {
    Login login;
    qint64 bytesAhead = 0;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> queue; // offered, not begun, in list order
    std::map<qsizetype, std::shared_ptr<Job>> jobs; // offered, not taken
    qint64 outstanding = 0; // the promised bytes of `jobs`
    int live = 0;
    int loggedIn = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    void sideConnection();
    void keepProgress(Job* job, ProgressEvent event);
};

void TransferScheduler::State::keepProgress(Job* job, ProgressEvent event)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (!job)
        return;
    // The walk shows where a transfer stands, not every step it took: a Work event that has
    // not been handed over yet is replaced by the next one.
    if (event.kind == ProgressEvent::Work && !job->progress.empty()
        && job->progress.back().kind == ProgressEvent::Work)
        job->progress.back() = event;
    else
        job->progress.push_back(event);
    changed.notify_all();
}

void TransferScheduler::State::sideConnection()
{
    // The client asks this every 20 ms while it waits for the server: a stop breaks off whatever
    // it waits for.
    PipelinedFtp client([this] {
        const std::lock_guard<std::mutex> guard(lock);
        return stopping;
    });

    Job* current = nullptr; // this thread's job; its progress is kept under the lock
    PipelinedFtp::Progress progress;
    progress.begin = [&](qint64 max) { keepProgress(current, { ProgressEvent::Begin, max }); };
    progress.work = [&](qint64 count) { keepProgress(current, { ProgressEvent::Work, count }); };
    progress.end = [&] { keepProgress(current, { ProgressEvent::End, 0 }); };

    const auto leave = [this] {
        const std::lock_guard<std::mutex> guard(lock);
        --live;
        changed.notify_all();
    };
    // A server that allows fewer connections (421, 530, a limit per address) refuses this one:
    // it goes, without a word, and its files stay with the walk.
    try {
        client.connectAndLogin(login.address, login.port, login.user, login.password);
    } catch (const Exception&) {
        leave();
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        ++loggedIn;
    }

    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return stopping || !queue.empty(); });
            if (stopping)
                break;
            job = queue.front();
            queue.pop_front();
            job->phase = Job::Phase::Running;
            current = job.get();
        }
        const TransferRequest& request = job->request;
        TransferResult result;
        bool ok = true;
        try {
            const auto sized = [&](qint32 size) {
                result.size = size;
                const std::lock_guard<std::mutex> guard(lock);
                job->result.size = size;
                job->sized = true;
                changed.notify_all();
            };
            result.download = fetchInto(
                request.tempCopy, request.hashed,
                [&](const FtpClient::DataObserver& observer) {
                    client.retrieve(request.serverPath, request.tempCopy, request.promised, sized,
                        observer, progress);
                },
                // Synced here, on this thread, so that its install on the walk's path needs
                // no sync of its content.
                true);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok)
            QFile::remove(request.tempCopy);
        {
            const std::lock_guard<std::mutex> guard(lock);
            current = nullptr;
            job->failed = !ok || stopping;
            job->result = result;
            job->phase = Job::Phase::Done;
            changed.notify_all();
        }
        // A connection the server dropped is not logged in again: fewer side connections for
        // the rest of the run.
        if (!client.connected())
            break;
    }
    leave();
}

TransferScheduler::TransferScheduler(Login login, int sideConnections, qint64 bytesAhead)
    : m_state(std::make_shared<State>())
{
    m_state->login = std::move(login);
    m_state->bytesAhead = bytesAhead;
    m_state->live = std::max(0, sideConnections);
    for (int i = 0; i < sideConnections; ++i)
        m_state->threads.emplace_back([state = m_state] { state->sideConnection(); });
}

TransferScheduler::~TransferScheduler()
{
    stop();
    // Each thread ends within 20 ms of the stop: its client's goodbye waits for no answer.
    for (std::thread& thread : m_state->threads)
        thread.join();
}

bool TransferScheduler::offer(const TransferRequest& request)
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    State& s = *m_state;
    if (s.stopping || s.live <= 0 || s.jobs.count(request.record) != 0)
        return false;
    const qint64 bytes = std::max<qint64>(0, request.promised);
    if (!s.jobs.empty() && s.outstanding + bytes > s.bytesAhead)
        return false;
    auto job = std::make_shared<Job>();
    job->request = request;
    s.jobs.emplace(request.record, job);
    s.queue.push_back(std::move(job));
    s.outstanding += bytes;
    s.changed.notify_all();
    return true;
}

bool TransferScheduler::offered(qsizetype record) const
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->jobs.count(record) != 0;
}

std::optional<TransferResult> TransferScheduler::take(qsizetype record,
    const std::function<void()>& pump, const std::function<void(qint32 size)>& sized,
    const std::function<void(const ProgressEvent&)>& progress)
{
    State& s = *m_state;
    std::shared_ptr<Job> job;
    const auto forget = [&] {
        s.jobs.erase(record);
        s.outstanding -= std::max<qint64>(0, job->request.promised);
    };
    {
        const std::lock_guard<std::mutex> guard(s.lock);
        const auto found = s.jobs.find(record);
        if (found == s.jobs.end())
            return std::nullopt;
        job = found->second;
        if (job->phase == Job::Phase::Queued) {
            s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job));
            forget();
            return std::nullopt;
        }
    }
    bool sizeShown = false;
    for (;;) {
        std::vector<ProgressEvent> events;
        bool done = false;
        bool failed = false;
        std::optional<qint32> size;
        {
            const std::lock_guard<std::mutex> guard(s.lock);
            events.swap(job->progress);
            done = job->phase == Job::Phase::Done;
            failed = done && job->failed;
            if (job->sized && !sizeShown && !failed)
                size = job->result.size;
        }
        // A transfer that failed shows nothing more: the walk's own connection shows the file.
        if (failed)
            break;
        if (size) {
            sizeShown = true;
            sized(*size);
        }
        for (const ProgressEvent& event : events)
            progress(event);
        if (done)
            break;
        pump();
        std::unique_lock<std::mutex> guard(s.lock);
        s.changed.wait_for(
            guard, kTurn, [&] { return job->phase == Job::Phase::Done || !job->progress.empty(); });
    }
    const std::lock_guard<std::mutex> guard(s.lock);
    forget();
    if (job->failed)
        return std::nullopt;
    return job->result;
}

void TransferScheduler::stop()
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
    m_state->changed.notify_all();
}

int TransferScheduler::liveConnections() const
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->live;
}

int TransferScheduler::loggedIn() const
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->loggedIn;
}
