// Nearest-window search: the reference scan, the index build and the fast
// search's driver, which gives each query a first guess, then sends it
// either through the bound scan or, with the other queries of the batch
// that the bounds cannot prune, through the single-precision filter.
#include "window_search_kernels.h"

#include <algorithm>

SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method)
{
    SearchIndex index;
    index.set = &set;
    index.method = method;
    if (method != SearchMethod::fast || set.empty())
        return index;
    for (const Neighborhood& w : set)
        if (!isSafeWindow(w))
            return index;
    index.accelerated = true;
    index.useAvx2 = __builtin_cpu_supports("avx2");
    index.count = static_cast<int32_t>(set.size());
    index.paddedCount = (index.count + kFilterLanes - 1) / kFilterLanes * kFilterLanes;
    buildFilterTables(set, index);
    buildWindowBasis(set, index);
    buildBoundTables(set, index);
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

double windowDistanceBounded(const Neighborhood& entry, const Neighborhood& query, double limit)
{
    // The same operations in the same order as windowDistance; partial sums
    // of non-negative terms never decrease, so once one is above the limit
    // the whole sum is.
    double sum = 0.0;
    for (int row = 0; row < kWindowSide; ++row) {
        for (int e = row * kWindowSide; e < (row + 1) * kWindowSide; ++e) {
            const double dr = entry.colors[e].r - query.colors[e].r;
            const double dg = entry.colors[e].g - query.colors[e].g;
            const double db = entry.colors[e].b - query.colors[e].b;
            sum += (dr * dr + dg * dg) + db * db;
        }
        if (sum > limit)
            return sum;
    }
    return sum;
}

// Bound blocks between the probe samples that decide a query's route, and
// the share of sampled entries passing the probe bound above which the
// filter is cheaper than the bound scan.
static constexpr int32_t kSampleStride = 16;
static constexpr double kFilterShare = 0.25;
// Filter blocks per chunk: 256 entries (150 KB of floats) stay in the level-2
// cache while every filtered query of the batch passes over them.
static constexpr int32_t kChunkBlocks = 32;

struct SearchScratch {
    std::vector<WindowCoords> coords;
    std::vector<char> settled;
    std::vector<int32_t> deferred;
    std::vector<FilterQuery> filter;
};

// First guesses: the hint, then the neighbour's match and its right-hand
// neighbour in the set, which is where a window one texel to the right of
// that match starts.
static void offerGuesses(const SearchIndex& index, const Neighborhood& window, int32_t hint, const WindowMatch* left,
                         WindowMatch& best)
{
    if (hint >= 0 && hint < index.count)
        offerCandidate(*index.set, window, hint, best);
    if (left && left->index >= 0) {
        if (left->index + 1 < index.count)
            offerCandidate(*index.set, window, left->index + 1, best);
        offerCandidate(*index.set, window, left->index, best);
    }
}

// Runs the filter over every entry for the deferred queries, eight at a
// time per chunk, then evaluates the survivors exactly. results[] holds each
// query's first guess on entry and its answer on exit.
static void filterDeferred(const SearchIndex& index, const Neighborhood* windows, SearchScratch& scratch,
                           WindowMatch* results)
{
    const int32_t n = static_cast<int32_t>(scratch.deferred.size());
    if (scratch.filter.size() < static_cast<size_t>(n))
        scratch.filter.resize(n);
    for (int32_t d = 0; d < n; ++d) {
        const int32_t i = scratch.deferred[d];
        FilterQuery& query = scratch.filter[d];
        double norm = 0.0;
        for (int c = 0; c < kWindowComponents; ++c) {
            const double v = windowComponent(windows[i], c);
            query.components[c] = static_cast<float>(v);
            norm += v * v;
        }
        query.norm = norm;
        query.bound = results[i].distance;
        query.survivors.clear();
        query.survivorLows.clear();
    }
    const int32_t blocks = index.paddedCount / kFilterLanes;
    FilterQuery* group[8];
    for (int32_t b = 0; b < blocks; b += kChunkBlocks) {
        const int32_t end = std::min(blocks, b + kChunkBlocks);
        for (int32_t d = 0; d < n; d += 8) {
            const int size = static_cast<int>(std::min<int32_t>(8, n - d));
            for (int g = 0; g < size; ++g)
                group[g] = &scratch.filter[d + g];
            filterBlocks(index, b, end, group, size);
        }
    }
    for (int32_t d = 0; d < n; ++d) {
        const int32_t i = scratch.deferred[d];
        const FilterQuery& query = scratch.filter[d];
        WindowMatch best = results[i];
        for (size_t s = 0; s < query.survivors.size(); ++s)
            if (query.survivorLows[s] <= query.bound)
                offerCandidate(*index.set, windows[i], query.survivors[s], best);
        results[i] = best;
    }
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, const int32_t* hints,
                     WindowMatch* results)
{
    if (index.method == SearchMethod::reference || !index.accelerated) {
        for (int32_t i = 0; i < count; ++i)
            results[i] = findBestMatchReference(*index.set, windows[i]);
        return;
    }
    thread_local SearchScratch scratch;
    scratch.coords.resize(std::max<size_t>(scratch.coords.size(), count));
    scratch.settled.assign(count, 0);
    scratch.deferred.clear();
    const int32_t blocks = index.paddedCount / kBoundLanes;
    const int32_t sampled = std::min(index.count, (blocks + kSampleStride - 1) / kSampleStride * kBoundLanes);
    for (int32_t i = 0; i < count; ++i) {
        const Neighborhood& window = windows[i];
        if (!isSafeWindow(window)) {
            results[i] = findBestMatchReference(*index.set, window);
            scratch.settled[i] = 1;
            continue;
        }
        // Starting from "no match" makes every later comparison the
        // reference's: an entry must come strictly below 10000000.0.
        WindowMatch best;
        offerGuesses(index, window, hints ? hints[i] : -1, i > 0 && scratch.settled[i - 1] ? &results[i - 1] : nullptr,
                     best);
        WindowCoords& query = scratch.coords[i];
        projectWindow(index, window, query);
        const int32_t passes = countProbePasses(index, query, best.distance, kSampleStride);
        if (passes > kFilterShare * sampled) {
            results[i] = best;
            scratch.deferred.push_back(i);
            continue;
        }
        scanBounds(index, window, query, best);
        results[i] = best;
        scratch.settled[i] = 1;
    }
    filterDeferred(index, windows, scratch, results);
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results)
{
    findBestMatches(index, windows, count, nullptr, results);
}
