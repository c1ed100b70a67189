// One iteration of the standard mode: the search step and the optimisation
// step run together, the step's ordered pass a few planes behind the
// search. Writes what solidSearchStep then solidOptimizeStep write, with
// the same console texts in the same order.
//
// The step's ordered pass runs on one thread and at 15 threads leaves about
// half of the others waiting for it (a 128^3 step takes as long on 8
// threads as on 15). Here those threads search meanwhile: the search of
// this iteration is cut into pieces of rows, planes n - 3, n - 2, n - 1
// first and then 0, 1, 2 ... in order, and the pass computes plane z as soon
// as planes z - 3 .. z + 3 are searched. Those are the planes whose matches
// its proposals read, and the planes whose searches read the colours of
// plane z, which the pass overwrites. What a search finds does not depend
// on when it runs, and the pass computes the colours in the one-thread
// order, so the bytes do not change.
#include "solidweave.h"

#include "console.h"
#include "ordered_proposals.h"
#include "parallel_failure.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <new>

namespace {

// Voxels of a row searched as one piece of side work: short, so that a
// thread that gathers for the pass is back within a fraction of a
// millisecond, and a multiple of the search's batch of 8 windows.
constexpr int32_t kPieceVoxels = 32;

// The search of one iteration as pieces of side work for the step's pass,
// and which planes it has finished.
struct SearchSupply {
    VolumeGrid& volume;
    const SearchIndex* const* search;
    SolidOptimizeInputs& inputs;
    RowStorage& rows;
    ProgressLine& searchLine;
    ProgressLine& stepLine;
    ParallelFailure& failure;
    int64_t searchStart;
    std::atomic<int64_t>& stepStart;

    int32_t n = volume.side;
    int32_t piecesPerRow = (n + kPieceVoxels - 1) / kPieceVoxels;
    int64_t piecesPerPlane = int64_t{n} * piecesPerRow;
    int64_t pieces = piecesPerPlane * n;
    std::atomic<int64_t> nextPiece{0};
    std::atomic<int64_t> finishedPieces{0};
    std::unique_ptr<std::atomic<int64_t>[]> planePieces{new std::atomic<int64_t>[static_cast<size_t>(n)]()};
    // Planes at the head of the search order with every piece finished.
    std::atomic<int32_t> donePlanes{0};

    // The k-th plane of the search order: n - 3, n - 2, n - 1, 0, 1, ...
    int32_t planeAt(int32_t k) const { return wrapCoordinate(k - 3, n); }

    int64_t available() const
    {
        if (failureHappened(failure))
            return -1;
        // Planes 0 .. d - 7 have planes z - 3 .. z + 3 among the first d of
        // the order (n - 3 .. n - 1 and 0 .. d - 4); the last seven planes
        // reach the plane searched last.
        const int32_t d = donePlanes.load(std::memory_order_acquire);
        const int64_t planes = d == n ? n : std::max(0, d - 6);
        return planes * n * n;
    }

    bool sideWork()
    {
        if (failureHappened(failure))
            return false;
        const int64_t p = nextPiece.fetch_add(1, std::memory_order_relaxed);
        if (p >= pieces)
            return false;
        const int32_t z = planeAt(static_cast<int32_t>(p / piecesPerPlane));
        const int32_t y = static_cast<int32_t>(p % piecesPerPlane / piecesPerRow);
        const int32_t xBegin = static_cast<int32_t>(p % piecesPerRow) * kPieceVoxels;
        const int32_t xEnd = std::min(n, xBegin + kPieceVoxels);
        try {
            searchRowPiece(volume, search, y, z, xBegin, xEnd,
                           rowBuffersOf(rows, static_cast<size_t>(omp_get_thread_num())), searchLine);
        } catch (const std::bad_alloc&) {
            keepFailure(failure, std::current_exception());
            return false;
        }
        const size_t first = voxelIndex(n, xBegin, y, z);
        solidBaseWeights(volume, ElementRange{static_cast<int64_t>(first), xEnd - xBegin}, inputs.baseWeights.data());
        if (planePieces[static_cast<size_t>(z)].fetch_add(1) + 1 == piecesPerPlane)
            advanceDonePlanes();
        if (finishedPieces.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
            // The search's line ends here, then the step's may show.
            closeProgress(searchLine);
            reportStepTime(searchStart);
            stepStart.store(clockMilliseconds(), std::memory_order_relaxed);
            stepLine.held.store(false, std::memory_order_release);
        }
        return true;
    }

    // Moves donePlanes over the finished planes that follow it in the order.
    // Sequentially consistent, with the count that finished a plane: of two
    // threads that finish neighbouring planes at once, one then sees both
    // finished, so neither plane waits for a later one to move the count.
    void advanceDonePlanes()
    {
        int32_t d = donePlanes.load();
        while (d < n && planePieces[static_cast<size_t>(planeAt(d))].load() == piecesPerPlane) {
            if (donePlanes.compare_exchange_weak(d, d + 1))
                ++d;
        }
    }
};

} // namespace

void solidSearchAndOptimize(VolumeGrid& volume, const NeighborhoodSet* const sets[3], const SearchIndex* const search[3],
                            const ColorHistogram* const exemplar[3], const PlaneGrid<Color3>* const levels[3])
{
    assert(volume.halo == 0 && volume.zBegin == 0 && volume.zEnd == volume.side && "a whole volume");
    for (int a = 0; a < 3; ++a)
        assert(search[a]->set == sets[a] && "an index built for another set");
    const int32_t n = volume.side;
    const int64_t voxels = static_cast<int64_t>(volume.voxels.size());
    ProgressLine searchLine("searching...", static_cast<int32_t>(voxels));
    ProgressLine stepLine("optimizing...", static_cast<int32_t>(voxels));
    stepLine.held.store(true, std::memory_order_relaxed);

    // Everything the region needs is made here on the calling thread, so
    // that running out of memory for it surfaces where the driver reports
    // it; the search's own scratch grows inside the region, and running out
    // there is carried out of it and raised again after it.
    RowStorage rows(n, omp_get_max_threads());
    SolidOptimizeInputs inputs{{sets[0], sets[1], sets[2]}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
    inputs.baseWeights.resize(3 * volume.voxels.size());
    readProposalsFrom(inputs, levels);
    GatherRing ring(kSolidProposals, omp_get_max_threads());
    ParallelFailure failure;
    std::atomic<int64_t> stepStart{0};
    SearchSupply supply{volume, search, inputs, rows, searchLine, stepLine, failure, clockMilliseconds(), stepStart};
    RunningCounts added;
#pragma omp parallel
    {
        ProgressTally tally(stepLine);
        runOrderedPass(
            ring, ElementRange{0, voxels}, RunningCounts{}, inputs.exemplar, kSolidPenaltyFactor, &tally, added,
            [&](int64_t i, GatheredElement& element, TripleIndex& index) {
                gatherVoxelProposals(volume, inputs, static_cast<size_t>(i), element, index);
            },
            [&](int64_t i, const BinExcess& excess) {
                return leanVoxelColor(volume, inputs, static_cast<size_t>(i), excess);
            },
            [&](int64_t i, const Color3& c) { volume.voxels[static_cast<size_t>(i)].color = c; }, supply);
    }
    raiseKeptFailure(failure);
    finishProgress(stepLine);
    reportStepTime(stepStart.load(std::memory_order_relaxed));
}
