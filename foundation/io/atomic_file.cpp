// Unnamed temporary beside the target, linked under a fresh name and
// renamed over the target, with every failure reported with its reason.
#include "atomic_file.h"

#include "output_path.h"
#include "stop_signals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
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

static ReplaceOutcome failed(const std::string& what, int error)
{
    return {false, what + ": " + std::strerror(error)};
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
    watchStopSignals();
    // Everything is made before the window, where this thread makes system
    // calls only: a stop handler waiting on another thread may hold a lock
    // (the allocator's) that anything more could need.
    std::string name = stem + std::string(kRandomSuffixLength, 'X');
    int linkError = EEXIST, renameError = 0;
    {
        NamingWindow window;
        for (int attempt = 0; attempt < 100 && linkError == EEXIST; ++attempt) {
            fillRandomSuffix(&name[stem.size()]);
            if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                linkError = errno;
                continue;
            }
            linkError = 0;
            if (std::rename(name.c_str(), target.c_str()) != 0) {
                renameError = errno;
                ::unlink(name.c_str());
            }
        }
    }
    if (linkError != 0) {
        // No /proc, or a file system that links no unnamed files.
        unsupported = linkError == ENOENT || linkError == EXDEV || linkError == EPERM || linkError == EOPNOTSUPP;
        return failed("cannot name the new " + target, linkError);
    }
    if (renameError != 0)
        return failed("cannot rename the new file over " + target, renameError);
    return {};
}

// The fallback: a named temporary (mkstemp), removed by the handler if a
// signal ends the run while it exists.
static ReplaceOutcome replaceThroughNamedTemporary(const OutputTarget& target, const ByteSpan* spans, int spanCount)
{
    watchStopSignals();
    std::string name = temporaryStem(target.path) + "XXXXXX";
    int fd;
    {
        NamingWindow window;
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            setPendingTemporary(name);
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
    int renameError = 0;
    {
        NamingWindow window;
        if (outcome.ok && std::rename(name.c_str(), target.path.c_str()) != 0)
            renameError = errno;
        if (!outcome.ok || renameError != 0)
            ::unlink(name.c_str());
        clearPendingTemporary();
    }
    if (renameError != 0)
        outcome = failed("cannot rename the new file over " + target.path, renameError);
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
