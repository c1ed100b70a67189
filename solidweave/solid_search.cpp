// The search step: reads the colours of one volume level and the three
// exemplar sets of that level, writes match[0..2] of every voxel. Also the
// mean match distance that tests and benchmarks use to judge a level.
#include "solidweave.h"

#include "console.h"
#include "parallel_failure.h"
#include "step_watch.h"

#include <omp.h>

#include <cassert>
#include <new>
#include <vector>

// Tried: bands of 8 rows, the X windows batched along y (where neighbours
// share a slice) rather than along x; a little less CPU time, not worth
// eight times the window buffers.

void searchRowPiece(VolumeGrid& volume, const SearchIndex* const search[3], int32_t y, int32_t z, int32_t xBegin,
                    int32_t xEnd, const RowBuffers& row, ProgressLine& progress)
{
    const int32_t n = volume.side;
    const int32_t count = xEnd - xBegin;
    if (stepsStopping()) { // the run is being abandoned (step_watch.h)
        reportProgress(progress, count);
        return;
    }
    for (int32_t x = xBegin; x < xEnd; ++x) {
        const int32_t k = x - xBegin;
        row.windows[0][k] = extractSliceWindowX(volume, x, y, z);
        row.windows[1][k] = extractSliceWindowY(volume, x, y, z);
        row.windows[2][k] = extractSliceWindowZ(volume, x, y, z);
        // The previous iteration's matches are good first guesses; they
        // change how fast the search finishes, never what it finds.
        const SynthVoxel& v = volume.voxels[voxelIndex(n, x, y, heldPlane(volume, z))];
        for (int a = 0; a < 3; ++a)
            row.hints[a][k] = v.match[a].index;
    }
    // findBestMatches gives "no match" for an empty set or all-NaN
    // distances, which is also the value every entry is reset to.
    for (int a = 0; a < 3; ++a)
        findBestMatches(*search[a], row.windows[a], count, row.hints[a], row.results[a]);
    ProgressTally tally(progress);
    for (int32_t x = xBegin; x < xEnd; ++x) {
        const int32_t k = x - xBegin;
        SynthVoxel& v = volume.voxels[voxelIndex(n, x, y, heldPlane(volume, z))];
        for (int a = 0; a < 3; ++a)
            v.match[a] = SliceMatch{row.results[a][k].index, row.results[a][k].distance};
        tally.count();
    }
    tally.flush();
}

RowBuffers rowBuffersOf(RowStorage& storage, size_t thread)
{
    RowBuffers row;
    for (size_t a = 0; a < 3; ++a) {
        row.windows[a] = storage.windows.data() + (3 * thread + a) * storage.rowLength;
        row.hints[a] = storage.hints.data() + (3 * thread + a) * storage.rowLength;
        row.results[a] = storage.results.data() + (3 * thread + a) * storage.rowLength;
    }
    return row;
}

RowStorage::RowStorage(int32_t voxels, int threads)
    : rowLength(voxels > 0 ? static_cast<size_t>(voxels) : 0),
      windows(static_cast<size_t>(threads) * 3 * rowLength),
      hints(static_cast<size_t>(threads) * 3 * rowLength),
      results(static_cast<size_t>(threads) * 3 * rowLength)
{
}

void solidSearchStep(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                     const NeighborhoodSet& setZ, const SearchIndex& searchX, const SearchIndex& searchY,
                     const SearchIndex& searchZ)
{
    assert(searchX.set == &setX && "searchX was built for another set");
    assert(searchY.set == &setY && "searchY was built for another set");
    assert(searchZ.set == &setZ && "searchZ was built for another set");
    (void)setX;
    (void)setY;
    (void)setZ;
    const SearchIndex* search[3] = {&searchX, &searchY, &searchZ};
    const int32_t n = volume.side;
    const int32_t total = static_cast<int32_t>(static_cast<int64_t>(n) * n * (volume.zEnd - volume.zBegin));
    ProgressLine progress("searching...", total);

    // The rows' window buffers are made here on the calling thread, so that
    // running out of memory for them surfaces where the driver reports it.
    // The search's own per-thread scratch (the candidates a batch keeps)
    // grows inside the parallel region; running out there is carried out
    // of the region and raised again after it.
    RowStorage storage(n, omp_get_max_threads());

    const int64_t start = clockMilliseconds();
    // No exception may leave the parallel region (the search's scratch grows
    // inside it): the first one is carried out and raised again here.
    ParallelFailure failure;
#pragma omp parallel
    {
        const RowBuffers row = rowBuffersOf(storage, static_cast<size_t>(omp_get_thread_num()));
        // A row's cost depends on how soon the search can rule entries
        // out, which varies from row to row: (y, z) rows go to whichever
        // thread is free. What a row finds does not depend on the thread.
        const int64_t planes = volume.zEnd - volume.zBegin;
#pragma omp for schedule(dynamic)
        for (int64_t r = 0; r < int64_t{n} * planes; ++r) {
            if (failureHappened(failure))
                continue;
            try {
                searchRowPiece(volume, search, static_cast<int32_t>(r % n),
                               volume.zBegin + static_cast<int32_t>(r / n), 0, n, row, progress);
            } catch (const std::bad_alloc&) {
                keepFailure(failure, std::current_exception());
            }
        }
    }
    raiseKeptFailure(failure);
    finishProgress(progress);
    reportStepTime(start);
}

double meanMatchDistance(const VolumeGrid& volume, int axis)
{
    double sum = 0.0;
    int64_t count = 0;
    for (const SynthVoxel& v : volume.voxels) {
        if (v.match[axis].index == kNoMatchIndex)
            continue;
        sum += v.match[axis].distance;
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}
