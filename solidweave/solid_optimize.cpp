// The optimisation step: reads match[0..2] of every voxel, the three
// exemplar sets and the pooled exemplar histograms of the level, writes
// every voxel's colour. The weighting is the one of proposals.h with the
// solid's penalty factor; the proposal walk is written once and serves the
// fast step and the straightforward one. The fast step computes the colours
// in volume order with the other threads gathering proposals ahead
// (ordered_proposals.h), so it writes the one-thread colours at any thread
// count; the straightforward one shares atomic running histograms between
// the threads, as the weighting is defined.
#include "solidweave.h"

#include "console.h"
#include "ordered_proposals.h"
#include "proposals.h"

#include <omp.h>

#include <cassert>
#include <optional>
#include <vector>

namespace {

// The proposed colour of set entry `match` at window offset (-dx, -dy)
// from its centre (dx, dy in 0 .. 6 for -3 .. 3), read from the set.
struct SetColors {
    const NeighborhoodSet* const* sets;
    const Color3& operator()(int a, int32_t match, int dx, int dy) const
    {
        return (*sets[a])[match].colors[(6 - dy) * kWindowSide + (6 - dx)];
    }
};

// The same colour read from the exemplar level the set has it from, or
// from the set when no level is given (SetTexels, neighborhoods.h).
struct LevelColors {
    const NeighborhoodSet* const* sets;
    const SetTexels* levels;
    const Color3& operator()(int a, int32_t match, int dx, int dy) const
    {
        const SetTexels& level = levels[a];
        if (!level.texels)
            return SetColors{sets}(a, match, dx, dy);
        return level.texels[level.corner[match] + (6 - dx) + static_cast<ptrdiff_t>(level.width) * (6 - dy)];
    }
};

// Walks the 147 proposals of voxel (x, y, z) in their fixed order (axes x,
// y, z; dx outer, dy inner) and calls visit(u, a, c) for each, where u is
// the proposing voxel's index, a the axis and c the proposed colour,
// colorAt(a, match, dx, dy) (or where to find it). An unmatched proposer
// proposes nothing.
// First every proposer's match is read, then the proposals are visited:
// the proposers' records lie in seven planes of the volume and mostly miss
// the cache, and a loop of nothing but those reads keeps many of them in
// flight at once.
template <typename ColorAt, typename Visit>
void forEachProposal(const VolumeGrid& volume, [[maybe_unused]] const NeighborhoodSet* const sets[3], ColorAt colorAt,
                     int32_t x, int32_t y, int32_t z, Visit visit)
{
    const int32_t n = volume.side;
    const WindowSpan wx = wrappedSpan(x, n), wy = wrappedSpan(y, n);
    const WindowSpan wz = heldSpan(volume, z);  // planes as held (a slab's halos)
    // Proposal k = (a * 7 + dx) * 7 + dy.
    size_t proposer[kSolidProposals];
    int32_t matched[kSolidProposals];
    for (int a = 0, k = 0; a < 3; ++a)
        for (int dx = 0; dx < kWindowSide; ++dx)
            for (int dy = 0; dy < kWindowSide; ++dy, ++k) {
                size_t u;
                if (a == 0)
                    u = voxelIndex(n, x, wy.at[dx], wz.at[dy]);
                else if (a == 1)
                    u = voxelIndex(n, wx.at[dy], y, wz.at[dx]);
                else
                    u = voxelIndex(n, wx.at[dx], wy.at[dy], wz.at[3]);
                proposer[k] = u;
                matched[k] = volume.voxels[u].match[a].index;
            }
    for (int a = 0, k = 0; a < 3; ++a)
        for (int dx = 0; dx < kWindowSide; ++dx)
            for (int dy = 0; dy < kWindowSide; ++dy, ++k) {
                const int32_t match = matched[k];
                if (match == kNoMatchIndex)
                    continue;
                assert(match >= 0 && static_cast<size_t>(match) < sets[a]->size() && "match outside its set");
                // Offset (-dx, -dy) from the match's centre: what u's match
                // puts at this voxel's position.
                visit(proposer[k], a, colorAt(a, match, dx, dy));
            }
}

double excessOf(ColorHistogram& running, const ColorHistogram& exemplar, double value)
{
    const int bin = histogramBin(value);
    const double f = binFrequencyAtomic(running, bin);
    const double e = binFrequency(exemplar, bin);
    return f - e > 0 ? f - e : 0;
}

// The colour of voxel (x, y, z) proposal by proposal, with pow and the
// atomic reads of the shared running histograms at every proposal; the
// voxel keeps its colour when nothing is proposed.
Color3 referenceVoxelColor(const VolumeGrid& volume, const NeighborhoodSet* sets[3], ColorHistogram* running[3],
                           const ColorHistogram* exemplar[3], int32_t x, int32_t y, int32_t z)
{
    ProposalSums sums;
    forEachProposal(volume, sets, SetColors{sets}, x, y, z, [&](size_t u, int a, const Color3& c) {
        const double w0 = baseWeight(volume.voxels[u].match[a].distance);
        const double penalty = ((0 + excessOf(*running[0], *exemplar[0], c.r)) +
                                excessOf(*running[1], *exemplar[1], c.g)) +
                               excessOf(*running[2], *exemplar[2], c.b);
        addProposal(sums, w0 / (1 + penalty * kSolidPenaltyFactor), c);
    });
    return meanOrKept(sums, volume.voxels[voxelIndex(volume.side, x, y, z)].color);
}

// The step as the weighting is defined: the slabs shared out statically,
// every voxel's colour added to the shared running histograms with atomic
// increments as soon as it is finished.
void referenceOptimizeStep(VolumeGrid& volume, const NeighborhoodSet* sets[3], const ColorHistogram* exemplar[3],
                           ProgressLine& progress)
{
    ColorHistogram runningRed, runningGreen, runningBlue;
    ColorHistogram* running[3] = {&runningRed, &runningGreen, &runningBlue};
    const int32_t n = volume.side;
#pragma omp parallel for schedule(static)
    for (int32_t z = 0; z < n; ++z) {
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t x = 0; x < n; ++x) {
                const Color3 c = referenceVoxelColor(volume, sets, running, exemplar, x, y, z);
                volume.voxels[voxelIndex(n, x, y, z)].color = c;
                addValueAtomic(runningRed, c.r);
                addValueAtomic(runningGreen, c.g);
                addValueAtomic(runningBlue, c.b);
                reportProgress(progress);
            }
        }
    }
}

// The plane z of voxel i of the voxels held: in a slab, its halo planes
// come before plane zBegin.
int32_t planeOfHeldVoxel(const VolumeGrid& volume, size_t i)
{
    const size_t side = static_cast<size_t>(volume.side);
    return static_cast<int32_t>(i / side / side) + volume.zBegin - volume.halo;
}

} // namespace

Color3 leanVoxelColor(const VolumeGrid& volume, const SolidOptimizeInputs& inputs, size_t i, const BinExcess& excess)
{
    const size_t side = static_cast<size_t>(volume.side);
    const double* weights = inputs.baseWeights.data();
    ProposalSums sums;
    forEachProposal(volume, inputs.sets, LevelColors{inputs.sets, inputs.levels}, static_cast<int32_t>(i % side),
                    static_cast<int32_t>(i / side % side), planeOfHeldVoxel(volume, i),
                    [&](size_t u, int a, const Color3& c) {
                        const ProposalBins b = proposalBins(c);
                        addProposal(sums,
                                    penalizedWeight(weights[3 * u + a], b.bin[0], b.bin[1], b.bin[2], excess,
                                                    kSolidPenaltyFactor),
                                    c);
                    });
    return meanOrKept(sums, volume.voxels[i].color);
}

namespace {

// The ordered pass over range, run by every thread of the enclosing
// parallel region (ordered_proposals.h). (Writing the new colours to an
// array of their own, apart from the matches that the gathering threads
// read, and copying them back after the pass cost a barrier more than the
// shared cache lines did.)
void orderedVoxelPass(VolumeGrid& volume, const SolidOptimizeInputs& inputs, GatherRing& ring, ElementRange range,
                      const RunningCounts& start, ProgressTally* progress, RunningCounts& added)
{
    runOrderedPass(
        ring, range, start, inputs.exemplar, kSolidPenaltyFactor, progress, added,
        [&](int64_t i, GatheredElement& element, TripleIndex& index) {
            gatherVoxelProposals(volume, inputs, static_cast<size_t>(i), element, index);
        },
        [&](int64_t i, const BinExcess& excess) { return leanVoxelColor(volume, inputs, static_cast<size_t>(i), excess); },
        [&](int64_t i, const Color3& c) { volume.voxels[i].color = c; });
}

} // namespace

namespace {

// The palette index of the colour LevelColors reads (PaletteSection).
struct PaletteColors {
    const PaletteSection* sections;
    int32_t operator()(int a, int32_t match, int dx, int dy) const
    {
        return sections[a].colorOf(match, 6 - dx, 6 - dy);
    }
};

} // namespace

void readProposalsFrom(SolidOptimizeInputs& inputs, const PlaneGrid<Color3>* const levels[3])
{
    inputs.palette = ProposalPalette{};
    for (int a = 0; a < 3; ++a) {
        const PlaneGrid<Color3>* level = levels ? levels[a] : nullptr;
        inputs.levels[a] = setTexels(*inputs.sets[a], level);
        inputs.sections[a] = level ? appendLevelPalette(inputs.palette, inputs.levels[a], *level)
                                   : appendSetPalette(inputs.palette, *inputs.sets[a]);
    }
}

// Tried: prefetching the match records and base weights of the proposers
// four voxels ahead; no faster on one thread and slower on fifteen.
void gatherVoxelProposals(const VolumeGrid& volume, const SolidOptimizeInputs& inputs, size_t i,
                          GatheredElement& element, TripleIndex& index)
{
    const size_t side = static_cast<size_t>(volume.side);
    startGathered(element, index, &inputs.palette, volume.voxels[i].color);
    const double* weights = inputs.baseWeights.data();
    forEachProposal(volume, inputs.sets, PaletteColors{inputs.sections}, static_cast<int32_t>(i % side),
                    static_cast<int32_t>(i / side % side), planeOfHeldVoxel(volume, i),
                    [&](size_t u, int a, int32_t color) {
                        addGathered(element, index, inputs.palette, weights[3 * u + a], color);
                    });
}

void solidBaseWeights(const VolumeGrid& volume, ElementRange range, double* baseWeights)
{
    for (int64_t i = range.first; i < range.first + range.count; ++i)
        for (int a = 0; a < 3; ++a)
            baseWeights[3 * i + a] = baseWeight(volume.voxels[i].match[a].distance);
}

RunningCounts optimizeVoxelRange(VolumeGrid& volume, const SolidOptimizeInputs& inputs, ElementRange range,
                                 const RunningCounts& start, ProgressLine* progress)
{
    GatherRing ring(kSolidProposals, omp_get_max_threads());
    RunningCounts added;
#pragma omp parallel
    {
        std::optional<ProgressTally> tally;
        if (progress)
            tally.emplace(*progress);
        orderedVoxelPass(volume, inputs, ring, range, start, tally ? &*tally : nullptr, added);
    }
    return added;
}

void solidOptimizeStep(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                       const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                       const ColorHistogram& blue, OptimizeMethod method, const PlaneGrid<Color3>* const levels[3])
{
    const NeighborhoodSet* sets[3] = {&setX, &setY, &setZ};
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    const int64_t voxels = static_cast<int64_t>(volume.voxels.size());
    ProgressLine progress("optimizing...", static_cast<int32_t>(voxels));
    const int64_t start = clockMilliseconds();

    if (method == OptimizeMethod::reference) {
        referenceOptimizeStep(volume, sets, exemplar, progress);
    } else {
        // Each proposer's base weight is used by up to 49 voxels: computed
        // once per voxel and axis, by the thread whose share it is (the
        // array is not zeroed first).
        SolidOptimizeInputs inputs{{&setX, &setY, &setZ}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
        inputs.baseWeights.resize(3 * volume.voxels.size());
        readProposalsFrom(inputs, levels);
        GatherRing ring(kSolidProposals, omp_get_max_threads());
        RunningCounts added;
#pragma omp parallel
        {
            solidBaseWeights(volume, chunkRange(voxels, omp_get_num_threads(), omp_get_thread_num()),
                             inputs.baseWeights.data());
#pragma omp barrier
            ProgressTally tally(progress);
            orderedVoxelPass(volume, inputs, ring, ElementRange{0, voxels}, RunningCounts{}, &tally, added);
        }
    }
    finishProgress(progress);
    reportStepTime(start);
}
