// The stop handler: waits out an open naming window, removes the pending
// temporary and ends the process with the signal it caught.
#include "stop_signals.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

// The signals whose default action ends the process, apart from the ones
// that report a fault of the program itself (SIGSEGV and the like).
const int kEndingSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL};

// Read by the handler: lock-free atomics and a plain buffer written only
// while pendingSet is false.
std::atomic<int> openWindows{0};
std::atomic<bool> stopping{false};
std::atomic<bool> pendingSet{false};
char pendingName[PATH_MAX + 1];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the stop handler reads these atomics");

extern "C" void removePendingAndStop(int signal)
{
    // Either this thread sees the window that another opens, or that one
    // sees the stop and names nothing (NamingWindow).
    stopping.store(true);
    // Another thread is naming, renaming or removing the temporary; it
    // holds no lock and waits for nothing, so the wait is a few
    // microseconds.
    while (openWindows.load() > 0) {
        const timespec pause{0, 50'000};
        ::nanosleep(&pause, nullptr);
    }
    if (pendingSet.load(std::memory_order_acquire))
        ::unlink(pendingName);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void watchStopSignals()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    for (int s : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = removePendingAndStop;
        sigemptyset(&act.sa_mask);
        ::sigaction(s, &act, nullptr);
    }
}

NamingWindow::NamingWindow()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    openWindows.fetch_add(1);
    if (stopping.load()) {
        // A handler on another thread is ending the process: name nothing,
        // let it go on, and wait for the end.
        openWindows.fetch_sub(1);
        for (;;)
            ::pause();
    }
}

// The unblock delivers what came meanwhile, once the window is closed.
NamingWindow::~NamingWindow()
{
    openWindows.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void setPendingTemporary(const std::string& name)
{
    pendingSet.store(false, std::memory_order_release);
    if (name.size() >= sizeof pendingName)
        return;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    pendingSet.store(true, std::memory_order_release);
}

void clearPendingTemporary() { pendingSet.store(false, std::memory_order_release); }
