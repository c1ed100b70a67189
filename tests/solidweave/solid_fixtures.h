// Small fixtures shared by the solidweave tests: asymmetric colour grids,
// PNG files made from them, and a scratch directory per test.
#pragma once

#include "solidweave.h"
#include "test_support.h"

#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Colours that are k / 255.0 for bytes k, different in every texel and
// channel, so flips, transposes and channel swaps show.
inline PlaneGrid<Color3> makeExemplar(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 rng(seed);
    PlaneGrid<Color3> grid;
    initGrid(grid, width, height, Color3{});
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            grid.texels[x + static_cast<size_t>(width) * y] =
                Color3{(x * 255 / width) / 255.0, (y * 255 / height) / 255.0, static_cast<double>(rng() % 256) / 255.0};
    return grid;
}

inline bool writePng(const std::string& path, const PlaneGrid<Color3>& grid)
{
    std::vector<unsigned char> bytes;
    for (const Color3& c : grid.texels) {
        bytes.push_back(static_cast<unsigned char>(c.r * 255.0 + 0.5));
        bytes.push_back(static_cast<unsigned char>(c.g * 255.0 + 0.5));
        bytes.push_back(static_cast<unsigned char>(c.b * 255.0 + 0.5));
    }
    return stbi_write_png(path.c_str(), grid.width, grid.height, 3, bytes.data(), grid.width * 3) != 0;
}

inline std::vector<unsigned char> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int32_t readInt32(const std::vector<unsigned char>& bytes, size_t offset)
{
    const uint32_t v = uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
                       uint32_t{bytes[offset + 3]} << 24;
    return static_cast<int32_t>(v);
}

// A volume of `side` whose voxel (x, y, z) has the colour color(x, y, z).
template <typename ColorOf>
VolumeGrid volumeOf(int32_t side, ColorOf color)
{
    VolumeGrid v;
    initVolume(v, side);
    for (int32_t z = 0; z < side; ++z)
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x)
                v.voxels[voxelIndex(side, x, y, z)].color = color(x, y, z);
    return v;
}

// A volume of side n with random colours in [0, 1].
inline VolumeGrid randomVolume(int32_t side, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    VolumeGrid v;
    initVolume(v, side);
    for (SynthVoxel& voxel : v.voxels)
        voxel.color = Color3{unit(rng), unit(rng), unit(rng)};
    return v;
}

inline Neighborhood uniformWindow(Color3 c)
{
    Neighborhood w;
    for (Color3& e : w.colors)
        e = c;
    return w;
}

// The sharp step's view of three exemplar levels and their triple table,
// for tests that call its pieces directly (no histograms). The exemplars
// must outlive it; it stays where it is made, since level points at table.
struct SharpLevelOf {
    TripleTable table;
    SharpSolidLevel level{};
    explicit SharpLevelOf(const PlaneGrid<Color3> (&exemplars)[3])
    {
        const PlaneGrid<Color3>* levels[3] = {&exemplars[0], &exemplars[1], &exemplars[2]};
        table = buildTripleTable(levels);
        for (int a = 0; a < 3; ++a)
            level.exemplars[a] = &exemplars[a];
        level.table = &table;
    }
    SharpLevelOf(const SharpLevelOf&) = delete;
    SharpLevelOf& operator=(const SharpLevelOf&) = delete;
};

// Three different real exemplars at half size, one per axis (stone, rockmoss,
// brick), so that a search paired with the wrong axis or set changes the
// result. False when one cannot be loaded.
inline bool loadHalfSizeExemplars(PlaneGrid<Color3> exemplars[3])
{
    const char* names[3] = {"/stone_64.png", "/rockmoss_64.png", "/brick_64.png"};
    for (int a = 0; a < 3; ++a) {
        PlaneGrid<Color3> full;
        if (loadExemplar((std::string(WEAVE_EXAMPLES_DIR) + names[a]).c_str(), full) != 0)
            return false;
        exemplars[a] = PlaneGrid<Color3>{};
        downsampleGrid(full, exemplars[a]);
    }
    return true;
}
