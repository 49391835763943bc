// workBeside's thread: one kept for the whole program, started at the first call.
#include "update/work_beside.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct Job {
    std::function<void()> work;
    std::promise<void> done;

    // Runs the work and keeps what it threw; fulfils `done` only through finish().
    std::exception_ptr run() noexcept
    {
        try {
            work();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    void finish(const std::exception_ptr& failure)
    {
        if (failure)
            done.set_exception(failure);
        else
            done.set_value();
    }
};

class LocalWorker {
public:
    LocalWorker() = default;
    LocalWorker(const LocalWorker&) = delete;
    LocalWorker& operator=(const LocalWorker&) = delete;

    // Every job was waited for by its caller: at the program's end the thread is idle.
    ~LocalWorker()
    {
        {
            const std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Hands the job over when the thread is idle; false (the job untouched) while it is busy.
    bool tryRun(Job& job)
    {
        const std::lock_guard guard(m_lock);
        if (m_busy)
            return false;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        m_job = std::move(job);
        m_busy = true;
        m_wake.notify_one();
        return true;
    }

private:
    void loop()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stop || m_job.work; });
            if (!m_job.work)
                return;
            Job job = std::move(m_job);
            m_job = Job {};
            guard.unlock();
            const std::exception_ptr failure = job.run();
            guard.lock();
            // Idle again before the caller learns that its work is done, so that its next call
            // finds the thread free.
            m_busy = false;
            job.finish(failure);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    Job m_job; // handed over, not yet taken
    bool m_busy = false; // from the hand-over until the job's end
    bool m_stop = false;
    std::thread m_thread;
};

LocalWorker& localWorker()
{
    static LocalWorker worker;
    return worker;
}

} // namespace

void workBeside(const std::function<void()>& pump, std::function<void()> work,
    const std::function<void()>& meanwhile)
{
    Job job { std::move(work), {} };
    std::future<void> done = job.done.get_future();
    std::future<void> ownThread;
    if (!localWorker().tryRun(job)) {
        ownThread = std::async(std::launch::async, [&job] { job.finish(job.run()); });
    }
    try {
        if (meanwhile)
            meanwhile();
        while (done.wait_for(kWorkTurn) != std::future_status::ready) {
            if (pump)
                pump();
        }
    } catch (...) {
        done.wait();
        throw;
    }
    done.get();
}
