// Sharp optimisation step: reads match[0..2] of every voxel, the three
// exemplar sets and the pooled histograms of the level, and the volume's
// colours as they were before the step; writes every voxel's colour as the
// dominant mode of its 147 proposals. The three axes' proposals go into one
// mode, so the colour that the most weight of all three planes agrees on
// wins, where the mean of 147 would blend the planes' disagreements.
//
// Nothing a voxel reads is written during the step: the histogram penalty
// compares the colours before the step (not a running histogram shared by
// the threads) with the exemplars', so the result is the same at any
// thread count.
#include "solidweave.h"

#include "console.h"
#include "dominant_mode.h"

#include <cassert>
#include <vector>

Color3 solidSharpVoxel(const VolumeGrid& volume, const NeighborhoodSet* sets[3], const double* baseWeights,
                       const BinExcess& excess, int32_t x, int32_t y, int32_t z, SharpColor color)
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
    // The proposers of the three slice planes, oriented as the slice
    // windows are (solidweave.h): axes x, y, z; dx outer, dy inner.
    for (int a = 0; a < 3; ++a) {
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
                    WeightedProposal{c, proposalWeight(baseWeights[3 * u + a], c, excess, kSolidPenaltyFactor)};
            }
        }
    }
    if (count == 0)
        return volume.voxels[voxelIndex(n, x, y, z)].color;
    if (color == SharpColor::weightedMean)
        return weightedMean(proposals, count);
    const DominantMode mode = dominantMode(proposals, count);
    if (color == SharpColor::agreedProposal && mode.share >= kAgreedShare)
        return proposals[mode.representative].color;
    return mode.mean;
}

void solidOptimizeStepSharp(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                            const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                            const ColorHistogram& blue, SharpColor color)
{
    const NeighborhoodSet* sets[3] = {&setX, &setY, &setZ};
    const int32_t n = volume.side;
    const int32_t total = static_cast<int32_t>(volume.voxels.size());
    std::atomic<int32_t> finished{0};
    const int64_t start = clockMilliseconds();

    // The penalty of the step: the excess of the colours before it over
    // the pooled exemplar histograms, bin by bin.
    ColorHistogram before[3];
    for (const SynthVoxel& v : volume.voxels) {
        before[0].bins[histogramBin(v.color.r)]++;
        before[1].bins[histogramBin(v.color.g)]++;
        before[2].bins[histogramBin(v.color.b)]++;
    }
    for (ColorHistogram& h : before)
        h.total = total;
    ColorHistogram* beforeOf[3] = {&before[0], &before[1], &before[2]};
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    BinExcess excess;
    snapshotBinExcess(beforeOf, exemplar, excess);

    std::vector<double> baseWeights(3 * volume.voxels.size());
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        for (int a = 0; a < 3; ++a)
            baseWeights[3 * i + a] = baseWeight(volume.voxels[i].match[a].distance);

    // Colours go to a separate array: a voxel with no matched proposer
    // keeps its colour, which its neighbours' steps must not see change.
    std::vector<Color3> next(volume.voxels.size());
#pragma omp parallel for schedule(static)
    for (int32_t z = 0; z < n; ++z) {
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t x = 0; x < n; ++x) {
                next[voxelIndex(n, x, y, z)] = solidSharpVoxel(volume, sets, baseWeights.data(), excess, x, y, z, color);
                reportProgress("optimizing...", finished, total);
            }
        }
    }
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        volume.voxels[i].color = next[i];
    reportStepTime(start);
}
