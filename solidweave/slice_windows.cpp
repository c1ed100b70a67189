// The three axis-aligned 7x7 windows through a voxel, oriented as the
// exemplar windows they are compared with (table in solidweave.h). Reads
// colours only; the fixed coordinate is used as given, the other two wrap
// (z over the planes the volume holds, see heldPlane).
#include "solidweave.h"

Neighborhood extractSliceWindowX(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t zz = heldPlane(volume, z + dy);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
            window.colors[(dy + 3) * kWindowSide + (dx + 3)] =
                volume.voxels[voxelIndex(n, x, wrapCoordinate(y + dx, n), zz)].color;
    }
    return window;
}

Neighborhood extractSliceWindowY(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t xx = wrapCoordinate(x + dy, n);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
            window.colors[(dy + 3) * kWindowSide + (dx + 3)] =
                volume.voxels[voxelIndex(n, xx, y, heldPlane(volume, z + dx))].color;
    }
    return window;
}

Neighborhood extractSliceWindowZ(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t yy = wrapCoordinate(y + dy, n);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
            window.colors[(dy + 3) * kWindowSide + (dx + 3)] =
                volume.voxels[voxelIndex(n, wrapCoordinate(x + dx, n), yy, heldPlane(volume, z))].color;
    }
    return window;
}
