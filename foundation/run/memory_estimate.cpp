// The run's memory from its sizes, and the limits of this process (read
// from sysconf, the control group and getrlimit).
#include "memory_estimate.h"

#include <algorithm>
#include <fstream>
#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

static constexpr int64_t kWindowBytes = 147 * 8;
static constexpr int64_t kSearchEntryBytes = 48 * 4 + 2 * 8 + 4 * 4 + 16 * 2 + 2 * 4;
// The projections an index build holds until its tables are made (48
// coordinates, the norm and the residual in double); the builds of
// several levels can overlap, so every level counts them.
static constexpr int64_t kIndexBuildBytes = 50 * 8;

int64_t exemplarPyramidBytes(ImageSize exemplar, int64_t texelBytes)
{
    int64_t w = exemplar.width, h = exemplar.height, bytes = 0;
    for (int level = 2; level >= 0; --level) {
        bytes += w * h * texelBytes;
        if (w >= 7 && h >= 7)
            bytes += (w - 6) * (h - 6) * (kWindowBytes + kSearchEntryBytes + kIndexBuildBytes);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return bytes;
}

int64_t planeRunBytes(ImageSize exemplar, ImageSize output)
{
    int64_t w = output.width, h = output.height, levels = 0;
    for (int level = 2; level >= 0; --level) {
        levels += w * h * kPlaneTexelBytes;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    const int64_t finest = int64_t{output.width} * output.height;
    return kBaseRunBytes + exemplarPyramidBytes(exemplar, kPlaneTexelBytes) + levels + finest * (8 + 12);
}

int64_t solidHeldBytes(const ImageSize exemplars[3], const int64_t heldVoxels[3])
{
    int64_t bytes = kBaseRunBytes;
    for (int a = 0; a < 3; ++a)
        bytes += exemplarPyramidBytes(exemplars[a], kSolidExemplarTexelBytes);
    // A voxel record is 64 bytes (colour and three packed match records);
    // every level is counted, the upsampling holding two at once.
    for (int level = 0; level < 3; ++level)
        bytes += heldVoxels[level] * 64;
    return bytes + heldVoxels[2] * (24 + 3);
}

int64_t solidRunBytes(const ImageSize exemplars[3], int32_t side)
{
    int64_t held[3];
    int64_t n = side;
    for (int level = 2; level >= 0; --level) {
        held[level] = n * n * n;
        n = (n + 1) / 2;
    }
    return solidHeldBytes(exemplars, held);
}

// The limit of a cgroup v2 memory controller, if this process is in one.
static int64_t controlGroupLimit()
{
    std::ifstream in("/sys/fs/cgroup/memory.max");
    int64_t limit = 0;
    if (in >> limit && limit > 0)
        return limit;
    return INT64_MAX; // "max", or no such file
}

// Bytes of address space mapped now (the first field of /proc/self/statm,
// in pages).
static int64_t mappedBytes()
{
    std::ifstream in("/proc/self/statm");
    int64_t pages = 0;
    if (in >> pages)
        return pages * ::sysconf(_SC_PAGESIZE);
    return 0;
}

MemoryBudget memoryBudget() { return memoryBudget(omp_get_max_threads()); }

MemoryBudget memoryBudget(int threadsToCome)
{
    MemoryBudget budget;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    budget.bytes = pages > 0 && pageSize > 0 ? int64_t{pages} * pageSize : INT64_MAX;
    const int64_t group = controlGroupLimit();
    if (group < budget.bytes) {
        budget.bytes = group;
        budget.limit = "control group memory limit";
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        struct rlimit stack {};
        const int64_t stackBytes =
            ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : 8 << 20;
        const int64_t left =
            static_cast<int64_t>(limit.rlim_cur) - mappedBytes() - stackBytes * threadsToCome;
        if (left < budget.bytes) {
            budget.bytes = std::max<int64_t>(left, 0);
            budget.limit = "address-space limit (ulimit -v)";
        }
    }
    return budget;
}

static std::string mebibytes(int64_t bytes)
{
    return std::to_string((bytes + (int64_t{1} << 20) - 1) >> 20) + " MiB";
}

std::string memoryRefusal(int64_t needed, const std::string& sizes, const MemoryBudget& budget)
{
    if (needed <= budget.bytes)
        return "";
    return "run refused: it needs about " + mebibytes(needed) + " of memory (" + sizes + "), more than the " +
           mebibytes(budget.bytes) + " of the " + budget.limit;
}

void keepHeapsFew() { mallopt(M_ARENA_MAX, 2); }
