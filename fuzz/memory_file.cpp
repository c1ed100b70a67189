// memfd-backed input file for the fuzz targets.
#include "memory_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Replaces the content of one process-wide anonymous memory file with the given bytes and returns
// its /proc/self/fd path; each call overwrites the previous input, and a failure aborts.
const char* fillMemoryFile(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("weave-fuzz-input", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Truncating first keeps a shorter input from ending in bytes of a longer one.
    if (fd < 0 || ::ftruncate(fd, 0) != 0) {
        std::perror("memory file");
        std::abort();
    }
    size_t done = 0;
    // pwrite may store only part of the data, so the loop continues from done.
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) {
            std::perror("memory file");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    return path.c_str();
}
