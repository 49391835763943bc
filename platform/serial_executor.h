// SerialExecutor: one thread of its own that runs the jobs handed to it, one at a time, in the
// order they came. What workBeside runs beside the window and what Sha256Pipe hashes go through
// one of these. Plain C++, header only, so every layer may use it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

class SerialExecutor {
public:
    // `maxQueuedWeight` bounds the weight of the jobs waiting to run (0: no bound): past it
    // post() waits, so a producer faster than the thread is slowed to it instead of filling
    // memory. A job heavier than the bound alone is taken once nothing waits.
    explicit SerialExecutor(std::size_t maxQueuedWeight = 0)
        : m_maxQueuedWeight(maxQueuedWeight)
    {
    }
    // Drops the jobs not yet started, waits for the one running and ends the thread.
    ~SerialExecutor()
    {
        {
            const std::lock_guard guard(m_lock);
            m_stopping = true;
            for (const Queued& queued : m_queue)
                m_queuedWeight -= queued.weight;
            m_queue.clear();
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues `job` (started with the first job: an executor never used costs no thread). What it
    // throws is dropped; use submit() to learn it.
    void post(std::function<void()> job, std::size_t weight = 0)
    {
        {
            std::unique_lock guard(m_lock);
            if (!m_thread.joinable())
                m_thread = std::thread([this] { loop(); });
            if (m_maxQueuedWeight > 0)
                m_changed.wait(guard, [&] {
                    return m_queuedWeight == 0 || m_queuedWeight + weight <= m_maxQueuedWeight;
                });
            m_queuedWeight += weight;
            m_queue.push_back({ std::move(job), weight });
        }
        m_changed.notify_all();
    }

    // Queues `job`; the future is ready once it has run, and gives what it threw.
    std::future<void> submit(std::function<void()> job)
    {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        std::future<void> done = task->get_future();
        post([task] { (*task)(); });
        return done;
    }

    // Waits until every job queued so far has run.
    void drain()
    {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_queue.empty() && !m_running; });
    }

private:
    struct Queued {
        std::function<void()> job;
        std::size_t weight;
    };

    void loop()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            m_changed.wait(guard, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, nothing left
            Queued next = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = true;
            guard.unlock();
            try {
                next.job();
            } catch (...) {
                // post() promised to drop it; submit()'s jobs never throw.
            }
            guard.lock();
            m_running = false;
            m_queuedWeight -= next.weight;
            m_changed.notify_all();
        }
    }

    const std::size_t m_maxQueuedWeight;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Queued> m_queue;
    std::size_t m_queuedWeight = 0; // of the jobs queued and the one running
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};
