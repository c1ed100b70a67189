// Previews made by the built program and read back through the exemplar
// loader, checked against the voxels they must show.
#include "tool_fixture.h"

#include "weavetool.h"

#include <stb_image_write.h>


namespace {

struct Voxel {
    int32_t x, y, z;
};

// Panel p (0 x, 1 y, 2 z) of a slice picture at index k: the voxel that
// column c, row r must show.
Voxel slicePanelVoxel(int p, int32_t k, int32_t c, int32_t r)
{
    if (p == 0)
        return {k, c, r}; // columns +y, rows +z
    if (p == 1)
        return {r, k, c}; // columns +z, rows +x
    return {c, r, k};     // columns +x, rows +y
}

void expectSlices(const Picture& picture, int32_t n, int32_t k)
{
    ASSERT_EQ(picture.width, 3 * n + 4);
    ASSERT_EQ(picture.height, n);
    for (int p = 0; p < 3; ++p)
        for (int32_t r = 0; r < n; ++r)
            for (int32_t c = 0; c < n; ++c) {
                const Voxel v = slicePanelVoxel(p, k, c, r);
                EXPECT_EQ(picture.at(p * (n + 2) + c, r), lopsidedColor(v.x, v.y, v.z))
                    << "panel " << p << " column " << c << " row " << r;
            }
    for (int32_t r = 0; r < n; ++r)
        for (int32_t gap : {n, n + 1, 2 * n + 2, 2 * n + 3})
            EXPECT_EQ(picture.at(gap, r), kGrey) << "gap column " << gap;
}

} // namespace

TEST(Slices, EachPanelLiesAsItsExemplar)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(5));
    for (int32_t k : {0, 1, 4}) {
        const std::string out = dir + "/slices" + std::to_string(k) + ".png";
        const RunResult run = runTool({"slices", dir + "/v.vol", out, "--at", std::to_string(k)}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        Picture picture;
        ASSERT_TRUE(readPicture(out, picture));
        expectSlices(picture, 5, k);
    }
}

TEST(Slices, DefaultIndexIsTheMiddle)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(5));
    const RunResult run = runTool({"slices", dir + "/v.vol", dir + "/s.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture picture;
    ASSERT_TRUE(readPicture(dir + "/s.png", picture));
    expectSlices(picture, 5, 2);
}

TEST(Slices, RefusesAnIndexThatIsNotStrictlyDecimalOrOutsideTheVolume)
{
    const std::string dir = scratchDir();
    const std::string volume = dir + "/v.vol";
    writeBytes(volume, volumeFileBytes(5));
    struct Case {
        const char* k;
        const char* what;
    };
    for (const Case& c : {Case{"5", "is outside 0..4"}, Case{"-1", "is outside 0..4"},
                          Case{"99999999999", "is outside 0..4"}, Case{"-99999999999", "is outside 0..4"},
                          Case{"2x", "is not a decimal integer"}, Case{"", "is not a decimal integer"},
                          Case{" 1", "is not a decimal integer"}, Case{"1 ", "is not a decimal integer"},
                          Case{"+1", "is not a decimal integer"}, Case{"0x1", "is not a decimal integer"},
                          Case{"-", "is not a decimal integer"}}) {
        const RunResult run = runTool({"slices", volume, dir + "/s.png", "--at", c.k}, dir);
        EXPECT_EQ(run.status, 1) << "--at '" << c.k << "'";
        EXPECT_EQ(run.err, "weavetool: " + volume + ": --at " + c.k + " " + c.what + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/s.png")) << "--at '" << c.k << "'";
    }
}

// The size of a preview follows from the side in the header, so one too
// large for a PNG file is refused before the voxels are read (here they
// would not even fit in memory), with its true size.
TEST(Previews, TooLargeForAPngAreRefusedBeforeTheVoxelsAreRead)
{
    struct Case {
        const char* command;
        int32_t side;
        const char* size;
    };
    const std::string dir = scratchDir();
    const std::string volume = dir + "/big.vol", out = dir + "/o.png";
    for (const Case& c : {Case{"cube", 7200, "12471 x 14400"}, Case{"slices", 7800, "23404 x 7800"},
                          Case{"atlas", 600, "15000 x 14400"}}) {
        writeSparseVolume(volume, c.side);
        const RunResult run = runTool({c.command, volume, out}, dir, memoryLimitPrefix());
        EXPECT_EQ(run.status, 1) << c.command;
        EXPECT_EQ(run.err, "weavetool: " + out + ": a " + c.size + " preview is too large for a PNG file\n")
            << c.command;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.command;
    }
    std::filesystem::remove(volume);
}

// The cube test codes every voxel's position into its colour: red and
// green carry x and y in steps of 30, blue carries z, so any pixel tells
// which voxel it shows.
static Rgb positionColor(int32_t x, int32_t y, int32_t z)
{
    return Rgb{static_cast<uint8_t>(5 + 30 * x), static_cast<uint8_t>(5 + 30 * y), static_cast<uint8_t>(5 + 30 * z)};
}

static bool decodePosition(const Rgb& c, Voxel& v)
{
    if ((c.r - 5) % 30 || (c.g - 5) % 30 || (c.b - 5) % 30)
        return false;
    v = {(c.r - 5) / 30, (c.g - 5) / 30, (c.b - 5) / 30};
    return true;
}

TEST(Cube, ShowsTheTopFrontAndRightFacesInPlace)
{
    const int32_t n = 8;
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(n, positionColor));
    const RunResult run = runTool({"cube", dir + "/v.vol", dir + "/cube.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture picture;
    ASSERT_TRUE(readPicture(dir + "/cube.png", picture));
    ASSERT_EQ(picture.width, 14); // ceil(sqrt(3) 8)
    ASSERT_EQ(picture.height, 16);

    // Only outer voxels of the three visible faces appear.
    int shown = 0;
    for (int32_t r = 0; r < picture.height; ++r)
        for (int32_t c = 0; c < picture.width; ++c) {
            const Rgb p = picture.at(c, r);
            if (p == kGrey)
                continue;
            Voxel v{};
            ASSERT_TRUE(decodePosition(p, v)) << "pixel " << c << ", " << r << " is " << p;
            EXPECT_TRUE(v.x == n - 1 || v.y == 0 || v.z == n - 1) << "hidden voxel at pixel " << c << ", " << r;
            ++shown;
        }
    EXPECT_GT(shown, picture.width * picture.height / 2);

    // Pixels whose centres fall well inside a voxel of a face, from the far
    // corner of each face to the near one, on both sides of a half voxel
    // (so rounding instead of truncating fails too). With +x right and down
    // at 30 degrees, +y right and up, +z up, a point (x, y, z) of the cube
    // lands at column (x + y) sqrt(3) / 2, row (x - y) / 2 - z + 3 n / 2;
    // each comment gives the face coordinates of the pixel centre
    // (c + 0.5, r + 0.5), whose integer parts name the voxel.
    struct Expected {
        int32_t column, row;
        Voxel voxel;
    };
    const std::vector<Expected> expected = {
        // top, z = n: x, y
        {6, 0, {0, 7, 7}},   // 0.25, 7.25
        {7, 0, {0, 7, 7}},   // 0.83, 7.83
        {1, 3, {0, 1, 7}},   // 0.37, 1.37
        {12, 4, {7, 6, 7}},  // 7.72, 6.72
        {7, 7, {7, 0, 7}},   // 7.83, 0.83
        {8, 3, {4, 5, 7}},   // 4.41, 5.41
        // front, y = 0: x, z
        {0, 4, {0, 0, 7}},   // 0.58, 7.79
        {6, 8, {7, 0, 7}},   // 7.51, 7.25
        {0, 11, {0, 0, 0}},  // 0.58, 0.79
        {6, 15, {7, 0, 0}},  // 7.51, 0.25
        {1, 8, {1, 0, 4}},   // 1.73, 4.37
        // right, x = n: y, z
        {7, 8, {7, 0, 7}},   // 0.66, 7.17
        {13, 4, {7, 7, 7}},  // 7.59, 7.71
        {7, 15, {7, 0, 0}},  // 0.66, 0.17
        {13, 11, {7, 7, 0}}, // 7.59, 0.71
        {8, 11, {7, 1, 3}},  // 1.82, 3.59
    };
    for (const Expected& e : expected) {
        const Voxel& v = e.voxel;
        EXPECT_EQ(picture.at(e.column, e.row), positionColor(v.x, v.y, v.z))
            << "pixel " << e.column << ", " << e.row << " should show voxel " << v.x << ", " << v.y << ", " << v.z;
    }
    // The corners far from the view are background.
    EXPECT_EQ(picture.at(0, 0), kGrey);
    EXPECT_EQ(picture.at(0, picture.height - 1), kGrey);
    EXPECT_EQ(picture.at(picture.width - 1, 0), kGrey);
}

TEST(Atlas, GridSizesFollowTheSide)
{
    struct Case {
        int32_t side, columns, rows;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{2, 2, 1}, Case{3, 2, 2}, Case{4, 2, 2}, Case{5, 3, 2}, Case{9, 3, 3},
                          Case{10, 4, 3}, Case{64, 8, 8}, Case{65, 9, 8}}) {
        EXPECT_EQ(atlasColumns(c.side), c.columns) << "side " << c.side;
        EXPECT_EQ(atlasRows(c.side), c.rows) << "side " << c.side;
    }
}

TEST(Atlas, PlacesSliceKInCellKModColumns)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(5));
    const RunResult run = runTool({"atlas", dir + "/v.vol", dir + "/atlas.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("columns 3 rows 2\n"), std::string::npos) << run.out;
    Picture picture;
    ASSERT_TRUE(readPicture(dir + "/atlas.png", picture));
    ASSERT_EQ(picture.width, 15);
    ASSERT_EQ(picture.height, 10);
    for (int32_t z = 0; z < 6; ++z)
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                const Rgb p = picture.at((z % 3) * 5 + x, (z / 3) * 5 + y);
                EXPECT_EQ(p, z < 5 ? lopsidedColor(x, y, z) : kGrey) << x << ", " << y << " of cell " << z;
            }
}

static void appendPng(void* context, void* data, int size)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

TEST(Tile, RepeatsTheTextureTwoByTwo)
{
    // A 3 x 2 texture with no symmetry.
    const uint8_t texture[2][3][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {{9, 8, 7}, {60, 50, 40}, {1, 2, 3}}};
    std::vector<uint8_t> png;
    ASSERT_NE(stbi_write_png_to_func(appendPng, &png, 3, 2, 3, texture, 9), 0);
    const std::string dir = scratchDir();
    writeBytes(dir + "/t.png", png);
    const RunResult run = runTool({"tile", dir + "/t.png", dir + "/tiled.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture picture;
    ASSERT_TRUE(readPicture(dir + "/tiled.png", picture));
    ASSERT_EQ(picture.width, 6);
    ASSERT_EQ(picture.height, 4);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 6; ++c) {
            const uint8_t* t = texture[r % 2][c % 3];
            EXPECT_EQ(picture.at(c, r), (Rgb{t[0], t[1], t[2]})) << c << ", " << r;
        }
}

TEST(Tile, RefusesAFileThatIsNoImage)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(2));
    const RunResult run = runTool({"tile", dir + "/v.vol", dir + "/tiled.png"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "weavetool: " + dir + "/v.vol: not an image: no format the decoder reads\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/tiled.png"));
}

// Found by the exemplar fuzz target: the decoder accepts a PNM header of
// width or height 0, which the loader must refuse rather than hand an empty
// grid to the programs.
TEST(Tile, RefusesAnImageWithoutPixels)
{
    const std::string dir = scratchDir();
    const std::vector<std::string> headers = {"P6\n0 2\n255\n", "P6\n3 0\n255\n", "P6\n'5ANh[u\x82\x8f"};
    for (const std::string& header : headers) {
        writeBytes(dir + "/empty.ppm", std::vector<uint8_t>(header.begin(), header.end()));
        PlaneGrid<Color3> grid;
        EXPECT_EQ(loadExemplar((dir + "/empty.ppm").c_str(), grid), 1) << header;
        EXPECT_TRUE(grid.texels.empty() && grid.width == 0 && grid.height == 0) << header;
        const RunResult run = runTool({"tile", dir + "/empty.ppm", dir + "/tiled.png"}, dir);
        EXPECT_EQ(run.status, 1) << header;
        EXPECT_EQ(run.err.rfind("weavetool: " + dir + "/empty.ppm: cannot decode the image", 0), 0u) << run.err;
    }
}
