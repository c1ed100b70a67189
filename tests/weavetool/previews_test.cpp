// Previews made by the built program and read back through the exemplar
// loader, checked against the voxels they must show.
#include "tool_fixture.h"

#include "weavetool.h"

#include <stb_image_write.h>

#include <cmath>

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

TEST(Slices, RefusesAnIndexOutsideTheVolume)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(5));
    for (const char* k : {"5", "-1", "2x", "", "99999999999"}) {
        const RunResult run = runTool({"slices", dir + "/v.vol", dir + "/s.png", "--at", k}, dir);
        EXPECT_EQ(run.status, 1) << "--at " << k;
        EXPECT_NE(run.err.find("weavetool: "), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/s.png")) << "--at " << k;
    }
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

// Where the view puts a point of the cube: +x right and down at 30 degrees,
// +y right and up at 30 degrees, +z straight up; the far top corner
// (0, n, n) at the top edge, the near bottom corner (n, 0, 0) at the bottom.
static void projectPoint(double x, double y, double z, int32_t n, int32_t& column, int32_t& row)
{
    column = static_cast<int32_t>(std::floor((x + y) * std::cos(M_PI / 6)));
    row = static_cast<int32_t>(std::floor((x - y) * std::sin(M_PI / 6) - z + 1.5 * n));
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

    // Points well inside each face land on the voxel under them (within one
    // voxel, the sampling is nearest), so a flipped or swapped face fails.
    struct FacePoint {
        const char* face;
        double x, y, z;
    };
    std::vector<FacePoint> points;
    for (double a : {1.5, 6.5})
        for (double b : {1.5, 6.5}) {
            points.push_back({"top", a, b, n - 0.01});
            points.push_back({"front", a, 0.01, b});
            points.push_back({"right", n - 0.01, a, b});
        }
    for (const FacePoint& f : points) {
        int32_t c = 0, r = 0;
        projectPoint(f.x, f.y, f.z, n, c, r);
        Voxel v{};
        ASSERT_TRUE(decodePosition(picture.at(c, r), v)) << f.face << " pixel " << c << ", " << r;
        EXPECT_LE(std::abs(v.x - static_cast<int32_t>(f.x)), 1) << f.face << " at " << f.x << ", " << f.y << ", " << f.z;
        EXPECT_LE(std::abs(v.y - static_cast<int32_t>(f.y)), 1) << f.face << " at " << f.x << ", " << f.y << ", " << f.z;
        EXPECT_LE(std::abs(v.z - static_cast<int32_t>(f.z)), 1) << f.face << " at " << f.x << ", " << f.y << ", " << f.z;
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
    EXPECT_EQ(run.err, "weavetool: " + dir + "/v.vol: cannot decode the image\n");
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
        EXPECT_EQ(run.err, "weavetool: " + dir + "/empty.ppm: cannot decode the image\n") << header;
    }
}
