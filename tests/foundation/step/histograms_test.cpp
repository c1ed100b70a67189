/*
 * Pins down how colour values in 0..1 are sorted into sixteen equal bins and how bin counts become
 * shares. The mapping is checked first, since the later expected counts rest on it. Grids of
 * texels are then counted by the bulk builder, and its result serves as the reference for a
 * running histogram fed one value at a time through the atomic calls.
 */
#include "histograms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(HistogramBin, MapsBoundariesAndOutOfRangeValues)
{
    // Each bin is 1/16 wide and owns its lower edge: 0.5 * 16 = 8 gives bin 8, while the largest
    // double below 0.0625 stays in bin 0. Out-of-range values go to the end bins, and NaN must
    // land in 15.
    const struct {
        double value;
        int bin;
    } cases[] = {
        {0.0, 0},
        {0.0625, 1},
        {std::nextafter(0.0625, 0.0), 0},
        {0.5, 8},
        {std::nextafter(0.9375, 0.0), 14},
        {0.9375, 15},
        {1.0, 15},
        {-0.5, 0},
        {-0.0, 0},
        {2.0, 15},
        {std::numeric_limits<double>::infinity(), 15},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(histogramBin(c.value), c.bin) << c.value;
}

TEST(BuildHistograms, CountsEachChannelAndNeverClears)
{
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, 2, 2, defaultTexel);
    // Red white, green black, blue spread over four bins.
    const double blues[4] = {0.0, 0.3, 0.3, 0.99};
    // 0.3 * 16 = 4.8, so two texels share blue bin 4.
    for (int i = 0; i < 4; ++i)
        grid.texels[i].color = Color3{1.0, 0.0, blues[i]};
    ColorHistogram red, green, blue;
    buildHistograms(grid, red, green, blue);
    EXPECT_EQ(red.bins[15], 4);
    EXPECT_EQ(red.total, 4);
    EXPECT_EQ(green.bins[0], 4);
    EXPECT_EQ(green.total, 4);
    EXPECT_EQ(blue.bins[0], 1);
    EXPECT_EQ(blue.bins[4], 2);
    EXPECT_EQ(blue.bins[15], 1);
    EXPECT_EQ(blue.total, 4);

    // Counts accumulate across calls, so a second pass over the same four texels doubles
    // everything; a fresh count needs fresh histograms.
    buildHistograms(grid, red, green, blue);
    EXPECT_EQ(red.bins[15], 8);
    EXPECT_EQ(green.bins[0], 8);
    EXPECT_EQ(blue.bins[4], 4);
    EXPECT_EQ(blue.total, 8);
    int sum = 0;
    for (int b = 0; b < kHistogramBins; ++b)
        sum += blue.bins[b];
    EXPECT_EQ(sum, blue.total);
}

TEST(BinFrequency, IsTheShareOfABinAndZeroWhenEmpty)
{
    // With a total of zero the share must be 0, not the NaN of 0/0.
    ColorHistogram empty;
    for (int b = 0; b < kHistogramBins; ++b) {
        EXPECT_EQ(binFrequency(empty, b), 0.0);
        EXPECT_EQ(binFrequencyAtomic(empty, b), 0.0);
    }
    ColorHistogram h;
    h.bins[15] = 1;
    h.bins[3] = 3;
    // Bins filled by hand leave the total untouched, and it is the divisor: 1/4 and 3/4.
    h.total = 4;
    EXPECT_EQ(binFrequency(h, 15), 0.25);
    EXPECT_EQ(binFrequency(h, 3), 0.75);
    EXPECT_EQ(binFrequency(h, 0), 0.0);
}

TEST(BinFrequency, AtomicUpdatesCountLikeThePlainBuilder)
{
    PlaneGrid<Color3> grid;
    initGrid(grid, 3, 1, Color3{});
    // 1.5 and -1.0 are counted in the end bins rather than dropped, which keeps every total at 3.
    grid.texels[0] = Color3{0.1, 0.7, 1.5};
    grid.texels[1] = Color3{0.1, 0.2, -1.0};
    grid.texels[2] = Color3{0.95, 0.7, 0.5};
    ColorHistogram red, green, blue;
    buildHistograms(grid, red, green, blue);
    ColorHistogram running[3];
    for (const Color3& c : grid.texels) {
        addValueAtomic(running[0], c.r);
        addValueAtomic(running[1], c.g);
        addValueAtomic(running[2], c.b);
    }
    const ColorHistogram* plain[3] = {&red, &green, &blue};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(running[c].total, 3);
        for (int b = 0; b < kHistogramBins; ++b) {
            EXPECT_EQ(running[c].bins[b], plain[c]->bins[b]) << c << " " << b;
            EXPECT_EQ(binFrequencyAtomic(running[c], b), binFrequency(*plain[c], b));
        }
    }
}
