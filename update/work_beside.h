// workBeside: long local work (an install copy and its sync, loading a large file list, a write
// to a table that another program holds locked) run on another thread while the calling thread
// keeps handling the window's events.
#pragma once

#include <chrono>
#include <functional>

// How long the calling thread waits for the work before it handles events again.
inline constexpr std::chrono::milliseconds kWorkTurn { 10 };

// Runs `work` on another thread and, until it is done, calls `pump` on the calling thread at least
// every kWorkTurn (not at all when the work is done within the first turn); then returns, or
// throws what `work` threw. `work` must not touch what the pump's handlers may change: it gets
// its inputs by value, or works on objects that no handler uses meanwhile. When the pump throws,
// the work is still waited for (without the pump) before the exception goes on, so nothing it
// uses is freed under it. The work runs on one thread kept for the whole program (a pass hands
// over thousands of short pieces: an install of a small file, a record), a SerialExecutor: a
// call from a handler of the pump while that thread is busy waits behind the work under way,
// which never waits for it.
void workBeside(const std::function<void()>& pump, std::function<void()> work);
