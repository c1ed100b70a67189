// The optimisation step of a distributed run: reads the match records of a
// rank's slab with its halos, writes the colours of its own planes, so
// that every rank ends with the colours one thread gives its voxels.
//
// The ranks' own planes are contiguous ranges of the step's element order,
// in rank order: the fixed point of running_counts.h with one range per
// rank. Every sweep, each rank whose start counts changed reruns its range
// (its threads sharing the work as in the one-process step); the ranks then
// share the counts each range ran from and added, and every rank plans the
// next sweep from the same figures. The first sweep starts each range from
// the counts of the colours before the step, exact in their totals and
// close in their bins.
#include "solidweave.h"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Every rank's entry of mine, in rank order.
std::vector<RunningCounts> gatherCounts(const RunningCounts& mine, int ranks)
{
    std::vector<RunningCounts> all(static_cast<size_t>(ranks));
    MPI_Allgather(&mine, sizeof(RunningCounts), MPI_BYTE, all.data(), sizeof(RunningCounts), MPI_BYTE, MPI_COMM_WORLD);
    return all;
}

RunningCounts colorCounts(const VolumeGrid& slab, ElementRange range)
{
    RunningCounts counts;
    for (int64_t i = range.first; i < range.first + range.count; ++i)
        addColor(counts, slab.voxels[static_cast<size_t>(i)].color);
    return counts;
}

} // namespace

void solidOptimizeStepMpi(VolumeGrid& slab, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                          const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                          const ColorHistogram& blue, int32_t* sweeps, const PlaneGrid<Color3>* const levels[3])
{
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    const int64_t planeVoxels = int64_t{slab.side} * slab.side;
    const ElementRange own{planeVoxels * slab.halo, planeVoxels * (slab.zEnd - slab.zBegin)};
    ProgressLine progress("optimizing...", static_cast<int32_t>(own.count));
    const int64_t start = clockMilliseconds();

    // Base weights of every voxel held: the halos' proposers count too.
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    SolidOptimizeInputs inputs{{&setX, &setY, &setZ}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
    inputs.baseWeights.resize(3 * slab.voxels.size());
    readProposalsFrom(inputs, levels);
    const int64_t held = static_cast<int64_t>(slab.voxels.size());
#pragma omp parallel
    solidBaseWeights(slab, chunkRange(held, omp_get_num_threads(), omp_get_thread_num()), inputs.baseWeights.data());

    std::vector<RunningCounts> ranFrom(static_cast<size_t>(ranks)), next(static_cast<size_t>(ranks));
    std::unique_ptr<bool[]> redo(new bool[static_cast<size_t>(ranks)]);
    std::fill(redo.get(), redo.get() + ranks, true);
    {
        const std::vector<RunningCounts> before = gatherCounts(colorCounts(slab, own), ranks);
        RunningCounts sum;
        for (int r = 0; r < ranks; ++r) {
            next[r] = sum;
            sum = addCounts(sum, before[r]);
        }
    }
    RunningCounts added;
    int32_t sweep = 0;
    for (;; ++sweep) {
        if (redo[rank]) {
            // Rank 0 starts exact and runs once: its pass is the progress line.
            if (own.count > 0)
                added = optimizeVoxelRange(slab, inputs, own, next[rank], sweep == 0 && rank == 0 ? &progress : nullptr);
            ranFrom[rank] = next[rank];
        }
        const std::vector<RunningCounts> allFrom = gatherCounts(ranFrom[rank], ranks);
        const std::vector<RunningCounts> allAdded = gatherCounts(added, ranks);
        if (planNextSweep(RunningCounts{}, allFrom.data(), allAdded.data(), ranks, next.data(), redo.get()) == 0)
            break;
    }
    if (sweeps)
        *sweeps = sweep + 1;
    finishProgress(progress);
    reportStepTime(start);
}
