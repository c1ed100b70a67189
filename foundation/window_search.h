// Nearest exemplar window: for a query window, the entry of a
// NeighborhoodSet with the smallest windowDistance, the lowest index among
// equal minima. A window whose distances are all NaN (or a set that is
// empty) has no match: index -1, distance 10000000.0.
//
// The straightforward scan defines the result. The fast search returns the
// same index and the same distance bits for every query; which one the
// programs use is chosen once, in SearchIndex::method.
#pragma once

#include "neighborhoods.h"

#include <cstdint>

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

// What the search keeps about one set, built once per set before the level
// loop. Refers to the set, which must outlive it and not change.
struct SearchIndex {
    const NeighborhoodSet* set = nullptr;
    SearchMethod method = kDefaultSearchMethod;
};

SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method = kDefaultSearchMethod);

// The straightforward scan: every entry in index order, replacing the best
// only when the distance is strictly less.
WindowMatch findBestMatchReference(const NeighborhoodSet& set, const Neighborhood& window);

// Best matches of count windows (results[i] for windows[i]) by the index's
// method. Safe to call from many threads at once on one index.
void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results);
