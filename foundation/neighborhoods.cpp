// Window distance: the exact-order sum that every search result rests on.
#include "neighborhoods.h"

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
