/*
 * Halves a 4x4 colour grid and checks the resulting size and first texel's red.
 */
#include "grids.h"

#include <gtest/gtest.h>

TEST(Grids, DownsampleOfFourByFourMeansEachBlock)
{
    PlaneGrid<Color3> source;
    initGrid(source, 4, 4, Color3{});
    for (int i = 0; i < 16; ++i)
        source.texels[i] = Color3{i / 16.0, 0.5, 1.0 - i / 16.0};
    PlaneGrid<Color3> half;
    downsampleGrid(source, half);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 2);
    // Row-major texels 0, 1, 4 and 5 form this block: 10/16 * 0.25 = 0.15625, exact in binary.
    EXPECT_EQ(half.texels[0].r, (((0 / 16.0 + 1 / 16.0) + 4 / 16.0) + 5 / 16.0) * 0.25);
}
