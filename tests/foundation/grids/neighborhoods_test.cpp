/*
 * Checks the 7 x 7 windows taken from texel grids, the distance between two windows, the set of
 * all windows inside a level, and the index tables that lead from a set entry back to its texels.
 * Most grids encode each texel's position in its colour, so a wrong index shows up as a wrong
 * coordinate. Element e of a window lies at column e % 7 and row e / 7, and the tests lean on that
 * layout throughout.
 */
#include "neighborhoods.h"
#include "ordered_proposals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Texel (x, y) holds red x / 64 and green y / 64, so every element of a
// window names the texel it came from.
PlaneGrid<SynthTexel> coordinateGrid(int width, int height)
{
    // Dividing by 64 is exact in double, so the coordinates can be compared with ==.
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grid.texels[x + width * y].color = Color3{x / 64.0, y / 64.0, 0.5};
    return grid;
}

// x and y are grid coordinates after any wrapping, not offsets from the window's centre.
void expectFrom(const Neighborhood& w, int element, int x, int y)
{
    EXPECT_EQ(w.colors[element].r, x / 64.0) << "element " << element;
    EXPECT_EQ(w.colors[element].g, y / 64.0) << "element " << element;
}

// The braces fix the order of the three draws as red, green, blue, so a window depends only on the
// generator's state.
Neighborhood randomWindow(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Neighborhood w;
    for (Color3& c : w.colors)
        c = Color3{u(rng), u(rng), u(rng)};
    return w;
}

} // namespace

TEST(ExtractWindow, WrapsAtEveryBorderOfATenByTenGrid)
{
    const PlaneGrid<SynthTexel> grid = coordinateGrid(10, 10);
    const Neighborhood atOrigin = extractWindow(grid, 0, 0);
    // Element 0 has the offset (-3, -3), and -3 wraps to 7 on a side of 10. Element 24 is the
    // centre, 3 * 7 + 3.
    expectFrom(atOrigin, 0, 7, 7);
    expectFrom(atOrigin, 24, 0, 0);
    expectFrom(atOrigin, 48, 3, 3);
    expectFrom(atOrigin, 6, 3, 7);  // offset (3, -3)
    expectFrom(atOrigin, 42, 7, 3); // offset (-3, 3)
    const Neighborhood atCorner = extractWindow(grid, 9, 9);
    // Element 48 has the offset (3, 3): 9 + 3 = 12 wraps to 2.
    expectFrom(atCorner, 48, 2, 2);
    expectFrom(atCorner, 0, 6, 6);
    const Neighborhood inside = extractWindow(grid, 5, 4);
    expectFrom(inside, 0, 2, 1);
    expectFrom(inside, 1, 3, 1); // x runs fastest
    expectFrom(inside, 7, 2, 2);
}

TEST(ExtractWindow, RepeatsTexelsOnGridsSmallerThanTheWindow)
{
    struct Case {
        int width, height, x, y;
    };
    // Here an offset can pass the border more than once, so adding the size a single time is not
    // enough: on a side of 1, the offset -3 needs three turns.
    for (const Case& c : {Case{5, 3, 0, 0}, Case{5, 3, 4, 2}, Case{1, 1, 0, 0}, Case{1, 9, 0, 8}, Case{2, 7, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
        const PlaneGrid<SynthTexel> grid = coordinateGrid(c.width, c.height);
        const Neighborhood w = extractWindow(grid, c.x, c.y);
        // In C++ the remainder takes the sign of the dividend, hence the added size and second
        // remainder: -3 on a side of 5 gives -3, then 2, then 2.
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                expectFrom(w, (dy + 3) * 7 + (dx + 3), ((c.x + dx) % c.width + c.width) % c.width,
                           ((c.y + dy) % c.height + c.height) % c.height);
    }
}

TEST(WindowDistance, IsZeroForEqualWindowsAndSymmetric)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 20; ++i) {
        const Neighborhood a = randomWindow(rng);
        const Neighborhood b = randomWindow(rng);
        EXPECT_EQ(windowDistance(a, a), 0.0);
        // Symmetry is exact, not approximate: swapping the windows only flips the sign of each
        // difference, and squaring removes it.
        EXPECT_EQ(windowDistance(a, b), windowDistance(b, a));
        EXPECT_GT(windowDistance(a, b), 0.0);
    }
}

TEST(WindowDistance, CountsEveryElementAndChannelEqually)
{
    Neighborhood black, white;
    for (Color3& c : white.colors)
        c = Color3{1.0, 1.0, 1.0};
    // 49 elements times 3 channels, each with a squared difference of 1. This also needs a fresh
    // Neighborhood to start out black.
    EXPECT_EQ(windowDistance(black, white), 147.0);
    // First, centre and last element: a weight that depended on the distance from the centre would
    // make these differ.
    for (int e : {0, 24, 48}) {
        Neighborhood one;
        one.colors[e] = Color3{0.5, 0.25, 0.125};
        EXPECT_EQ(windowDistance(black, one), 0.25 + 0.0625 + 0.015625) << e;
    }
}

TEST(WindowDistance, NaNInEitherWindowGivesNaN)
{
    std::mt19937 rng(9);
    const Neighborhood a = randomWindow(rng);
    Neighborhood b = randomWindow(rng);
    // One bad channel must reach the result, so a sum that skipped it, or a shortcut returning 0
    // for a window compared with itself, would fail below.
    b.colors[31].g = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(windowDistance(a, b)));
    EXPECT_TRUE(std::isnan(windowDistance(b, a)));
    EXPECT_TRUE(std::isnan(windowDistance(b, b)));
}

TEST(NeighborhoodSet, HoldsInteriorWindowsInRowOrder)
{
    struct Case {
        int width, height;
        size_t size;
    };
    // A window fits at (w - 6) * (h - 6) centres, so 10 x 9 gives 4 * 3 = 12. A side shorter than
    // 7 gives an empty set; windows are not wrapped here.
    for (const Case& c : {Case{7, 7, 1}, Case{8, 7, 2}, Case{7, 8, 2}, Case{10, 9, 12}, Case{6, 20, 0},
                          Case{20, 6, 0}, Case{1, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const PlaneGrid<SynthTexel> level = coordinateGrid(c.width, c.height);
        const NeighborhoodSet set = buildNeighborhoodSet(level);
        ASSERT_EQ(set.size(), c.size);
        for (size_t k = 0; k < set.size(); ++k) {
            // Entry k is centred at (3 + k mod (w - 6), 3 + k div (w - 6)).
            const int cx = 3 + static_cast<int>(k) % (c.width - 6);
            // In the 10 x 9 level there are 4 entries a row, so entry 5 is centred at (4, 4).
            const int cy = 3 + static_cast<int>(k) / (c.width - 6);
            expectFrom(set[k], 24, cx, cy);
            expectFrom(set[k], 0, cx - 3, cy - 3);
            expectFrom(set[k], 48, cx + 3, cy + 3);
            // Every element as the window around that centre has it.
            const Neighborhood around = extractWindow(level, cx, cy);
            // Interior windows cross no border, so the wrapping extraction must agree with them.
            // The comparison is bit for bit, stricter than ==.
            EXPECT_EQ(std::memcmp(&set[k], &around, sizeof around), 0) << "entry " << k;
        }
    }
}

TEST(NeighborhoodSet, SevenBySevenLevelGivesTheWholeLevel)
{
    const PlaneGrid<SynthTexel> level = coordinateGrid(7, 7);
    const NeighborhoodSet set = buildNeighborhoodSet(level);
    ASSERT_EQ(set.size(), 1u);
    // Only one centre fits, (3, 3), so window elements and level texels have the same numbering.
    for (int e = 0; e < 49; ++e)
        expectFrom(set[0], e, e % 7, e / 7);
}

TEST(SetTexels, EveryEntryElementIsItsLevelTexel)
{
    // Wider than high, higher than wide, one entry, one row of entries: a
    // swapped row and column, or a corner off by the window radius, reads
    // another texel of these random levels. The same holds for the
    // optimisation step's palettes of the set, from its level and from its
    // windows, side by side in one palette (a section need not start at 0),
    // each colour with a leading 1 and its bins.
    struct Shape {
        int32_t width, height;
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Shape shape : {Shape{12, 9}, Shape{8, 13}, Shape{7, 7}, Shape{10, 7}}) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
        PlaneGrid<Color3> level;
        initGrid(level, shape.width, shape.height, Color3{});
        for (Color3& c : level.texels)
            c = Color3{unit(rng), unit(rng), unit(rng)};
        const NeighborhoodSet set = buildNeighborhoodSet(level);
        const SetTexels texels = setTexels(set, &level);
        // The table points into the level's own storage and not at a copy, so the level has to
        // outlive it.
        ASSERT_EQ(texels.texels, level.texels.data());
        ASSERT_EQ(texels.corner.size(), set.size());
        size_t differing = 0;
        for (size_t m = 0; m < set.size(); ++m)
            for (int e = 0; e < kWindowSize; ++e) {
                // corner is the index of the window's top left texel. In the 12 wide level entry 7
                // starts at (1, 1), index 13; its element 48 is 13 + 6 + 12 * 6 = 91, which is
                // texel (7, 7).
                const Color3& a = texels.texels[texels.corner[m] + e % 7 + texels.width * (e / 7)];
                const Color3& b = set[m].colors[e];
                // Mismatches are counted so that a wrong mapping gives one failure and not
                // thousands.
                differing += (a.r == b.r && a.g == b.g && a.b == b.b) ? 0 : 1;
            }
        EXPECT_EQ(differing, 0u);

        ProposalPalette palette;
        // This colour takes index 0, so a section that forgot to add its start would read the
        // wrong entry.
        appendPaletteColor(palette, Color3{0.5, 0.5, 0.5});
        const PaletteSection sections[] = {appendLevelPalette(palette, texels, level), appendSetPalette(palette, set)};
        size_t misplaced = 0;
        for (const PaletteSection& section : sections)
            for (size_t m = 0; m < set.size(); ++m)
                for (int e = 0; e < kWindowSize; ++e) {
                    // Both sections answer for the same entry and offset, though one was built
                    // from the level and the other from the windows. The index is range-checked
                    // before it is used.
                    const int32_t k = section.colorOf(static_cast<int32_t>(m), e % 7, e / 7);
                    ASSERT_GE(k, 0);
                    ASSERT_LT(static_cast<size_t>(k), palette.colors.size());
                    const PaletteColor& p = palette.colors[k];
                    const Color3& b = set[m].colors[e];
                    // The stored code must be the one computed from the window's own colour, so
                    // colours and codes have to stay parallel arrays.
                    misplaced += (p.one == 1.0 && p.r == b.r && p.g == b.g && p.b == b.b &&
                                  palette.codes[k] == tripleCode(proposalBins(b)))
                                     ? 0
                                     : 1;
                }
        EXPECT_EQ(misplaced, 0u);
    }
    // An empty set needs no level, so a null one is accepted and the result points nowhere.
    const NeighborhoodSet none;
    EXPECT_EQ(setTexels(none, nullptr).texels, nullptr);
}
