/*
 * Checks the per-channel mean and range of a volume twice on the same eight voxels: first straight
 * from computeChannelStats, then through the info command's printed text. Both tests build their
 * bytes with volumeFileBytes and eightVoxelColor, so the hand-computed figures serve both.
 */
#include "tool_fixture.h"

#include "weavetool.h"

// Eight voxels with hand-computed figures: red sums to 465 with one
// extreme, green is constant, blue runs 1 to 8.
static const Rgb kEightVoxels[8] = {{0, 7, 1},  {10, 7, 2}, {20, 7, 3}, {30, 7, 4},
                                    {40, 7, 5}, {50, 7, 6}, {60, 7, 7}, {255, 7, 8}};

// x runs fastest, then y, then z: (1, 0, 1) gives index 1 + 2 * (0 + 2) = 5, the colour {50, 7,
// 6}.
static Rgb eightVoxelColor(int32_t x, int32_t y, int32_t z) { return kEightVoxels[x + 2 * (y + 2 * z)]; }

TEST(VolumeStats, MeanAndRangePerChannel)
{
    Volume volume;
    volume.side = 2;
    const std::vector<uint8_t> bytes = volumeFileBytes(2, eightVoxelColor);
    // The volume holds voxels only, so the 4096 header bytes are skipped.
    volume.rgb.assign(bytes.begin() + 4096, bytes.end());
    ChannelStats stats[3];
    computeChannelStats(volume, stats);
    // 465 / 8 is exact in binary, so plain equality holds.
    EXPECT_EQ(stats[0].mean, 58.125);
    EXPECT_EQ(stats[0].minimum, 0);
    EXPECT_EQ(stats[0].maximum, 255);
    EXPECT_EQ(stats[1].mean, 7.0);
    EXPECT_EQ(stats[1].minimum, 7);
    EXPECT_EQ(stats[1].maximum, 7);
    EXPECT_EQ(stats[2].mean, 4.5);
    EXPECT_EQ(stats[2].minimum, 1);
    EXPECT_EQ(stats[2].maximum, 8);
}

TEST(VolumeStats, InfoPrintsSideCountSizeAndChannels)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/eight.vol", volumeFileBytes(2, eightVoxelColor));
    const RunResult run = runTool({"info", dir + "/eight.vol"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {"side 2\n", "voxels 8\n", "file size 4120 bytes\n", "red mean 58.125 range 0..255\n",
                             "green mean 7.000 range 7..7\n", "blue mean 4.500 range 1..8\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " missing from:\n" << run.out;
}
