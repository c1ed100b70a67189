// One iteration of the standard mode: the search step and the optimisation
// step in one parallel region, the step's ordered pass a few planes behind
// the search (search_beside_pass.h). Writes what solidSearchStep then
// solidOptimizeStep write, with the same console texts in the same order.
#include "solidweave.h"

#include "console.h"
#include "ordered_proposals.h"
#include "parallel_failure.h"
#include "search_beside_pass.h"

#include <omp.h>

#include <algorithm>
#include <cassert>

// Voxels of a row searched as one piece: short, so that a thread that
// gathers for the pass is back within a fraction of a millisecond, and a
// multiple of the search's batch of 8 windows.
static constexpr int32_t kPieceVoxels = 32;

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

    // Everything the region needs is made here on the calling thread, so
    // that running out of memory for it surfaces where the driver reports
    // it; the search's own scratch grows inside the region, and running out
    // there is carried out of it and raised again after it.
    RowStorage rows(std::min(n, kPieceVoxels), omp_get_max_threads());
    SolidOptimizeInputs inputs{{sets[0], sets[1], sets[2]}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
    inputs.baseWeights.resize(3 * volume.voxels.size());
    readProposalsFrom(inputs, levels);
    GatherRing ring(kSolidProposals, omp_get_max_threads());
    ParallelFailure failure;
    // A piece is kPieceVoxels voxels of a row; the searching thread also
    // works out their base weights.
    const int32_t piecesPerRow = (n + kPieceVoxels - 1) / kPieceVoxels;
    SearchBesidePass beside(
        n, int64_t{n} * piecesPerRow, int64_t{n} * n, searchLine, stepLine, failure, [&](int32_t z, int64_t piece) {
            const int32_t y = static_cast<int32_t>(piece / piecesPerRow);
            const int32_t xBegin = static_cast<int32_t>(piece % piecesPerRow) * kPieceVoxels;
            const int32_t xEnd = std::min(n, xBegin + kPieceVoxels);
            searchRowPiece(volume, search, y, z, xBegin, xEnd,
                           rowBuffersOf(rows, static_cast<size_t>(omp_get_thread_num())), searchLine);
            solidBaseWeights(volume, ElementRange{static_cast<int64_t>(voxelIndex(n, xBegin, y, z)), xEnd - xBegin},
                             inputs.baseWeights.data());
        });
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
            [&](int64_t i, const Color3& c) { volume.voxels[static_cast<size_t>(i)].color = c; }, beside);
    }
    raiseKeptFailure(failure);
    finishProgress(stepLine);
    reportStepTime(beside.stepStart());
}
