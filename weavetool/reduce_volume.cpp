// A reduced copy of a volume for the viewer page: each voxel of the copy is
// the rounded mean of a block of f x f x f voxels of the original, so a
// solid too large for a page (or a browser's 3-D textures) can still be
// looked at whole.
#include "weavetool.h"

int32_t reductionFactor(int32_t side, int32_t maxSide)
{
    return side <= maxSide ? 1 : (side + maxSide - 1) / maxSide;
}

Volume reduceVolume(const Volume& volume, int32_t factor)
{
    const int32_t n = volume.side;
    const int32_t m = (n + factor - 1) / factor;
    Volume reduced;
    reduced.side = m;
    reduced.rgb.resize(3 * static_cast<size_t>(m) * m * m);
    for (int32_t z = 0; z < m; ++z)
        for (int32_t y = 0; y < m; ++y)
            for (int32_t x = 0; x < m; ++x) {
                // The block, cut short at the far faces when f does not divide n.
                uint64_t sum[3] = {0, 0, 0};
                uint64_t count = 0;
                for (int32_t k = z * factor; k < z * factor + factor && k < n; ++k)
                    for (int32_t j = y * factor; j < y * factor + factor && j < n; ++j)
                        for (int32_t i = x * factor; i < x * factor + factor && i < n; ++i) {
                            for (int c = 0; c < 3; ++c)
                                sum[c] += voxelByte(volume, i, j, k, c);
                            ++count;
                        }
                const size_t at = 3 * (static_cast<size_t>(x) + m * (static_cast<size_t>(y) + static_cast<size_t>(m) * z));
                for (int c = 0; c < 3; ++c)
                    reduced.rgb[at + c] = static_cast<uint8_t>((2 * sum[c] + count) / (2 * count));
            }
    return reduced;
}
