// Nearest exemplar window: for a query window, the entry of a
// NeighborhoodSet with the smallest windowDistance, the lowest index among
// equal minima. A window whose distances are all NaN (or a set that is
// empty) has no match: index -1, distance 10000000.0; so has a window whose
// every distance is 10000000.0 or more.
//
// The straightforward scan defines the result. The fast search returns the
// same index and the same distance bits for every query; which one the
// programs use is chosen once, in SearchIndex::method.
//
// How the fast search gets there (window_search.cpp drives it):
//   1. a first guess (the caller's hint, the neighbour's match shifted by
//      one) gives an upper bound on the best distance;
//   2. lower bounds from an orthonormal basis of the set's windows (top
//      principal directions plus the residual norm) drop most candidates
//      when the bound is already small (window_search_bounds.cpp);
//   3. when the bounds cannot prune (noise-like windows of a first
//      iteration), a single-precision dot-product filter with a proven
//      rounding margin keeps only the candidates that may still win
//      (window_search_filter.cpp);
//   4. every surviving candidate is evaluated in the exact order and the
//      lexicographic minimum of (distance, index) is kept.
// Windows with a non-finite or large colour, and sets holding one, take the
// straightforward scan.
#pragma once

#include "neighborhoods.h"

#include <cstdint>
#include <vector>

struct WindowMatch {
    int32_t index = kNoMatchIndex;
    double distance = kNoMatchDistance;
};

enum class SearchMethod { reference, fast };

#ifdef WEAVE_REFERENCE_SEARCH
inline constexpr SearchMethod kDefaultSearchMethod = SearchMethod::reference;
#else
inline constexpr SearchMethod kDefaultSearchMethod = SearchMethod::fast;
#endif

// Scalar components of a window: 49 colours times r, g, b, element-major
// (component 3 * e + channel).
inline constexpr int kWindowComponents = 3 * kWindowSize;
// Dimension of the basis used for lower bounds, and how many of its leading
// coordinates the first, cheapest bound reads.
inline constexpr int kBasisDims = 48;
inline constexpr int kProbeDims = 8;
// Candidates per block of the single-precision filter layout and of the
// basis-coordinate layout.
inline constexpr int kFilterLanes = 8;
inline constexpr int kBoundLanes = 4;

// What the search keeps about one set, built once per set before the level
// loop. Refers to the set, which must outlive it and not change. The tables
// are filled only when `accelerated` (fast method, non-empty set, every
// colour finite and within [-kSafeColorLimit, kSafeColorLimit]); otherwise
// the fast method falls back to the straightforward scan.
struct SearchIndex {
    const NeighborhoodSet* set = nullptr;
    SearchMethod method = kDefaultSearchMethod;
    bool accelerated = false;
    // Whether the AVX2 kernels run; set from the CPU at build time, may be
    // cleared to exercise the portable kernels (same results either way).
    bool useAvx2 = false;
    int32_t count = 0;        // entries of the set
    int32_t paddedCount = 0;  // count rounded up to a multiple of kFilterLanes

    // Filter layout: paddedCount / 8 blocks, block b holds component c of
    // entry 8 * b + lane at packed[(b * 147 + c) * 8 + lane], as float.
    std::vector<float> packed;
    // |entry|^2 in double per padded entry; padding holds 1e30 so that it
    // never survives the filter.
    std::vector<double> norms;

    // Bound tables: mean window (147) and orthonormal basis rows
    // (kBasisDims x 147). Per block of 4 entries, the probe table holds the
    // first kProbeDims basis coordinates and then the norm of what they
    // leave unexplained (probeTable[(b * (kProbeDims + 1) + j) * 4 + lane]);
    // the rest table likewise the remaining coordinates and the residual
    // norm after all kBasisDims. Kept apart so that the probe, which reads
    // every entry, streams as little memory as possible. Padding has
    // infinite residual norms, so its bounds never pass.
    std::vector<double> mean;
    std::vector<double> basis;
    std::vector<double> probeTable;
    std::vector<double> restTable;
};

// Colours beyond this magnitude (or non-finite) send a window to the
// straightforward scan: the rounding margins of the bounds are proven for
// colours up to it.
inline constexpr double kSafeColorLimit = 4.0;

// Builds the index of `set` for `method` (tables only for the fast method).
// Costs a few hundred milliseconds for the largest sets.
SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method = kDefaultSearchMethod);

// The straightforward scan: every entry in index order, replacing the best
// only when the distance is strictly less.
WindowMatch findBestMatchReference(const NeighborhoodSet& set, const Neighborhood& window);

// Best matches of count windows (results[i] for windows[i]) by the index's
// method. Single-threaded; safe to call from many threads at once on one
// index. Works best when consecutive windows are neighbours in the output.
void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results);

// The same with a first guess per window: hints[i] is an index into the set
// (for instance the previous iteration's match) or -1 for none. Hints only
// change the speed, never the results.
void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, const int32_t* hints,
                     WindowMatch* results);
