/*
 * Checks loading an exemplar image into a PlaneGrid and halving grids into a pyramid. The loading
 * tests write small PNG files with stb, read them back through loadExemplar and delete them. The
 * halving tests fill grids with values computed from the texel position, so the expected mean of
 * each 2 x 2 block can be written out. Comparisons are exact, which ties the code to double
 * arithmetic on the same operands.
 */
#include "grids.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The process id follows the whole name, as in "rgb.png_123", and keeps simultaneous runs apart.
// The directory itself is shared and stays, so each test removes the files it made.
std::string scratchPath(const std::string& name)
{
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "grids_test";
    std::filesystem::create_directories(dir);
    return (dir / (name + "_" + std::to_string(::getpid()))).string();
}

// A 3 x 2 image of distinct bytes per channel and position, so that any
// flip, transpose or channel swap changes what is read.
std::vector<unsigned char> asymmetricBytes(int channels)
{
    // The largest value is 10 + 40 * 5 + 7 * 3 = 231, which fits a byte. Channel offsets reach
    // only 21, less than the step of 40 between positions, so no two bytes are equal.
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 3 * 2; ++i)
        for (int c = 0; c < channels; ++c)
            bytes.push_back(static_cast<unsigned char>(10 + 40 * i + 7 * c));
    return bytes;
}

} // namespace

TEST(LoadExemplar, ReadsRgbGreyAndRgbaAsEightBitRgb)
{
    struct Case {
        int channels;
        const char* name;
    };
    for (const Case& c : {Case{3, "rgb"}, Case{1, "grey"}, Case{4, "rgba"}}) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes = asymmetricBytes(c.channels);
        const std::string path = scratchPath(std::string(c.name) + ".png");
        // The last argument is the row stride in bytes; rows are packed, so it is 3 texels times
        // the channel count.
        ASSERT_NE(stbi_write_png(path.c_str(), 3, 2, c.channels, bytes.data(), 3 * c.channels), 0);

        PlaneGrid<SynthTexel> grid;
        // Zero means success, unlike stbi_write_png above, which returns zero on failure.
        ASSERT_EQ(loadExemplar(path.c_str(), grid), 0);
        ASSERT_EQ(grid.width, 3);
        ASSERT_EQ(grid.height, 2);
        ASSERT_EQ(grid.texels.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            const unsigned char* p = &bytes[static_cast<size_t>(i) * c.channels];
            // Grey is repeated into the three channels; alpha is dropped.
            const int g = c.channels == 1 ? 0 : 1;
            const int b = c.channels == 1 ? 0 : 2;
            // Exact equality holds because both sides are the same division in double. Dividing in
            // float, or scaling by a rounded 1 / 255, could change the last bits.
            EXPECT_EQ(grid.texels[i].color.r, p[0] / 255.0) << i;
            EXPECT_EQ(grid.texels[i].color.g, p[g] / 255.0) << i;
            EXPECT_EQ(grid.texels[i].color.b, p[b] / 255.0) << i;
            // The file holds only colours, so each texel gets the same default match that
            // downsampled texels get.
            EXPECT_EQ(grid.texels[i].index, -1);
            EXPECT_EQ(grid.texels[i].distance, 10000000.0);
        }
        std::remove(path.c_str());
    }
}

TEST(LoadExemplar, ExtremeBytesGiveExactlyZeroAndOne)
{
    // Three different values in one texel also show a swapped channel. 255 / 255.0 is exactly 1,
    // so full intensity must not land just below it.
    const unsigned char bytes[3] = {0, 255, 128};
    const std::string path = scratchPath("extremes.png");
    ASSERT_NE(stbi_write_png(path.c_str(), 1, 1, 3, bytes, 3), 0);
    PlaneGrid<Color3> grid;
    ASSERT_EQ(loadExemplar(path.c_str(), grid), 0);
    EXPECT_EQ(grid.texels[0].r, 0.0);
    EXPECT_EQ(grid.texels[0].g, 1.0);
    EXPECT_EQ(grid.texels[0].b, 128 / 255.0);
    std::remove(path.c_str());
}

TEST(LoadExemplar, MissingOrNonImageFileFailsAndLeavesTheGridEmpty)
{
    const std::string text = scratchPath("not_an_image.png");
    FILE* f = std::fopen(text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an image\n", f);
    std::fclose(f);
    // One path was never created; the other exists and has an image's name but holds text. Both
    // must give the same result.
    for (const std::string& path : {scratchPath("does_not_exist.png"), text}) {
        SCOPED_TRACE(path);
        PlaneGrid<SynthTexel> texels;
        EXPECT_EQ(loadExemplar(path.c_str(), texels), 1);
        // Width, height and texels have to agree on empty, so that a caller looping over the size
        // touches nothing.
        EXPECT_TRUE(texels.texels.empty());
        EXPECT_EQ(texels.width, 0);
        EXPECT_EQ(texels.height, 0);
        PlaneGrid<Color3> colors;
        EXPECT_EQ(loadExemplar(path.c_str(), colors), 1);
        EXPECT_TRUE(colors.texels.empty());
    }
    std::remove(text.c_str());
}

TEST(Grids, DownsampleOfFourByFourMeansEachBlock)
{
    PlaneGrid<Color3> source;
    // Sixteenths are exact in double, so the sums below carry no rounding error.
    initGrid(source, 4, 4, Color3{});
    for (int i = 0; i < 16; ++i)
        source.texels[i] = Color3{i / 16.0, 0.5, 1.0 - i / 16.0};
    PlaneGrid<Color3> half;
    downsampleGrid(source, half);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 2);
    // Block (0, 0) holds texels 0, 1, 4 and 5: 10 / 16 * 0.25 = 0.15625.
    EXPECT_EQ(half.texels[0].r, (((0 / 16.0 + 1 / 16.0) + 4 / 16.0) + 5 / 16.0) * 0.25);
    // Block (1, 0) holds source texels 2, 3, 6, 7; block (0, 1) holds 8, 9, 12, 13.
    EXPECT_EQ(half.texels[1].r, (((2 / 16.0 + 3 / 16.0) + 6 / 16.0) + 7 / 16.0) * 0.25);
    EXPECT_EQ(half.texels[2].r, (((8 / 16.0 + 9 / 16.0) + 12 / 16.0) + 13 / 16.0) * 0.25);
    // Block (1, 1) holds texels 10, 11, 14 and 15; blue falls as the index rises, giving (6 + 5 +
    // 2 + 1) / 16 * 0.25 = 0.21875.
    EXPECT_EQ(half.texels[3].b, (((1 - 10 / 16.0 + (1 - 11 / 16.0)) + (1 - 14 / 16.0)) + (1 - 15 / 16.0)) * 0.25);
    PlaneGrid<Color3> one;
    // Halving again uses the means just made, not the source.
    downsampleGrid(half, one);
    ASSERT_EQ(one.width, 1);
    ASSERT_EQ(one.height, 1);
    EXPECT_EQ(one.texels[0].r,
              (((half.texels[0].r + half.texels[1].r) + half.texels[2].r) + half.texels[3].r) * 0.25);
}

TEST(Grids, DownsampleClampsSamplesOfOddSizesToTheLastColumnAndRow)
{
    // Source texel (x, y) has red x and green y, so a clamped sample shows
    // as a repeated last column or row in the mean.
    struct Case {
        int width, height, halfWidth, halfHeight;
    };
    // Each half size is (n + 1) / 2, so 5 gives 3 and 1 stays 1. The cases cover odd widths, odd
    // heights, both, and grids one texel wide or high.
    for (const Case& c : {Case{3, 3, 2, 2}, Case{5, 1, 3, 1}, Case{1, 4, 1, 2}, Case{1, 1, 1, 1}, Case{6, 5, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        PlaneGrid<Color3> source;
        initGrid(source, c.width, c.height, Color3{});
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                source.texels[x + c.width * y] = Color3{double(x), double(y), 0.25};
        PlaneGrid<Color3> half;
        downsampleGrid(source, half);
        ASSERT_EQ(half.width, c.halfWidth);
        ASSERT_EQ(half.height, c.halfHeight);
        for (int y = 0; y < half.height; ++y) {
            for (int x = 0; x < half.width; ++x) {
                // For width 3 and x = 1 the samples are 2 and min(3, 2) = 2, so the red mean is 2.
                // Reading column 3 instead would run into the next row.
                const double x0 = 2 * x, x1 = std::min(2 * x + 1, c.width - 1);
                const double y0 = 2 * y, y1 = std::min(2 * y + 1, c.height - 1);
                const Color3& d = half.texels[x + half.width * y];
                // The terms follow the block's texels row by row: red alternates between the two
                // columns, while green changes only with the row.
                EXPECT_EQ(d.r, (x0 + x1 + x0 + x1) * 0.25) << x << "," << y;
                EXPECT_EQ(d.g, (y0 + y0 + y1 + y1) * 0.25) << x << "," << y;
                EXPECT_EQ(d.b, 0.25);
            }
        }
    }
}

TEST(Grids, DownsampledTexelsKeepTheDefaultMatch)
{
    PlaneGrid<SynthTexel> source;
    // The match 17 with distance 3.5 belongs to the finer level and must not be carried down. The
    // colour is uniform, so its mean is itself.
    initGrid(source, 4, 2, SynthTexel{Color3{0.5, 0.25, 1.0}, 17, 3.5});
    PlaneGrid<SynthTexel> half;
    downsampleGrid(source, half);
    ASSERT_EQ(half.texels.size(), 2u);
    for (const SynthTexel& t : half.texels) {
        EXPECT_EQ(t.index, -1);
        EXPECT_EQ(t.distance, 10000000.0);
        EXPECT_EQ(t.color.r, 0.5);
        EXPECT_EQ(t.color.g, 0.25);
        EXPECT_EQ(t.color.b, 1.0);
    }
}

TEST(Grids, PyramidOfSixtyFourByThirtyTwo)
{
    PlaneGrid<SynthTexel> levels[3];
    // The finest level sits at the highest index, and each coarser one is made from the level
    // above it, so the order of the two calls matters.
    initGrid(levels[2], 64, 32, defaultTexel);
    downsampleGrid(levels[2], levels[1]);
    downsampleGrid(levels[1], levels[0]);
    EXPECT_EQ(levels[1].width, 32);
    EXPECT_EQ(levels[1].height, 16);
    EXPECT_EQ(levels[0].width, 16);
    EXPECT_EQ(levels[0].height, 8);
    // 16 * 8 = 128, which makes 127 the last texel.
    EXPECT_EQ(levels[0].texels.size(), 128u);
    EXPECT_EQ(levels[0].texels[127].distance, 10000000.0);
}

TEST(Grids, CoarsestSizeIsTwoRoundedUpHalvings)
{
    // Rounding up happens at each halving: 25 gives 13 and then 7, 29 gives 15 and then 8. A
    // truncating n / 4 would give 6 and 7.
    const int cases[][2] = {{1, 1}, {2, 1}, {4, 1}, {5, 2}, {24, 6}, {25, 7}, {28, 7}, {29, 8}, {128, 32}};
    for (const auto& c : cases) {
        PlaneGrid<Color3> a, b, cgrid;
        initGrid(a, c[0], 1, Color3{});
        downsampleGrid(a, b);
        downsampleGrid(b, cgrid);
        // The size computed directly must equal the one two real halvings produce; otherwise code
        // that sizes a grid by one and fills it by the other would disagree.
        EXPECT_EQ(coarsestSize(c[0]), c[1]) << c[0];
        EXPECT_EQ(cgrid.width, c[1]) << c[0];
    }
}
