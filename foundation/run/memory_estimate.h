// What a run will hold at its peak, from its sizes alone, and what this
// process may take, so that a run that cannot fit is refused before any
// large allocation (a small compressed file may declare a huge image, and
// the window sets grow with it: 1840 bytes per exemplar texel).
//
// Per exemplar level of w x h texels (levels: the full size and its two
// halvings, (w + 1) / 2 each time):
//   grid       w * h * texelBytes           (40 in sheetweave, 24 in solidweave)
//   window set (w - 6) * (h - 6) * 1176     (147 doubles per window)
//   search     (w - 6) * (h - 6) * 264      (48 floats, 2 doubles, 4 floats, 16 integer
//                                            codes of 2 bytes, the slot's entry and the
//                                            entry's texel in its level, 4 bytes each)
//   projections (w - 6) * (h - 6) * 400     (50 doubles per window while the index
//                                            is built; the levels' builds overlap)
// Plane output of W x H: 40 bytes per texel of each level, 8 per finest
// texel of optimisation weights, and 12 per finest texel for one PNG write
// (pixels, filtered rows, compressed stream). Solid output of side n: 64
// bytes per voxel of each level, 24 per finest voxel of weights and 3 per
// finest voxel for one volume write. Plus kBaseRunBytes for the program
// itself, its threads and their scratch (the search's is bounded, about
// half a MiB per thread, whatever the exemplar). Measured peaks lie a
// little below the estimate (docs/performance.md).
#pragma once

#include <cstdint>
#include <string>

struct ImageSize {
    int32_t width = 0;
    int32_t height = 0;
};

inline constexpr int64_t kBaseRunBytes = int64_t{16} << 20;
inline constexpr int64_t kPlaneTexelBytes = 40; // sizeof(SynthTexel)
inline constexpr int64_t kSolidExemplarTexelBytes = 24; // sizeof(Color3)

// Grids, window sets and search tables of one exemplar's three levels.
int64_t exemplarPyramidBytes(ImageSize exemplar, int64_t texelBytes);

// Peak bytes of a sheetweave run: exemplar pyramid, output pyramid, write.
int64_t planeRunBytes(ImageSize exemplar, ImageSize output);

// Peak bytes of a solidweave run: three exemplar pyramids, the volume
// pyramid of side `side` and one volume write.
int64_t solidRunBytes(const ImageSize exemplars[3], int32_t side);

// The same for a process that holds heldVoxels[L] voxels of level L (0 the
// coarsest): the whole cube of each level, or a part of it, of which it
// also weighs and writes the finest level's voxels.
int64_t solidHeldBytes(const ImageSize exemplars[3], const int64_t heldVoxels[3]);

// What this process may still take: the smallest of the physical memory,
// the control group's memory limit and the address-space limit (RLIMIT_AS)
// less what is mapped already and the stacks of the threads to come (one
// RLIMIT_STACK each). limit names the one that binds.
struct MemoryBudget {
    int64_t bytes = 0;
    const char* limit = "physical memory";
};
MemoryBudget memoryBudget();
// The same for a process that starts threadsToCome threads of its own
// instead of an OpenMP team.
MemoryBudget memoryBudget(int threadsToCome);

// Empty when needed fits the budget; otherwise one line (without end of
// line) naming the estimate, what it is for (e.g. "exemplar 3000x3000,
// output 64x64") and the budget.
std::string memoryRefusal(int64_t needed, const std::string& sizes, const MemoryBudget& budget);

// Holds the C library's heaps to a few for the whole process; call it
// first, before any thread starts. glibc gives a thread that finds the
// heaps busy a heap of its own, each reserving 64 MiB of address space, so
// a team's threads could reserve more than the run uses: under an
// address-space limit (ulimit -v) a run the estimate accepted then ran out
// now and then. The steps allocate once per step, not per element, so two
// heaps cost them no time (bench/RESULTS.md).
void keepHeapsFew();
