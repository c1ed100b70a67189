// Pieces of the fast window search shared between its files: the exact
// candidate evaluation, the basis and its projection, the bound scan and the
// single-precision filter. Only window_search*.cpp include this.
#pragma once

#include "window_search.h"

#include <cstdint>
#include <vector>

// Component c (0 <= c < 147) of a window: colour c / 3, channel c % 3.
inline double windowComponent(const Neighborhood& w, int c)
{
    const Color3& color = w.colors[c / 3];
    const int channel = c % 3;
    return channel == 0 ? color.r : (channel == 1 ? color.g : color.b);
}

// True when every colour of w is finite and within kSafeColorLimit.
bool isSafeWindow(const Neighborhood& w);

// --- window_search.cpp ---

// windowDistance(entry, query) in its exact order, stopping early once the
// partial sum is strictly greater than limit: the result is the exact
// distance whenever that is <= limit, and some value > limit otherwise.
double windowDistanceBounded(const Neighborhood& entry, const Neighborhood& query, double limit);

// Evaluates entry k exactly and keeps the lexicographic minimum of
// (distance, index) in best. Entries may be offered in any order.
inline void offerCandidate(const NeighborhoodSet& set, const Neighborhood& query, int32_t k, WindowMatch& best)
{
    const double d = windowDistanceBounded(set[k], query, best.distance);
    if (d < best.distance || (d == best.distance && k < best.index)) {
        best.distance = d;
        best.index = k;
    }
}

// The bound prune rule: a candidate whose lower bound lb passes this test
// has a true (and exact-order) distance strictly greater than best. The
// relative term absorbs the rounding of bounds and of the exact sum, the
// absolute term that of bounds near zero (exact duplicates).
inline bool boundExceeds(double lb, double best) { return lb * (1.0 - 1e-9) - 1e-10 > best; }

// --- window_search_basis.cpp ---

// Fills index.mean and index.basis (kBasisDims orthonormal rows of 147, the
// leading principal directions of the set's windows, strongest first).
void buildWindowBasis(const NeighborhoodSet& set, SearchIndex& index);

// The one projection routine, for entries and queries alike: basis
// coordinates (kBasisDims values) of w - mean, and the norms of the residual
// after the first kProbeDims and after all kBasisDims directions.
struct WindowCoords {
    double coords[kBasisDims];
    double probeResidual;
    double basisResidual;
};
void projectWindow(const SearchIndex& index, const Neighborhood& w, WindowCoords& out);

// --- window_search_bounds.cpp ---

// Fills index.coords, index.probeResidual and index.basisResidual.
void buildBoundTables(const NeighborhoodSet& set, SearchIndex& index);

// Of the bound blocks b = 0, stride, 2 * stride, ..., how many entries have a
// probe bound that does not exceed best.
int32_t countProbePasses(const SearchIndex& index, const WindowCoords& query, double best, int32_t stride);

// Every entry whose bounds do not exceed the running best is evaluated
// exactly; best holds the first guess on entry and the exact answer on exit.
void scanBounds(const SearchIndex& index, const Neighborhood& window, const WindowCoords& query, WindowMatch& best);

// --- window_search_filter.cpp ---

// Fills index.packed and index.norms.
void buildFilterTables(const NeighborhoodSet& set, SearchIndex& index);

// One query of a filter batch: its components as float, |q|^2 in double,
// the running upper bound on its best distance (lowered by the filter) and
// the entries that may still win, with their lower ends.
struct FilterQuery {
    float components[kWindowComponents];
    double norm = 0.0;
    double bound = 0.0;
    std::vector<int32_t> survivors;
    std::vector<double> survivorLows;
};

// Relative rounding margin of the filter's approximate distance
// |q|^2 + |c|^2 - 2 q.c, as a fraction of |q|^2 + |c|^2.
inline constexpr double kFilterMargin = 1.5e-5;

// Runs filter blocks [blockBegin, blockEnd) for count (1..8) queries:
// for each, lowers bound to the smallest upper end seen and appends every
// entry whose lower end is <= the bound at that time.
void filterBlocks(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd, FilterQuery* const* queries,
                  int count);
