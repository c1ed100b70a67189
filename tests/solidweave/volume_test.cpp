/*
 * Checks the in-memory operations on VolumeGrid: default filling, halving, copying a coarse volume
 * into a finer one, and random filling from three exemplars. Expected values are worked out
 * independently, either from colours that encode each voxel's coordinates or by replaying
 * std::rand from the same seed. That generator is process-wide state, so each random test seeds it
 * right before the call it examines. Colours are compared with exact equality, which is why the
 * inputs and the order of additions are chosen with care.
 */
#include "solid_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

// Index -1 with distance 10000000 is the state initVolume gives a match. The distance is a whole
// number that a double holds exactly, so == is reliable.
static bool isDefaultMatch(const SliceMatch& m) { return m.index == -1 && m.distance == 10000000.0; }

static bool isDefaultVoxel(const SynthVoxel& v)
{
    return v.color.r == 0.0 && v.color.g == 0.0 && v.color.b == 0.0 && isDefaultMatch(v.match[0]) &&
           isDefaultMatch(v.match[1]) && isDefaultMatch(v.match[2]);
}

// Colours that are exact binary fractions of the coordinates, so every
// sum of the box filter is exact whatever its order.
static Color3 coordinateColor(int32_t x, int32_t y, int32_t z)
{
    // Voxel (1, 2, 3) gets 0.015625, 0.03125 and 0.546875. The 0.5 added to blue keeps it distinct
    // from the other two channels even at equal coordinates.
    return Color3{x / 64.0, y / 64.0, z / 64.0 + 0.5};
}

static VolumeGrid coordinateVolume(int32_t side)
{
    return volumeOf(side, coordinateColor);
}

TEST(Volume, NewGridIsEmptyAndInitFillsDefaults)
{
    VolumeGrid v;
    EXPECT_EQ(v.side, 0);
    EXPECT_TRUE(v.voxels.empty());
    initVolume(v, 2);
    EXPECT_EQ(v.side, 2);
    ASSERT_EQ(v.voxels.size(), 8u);
    for (const SynthVoxel& voxel : v.voxels)
        EXPECT_TRUE(isDefaultVoxel(voxel));
}

TEST(Volume, DownsampleHalvesTheSideRoundingUp)
{
    // The new side is (side + 1) / 2, so 25 gives 13, and a side of 1 stays 1 instead of dropping
    // to 0.
    const struct {
        int32_t source, expected;
    } cases[] = {{64, 32}, {50, 25}, {25, 13}, {7, 4}, {2, 1}, {1, 1}};
    for (const auto& c : cases) {
        VolumeGrid source, destination;
        initVolume(source, c.source);
        downsampleVolume(source, destination);
        EXPECT_EQ(destination.side, c.expected) << c.source;
        EXPECT_EQ(destination.voxels.size(), static_cast<size_t>(c.expected) * c.expected * c.expected);
        // All-zero colours stay zero; matches are the defaults.
        EXPECT_TRUE(isDefaultVoxel(destination.voxels.back())) << c.source;
    }
}

TEST(Volume, DownsampleMeansEachBlockInItsOrder)
{
    VolumeGrid source = coordinateVolume(4);
    // Non-binary values in one voxel of the block make the order of the
    // eight additions visible in the last bits.
    const double odd[8] = {0.1, 0.7, 0.3, 0.9, 0.2, 0.6, 0.4, 0.8};
    int i = 0;
    // The loops cover x 2..3, y 0..1, z 2..3, the block behind destination voxel (1, 0, 1). With x
    // fastest, odd[0] lands at (2, 0, 2), odd[1] at (3, 0, 2) and odd[2] at (2, 1, 2).
    for (int z = 2; z < 4; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 2; x < 4; ++x)
                source.voxels[voxelIndex(4, x, y, z)].color.r = odd[i++];
    // Marks the source matches so that the last check can tell fresh defaults from copied ones.
    for (SynthVoxel& v : source.voxels)
        v.match[1] = SliceMatch{5, 0.5};
    VolumeGrid destination;
    downsampleVolume(source, destination);
    ASSERT_EQ(destination.side, 2);
    const SynthVoxel& d = destination.voxels[voxelIndex(2, 1, 0, 1)];
    // Floating-point addition is not associative, so this sum has to start from zero and take the
    // values in the same order as the filter. Scaling by 0.125 is exact and adds no further
    // rounding.
    double expected = 0.0;
    for (double v : odd)
        expected += v;
    EXPECT_EQ(d.color.r, expected * 0.125);
    EXPECT_EQ(d.color.g, (0 + 0 + 1 + 1 + 0 + 0 + 1 + 1) / 64.0 * 0.125);
    // Four voxels have z = 2 and four have z = 3: 20 / 64 * 0.125 + 0.5 = 0.5390625.
    EXPECT_EQ(d.color.b, (2 * 4 + 3 * 4) / 64.0 * 0.125 + 0.5);
    EXPECT_TRUE(isDefaultMatch(d.match[1]));
}

TEST(Volume, DownsampleOfOddSideClampsTheLastBlock)
{
    for (int32_t side : {3, 5}) {
        const VolumeGrid source = coordinateVolume(side);
        VolumeGrid destination;
        downsampleVolume(source, destination);
        const int32_t a = (side + 1) / 2;
        ASSERT_EQ(destination.side, a);
        for (int32_t z = 0; z < a; ++z) {
            for (int32_t y = 0; y < a; ++y) {
                for (int32_t x = 0; x < a; ++x) {
                    // Mean of the block with coordinates clamped to side - 1.
                    auto clampedMean = [&](int32_t c) {
                        // For side 3, c = 0 averages 0 and 1 to 0.5, while c = 1 averages 2 and
                        // the clamped 3, again 2, to 2. The last layer thus counts twice instead
                        // of being read past the end.
                        return (std::min(2 * c, side - 1) + std::min(2 * c + 1, side - 1)) / 2.0;
                    };
                    const Color3& got = destination.voxels[voxelIndex(a, x, y, z)].color;
                    // Each channel depends on one axis only, so the mean over eight voxels reduces
                    // to the mean of two coordinates on that axis.
                    EXPECT_EQ(got.r, clampedMean(x) / 64.0) << side << " " << x << y << z;
                    EXPECT_EQ(got.g, clampedMean(y) / 64.0) << side << " " << x << y << z;
                    EXPECT_EQ(got.b, clampedMean(z) / 64.0 + 0.5) << side << " " << x << y << z;
                }
            }
        }
    }
}

TEST(Volume, UpsampleCopiesTheParentColourAndKeepsMatches)
{
    // The parent of a fine voxel is each coordinate divided by 2, rounded down: (1, 23, 10) comes
    // from (0, 11, 5). The 13 to 25 cases cover an odd fine side, where the last coarse layer has
    // a single fine layer, 24 / 2 = 12.
    const struct {
        int32_t coarseSide, fineSide;
        int32_t fx, fy, fz;
        int32_t cx, cy, cz;
    } cases[] = {
        {2, 4, 3, 1, 2, 1, 0, 1},
        {2, 4, 0, 3, 1, 0, 1, 0},
        {13, 25, 24, 0, 24, 12, 0, 12},
        {13, 25, 1, 23, 10, 0, 11, 5},
    };
    for (const auto& c : cases) {
        const VolumeGrid coarse = coordinateVolume(c.coarseSide);
        VolumeGrid fine;
        // The fine grid needs its size before the call, since upsampleVolume fills in colours and
        // leaves side and matches as they are.
        initVolume(fine, c.fineSide);
        for (SynthVoxel& v : fine.voxels)
            v.match[2] = SliceMatch{3, 1.25};
        upsampleVolume(coarse, fine);
        ASSERT_EQ(fine.side, c.fineSide);
        const SynthVoxel& f = fine.voxels[voxelIndex(c.fineSide, c.fx, c.fy, c.fz)];
        const Color3 expected = coordinateColor(c.cx, c.cy, c.cz);
        EXPECT_EQ(f.color.r, expected.r);
        EXPECT_EQ(f.color.g, expected.g);
        EXPECT_EQ(f.color.b, expected.b);
        EXPECT_EQ(f.match[2].index, 3);
        EXPECT_EQ(f.match[2].distance, 1.25);
        EXPECT_TRUE(isDefaultMatch(f.match[0]));
    }
}

TEST(Volume, RandomInitializeCallsRandThreeTimesPerVoxel)
{
    const PlaneGrid<Color3> ex = makeExemplar(3, 2, 1), ey = makeExemplar(2, 5, 2), ez = makeExemplar(4, 1, 3);
    for (int32_t side : {1, 2, 3}) {
        const unsigned seed = 1234u + static_cast<unsigned>(side);
        std::srand(seed);
        const int calls = 3 * side * side * side;
        for (int i = 0; i < calls; ++i)
            std::rand();
        // The draw after the expected number of calls serves as a fingerprint of the generator's
        // state. For side 3 that is the 82nd value; one draw too many or too few would normally
        // bring up a different one.
        const int expectedNext = std::rand();

        VolumeGrid v;
        initVolume(v, side);
        // Seeding comes after initVolume, so that only the draws of randomInitializeVolume count.
        std::srand(seed);
        randomInitializeVolume(v, ex, ey, ez);
        EXPECT_EQ(std::rand(), expectedNext) << side;
    }
}

TEST(Volume, RandomInitializePicksExemplarThenRowThenColumn)
{
    // Three exemplars of different shapes and colours: a wrong order of the
    // three draws, or a swapped row and column, picks other texels.
    const PlaneGrid<Color3> exemplars[3] = {makeExemplar(3, 2, 1), makeExemplar(2, 5, 2), makeExemplar(4, 1, 3)};
    VolumeGrid v;
    initVolume(v, 3);
    // A marker that must survive, showing that random filling changes colours and not matches.
    for (SynthVoxel& voxel : v.voxels)
        voxel.match[0] = SliceMatch{7, 2.0};
    std::srand(99);
    randomInitializeVolume(v, exemplars[0], exemplars[1], exemplars[2]);

    std::srand(99);
    for (size_t i = 0; i < v.voxels.size(); ++i) {
        // Replays the three draws as separate statements because their order matters; within one
        // expression C++ would not fix the order of the calls. Voxels are visited in storage
        // order, as the filling must do.
        const PlaneGrid<Color3>& e = exemplars[std::rand() % 3];
        const int row = std::rand() % e.height;
        const int col = std::rand() % e.width;
        // Texels lie row by row: with width 2, row 3 and column 1 give index 7.
        const Color3& expected = e.texels[static_cast<size_t>(row) * e.width + col];
        EXPECT_EQ(v.voxels[i].color.r, expected.r) << i;
        EXPECT_EQ(v.voxels[i].color.g, expected.g) << i;
        EXPECT_EQ(v.voxels[i].color.b, expected.b) << i;
        EXPECT_EQ(v.voxels[i].match[0].index, 7);
    }
}

TEST(Volume, RandomInitializeFromOneTexelGivesThatColour)
{
    // Any draw modulo 1 is 0, so all choices end at the same texel and the result does not depend
    // on the seed.
    PlaneGrid<Color3> one;
    initGrid(one, 1, 1, Color3{0.25, 0.5, 0.75});
    VolumeGrid v;
    initVolume(v, 4);
    std::srand(5);
    randomInitializeVolume(v, one, one, one);
    for (const SynthVoxel& voxel : v.voxels) {
        EXPECT_EQ(voxel.color.r, 0.25);
        EXPECT_EQ(voxel.color.g, 0.5);
        EXPECT_EQ(voxel.color.b, 0.75);
    }
}
