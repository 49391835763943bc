// Sha256Pipe: a bounded queue of pieces and one thread that feeds them to Sha256 in order.
#include "sign/sha256_pipe.h"

Sha256Pipe::~Sha256Pipe()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // What is still queued is dropped (m_pendingBytes is read by nobody after this).
        m_closing = true;
        m_pending.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Sha256Pipe::update(std::span<const unsigned char> data)
{
    if (data.empty())
        return;
    std::vector<unsigned char> piece(data.begin(), data.end());
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        // A piece larger than the bound alone is taken once the queue is empty.
        m_changed.wait(guard, [&] {
            return m_pendingBytes == 0 || m_pendingBytes + piece.size() <= kMaxPendingBytes;
        });
        m_pendingBytes += piece.size();
        m_pending.push_back(std::move(piece));
    }
    m_changed.notify_all();
}

std::string Sha256Pipe::hexFinal()
{
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_pending.empty() && !m_busy; });
        m_closing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    return m_hash.hexFinal();
}

void Sha256Pipe::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [&] { return m_closing || !m_pending.empty(); });
        if (m_pending.empty())
            return; // closing, nothing left
        std::vector<unsigned char> piece = std::move(m_pending.front());
        m_pending.pop_front();
        m_busy = true;
        guard.unlock();
        m_hash.update(piece);
        guard.lock();
        m_busy = false;
        m_pendingBytes -= piece.size();
        m_changed.notify_all();
    }
}
