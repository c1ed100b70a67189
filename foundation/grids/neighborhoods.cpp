// Window distance: the exact-order sum that every search result rests on;
// where a set's entries lie in the level they were read from.
#include "neighborhoods.h"

#include <cassert>

double windowDistance(const Neighborhood& a, const Neighborhood& b)
{
    double sum = 0.0;
    for (int e = 0; e < kWindowSize; ++e) {
        const double dr = a.colors[e].r - b.colors[e].r;
        const double dg = a.colors[e].g - b.colors[e].g;
        const double db = a.colors[e].b - b.colors[e].b;
        sum += (dr * dr + dg * dg) + db * db;
    }
    return sum;
}

SetTexels setTexels(const NeighborhoodSet& set, const PlaneGrid<Color3>* level)
{
    SetTexels texels;
    if (!level)
        return texels;
    const size_t perRow = level->width >= kWindowSide ? static_cast<size_t>(level->width - 6) : 0;
    assert(level->height >= kWindowSide && set.size() == perRow * static_cast<size_t>(level->height - 6) &&
           "the set was not built from this level");
    texels.texels = level->texels.data();
    texels.width = level->width;
    texels.corner.resize(set.size());
    for (size_t m = 0; m < set.size(); ++m)
        texels.corner[m] = static_cast<int32_t>(m % perRow + static_cast<size_t>(level->width) * (m / perRow));
    return texels;
}
