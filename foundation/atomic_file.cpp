// Unnamed temporary beside the target, linked under a fresh name and
// renamed over the target, with every failure reported with its reason.
#include "atomic_file.h"

#include "output_path.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

static bool writeSpans(int fd, const ByteSpan* spans, int spanCount)
{
    bool ok = true;
    for (int i = 0; i < spanCount && ok; ++i)
        ok = writeAll(fd, spans[i].data, spans[i].size);
    return ok;
}

static ReplaceOutcome failed(const std::string& what, int error)
{
    return {false, what + ": " + std::strerror(error)};
}

// ---- a named temporary file when the run is stopped -------------------------
//
// Interactive runs end by being stopped. An unnamed temporary vanishes with
// the process; a named one (mkstemp, and the moment between linking and
// renaming) must be removed by hand. Its name is kept where a signal
// handler can reach it; the handler removes it and lets the signal take
// its usual course. Only the thread that writes files touches these.

static char pendingTemp[PATH_MAX + 64];
static volatile std::sig_atomic_t havePending = 0;

// The signals whose default action ends the process, apart from the ones
// that report a fault of the program itself (SIGSEGV and the like).
static const int kEndingSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                     SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL};

extern "C" void removePendingTempAndStop(int signal)
{
    if (havePending)
        ::unlink(pendingTemp);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Installs the handler once, only where the signal would otherwise end the
// process (an ignored or handled signal is left alone).
static void watchStopSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = removePendingTempAndStop;
        sigemptyset(&act.sa_mask);
        ::sigaction(s, &act, nullptr);
    }
}

static void setPending(const std::string& temp)
{
    havePending = 0;
    if (temp.size() >= sizeof pendingTemp)
        return;
    std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
    havePending = 1;
}

// Holds the ending signals back while a name is made and renamed, so that
// no signal can come between the two; the unblock delivers what came.
struct BlockedSignals {
    sigset_t previous;
    BlockedSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kEndingSignals)
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

// ---- naming ------------------------------------------------------------------

// "." + the target's name (cut so that the suffix still fits a file name)
// + ".tmp" + six random characters, in the target's directory.
static std::string temporaryStem(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kLongestKeptName = 200; // of the 255 bytes a name may have
    return target.substr(0, nameStart) + "." + target.substr(nameStart, kLongestKeptName) + ".tmp";
}

static std::string randomSuffix()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long long mix = static_cast<unsigned long long>(::getpid()) * 2654435761ull ^
                                       reinterpret_cast<uintptr_t>(&bytes);
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return suffix;
}

static mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// ---- the temporary -----------------------------------------------------------

// Mode and owner of the file to be: the existing file's, or a new file's.
static ReplaceOutcome takeOverAttributes(int fd, const OutputTarget& target)
{
    if (!target.exists) {
        if (::fchmod(fd, 0666 & ~currentUmask()) != 0)
            return failed("cannot set the mode of the new " + target.path, errno);
        return {};
    }
    // A replaced file keeps its owner; only who may give a file away can
    // replace another user's file, so for anyone else it is refused.
    if ((target.owner != ::geteuid() || target.group != ::getegid()) &&
        ::fchown(fd, target.owner, target.group) != 0)
        return {false, target.path + " belongs to another user (or group) and would change owner if replaced: " +
                           std::strerror(errno)};
    if (::fchmod(fd, target.mode & 07777) != 0)
        return failed("cannot keep the mode of " + target.path, errno);
    return {};
}

// Gives the unnamed file fd a fresh name beside the target and renames it
// over the target. linkat never replaces an existing name, so a user's
// file is never taken.
static ReplaceOutcome linkAndRename(int fd, const std::string& target, bool& unsupported)
{
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    const std::string stem = temporaryStem(target);
    // The file being replaced is held open across the rename, so that its
    // blocks are released by the close below and not inside the rename:
    // the named moment stays as short as it can be (SIGKILL cannot be held
    // back).
    const int previous = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct ClosePrevious {
        int fd;
        ~ClosePrevious()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closePrevious{previous};
    BlockedSignals blocked;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + randomSuffix();
        if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            // No /proc, or a file system that links no unnamed files.
            unsupported = errno == ENOENT || errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP;
            return failed("cannot name the new " + target, errno);
        }
        if (std::rename(name.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            return failed("cannot rename the new file over " + target, error);
        }
        return {};
    }
    return failed("cannot name the new " + target, EEXIST);
}

// The fallback: a named temporary (mkstemp), removed by the handler if a
// signal ends the run while it exists.
static ReplaceOutcome replaceThroughNamedTemporary(const OutputTarget& target, const ByteSpan* spans, int spanCount)
{
    watchStopSignals();
    std::string name = temporaryStem(target.path) + "XXXXXX";
    int fd;
    {
        BlockedSignals blocked;
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            setPending(name);
    }
    if (fd < 0)
        return failed("cannot make a file in " + directoryOf(target.path), errno);
    ReplaceOutcome outcome;
    if (!writeSpans(fd, spans, spanCount))
        outcome = failed("cannot write a new " + target.path, errno);
    if (outcome.ok)
        outcome = takeOverAttributes(fd, target);
    if (::close(fd) != 0 && outcome.ok)
        outcome = failed("cannot write a new " + target.path, errno);
    BlockedSignals blocked;
    if (outcome.ok && std::rename(name.c_str(), target.path.c_str()) != 0)
        outcome = failed("cannot rename the new file over " + target.path, errno);
    if (!outcome.ok)
        ::unlink(name.c_str());
    havePending = 0;
    return outcome;
}

static ReplaceOutcome replaceRegular(const OutputTarget& target, const ByteSpan* spans, int spanCount)
{
    // Who may not write the file may not replace it either.
    if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
        return failed("cannot write " + target.path, errno);
    const std::string directory = directoryOf(target.path);
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return replaceThroughNamedTemporary(target, spans, spanCount);
        return failed("cannot make a file in " + directory, errno);
    }
    ReplaceOutcome outcome;
    if (!writeSpans(fd, spans, spanCount))
        outcome = failed("cannot write a new " + target.path, errno);
    if (outcome.ok)
        outcome = takeOverAttributes(fd, target);
    bool unsupported = false;
    if (outcome.ok)
        outcome = linkAndRename(fd, target.path, unsupported);
    ::close(fd);
    if (unsupported)
        return replaceThroughNamedTemporary(target, spans, spanCount);
    return outcome;
}

// A character device (a terminal, /dev/null) has nothing to be renamed
// over: it is written through. O_NONBLOCK: never wait on opening it.
static ReplaceOutcome writeThroughDevice(const OutputTarget& target, const ByteSpan* spans, int spanCount)
{
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed("cannot open " + target.path, errno);
    ::fcntl(fd, F_SETFL, 0);
    ReplaceOutcome outcome;
    if (!writeSpans(fd, spans, spanCount))
        outcome = failed("cannot write " + target.path, errno);
    if (::close(fd) != 0 && outcome.ok)
        outcome = failed("cannot write " + target.path, errno);
    return outcome;
}

ReplaceOutcome replaceFileReporting(const char* path, const ByteSpan* spans, int spanCount)
{
    if (const std::string problem = outputPathProblem(path); !problem.empty())
        return {false, problem};
    const OutputTarget target = resolveOutputTarget(path);
    if (!target.ok)
        return {false, target.reason};
    if (target.exists && S_ISCHR(target.mode))
        return writeThroughDevice(target, spans, spanCount);
    return replaceRegular(target, spans, spanCount);
}

bool replaceFile(const char* path, const ByteSpan* spans, int spanCount)
{
    return replaceFileReporting(path, spans, spanCount).ok;
}
