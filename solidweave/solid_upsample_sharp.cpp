// Level change of the sharp mode: reads the matches of a searched volume
// level and the three exemplars one level finer; writes the colours of the
// next finer volume level. Each fine voxel starts from the finer exemplar
// colours at its parents' match positions doubled plus its own offset in
// the slice, so the level starts with the exemplars' detail. A match of
// axis a carries detail across its slice only; along axis a the fine voxel
// blends its parent with the parent next to it on that axis (3/4 and 1/4,
// linear between the two parents' centres). Taking the parent alone
// repeated every slice's detail over two voxels along the other axes,
// which showed as stripes two voxels wide in every slice (seed 1: E 0.606
// against 0.585 with the blend). The carried colours are weighted as
// proposals are (carrying only the closest match gave sharper but less
// faithful slices: E 0.76 against 0.69).
#include "solidweave.h"

namespace {

// The finer exemplar colour that the match of coarse voxel p on axis a
// carries to the fine slice position (column, row); Color3{} with weight 0
// when p has no match on a.
struct CarriedColor {
    Color3 color;
    double weight = 0.0;
};

CarriedColor carriedColor(const SynthVoxel& p, int a, int32_t column, int32_t row, int32_t coarseExemplarWidth,
                          const PlaneGrid<Color3>& fineExemplar)
{
    if (p.match[a].index < 0)
        return {};
    const int32_t setWidth = coarseExemplarWidth - 2 * kWindowRadius;
    const int32_t cx = kWindowRadius + p.match[a].index % setWidth;
    const int32_t cy = kWindowRadius + p.match[a].index / setWidth;
    const size_t texel = static_cast<size_t>(2 * cx + column % 2) +
                         static_cast<size_t>(fineExemplar.width) * static_cast<size_t>(2 * cy + row % 2);
    return CarriedColor{fineExemplar.texels[texel], baseWeight(p.match[a].distance)};
}

} // namespace

void upsampleVolumeMatches(const VolumeGrid& coarse, const int32_t coarseExemplarWidths[3],
                           const PlaneGrid<Color3>* fineExemplars[3], VolumeGrid& fine)
{
    const int32_t m = fine.side, coarseSide = coarse.side;
    for (int32_t z = 0; z < m; ++z) {
        for (int32_t y = 0; y < m; ++y) {
            for (int32_t x = 0; x < m; ++x) {
                const int32_t f[3] = {x, y, z};
                const int32_t parent[3] = {x / 2, y / 2, z / 2};
                Color3 sum;
                double weightSum = 0.0;
                for (int a = 0; a < 3; ++a) {
                    // Slice columns and rows as the slice windows run (solidweave.h).
                    const int32_t column = a == 0 ? y : a == 1 ? z : x;
                    const int32_t row = a == 0 ? z : a == 1 ? x : y;
                    // The parent, then its neighbour on axis a on this voxel's side.
                    int32_t neighbour[3] = {parent[0], parent[1], parent[2]};
                    neighbour[a] = wrapCoordinate(parent[a] + (f[a] % 2 == 0 ? -1 : 1), coarseSide);
                    const int32_t* sources[2] = {parent, neighbour};
                    const double shares[2] = {0.75, 0.25};
                    for (int s = 0; s < 2; ++s) {
                        const SynthVoxel& p = coarse.voxels[voxelIndex(coarseSide, sources[s][0], sources[s][1], sources[s][2])];
                        const CarriedColor c = carriedColor(p, a, column, row, coarseExemplarWidths[a], *fineExemplars[a]);
                        const double w = shares[s] * c.weight;
                        sum.r += w * c.color.r;
                        sum.g += w * c.color.g;
                        sum.b += w * c.color.b;
                        weightSum += w;
                    }
                }
                Color3& color = fine.voxels[voxelIndex(m, x, y, z)].color;
                if (weightSum == 0) {
                    // Nothing matched: the nearest-neighbour copy.
                    color = coarse.voxels[voxelIndex(coarseSide, parent[0], parent[1], parent[2])].color;
                    continue;
                }
                color = Color3{sum.r / weightSum, sum.g / weightSum, sum.b / weightSum};
            }
        }
    }
}
