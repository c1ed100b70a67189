// The volume pyramid: sizing a level, the 2x2x2 box filter that derives the
// coarser levels, nearest-neighbour upsampling between levels, and the
// random colours that the coarsest level starts from. Colours only: no
// operation here touches the match entries of an existing voxel. Every loop
// but the random one computes each voxel on its own, so it runs on the
// team.
#include "solidweave.h"

#include <algorithm>
#include <cstdlib>

void initVolume(VolumeGrid& volume, int32_t side)
{
    const size_t n = static_cast<size_t>(side);
    const int64_t kept = static_cast<int64_t>(std::min(volume.voxels.size(), n * n * n));
    volume.voxels.resize(n * n * n);  // the new voxels unwritten (UninitializedVector)
    const int64_t count = static_cast<int64_t>(n * n * n);
#pragma omp parallel for schedule(static)
    for (int64_t i = kept; i < count; ++i)
        volume.voxels[static_cast<size_t>(i)] = defaultVoxel;
    volume.side = side;
    volume.zBegin = 0;
    volume.zEnd = side;
    volume.halo = 0;
}

// Sum of the eight voxels of one block in the fixed order, times 0.125.
static Color3 blockMean(const VolumeGrid& source, int32_t x, int32_t y, int32_t z)
{
    const int32_t last = source.side - 1;
    Color3 sum{};
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                const int32_t px = std::min(2 * x + i, last);
                const int32_t py = std::min(2 * y + j, last);
                const int32_t pz = std::min(2 * z + k, last);
                const Color3& c = source.voxels[voxelIndex(source.side, px, py, pz)].color;
                sum.r += c.r;
                sum.g += c.g;
                sum.b += c.b;
            }
        }
    }
    sum.r *= 0.125;
    sum.g *= 0.125;
    sum.b *= 0.125;
    return sum;
}

void downsampleVolume(const VolumeGrid& source, VolumeGrid& destination)
{
    const int32_t a = (source.side + 1) / 2;
    initVolume(destination, a);
#pragma omp parallel for schedule(static)
    for (int32_t z = 0; z < a; ++z)
        for (int32_t y = 0; y < a; ++y)
            for (int32_t x = 0; x < a; ++x)
                destination.voxels[voxelIndex(a, x, y, z)].color = blockMean(source, x, y, z);
}

void upsampleVolume(const VolumeGrid& coarse, VolumeGrid& fine)
{
    const int32_t m = fine.side;
#pragma omp parallel for schedule(static)
    for (int32_t z = 0; z < m; ++z)
        for (int32_t y = 0; y < m; ++y)
            for (int32_t x = 0; x < m; ++x)
                fine.voxels[voxelIndex(m, x, y, z)].color = coarse.voxels[voxelIndex(coarse.side, x / 2, y / 2, z / 2)].color;
}

void randomInitializeVolume(VolumeGrid& volume, const PlaneGrid<Color3>& exemplarX,
                            const PlaneGrid<Color3>& exemplarY, const PlaneGrid<Color3>& exemplarZ)
{
    const PlaneGrid<Color3>* exemplars[3] = {&exemplarX, &exemplarY, &exemplarZ};
    const int32_t n = volume.side;
    for (int32_t z = 0; z < n; ++z) {
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t x = 0; x < n; ++x) {
                // Three separate statements: the order of the calls is fixed.
                const PlaneGrid<Color3>& picked = *exemplars[std::rand() % 3];
                const int32_t row = std::rand() % picked.height;
                const int32_t col = std::rand() % picked.width;
                volume.voxels[voxelIndex(n, x, y, z)].color =
                    picked.texels[static_cast<size_t>(row) * picked.width + col];
            }
        }
    }
}
