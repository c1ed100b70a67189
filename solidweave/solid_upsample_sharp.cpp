// Level change of the sharp mode: reads the matches of a searched volume
// level and the three exemplars one level finer; writes the colours of the
// next finer volume level. Each fine voxel starts from the finer exemplar
// colour at its parent's match position doubled plus its own offset in the
// 2x2x2 block, so the level starts with the exemplars' detail instead of
// 2-voxel steps. Of the parent's three matches the closest one is used.
#include "solidweave.h"

void upsampleVolumeMatches(const VolumeGrid& coarse, const int32_t coarseExemplarWidths[3],
                           const PlaneGrid<Color3>* fineExemplars[3], VolumeGrid& fine)
{
    const int32_t m = fine.side, c = coarse.side;
    for (int32_t z = 0; z < m; ++z) {
        for (int32_t y = 0; y < m; ++y) {
            for (int32_t x = 0; x < m; ++x) {
                const SynthVoxel& parent = coarse.voxels[voxelIndex(c, x / 2, y / 2, z / 2)];
                Color3& color = fine.voxels[voxelIndex(m, x, y, z)].color;
                int best = -1;
                for (int a = 0; a < 3; ++a)
                    if (parent.match[a].index >= 0 &&
                        (best < 0 || parent.match[a].distance < parent.match[best].distance))
                        best = a;
                if (best < 0) {
                    color = parent.color; // nothing matched: the nearest-neighbour copy
                    continue;
                }
                // The offset within the block along the slice's columns and
                // rows: (y, z) for x, (z, x) for y, (x, y) for z.
                const int32_t column = best == 0 ? y : best == 1 ? z : x;
                const int32_t row = best == 0 ? z : best == 1 ? x : y;
                const int32_t setWidth = coarseExemplarWidths[best] - 2 * kWindowRadius;
                const int32_t cx = kWindowRadius + parent.match[best].index % setWidth;
                const int32_t cy = kWindowRadius + parent.match[best].index / setWidth;
                const PlaneGrid<Color3>& exemplar = *fineExemplars[best];
                color = exemplar.texels[(2 * cx + column % 2) + static_cast<size_t>(exemplar.width) * (2 * cy + row % 2)];
            }
        }
    }
}
