// Small fixtures shared by the sheetweave tests: grids whose colours name
// their coordinates (console capture and scratch directories come from
// test_support.h).
#pragma once

#include "sheetweave.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// Texel (x, y) of a width x height grid: red x / 16, green y / 16, blue
// (x + 3y) / 64, distinct per position and channel for grids up to 16 wide.
inline Color3 coordinateColor(int x, int y) { return Color3{x / 16.0, y / 16.0, (x + 3 * y) / 64.0}; }

inline PlaneGrid<SynthTexel> coordinateGrid(int width, int height)
{
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grid.texels[x + width * y].color = coordinateColor(x, y);
    return grid;
}

inline SynthTexel& at(PlaneGrid<SynthTexel>& grid, int x, int y) { return grid.texels[x + grid.width * y]; }

inline void expectSameColor(const Color3& actual, const Color3& expected, double tolerance)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

// Uniformly random colours, matches unset: every window of it is unique.
inline PlaneGrid<SynthTexel> randomColorGrid(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, width, height, defaultTexel);
    for (SynthTexel& t : grid.texels)
        t.color = Color3{u(rng), u(rng), u(rng)};
    return grid;
}
