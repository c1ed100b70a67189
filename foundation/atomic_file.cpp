// Temporary file plus rename, with every failure reported to the caller.
#include "atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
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

bool replaceFile(const char* path, const ByteSpan* spans, int spanCount)
{
    // A name of our own next to the target; the process id keeps two runs
    // writing into one directory apart. O_EXCL never follows a planted link.
    const std::string temp = std::string(path) + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(temp.c_str()); // left over from a stopped run with our pid
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return false;
    bool ok = true;
    for (int i = 0; i < spanCount && ok; ++i)
        ok = writeAll(fd, spans[i].data, spans[i].size);
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = std::rename(temp.c_str(), path) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}
