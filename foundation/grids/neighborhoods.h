// 7x7 neighbourhood windows, their distance and the exemplar window sets.
//
// Window layout: 49 colours row by row from offset (-3, -3), x fastest:
// the colour at offset (dx, dy) is element (dy + 3) * 7 + (dx + 3), the
// centre is element 24. dx runs along a grid row, dy from row to row.
// Wrap rule, used wherever a window leaves a grid: while the coordinate is
// negative add the size, then take it modulo the size (plain toroidal wrap).
#pragma once

#include "grids.h"

#include <cstdint>
#include <vector>

inline constexpr int kWindowRadius = 3;
inline constexpr int kWindowSide = 7;
inline constexpr int kWindowSize = 49;

struct Neighborhood {
    Color3 colors[kWindowSize];
};

// Every interior window of one exemplar level, in the order of their centres
// (rows outer, columns inner). An entry's position is its best-match index.
using NeighborhoodSet = std::vector<Neighborhood>;

inline int32_t wrapCoordinate(int32_t c, int32_t size)
{
    while (c < 0)
        c += size;
    return c % size;
}

// The toroidal window around (x, y), 0 <= x < width, 0 <= y < height; only
// colours are read. On a grid narrower or lower than 7 texels repeat.
template <typename E>
Neighborhood extractWindow(const PlaneGrid<E>& grid, int32_t x, int32_t y)
{
    Neighborhood window;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t yy = wrapCoordinate(y + dy, grid.height);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            const int32_t xx = wrapCoordinate(x + dx, grid.width);
            window.colors[(dy + 3) * kWindowSide + (dx + 3)] =
                colorOf(grid.texels[xx + static_cast<size_t>(grid.width) * yy]);
        }
    }
    return window;
}

// Sum over the 49 elements, in order, of (dr * dr + dg * dg) + db * db.
// Symmetric in its arguments; NaN in either window gives NaN.
double windowDistance(const Neighborhood& a, const Neighborhood& b);

// All windows whose centre lies at least 3 texels inside the level, centres
// (x, y) with 3 <= x < width - 3 and 3 <= y < height - 3: entry
// (y - 3) * (width - 6) + (x - 3), as extractWindow gives it. Empty when the
// level is below 7 x 7.
template <typename E>
NeighborhoodSet buildNeighborhoodSet(const PlaneGrid<E>& level)
{
    NeighborhoodSet set;
    if (level.width < kWindowSide || level.height < kWindowSide)
        return set;
    set.reserve(static_cast<size_t>(level.width - 6) * static_cast<size_t>(level.height - 6));
    // These windows never leave the level, so they are copied row by row
    // without the wrap (whose divisions took most of the time).
    for (int32_t y = 3; y < level.height - 3; ++y) {
        for (int32_t x = 3; x < level.width - 3; ++x) {
            Neighborhood& window = set.emplace_back();
            for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
                const E* row = &level.texels[(x - kWindowRadius) + static_cast<size_t>(level.width) * (y + dy)];
                for (int dx = 0; dx < kWindowSide; ++dx)
                    window.colors[(dy + 3) * kWindowSide + dx] = colorOf(row[dx]);
            }
        }
    }
    return set;
}

// Where the entries of a set that buildNeighborhoodSet made from a level W
// texels wide find their colours in that level: element e of entry m is
// texel (m % (W - 6) + e % 7, m / (W - 6) + e / 7), that is texels[corner[m]
// + e % 7 + W * (e / 7)]. The same values as the set's copies, but the
// level of a 128 x 128 exemplar is 400 KB, which stays in the cache, where
// its set is 17 MB, so that random reads of entries miss. Refers to the
// level, which must outlive it and not change; texels is null when no
// level is given (read the set itself).
struct SetTexels {
    const Color3* texels = nullptr;
    int32_t width = 0;
    std::vector<int32_t> corner;  // per entry, the texel index of its element 0
};

// The texels of set in level, the level set was built from (asserted on
// its size); none for a null level.
SetTexels setTexels(const NeighborhoodSet& set, const PlaneGrid<Color3>* level);

// Whether an exemplar of width x height still holds one 7x7 window at its
// coarsest level (two halvings), so that the set of every level is
// non-empty. kSmallestExemplarSide is the smallest side that does.
inline bool exemplarHoldsWindows(int32_t width, int32_t height)
{
    return coarsestSize(width) >= kWindowSide && coarsestSize(height) >= kWindowSide;
}
inline constexpr int32_t kSmallestExemplarSide = 25;
