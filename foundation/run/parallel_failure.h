// Carrying an exception out of an OpenMP parallel region, which none may
// leave (it would end in std::terminate): the thread that fails first keeps
// its exception, the others skip their remaining work, and the calling
// thread raises it again after the region, where the program's handler
// (out of memory: one line, status 1) can see it. No lock: the first
// thread to claim the slot is the only one that writes it.
#pragma once

#include <atomic>
#include <exception>

struct ParallelFailure {
    std::atomic<bool> claimed{false};
    std::exception_ptr first;
};

inline bool failureHappened(const ParallelFailure& failure)
{
    return failure.claimed.load(std::memory_order_relaxed);
}

inline void keepFailure(ParallelFailure& failure, std::exception_ptr caught)
{
    if (!failure.claimed.exchange(true))
        failure.first = caught;
}

// Called after the region has ended, on the thread that started it.
inline void raiseKeptFailure(const ParallelFailure& failure)
{
    if (failure.first)
        std::rethrow_exception(failure.first);
}
