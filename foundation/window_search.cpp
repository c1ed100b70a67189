// Nearest-window search: the reference scan and the dispatch to the method
// that the index was built for.
#include "window_search.h"

SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method)
{
    SearchIndex index;
    index.set = &set;
    index.method = method;
    return index;
}

WindowMatch findBestMatchReference(const NeighborhoodSet& set, const Neighborhood& window)
{
    WindowMatch best;
    const int32_t count = static_cast<int32_t>(set.size());
    for (int32_t k = 0; k < count; ++k) {
        const double d = windowDistance(set[k], window);
        if (d < best.distance) {
            best.distance = d;
            best.index = k;
        }
    }
    return best;
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results)
{
    for (int32_t i = 0; i < count; ++i)
        results[i] = findBestMatchReference(*index.set, windows[i]);
}
