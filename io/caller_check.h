// CallerCheck: in debug builds, asserts that the calls of an object that is not thread-safe never
// overlap from two threads. The object may pass from one thread to another between calls (the
// window's thread hands the local table to workBeside's thread and takes it back), but a call made
// while another thread is inside one is a fault of the caller. Release builds check nothing
// (unless built with QT_FORCE_ASSERTS, like Q_ASSERT).
#pragma once

#include <QtGlobal>

#if !defined(QT_NO_DEBUG) || defined(QT_FORCE_ASSERTS)
#include <mutex>
#include <thread>
#endif

class CallerCheck {
public:
#if defined(QT_NO_DEBUG) && !defined(QT_FORCE_ASSERTS)
    struct Scope {
        explicit Scope(const CallerCheck& /*check*/) { }
    };
#else
    // Held for the length of one call.
    class Scope {
    public:
        explicit Scope(const CallerCheck& check)
            : m_check(check)
        {
            const std::lock_guard guard(m_check.m_lock);
            const std::thread::id self = std::this_thread::get_id();
            Q_ASSERT_X(m_check.m_depth == 0 || m_check.m_thread == self, "CallerCheck",
                "called from a second thread while another thread is inside a call");
            m_check.m_thread = self;
            ++m_check.m_depth;
        }
        ~Scope()
        {
            const std::lock_guard guard(m_check.m_lock);
            --m_check.m_depth;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const CallerCheck& m_check;
    };

private:
    mutable std::mutex m_lock;
    mutable std::thread::id m_thread; // of the calls under way
    mutable int m_depth = 0; // calls under way (a call may make another)
#endif
};

// The first line of each checked call.
#define CHECK_CALLER(check) const CallerCheck::Scope callerScope(check)
