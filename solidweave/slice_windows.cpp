// The three axis-aligned 7x7 windows through a voxel, oriented as the
// exemplar windows they are compared with (table in solidweave.h). Reads
// colours only; the fixed coordinate is used as given, the other two wrap
// (z over the planes the volume holds, see heldPlane).
#include "solidweave.h"

Neighborhood extractSliceWindowX(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    const WindowSpan columns = wrappedSpan(y, n), rows = heldSpan(volume, z);
    for (int dy = 0; dy < kWindowSide; ++dy)
        for (int dx = 0; dx < kWindowSide; ++dx)
            window.colors[dy * kWindowSide + dx] = volume.voxels[voxelIndex(n, x, columns.at[dx], rows.at[dy])].color;
    return window;
}

Neighborhood extractSliceWindowY(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    const WindowSpan columns = heldSpan(volume, z), rows = wrappedSpan(x, n);
    for (int dy = 0; dy < kWindowSide; ++dy)
        for (int dx = 0; dx < kWindowSide; ++dx)
            window.colors[dy * kWindowSide + dx] = volume.voxels[voxelIndex(n, rows.at[dy], y, columns.at[dx])].color;
    return window;
}

Neighborhood extractSliceWindowZ(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    Neighborhood window;
    const int32_t n = volume.side;
    const WindowSpan columns = wrappedSpan(x, n), rows = wrappedSpan(y, n);
    const int32_t plane = heldPlane(volume, z);
    for (int dy = 0; dy < kWindowSide; ++dy)
        for (int dx = 0; dx < kWindowSide; ++dx)
            window.colors[dy * kWindowSide + dx] = volume.voxels[voxelIndex(n, columns.at[dx], rows.at[dy], plane)].color;
    return window;
}
