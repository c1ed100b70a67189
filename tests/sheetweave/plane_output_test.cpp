/*
 * Checks how a plane grid becomes a PNG file: pixel order, the conversion of doubles to bytes, the
 * header, and what is left in the directory after success, overwriting or failure. The tests write
 * with writePlanePng into a fresh directory, read images back through stb_image, and remove the
 * directory at the end.
 */
#include "plane_fixtures.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace {

struct Decoded {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> bytes;
};

// Asking for 0 channels keeps the file's own count, so channels shows what was really written. A
// failed load leaves bytes empty.
Decoded decode(const std::string& path)
{
    Decoded d;
    unsigned char* p = stbi_load(path.c_str(), &d.width, &d.height, &d.channels, 0);
    if (p) {
        d.bytes.assign(p, p + static_cast<size_t>(d.width) * d.height * d.channels);
        stbi_image_free(p);
    }
    return d;
}

std::vector<unsigned char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts files and subdirectories directly inside dir; the {} is the end iterator.
size_t entries(const std::filesystem::path& dir)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST(WritePlanePng, WritesAnAsymmetricImageRowByRowWithTruncatedBytes)
{
    // A red "F" on blue, 6 wide and 5 high: any flip or transpose moves it.
    // Two texels hold values that show truncation and wrap-around.
    const char* rows[5] = {"FFFF..", "F.....", "FFF...", "F.....", "F...xy"};
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, 6, 5, defaultTexel);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            at(grid, x, y).color = rows[y][x] == 'F' ? Color3{1.0, 0.0, 0.0} : Color3{0.0, 0.0, 1.0};
    // Replaces the blue the loop gave this texel. Scaled by 255 and cut toward zero, 0.5 gives
    // 127, 0.999 gives 254 and -0.001 gives 0; rounding would give 128 and 255 for the first two.
    at(grid, 4, 4).color = Color3{0.5, 0.999, -0.001};
    // 1.5 scales to 382 and wraps to 382 - 256 = 126; -0.1 scales to -25 and wraps to 256 - 25 =
    // 231; NaN must give 0.
    at(grid, 5, 4).color = Color3{1.5, -0.1, std::numeric_limits<double>::quiet_NaN()};

    const std::filesystem::path dir = freshDirectory("plane_png");
    const std::string path = (dir / "f.png").string();
    ASSERT_TRUE(writePlanePng(grid, path.c_str()));

    const Decoded d = decode(path);
    ASSERT_EQ(d.width, 6);
    ASSERT_EQ(d.height, 5);
    ASSERT_EQ(d.channels, 3);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            const unsigned char* p = &d.bytes[3 * (x + 6 * y)];
            unsigned char expected[3] = {0, 0, 255};
            if (rows[y][x] == 'F')
                expected[0] = 255, expected[2] = 0;
            if (rows[y][x] == 'x')
                expected[0] = 127, expected[1] = 254, expected[2] = 0;
            if (rows[y][x] == 'y')
                expected[0] = 126, expected[1] = 231, expected[2] = 0;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(p[c], expected[c]) << x << "," << y << " channel " << c;
        }
    }
    // IHDR: 8 bits per channel, colour type 2 (RGB), not interlaced.
    const std::vector<unsigned char> file = fileBytes(path);
    // Signature (8 bytes), chunk length (4) and chunk name (4) come first, then width and height
    // (8), so the bit depth is byte 24.
    ASSERT_GT(file.size(), 29u);
    EXPECT_EQ(file[24], 8);
    EXPECT_EQ(file[25], 2);
    EXPECT_EQ(file[28], 0);
    std::filesystem::remove_all(dir);
}

TEST(WritePlanePng, GivesBackTheBytesOfALoadedExemplar)
{
    // As 7 is odd, the 768 bytes take each channel through all 256 values once. The writer
    // truncates, so a colour that scaled to just under its byte would come back one lower.
    std::vector<unsigned char> bytes(16 * 16 * 3);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 7) % 256);
    const std::filesystem::path dir = freshDirectory("plane_png_roundtrip");
    const std::string in = (dir / "in.png").string();
    const std::string out = (dir / "out.png").string();
    ASSERT_NE(stbi_write_png(in.c_str(), 16, 16, 3, bytes.data(), 16 * 3), 0);
    PlaneGrid<SynthTexel> grid;
    ASSERT_EQ(loadExemplar(in.c_str(), grid), 0);
    ASSERT_TRUE(writePlanePng(grid, out.c_str()));
    EXPECT_EQ(decode(out).bytes, bytes);
    std::filesystem::remove_all(dir);
}

TEST(WritePlanePng, RepeatedWritesLeaveOnlyTheLastImage)
{
    const std::filesystem::path dir = freshDirectory("plane_png_repeat");
    const std::string path = (dir / "out.png").string();
    PlaneGrid<SynthTexel> large;
    initGrid(large, 9, 4, SynthTexel{Color3{1.0, 0.0, 0.0}, -1, 0.0});
    PlaneGrid<SynthTexel> one;
    initGrid(one, 1, 1, SynthTexel{Color3{0.0, 1.0, 0.2}, -1, 0.0});
    // The larger image goes first, so remains of it under the smaller one would show.
    ASSERT_TRUE(writePlanePng(large, path.c_str()));
    ASSERT_TRUE(writePlanePng(one, path.c_str()));
    const Decoded d = decode(path);
    EXPECT_EQ(d.width, 1);
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.bytes, (std::vector<unsigned char>{0, 255, 51}));
    EXPECT_EQ(entries(dir), 1u) << "no temporary file may be left behind";
    std::filesystem::remove_all(dir);
}

TEST(WritePlanePng, FailsInAMissingDirectoryAndLeavesNothing)
{
    const std::filesystem::path dir = freshDirectory("plane_png_missing");
    const std::string path = (dir / "nowhere" / "out.png").string();
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, 2, 2, defaultTexel);
    // The directory "nowhere" does not exist. The count of 0 also shows that the writer did not
    // create it.
    EXPECT_FALSE(writePlanePng(grid, path.c_str()));
    EXPECT_EQ(entries(dir), 0u);
    std::filesystem::remove_all(dir);
}
