// The optimisation step: reads match[0..2] of every voxel, the three
// exemplar sets and the pooled exemplar histograms of the level, writes
// every voxel's colour. The weighting is the one of proposals.h with the
// solid's penalty factor; the proposal walk is written once and serves the
// fast step and the straightforward one.
#include "solidweave.h"

#include "console.h"
#include "proposals.h"

#include <cassert>
#include <vector>

namespace {

// The seven wrapped coordinates c - 3 .. c + 3 of one axis of a voxel.
struct WrappedOffsets {
    int32_t at[kWindowSide];
};

WrappedOffsets wrappedOffsets(int32_t c, int32_t side)
{
    WrappedOffsets w;
    for (int o = -kWindowRadius; o <= kWindowRadius; ++o)
        w.at[o + 3] = wrapCoordinate(c + o, side);
    return w;
}

struct Proposals {
    Color3 sum{};
    double weightSum = 0.0;
    bool any = false;
};

// Walks the 147 proposals of voxel (x, y, z) in their fixed order (axes x,
// y, z; dx outer, dy inner) and adds each as weight(u, a, c) * c, where u is
// the proposing voxel's index, a the axis and c the proposed colour. An
// unmatched proposer proposes nothing.
template <typename Weight>
Proposals gatherProposals(const VolumeGrid& volume, const NeighborhoodSet* sets[3], int32_t x, int32_t y,
                          int32_t z, Weight weight)
{
    const int32_t n = volume.side;
    const WrappedOffsets wx = wrappedOffsets(x, n), wy = wrappedOffsets(y, n), wz = wrappedOffsets(z, n);
    Proposals p;
    for (int a = 0; a < 3; ++a) {
        for (int dx = 0; dx < kWindowSide; ++dx) {
            for (int dy = 0; dy < kWindowSide; ++dy) {
                size_t u;
                if (a == 0)
                    u = voxelIndex(n, x, wy.at[dx], wz.at[dy]);
                else if (a == 1)
                    u = voxelIndex(n, wx.at[dy], y, wz.at[dx]);
                else
                    u = voxelIndex(n, wx.at[dx], wy.at[dy], z);
                const int32_t match = volume.voxels[u].match[a].index;
                if (match == kNoMatchIndex)
                    continue;
                assert(match >= 0 && static_cast<size_t>(match) < sets[a]->size() && "match outside its set");
                // Offset (-dx, -dy) from the match's centre: what u's match
                // puts at this voxel's position.
                const Color3& c = (*sets[a])[match].colors[(6 - dy) * kWindowSide + (6 - dx)];
                const double w = weight(u, a, c);
                p.sum.r += w * c.r;
                p.sum.g += w * c.g;
                p.sum.b += w * c.b;
                p.weightSum += w;
                p.any = true;
            }
        }
    }
    return p;
}

// Writes the weighted mean (sums times the reciprocal of the weight sum),
// or keeps the colour when nothing was proposed, and adds the result to the
// running histograms.
void finishVoxel(SynthVoxel& v, const Proposals& p, ColorHistogram* running[3])
{
    if (p.any) {
        const double s = 1 / p.weightSum;
        v.color = Color3{p.sum.r * s, p.sum.g * s, p.sum.b * s};
    }
    addValueAtomic(*running[0], v.color.r);
    addValueAtomic(*running[1], v.color.g);
    addValueAtomic(*running[2], v.color.b);
}

// baseWeight of match[a].distance of every voxel of slab z, at 3 * i + a.
void baseWeightsOfSlab(const VolumeGrid& volume, int32_t z, double* weights)
{
    const size_t first = voxelIndex(volume.side, 0, 0, z);
    const size_t count = static_cast<size_t>(volume.side) * static_cast<size_t>(volume.side);
    for (size_t i = first; i < first + count; ++i)
        for (int a = 0; a < 3; ++a)
            weights[3 * i + a] = baseWeight(volume.voxels[i].match[a].distance);
}

void optimizeVoxel(VolumeGrid& volume, const NeighborhoodSet* sets[3], const double* weights,
                   ColorHistogram* running[3], const ColorHistogram* exemplar[3], int32_t x, int32_t y, int32_t z)
{
    // The running histograms change only between voxels of this thread, so
    // one snapshot is what every proposal of this voxel would read.
    BinExcess excess;
    snapshotBinExcess(running, exemplar, excess);
    const Proposals p = gatherProposals(volume, sets, x, y, z, [&](size_t u, int a, const Color3& c) {
        return proposalWeight(weights[3 * u + a], c, excess, kSolidPenaltyFactor);
    });
    finishVoxel(volume.voxels[voxelIndex(volume.side, x, y, z)], p, running);
}

double excessOf(ColorHistogram& running, const ColorHistogram& exemplar, double value)
{
    const int bin = histogramBin(value);
    const double f = binFrequencyAtomic(running, bin);
    const double e = binFrequency(exemplar, bin);
    return f - e > 0 ? f - e : 0;
}

void optimizeVoxelReference(VolumeGrid& volume, const NeighborhoodSet* sets[3], ColorHistogram* running[3],
                            const ColorHistogram* exemplar[3], int32_t x, int32_t y, int32_t z)
{
    const Proposals p = gatherProposals(volume, sets, x, y, z, [&](size_t u, int a, const Color3& c) {
        const double w0 = baseWeight(volume.voxels[u].match[a].distance);
        const double penalty = ((0 + excessOf(*running[0], *exemplar[0], c.r)) +
                                excessOf(*running[1], *exemplar[1], c.g)) +
                               excessOf(*running[2], *exemplar[2], c.b);
        return w0 / (1 + penalty * kSolidPenaltyFactor);
    });
    finishVoxel(volume.voxels[voxelIndex(volume.side, x, y, z)], p, running);
}

} // namespace

void solidOptimizeStep(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                       const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                       const ColorHistogram& blue, OptimizeMethod method)
{
    const NeighborhoodSet* sets[3] = {&setX, &setY, &setZ};
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    ColorHistogram runningRed, runningGreen, runningBlue;
    ColorHistogram* running[3] = {&runningRed, &runningGreen, &runningBlue};
    const int32_t n = volume.side;
    const int32_t total = static_cast<int32_t>(volume.voxels.size());
    std::atomic<int32_t> finished{0};
    const int64_t start = clockMilliseconds();

    // Each proposer's base weight is used by up to 49 voxels: the lean
    // method computes the pow once per voxel and axis.
    const bool lean = method == OptimizeMethod::lean;
    std::vector<double> weights(lean ? 3 * volume.voxels.size() : 0);

    // One parallel region: the base weights, then (after the barrier that
    // ends their loop) the voxels.
#pragma omp parallel
    {
        if (lean) {
#pragma omp for schedule(static)
            for (int32_t z = 0; z < n; ++z)
                baseWeightsOfSlab(volume, z, weights.data());
        }
#pragma omp for schedule(static)
        for (int32_t z = 0; z < n; ++z) {
            for (int32_t y = 0; y < n; ++y) {
                for (int32_t x = 0; x < n; ++x) {
                    if (lean)
                        optimizeVoxel(volume, sets, weights.data(), running, exemplar, x, y, z);
                    else
                        optimizeVoxelReference(volume, sets, running, exemplar, x, y, z);
                    reportProgress("optimizing...", finished, total);
                }
            }
        }
    }
    reportStepTime(start);
}
