// Level change of the sharp mode: reads the matches of a searched volume
// level and the three exemplars one level finer; writes the colours of the
// next finer volume level. Each fine voxel starts from the finer exemplar
// colour at its parent's match position doubled plus its own offset in the
// 2x2x2 block, so the level starts with the exemplars' detail instead of
// 2-voxel steps. The parent's three matches each carry a colour, and the
// fine voxel takes their mean weighted as proposals are (carrying only the
// closest match gave sharper but less faithful slices: E 0.76 against 0.69).
#include "solidweave.h"

void upsampleVolumeMatches(const VolumeGrid& coarse, const int32_t coarseExemplarWidths[3],
                           const PlaneGrid<Color3>* fineExemplars[3], VolumeGrid& fine)
{
    const int32_t m = fine.side, coarseSide = coarse.side;
    for (int32_t z = 0; z < m; ++z) {
        for (int32_t y = 0; y < m; ++y) {
            for (int32_t x = 0; x < m; ++x) {
                const SynthVoxel& parent = coarse.voxels[voxelIndex(coarseSide, x / 2, y / 2, z / 2)];
                Color3& color = fine.voxels[voxelIndex(m, x, y, z)].color;
                // The three axes' carried colours, weighted as proposals are.
                Color3 sum;
                double weightSum = 0.0;
                for (int a = 0; a < 3; ++a) {
                    if (parent.match[a].index < 0)
                        continue;
                    const int32_t column = a == 0 ? y : a == 1 ? z : x;
                    const int32_t row = a == 0 ? z : a == 1 ? x : y;
                    const int32_t setWidth = coarseExemplarWidths[a] - 2 * kWindowRadius;
                    const int32_t cx = kWindowRadius + parent.match[a].index % setWidth;
                    const int32_t cy = kWindowRadius + parent.match[a].index / setWidth;
                    const PlaneGrid<Color3>& exemplar = *fineExemplars[a];
                    const Color3& c = exemplar.texels[(2 * cx + column % 2) + static_cast<size_t>(exemplar.width) * (2 * cy + row % 2)];
                    const double w = baseWeight(parent.match[a].distance);
                    sum.r += w * c.r;
                    sum.g += w * c.g;
                    sum.b += w * c.b;
                    weightSum += w;
                }
                if (weightSum == 0) {
                    color = parent.color; // nothing matched: the nearest-neighbour copy
                    continue;
                }
                color = Color3{sum.r / weightSum, sum.g / weightSum, sum.b / weightSum};
            }
        }
    }
}
