// Sharp optimisation step: reads match[0..2] of every voxel, the three
// exemplar sets and the pooled histograms of the level; writes every
// voxel's colour. With balanced axes (what solidweave runs) each axis's 49
// proposals are first reduced to one robust mean, so that the side of an
// edge most of that plane proposes stays, and the voxel takes the plain
// mean of the three: no plane outweighs the others however well its
// windows match. At the finest level that mean is pulled part of the way
// towards the planes' medoid, the exemplar colour the planes agree on most,
// since the mean of planes that disagree is what blurs the slices. Without
// balance, the colour that most of the weight of all 147 proposals agrees
// on (their dominant mode), else their weighted mean.
// Weighting all 147 together lets one plane whose windows match closely
// (a patch copied slice after slice) carry every voxel, which extrudes that
// patch along the plane's normal into streaks across the other slices.
//
// The histogram penalty is that of the standard step with one thread (with
// kSolidBalancedPenaltyFactor or kSolidSharpPenaltyFactor), taken band by band: the slabs fall into kSharpBands fixed bands, each with its
// own running histograms of the voxels it has finished, so the result is
// the same at any thread count.
#include "solidweave.h"

#include "console.h"
#include "dominant_mode.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace {

// Reweighting steps of the robust mean: enough to settle on one side of an
// edge from the weighted mean's start.
constexpr int kRobustSteps = 4;
// Distances below this count as this in the reweighting (no division by 0).
constexpr double kRobustFloor = 1e-3;

// The robust mean of proposals[0 .. count), count >= 1: iteratively
// reweighted, each proposal's weight times d^(kAxisRobustExponent - 2) =
// 1 / (d * sqrt(d)) for its colour distance d from the current estimate,
// from the weighted mean. An exponent of 2 would leave the weighted mean,
// 1 gives the weighted geometric median; below 1 the estimate moves onto
// the heavier of two clusters instead of between them. (sqrt instead of
// pow: the step is a third faster.)
Color3 robustMean(const WeightedProposal* proposals, int count)
{
    Color3 estimate = weightedMean(proposals, count);
    WeightedProposal reweighted[kMaxProposals];
    for (int step = 0; step < kRobustSteps; ++step) {
        for (int i = 0; i < count; ++i) {
            const Color3& c = proposals[i].color;
            const double dr = c.r - estimate.r, dg = c.g - estimate.g, db = c.b - estimate.b;
            const double d = std::max(std::sqrt((dr * dr + dg * dg) + db * db), kRobustFloor);
            reweighted[i] = WeightedProposal{c, proposals[i].weight / (d * std::sqrt(d))};
        }
        estimate = weightedMean(reweighted, count);
    }
    return estimate;
}

// The plain mean of the robust means of the axes that have proposals;
// proposals of axis a are [start[a], start[a + 1]).
Color3 balancedAxesColor(const WeightedProposal* proposals, const int start[4])
{
    WeightedProposal axes[3];
    int count = 0;
    for (int a = 0; a < 3; ++a)
        if (start[a + 1] > start[a])
            axes[count++] = WeightedProposal{robustMean(proposals + start[a], start[a + 1] - start[a]), 1.0};
    return weightedMean(axes, count);
}

// The heaviest proposal of one of the three planes that lies closest to
// all of them: each plane's proposal weights normalised to sum 1, cost the
// weighted sum of Euclidean colour distances to all proposals (the first
// plane wins ties). Where two planes agree on one side of an edge, their
// colour wins over the third plane's, where the mean would land between.
// Every plane has proposals.
Color3 planeMedoidColor(const WeightedProposal* proposals, const int start[4])
{
    double share[kMaxProposals];
    int heaviest[3];
    for (int a = 0; a < 3; ++a) {
        double sum = 0.0;
        heaviest[a] = start[a];
        for (int i = start[a]; i < start[a + 1]; ++i) {
            sum += proposals[i].weight;
            if (proposals[i].weight > proposals[heaviest[a]].weight)
                heaviest[a] = i;
        }
        for (int i = start[a]; i < start[a + 1]; ++i)
            share[i] = proposals[i].weight / sum;
    }
    int best = heaviest[0];
    double bestCost = 0.0;
    for (int a = 0; a < 3; ++a) {
        const Color3& c = proposals[heaviest[a]].color;
        double cost = 0.0;
        for (int i = 0; i < start[3]; ++i) {
            const double dr = c.r - proposals[i].color.r, dg = c.g - proposals[i].color.g,
                         db = c.b - proposals[i].color.b;
            cost += share[i] * std::sqrt((dr * dr + dg * dg) + db * db);
        }
        if (a == 0 || cost < bestCost) {
            bestCost = cost;
            best = heaviest[a];
        }
    }
    return proposals[best].color;
}

} // namespace

Color3 solidSharpVoxel(const VolumeGrid& volume, const NeighborhoodSet* sets[3], const double* baseWeights,
                       const BinExcess& excess, int32_t x, int32_t y, int32_t z, SharpColor color,
                       bool balanceAxes, double medoidPull)
{
    const int32_t n = volume.side;
    int32_t wx[kWindowSide], wy[kWindowSide], wz[kWindowSide];
    for (int o = 0; o < kWindowSide; ++o) {
        wx[o] = wrapCoordinate(x + o - kWindowRadius, n);
        wy[o] = wrapCoordinate(y + o - kWindowRadius, n);
        wz[o] = wrapCoordinate(z + o - kWindowRadius, n);
    }
    WeightedProposal proposals[kMaxProposals];
    int count = 0;
    int start[4] = {0, 0, 0, 0};
    const double penaltyFactor = balanceAxes ? kSolidBalancedPenaltyFactor : kSolidSharpPenaltyFactor;
    // The proposers of the three slice planes, oriented as the slice
    // windows are (solidweave.h): axes x, y, z; dx outer, dy inner.
    for (int a = 0; a < 3; ++a) {
        start[a] = count;
        for (int dx = 0; dx < kWindowSide; ++dx) {
            for (int dy = 0; dy < kWindowSide; ++dy) {
                const size_t u = a == 0   ? voxelIndex(n, x, wy[dx], wz[dy])
                                 : a == 1 ? voxelIndex(n, wx[dy], y, wz[dx])
                                          : voxelIndex(n, wx[dx], wy[dy], z);
                const int32_t match = volume.voxels[u].match[a].index;
                if (match == kNoMatchIndex)
                    continue;
                assert(match >= 0 && static_cast<size_t>(match) < sets[a]->size() && "match outside its set");
                // Offset (-dx, -dy) from the match's centre: what u's match
                // puts at this voxel's position.
                const Color3& c = (*sets[a])[match].colors[(6 - dy) * kWindowSide + (6 - dx)];
                proposals[count++] =
                    WeightedProposal{c, penalizedWeight(baseWeights[3 * u + a], c, excess, penaltyFactor)};
            }
        }
    }
    start[3] = count;
    if (count == 0)
        return volume.voxels[voxelIndex(n, x, y, z)].color;
    if (balanceAxes) {
        const Color3 mean = balancedAxesColor(proposals, start);
        if (medoidPull == 0.0 || start[1] == start[0] || start[2] == start[1] || start[3] == start[2])
            return mean;
        const Color3 medoid = planeMedoidColor(proposals, start);
        return Color3{mean.r + medoidPull * (medoid.r - mean.r), mean.g + medoidPull * (medoid.g - mean.g),
                      mean.b + medoidPull * (medoid.b - mean.b)};
    }
    if (color == SharpColor::weightedMean)
        return weightedMean(proposals, count);
    const DominantMode mode = dominantMode(proposals, count);
    if (mode.share >= kSolidAgreedShare)
        return proposals[mode.representative].color;
    return weightedMean(proposals, count);
}

void solidOptimizeStepSharp(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                            const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                            const ColorHistogram& blue, SharpColor color, bool balanceAxes, double medoidPull)
{
    const NeighborhoodSet* sets[3] = {&setX, &setY, &setZ};
    const ColorHistogram* exemplarHistograms[3] = {&red, &green, &blue};
    const ExemplarFrequencies exemplar = exemplarFrequencies(exemplarHistograms);
    const int32_t n = volume.side;
    const int32_t total = static_cast<int32_t>(volume.voxels.size());
    ProgressLine progress("optimizing...", total);
    const int64_t start = clockMilliseconds();

    std::vector<double> baseWeights(3 * volume.voxels.size());
    solidBaseWeights(volume, ElementRange{0, static_cast<int64_t>(volume.voxels.size())}, baseWeights.data());

    // Colours go to a separate array: a voxel with no matched proposer
    // keeps its colour, which its neighbours' steps must not see change.
    std::vector<Color3> next(volume.voxels.size());
#pragma omp parallel for schedule(dynamic)
    for (int32_t band = 0; band < kSharpBands; ++band) {
        RunningCounts running;
        ProgressTally tally(progress);
        const int32_t first = static_cast<int32_t>(int64_t{n} * band / kSharpBands);
        const int32_t last = static_cast<int32_t>(int64_t{n} * (band + 1) / kSharpBands);
        for (int32_t z = first; z < last; ++z) {
            for (int32_t y = 0; y < n; ++y) {
                for (int32_t x = 0; x < n; ++x) {
                    BinExcess excess;
                    computeBinExcess(running, exemplar, excess);
                    const Color3 c = solidSharpVoxel(volume, sets, baseWeights.data(), excess, x, y, z, color,
                                                     balanceAxes, medoidPull);
                    next[voxelIndex(n, x, y, z)] = c;
                    addColor(running, c);
                    tally.count();
                }
            }
        }
        tally.flush();
    }
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        volume.voxels[i].color = next[i];
    finishProgress(progress);
    reportStepTime(start);
}
