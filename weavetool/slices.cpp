// The three axis slices through one index, side by side, each laid the way
// its exemplar lies on that slice.
#include "weavetool.h"

#include <cassert>

static void copyVoxel(const Volume& v, int32_t x, int32_t y, int32_t z, uint8_t* pixel)
{
    for (int c = 0; c < 3; ++c)
        pixel[c] = voxelByte(v, x, y, z, c);
}

RgbImage renderSlices(const Volume& volume, int32_t k)
{
    const int32_t n = volume.side;
    assert(k >= 0 && k < n && "the slice index lies inside the volume");
    RgbImage image;
    image.width = 3 * n + 2 * kSliceGap;
    image.height = n;
    image.rgb.assign(3 * static_cast<size_t>(image.width) * static_cast<size_t>(n), kBackgroundByte);
    for (int32_t r = 0; r < n; ++r) {
        uint8_t* row = image.rgb.data() + 3 * static_cast<size_t>(image.width) * r;
        for (int32_t c = 0; c < n; ++c) {
            copyVoxel(volume, k, c, r, row + 3 * c);
            copyVoxel(volume, r, k, c, row + 3 * (n + kSliceGap + c));
            copyVoxel(volume, c, r, k, row + 3 * (2 * (n + kSliceGap) + c));
        }
    }
    return image;
}
