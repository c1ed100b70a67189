// The slice atlas: every z-slice in a grid, the layout that game engines
// import as a 3-D texture (slice 0 top left, then along the row).
#include "weavetool.h"

#include <cassert>

int32_t atlasColumns(int32_t side)
{
    assert(side > 0 && "a checked volume has a positive side");
    int64_t c = 1;
    while (c * c < side)
        ++c;
    return static_cast<int32_t>(c);
}

int32_t atlasRows(int32_t side)
{
    const int32_t c = atlasColumns(side);
    return (side + c - 1) / c;
}

RgbImage renderAtlas(const Volume& volume)
{
    const int32_t n = volume.side;
    const int32_t columns = atlasColumns(n);
    RgbImage image;
    image.width = columns * n;
    image.height = atlasRows(n) * n;
    image.rgb.assign(3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height), kBackgroundByte);
    for (int32_t z = 0; z < n; ++z) {
        const size_t left = static_cast<size_t>(z % columns) * n;
        const size_t top = static_cast<size_t>(z / columns) * n;
        for (int32_t y = 0; y < n; ++y) {
            uint8_t* row = image.rgb.data() + 3 * (left + static_cast<size_t>(image.width) * (top + y));
            for (int32_t x = 0; x < n; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    row[3 * x + ch] = voxelByte(volume, x, y, z, ch);
        }
    }
    return image;
}
