// One iteration of the standard mode: the search step and the optimisation
// step in one parallel region, the step's ordered pass a few rows behind
// the search (search_beside_pass.h). Writes what planeSearchStep then
// planeOptimizeStep write, with the same console texts in the same order.
#include "sheetweave.h"

#include "console.h"
#include "ordered_proposals.h"
#include "parallel_failure.h"
#include "search_beside_pass.h"
#include "uninitialized_vector.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <vector>

// Texels of a row searched as one piece: short, so that a thread that
// gathers for the pass is back soon, and a multiple of the search's batch
// of 8 windows.
static constexpr int32_t kPieceTexels = 64;

void planeSearchAndOptimize(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const SearchIndex& search,
                            const ColorHistogram& red, const ColorHistogram& green, const ColorHistogram& blue)
{
    assert(search.set == &set && "the search index must be built for this set");
    const int32_t width = output.width;
    const int64_t texels = static_cast<int64_t>(output.texels.size());
    ProgressLine searchLine("searching...", static_cast<int32_t>(texels));
    ProgressLine stepLine("optimizing...", static_cast<int32_t>(texels));

    // Everything the region needs is made here on the calling thread, so
    // that running out of memory for it surfaces where the driver reports
    // it; the search's own scratch grows inside the region, and running out
    // there is carried out of it and raised again after it.
    const size_t threads = static_cast<size_t>(omp_get_max_threads());
    const size_t room = static_cast<size_t>(kPieceTexels);
    std::vector<Neighborhood> windows(threads * room);
    std::vector<int32_t> hints(threads * room);
    std::vector<WindowMatch> results(threads * room);
    UninitializedVector<double> baseWeights(output.texels.size());
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    const ExemplarFrequencies frequencies = exemplarFrequencies(exemplar);
    GatherRing ring(kWindowSize, omp_get_max_threads());
    ParallelFailure failure;
    // A piece is kPieceTexels texels of a row; the searching thread also
    // works out their base weights.
    const int32_t piecesPerRow = (width + kPieceTexels - 1) / kPieceTexels;
    SearchBesidePass beside(output.height, piecesPerRow, width, searchLine, stepLine, failure,
                            [&](int32_t y, int64_t piece) {
                                const int32_t xBegin = static_cast<int32_t>(piece) * kPieceTexels;
                                const int32_t xEnd = std::min(width, xBegin + kPieceTexels);
                                const size_t slot = static_cast<size_t>(omp_get_thread_num()) * room;
                                planeSearchStretch(output, search, y, xBegin, xEnd, windows.data() + slot,
                                                   hints.data() + slot, results.data() + slot, searchLine);
                                planeBaseWeights(output, ElementRange{xBegin + int64_t{width} * y, xEnd - xBegin},
                                                 baseWeights.data());
                            });
    RunningCounts added;
#pragma omp parallel
    {
        ProgressTally tally(stepLine);
        runOrderedPass(
            ring, ElementRange{0, texels}, RunningCounts{}, frequencies, kPlanePenaltyFactor, &tally, added,
            [&](int64_t i, GatheredElement& element, TripleIndex& index) {
                gatherTexelProposals(output, set, baseWeights.data(), static_cast<int32_t>(i % width),
                                     static_cast<int32_t>(i / width), element, index);
            },
            [&](int64_t i, const BinExcess& excess) {
                return planeOptimizeTexel(output, set, baseWeights.data(), excess, static_cast<int32_t>(i % width),
                                          static_cast<int32_t>(i / width));
            },
            [&](int64_t i, const Color3& c) { output.texels[static_cast<size_t>(i)].color = c; }, beside);
    }
    raiseKeptFailure(failure);
    finishProgress(stepLine);
    reportStepTime(beside.stepStart());
}
