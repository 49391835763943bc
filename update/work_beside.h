// workBeside: long local work (an install copy and its sync, loading a large file list, a write
// to a table that another program holds locked) run on a thread of its own while the calling
// thread keeps handling the window's events.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

// How long the calling thread waits for the work before it handles events again.
inline constexpr std::chrono::milliseconds kWorkTurn { 10 };

// Runs `work` on a new thread and, until it is done, calls `pump` on the calling thread at least
// every kWorkTurn (not at all when the work is done within the first turn); then returns what
// `work` returned or throws what it threw. `work` must not touch what the pump's handlers may
// change: it gets its inputs by value, or works on objects that no handler uses meanwhile. When
// the pump throws, the work is still waited for (without the pump) before the exception goes
// on, so nothing it uses is freed under it.
template <typename Work> auto workBeside(const std::function<void()>& pump, Work&& work)
{
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    while (done.wait_for(kWorkTurn) != std::future_status::ready) {
        if (pump)
            pump();
    }
    return done.get();
}
