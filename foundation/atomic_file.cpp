// Temporary file plus rename, with every failure reported to the caller.
#include "atomic_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// ---- a temporary file being written when the run is stopped ----------------
//
// Interactive runs end by being stopped, and a stop may come while a large
// volume is being written. The temporary file's name is kept where a signal
// handler can reach it, and the handler removes the file before the signal
// takes its usual course. Only the thread that writes files touches these.

static char pendingTemp[PATH_MAX + 32];
static volatile std::sig_atomic_t havePending = 0;

extern "C" void removePendingTempAndStop(int signal)
{
    if (havePending)
        ::unlink(pendingTemp);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Installs the handler for the signals that stop a run from a terminal or
// a supervisor, once, and only where the signal would otherwise end the
// process (an ignored signal stays ignored).
static void watchStopSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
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
    if (temp.size() >= sizeof pendingTemp)
        return;
    havePending = 0;
    std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
    havePending = 1;
}

// ---- replacing -------------------------------------------------------------

// Something that is not a regular file (a device, a pipe) has nothing to be
// renamed over: it is written through, as it is.
static bool writeInPlace(const char* path, const ByteSpan* spans, int spanCount)
{
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = writeSpans(fd, spans, spanCount);
    return (::close(fd) == 0) && ok;
}

// The temporary's name: the target's own name (cut so that the suffix still
// fits a file name) plus ".tmp" and the process id, in the target's
// directory; the process id keeps two runs writing into one directory apart.
static std::string temporaryNameFor(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kLongestKeptName = 200; // of the 255 bytes a name may have
    const std::string directory = target.substr(0, nameStart);
    const std::string name = target.substr(nameStart, kLongestKeptName);
    return directory + name + ".tmp" + std::to_string(::getpid());
}

bool replaceFile(const char* path, const ByteSpan* spans, int spanCount)
{
    std::string target = path;
    struct stat existing {};
    const bool exists = ::stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return writeInPlace(path, spans, spanCount);
    // A symbolic link stays a link: the file it leads to is replaced.
    struct stat own {};
    if (exists && ::lstat(path, &own) == 0 && S_ISLNK(own.st_mode)) {
        char* resolved = ::realpath(path, nullptr);
        if (!resolved)
            return false;
        target = resolved;
        std::free(resolved);
    }

    watchStopSignals();
    const std::string temp = temporaryNameFor(target);
    // O_EXCL never follows a planted link.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(temp.c_str()); // left over from a stopped run with our pid
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    // A file that may be written in a directory that may not: written
    // through, since it cannot be replaced.
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM) && ::access(target.c_str(), W_OK) == 0)
        return writeInPlace(target.c_str(), spans, spanCount);
    if (fd < 0)
        return false;
    setPending(temp);
    bool ok = writeSpans(fd, spans, spanCount);
    // A replaced file keeps its permission bits.
    if (ok && exists)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    havePending = 0;
    return ok;
}
