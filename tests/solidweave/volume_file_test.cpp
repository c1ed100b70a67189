/*
 * Pins down, byte by byte, what writeVolumeFile puts on disk: a 4096-byte header, then three
 * colour bytes per voxel. The tests build a VolumeGrid in memory, write it into a directory of
 * their own, read the file back with readFileBytes and compare fixed offsets. The fixture makes
 * that directory before the test body and deletes it with its contents afterwards. Size checks are
 * fatal and come first, because the comparisons after them index the vector without bounds checks.
 */
#include "solid_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

class VolumeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = freshTestDirectory("solidweave").string();
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to write to
        // paths such as "/out.vol" at the file system root.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

static VolumeGrid volumeOfColor(int32_t side, Color3 c)
{
    VolumeGrid v;
    initVolume(v, side);
    for (SynthVoxel& voxel : v.voxels)
        voxel.color = c;
    return v;
}

TEST_F(VolumeFile, HeaderFieldsAtTheirOffsets)
{
    const std::string path = dir + "/out.vol";
    ASSERT_TRUE(writeVolumeFile(path.c_str(), volumeOfColor(16, Color3{})));
    const std::vector<unsigned char> bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u + 3u * 16 * 16 * 16);
    EXPECT_EQ(std::memcmp(bytes.data(), "VOLU", 4), 0);
    // Multi-byte fields are spelled out as single bytes, lowest first, so the check does not
    // depend on the byte order of the machine. The last entry spans two adjacent 32-bit values, 3
    // at 272 and 1 at 276.
    const struct {
        size_t offset;
        std::vector<unsigned char> expected;
    } fields[] = {
        {4, {4, 0, 0, 0}},
        {264, {1, 0, 0, 0}},
        {268, {16, 0, 0, 0}},
        {272, {3, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& f : fields)
        for (size_t i = 0; i < f.expected.size(); ++i)
            EXPECT_EQ(bytes[f.offset + i], f.expected[i]) << "offset " << f.offset + i;
    // Name field: the path, then zeros to the end of the field.
    ASSERT_LT(path.size(), 255u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[8]), path.size()), path);
    // The name field covers bytes 8 to 263, 256 in all, so a path shorter than 255 bytes leaves at
    // least two zeros to check.
    for (size_t i = 8 + path.size(); i < 264; ++i)
        EXPECT_EQ(bytes[i], 0) << "offset " << i;
    // A fatal check stops at the first stray byte instead of reporting up to 3816 of them.
    for (size_t i = 280; i < 4096; ++i)
        ASSERT_EQ(bytes[i], 0) << "offset " << i;
}

TEST_F(VolumeFile, SideAboveOneByteIsLittleEndian)
{
    const std::string path = dir + "/big.vol";
    VolumeGrid v;
    v.side = 0x0102; // the header takes side from the field, the payload from the voxels
    ASSERT_TRUE(writeVolumeFile(path.c_str(), v));
    const std::vector<unsigned char> bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(readInt32(bytes, 268), 0x0102);
    // 0x0102 is 258 = 1 * 256 + 2. Looking at the two bytes directly fixes their order without
    // relying on readInt32.
    EXPECT_EQ(bytes[268], 0x02);
    EXPECT_EQ(bytes[269], 0x01);
}

TEST_F(VolumeFile, PayloadRunsXFastestThenYThenZInRgbOrder)
{
    // Voxel (x, y, z) of a side-2 volume carries bytes 30k, 30k + 1, 30k + 2
    // with k = x + 2y + 4z: a swapped axis or channel moves them.
    VolumeGrid v;
    initVolume(v, 2);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                // The largest value is 30 * 7 + 2 = 212, so each one fits a byte and no two
                // channels share one. Voxel (1, 0, 1) has k = 5 and must give 150, 151, 152 from
                // offset 4096 + 15.
                const int k = x + 2 * y + 4 * z;
                v.voxels[voxelIndex(2, x, y, z)].color =
                    Color3{(30 * k) / 255.0, (30 * k + 1) / 255.0, (30 * k + 2) / 255.0};
            }
    const std::string path = dir + "/order.vol";
    ASSERT_TRUE(writeVolumeFile(path.c_str(), v));
    const std::vector<unsigned char> bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u + 24u);
    for (int k = 0; k < 8; ++k)
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_EQ(bytes[4096 + 3 * k + channel], 30 * k + channel) << "voxel " << k << " channel " << channel;
}

TEST_F(VolumeFile, ChannelsBecomeTruncatedLowBytes)
{
    // The expected byte is value * 255 cut toward zero, then its low eight bits: 0.999 gives
    // 254.745 and 254, 1.5 gives 382 and 382 - 256 = 126, -0.1 gives -25 and 231. NaN and 1e300
    // have no integer counterpart in range and must come out as 0.
    const struct {
        double value;
        unsigned char expected;
    } cases[] = {{0.0, 0}, {0.999, 254}, {1.0, 255}, {0.5, 127}, {NAN, 0}, {1.5, 126}, {-0.1, 231}, {1e300, 0}};
    VolumeGrid v;
    initVolume(v, 2); // 8 voxels, the red channel of each holds one case
    for (size_t i = 0; i < 8; ++i)
        v.voxels[i].color = Color3{cases[i].value, 0.0, 1.0};
    const std::string path = dir + "/bytes.vol";
    ASSERT_TRUE(writeVolumeFile(path.c_str(), v));
    const std::vector<unsigned char> bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u + 24u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(bytes[4096 + 3 * i], cases[i].expected) << cases[i].value;
        // Green and blue are constant, so a red value out of range that spilled into its
        // neighbours would show here.
        EXPECT_EQ(bytes[4096 + 3 * i + 1], 0);
        EXPECT_EQ(bytes[4096 + 3 * i + 2], 255);
    }
}

TEST_F(VolumeFile, EachWriteReplacesTheWholeFile)
{
    const std::string path = dir + "/levels.vol";
    // The sides grow and then shrink on one path. The last file has 4099 bytes after one of 4288,
    // so a write that did not cut the old content would fail the size check.
    const struct {
        int32_t side;
        double red;
        unsigned char redByte;
    } writes[] = {{2, 1.0, 255}, {4, 0.5, 127}, {1, 0.0, 0}};
    for (const auto& w : writes) {
        ASSERT_TRUE(writeVolumeFile(path.c_str(), volumeOfColor(w.side, Color3{w.red, 0, 0})));
        const std::vector<unsigned char> bytes = readFileBytes(path);
        const size_t n = static_cast<size_t>(w.side);
        ASSERT_EQ(bytes.size(), 4096u + 3 * n * n * n) << w.side;
        EXPECT_EQ(readInt32(bytes, 268), w.side);
        EXPECT_EQ(bytes.back(), 0);
        EXPECT_EQ(bytes[bytes.size() - 3], w.redByte);
    }
    // No temporary file is left next to it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(VolumeFile, LongPathIsStoredCutTo255Bytes)
{
    // Two components, each well below the file system's name limit.
    std::string path = dir + "/" + std::string(150, 'd') + "/";
    // The run of n fills the path to exactly 300 bytes: a 50-byte dir gives 202 bytes so far and
    // 94 letters. The subtraction is unsigned, so dir may have at most 144 bytes.
    path += std::string(300 - path.size() - 4, 'n') + ".vol";
    ASSERT_EQ(path.size(), 300u);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writeVolumeFile(path.c_str(), volumeOfColor(1, Color3{})));
    const std::vector<unsigned char> bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u + 3u);
    // The file was opened under its full 300-byte path; only the copy in the header is cut.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[8]), 255), path.substr(0, 255));
    // Byte 263, the last of the field, stays zero as terminator, and the field that follows at 264
    // is untouched.
    EXPECT_EQ(bytes[8 + 255], 0);
    EXPECT_EQ(bytes[264], 1);
}

TEST_F(VolumeFile, UnwritablePathReportsFailure)
{
    // The parent directory is deliberately not created, and the writer must not create it either.
    const std::string path = dir + "/missing/out.vol";
    EXPECT_FALSE(writeVolumeFile(path.c_str(), volumeOfColor(2, Color3{})));
    EXPECT_FALSE(std::filesystem::exists(path));
}
