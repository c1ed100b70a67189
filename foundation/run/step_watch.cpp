// The calling thread's step watcher and the process's stop request.
#include "step_watch.h"

#include <atomic>

namespace {

// Keeps the watcher per thread, so a count made on a thread that set none goes nowhere, while one
// stop flag serves the whole process.
thread_local StepWatcher tWatcher = nullptr;
thread_local void* tContext = nullptr;
std::atomic<bool> gStopping{false};

} // namespace

void watchStepsOnThisThread(StepWatcher watcher, void* context)
{
    tWatcher = watcher;
    tContext = context;
}

void noteStepProgress(const char* label, int32_t finished, int32_t total)
{
    if (tWatcher)
        tWatcher(tContext, label, finished, total);
}

// Relaxed order is enough to pass the flag itself; it orders no other memory.
void stopSteps(bool stop) { gStopping.store(stop, std::memory_order_relaxed); }

bool stepsStopping() { return gStopping.load(std::memory_order_relaxed); }
