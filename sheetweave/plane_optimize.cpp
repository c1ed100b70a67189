// Optimisation step: reads the best matches of the output level, the
// exemplar neighbourhood set and the exemplar histograms of that level;
// writes every texel's colour as the weighted mean of the 49 colours that
// the matches of its window's texels put at its position. The lean step
// computes the colours in texel order with the other threads gathering
// proposals ahead (ordered_proposals.h), so it writes the one-thread colours
// at any thread count; the reference step shares atomic running histograms
// between the threads, as the weighting is defined.
#include "sheetweave.h"

#include "console.h"
#include "ordered_proposals.h"
#include "proposals.h"
#include "uninitialized_vector.h"

#include <omp.h>

#include <vector>

// The proposer at offset (dx, dy) from (x, y), wrapped as a window wraps.
static const SynthTexel& proposerAt(const PlaneGrid<SynthTexel>& output, int32_t x, int32_t y, int dx, int dy,
                                    size_t& position)
{
    const int32_t qx = wrapCoordinate(x + dx, output.width);
    const int32_t qy = wrapCoordinate(y + dy, output.height);
    position = qx + static_cast<size_t>(output.width) * qy;
    return output.texels[position];
}

// Running number k of proposal (dx, dy) is (dy + 3) * 7 + (dx + 3); the
// proposer's match holds the proposed colour at offset (-dx, -dy) from its
// centre, element 48 - k.
static int proposedElement(int dx, int dy) { return (kWindowSize - 1) - ((dy + 3) * kWindowSide + (dx + 3)); }

// Walks the 49 proposals of texel (x, y) in their fixed order (dy outer, dx
// inner) and calls visit(position, c) for each matched proposer, at grid
// position `position`, with the colour c it proposes.
template <typename Visit>
static void forEachProposal(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, int32_t x, int32_t y,
                            Visit visit)
{
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            size_t position = 0;
            const SynthTexel& q = proposerAt(output, x, y, dx, dy, position);
            if (q.index < 0)
                continue; // an unmatched proposer has no neighbourhood to propose from
            visit(position, set[q.index].colors[proposedElement(dx, dy)]);
        }
    }
}

void planeBaseWeights(const PlaneGrid<SynthTexel>& output, ElementRange range, double* baseWeights)
{
    for (int64_t i = range.first; i < range.first + range.count; ++i)
        baseWeights[i] = baseWeight(output.texels[static_cast<size_t>(i)].distance);
}

void gatherTexelProposals(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                          const double* baseWeights, int32_t x, int32_t y, GatheredElement& element,
                          TripleIndex& index)
{
    startGathered(element, index, nullptr, output.texels[x + static_cast<size_t>(output.width) * y].color);
    forEachProposal(output, set, x, y,
                    [&](size_t position, const Color3& c) { addGathered(element, index, baseWeights[position], c); });
}

Color3 planeOptimizeTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                          const double* baseWeights, const BinExcess& excess, int32_t x, int32_t y)
{
    ProposalSums sums;
    forEachProposal(output, set, x, y, [&](size_t position, const Color3& c) {
        const ProposalBins b = proposalBins(c);
        addProposal(sums, penalizedWeight(baseWeights[position], b.bin[0], b.bin[1], b.bin[2], excess, kPlanePenaltyFactor),
                    c);
    });
    return meanOrKept(sums, output.texels[x + static_cast<size_t>(output.width) * y].color);
}

static double channelExcess(ColorHistogram& running, const ColorHistogram& exemplar, double value)
{
    const int b = histogramBin(value);
    const double f = binFrequencyAtomic(running, b);
    const double e = binFrequency(exemplar, b);
    return f - e > 0 ? f - e : 0;
}

Color3 planeOptimizeTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                   ColorHistogram* running[3], const ColorHistogram* exemplar[3], int32_t x,
                                   int32_t y)
{
    ProposalSums sums;
    forEachProposal(output, set, x, y, [&](size_t position, const Color3& c) {
        const double w0 = baseWeight(output.texels[position].distance);
        const double s = ((0 + channelExcess(*running[0], *exemplar[0], c.r)) +
                          channelExcess(*running[1], *exemplar[1], c.g)) +
                         channelExcess(*running[2], *exemplar[2], c.b);
        addProposal(sums, w0 / (s * kPlanePenaltyFactor + 1), c);
    });
    return meanOrKept(sums, output.texels[x + static_cast<size_t>(output.width) * y].color);
}

// The step as the weighting is defined: rows shared out statically, every
// texel's colour added to the shared running histograms with atomic
// increments as soon as it is finished.
static void referenceOptimizeStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                  const ColorHistogram* exemplar[3], ProgressLine& progress)
{
    ColorHistogram runningRed, runningGreen, runningBlue;
    ColorHistogram* running[3] = {&runningRed, &runningGreen, &runningBlue};
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < output.height; ++y) {
        for (int32_t x = 0; x < output.width; ++x) {
            const Color3 c = planeOptimizeTexelReference(output, set, running, exemplar, x, y);
            output.texels[x + static_cast<size_t>(output.width) * y].color = c;
            addValueAtomic(runningRed, c.r);
            addValueAtomic(runningGreen, c.g);
            addValueAtomic(runningBlue, c.b);
            reportProgress(progress);
        }
    }
}

void planeOptimizeStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const ColorHistogram& red,
                       const ColorHistogram& green, const ColorHistogram& blue, OptimizeMethod method)
{
    const int64_t texels = static_cast<int64_t>(output.texels.size());
    ProgressLine progress("optimizing...", static_cast<int32_t>(texels));
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    const int64_t startMs = clockMilliseconds();

    if (method == OptimizeMethod::reference) {
        referenceOptimizeStep(output, set, exemplar, progress);
    } else {
        // Every texel's base weight, computed once instead of at each of the
        // 49 proposals it makes, by the thread whose share it is (the array
        // is not zeroed first). (Writing the new colours to an array of
        // their own, apart from the matches that the gathering threads read,
        // and copying them back after the pass cost a barrier more than the
        // shared cache lines did.)
        UninitializedVector<double> baseWeights(output.texels.size());
        const ExemplarFrequencies frequencies = exemplarFrequencies(exemplar);
        GatherRing ring(kWindowSize, omp_get_max_threads());
        RunningCounts added;
#pragma omp parallel
        {
            planeBaseWeights(output, chunkRange(texels, omp_get_num_threads(), omp_get_thread_num()),
                             baseWeights.data());
#pragma omp barrier
            ProgressTally tally(progress);
            runOrderedPass(
                ring, ElementRange{0, texels}, RunningCounts{}, frequencies, kPlanePenaltyFactor, &tally, added,
                [&](int64_t i, GatheredElement& element, TripleIndex& index) {
                    gatherTexelProposals(output, set, baseWeights.data(), static_cast<int32_t>(i % output.width),
                                         static_cast<int32_t>(i / output.width), element, index);
                },
                [&](int64_t i, const BinExcess& excess) {
                    return planeOptimizeTexel(output, set, baseWeights.data(), excess,
                                              static_cast<int32_t>(i % output.width),
                                              static_cast<int32_t>(i / output.width));
                },
                [&](int64_t i, const Color3& c) { output.texels[i].color = c; });
        }
    }
    finishProgress(progress);
    reportStepTime(startMs);
}
