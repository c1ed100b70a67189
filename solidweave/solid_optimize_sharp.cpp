// Sharp optimisation step: reads match[0..2] of every voxel, the three
// exemplar sets and the pooled histograms of the level; writes every
// voxel's colour: the exemplar colour that most of the weight of its 147
// proposals agrees on (their dominant mode), else their weighted mean. The
// three axes' proposals go into one mode, so the colour that the most
// weight of all three planes agrees on wins, where the mean of 147 would
// blend the planes' disagreements.
//
// The histogram penalty is that of the standard step with one thread (with
// kSolidSharpPenaltyFactor), taken band by band: the slabs fall into kSharpBands fixed bands, each with its
// own running histograms of the voxels it has finished, so the result is
// the same at any thread count.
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
                    WeightedProposal{c, penalizedWeight(baseWeights[3 * u + a], c, excess, kSolidSharpPenaltyFactor)};
            }
        }
    }
    if (count == 0)
        return volume.voxels[voxelIndex(n, x, y, z)].color;
    if (color == SharpColor::weightedMean)
        return weightedMean(proposals, count);
    const DominantMode mode = dominantMode(proposals, count);
    if (mode.share >= kSolidAgreedShare)
        return proposals[mode.representative].color;
    return weightedMean(proposals, count);
}

void solidOptimizeStepSharp(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                            const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                            const ColorHistogram& blue, SharpColor color)
{
    const NeighborhoodSet* sets[3] = {&setX, &setY, &setZ};
    const ColorHistogram* exemplarHistograms[3] = {&red, &green, &blue};
    const ExemplarFrequencies exemplar = exemplarFrequencies(exemplarHistograms);
    const int32_t n = volume.side;
    const int32_t total = static_cast<int32_t>(volume.voxels.size());
    ProgressLine progress("optimizing...", total);
    const int64_t start = clockMilliseconds();

    std::vector<double> baseWeights(3 * volume.voxels.size());
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        for (int a = 0; a < 3; ++a)
            baseWeights[3 * i + a] = baseWeight(volume.voxels[i].match[a].distance);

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
                    const Color3 c = solidSharpVoxel(volume, sets, baseWeights.data(), excess, x, y, z, color);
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
