// workBeside's thread: one serial executor kept for the whole program, started at the first call.
#include "update/work_beside.h"

#include "platform/serial_executor.h"

#include <future>
#include <utility>

namespace {

SerialExecutor& localWorker()
{
    static SerialExecutor worker;
    return worker;
}

} // namespace

void workBeside(const std::function<void()>& pump, std::function<void()> work)
{
    std::future<void> done = localWorker().submit(std::move(work));
    try {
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
