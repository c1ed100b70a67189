// Nearest-window search: the reference scan, the index build and the fast
// search's driver: project the batch's windows, run the bound pass by the
// search tree (or over every block), then settle each window by exact
// evaluation of the entries the pass kept.
#include "window_search_kernels.h"

#include <algorithm>
#include <cassert>
#include <functional>

SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method, int leafBlocks)
{
    assert(leafBlocks >= 1 && "a leaf holds at least one block");
    SearchIndex index;
    index.set = &set;
    index.method = method;
    index.leafBlocks = leafBlocks;
    if (method != SearchMethod::fast || set.empty())
        return index;
    for (const Neighborhood& w : set)
        if (!isSafeWindow(w))
            return index;
    index.accelerated = true;
    index.useAvx2 = __builtin_cpu_supports("avx2");
    index.useAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
    index.count = static_cast<int32_t>(set.size());
    index.paddedCount = (index.count + kBlockLanes - 1) / kBlockLanes * kBlockLanes;
    buildWindowBasis(set, index);
    std::vector<WindowCoords> entries(set.size());
#pragma omp parallel for schedule(static)
    for (int32_t k = 0; k < index.count; ++k)
        projectWindow(index, set[k], entries[k]);
    buildSearchTree(entries, index);
    buildCoordinateTables(entries, index);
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

// Tried before this pass: a per-window scan of a cheap 8-coordinate bound,
// sending the windows it could not prune through a float filter over all
// 147 components, with neighbour-based first guesses; the one batched pass
// on the full basis was two to three times faster on every exemplar, and
// needs no guesses since it lowers its own upper bound as it goes.

// Entry blocks per chunk of the bound pass: 1024 entries (192 KB of
// coordinates) stay in the level-2 cache while every query of the batch
// passes over them.
static constexpr int32_t kChunkBlocks = 128;

struct SearchScratch {
    std::vector<BoundQuery> queries;  // one per query on the fast path
    std::vector<int32_t> active;      // their positions in the batch
    std::vector<std::pair<double, int32_t>> order;
};

// The bound pass over every block for every query, a chunk of blocks at a
// time for all of them.
static void boundEveryBlock(const SearchIndex& index, SearchScratch& scratch)
{
    const int32_t active = static_cast<int32_t>(scratch.active.size());
    const int32_t blocks = index.paddedCount / kBlockLanes;
    BoundQuery* group[8];
    for (int32_t b = 0; b < blocks; b += kChunkBlocks) {
        const int32_t end = std::min(blocks, b + kChunkBlocks);
        for (int32_t a = 0; a < active; a += 8) {
            const int size = static_cast<int>(std::min<int32_t>(8, active - a));
            for (int g = 0; g < size; ++g)
                group[g] = &scratch.queries[a + g];
            boundBlocks(index, b, end, group, size);
        }
    }
    for (int32_t a = 0; a < active; ++a)
        scratch.queries[a].blocksVisited = blocks;
}

// The bound pass by the tree, eight neighbouring queries at a time.
// Regrouping a row's queries by the leaf each falls in, so that the eight
// of a walk go the same way, cost as much as it saved.
static void boundByTree(const SearchIndex& index, SearchScratch& scratch)
{
    const int32_t active = static_cast<int32_t>(scratch.active.size());
    BoundQuery* group[8];
    for (int32_t a = 0; a < active; a += 8) {
        const int size = static_cast<int>(std::min<int32_t>(8, active - a));
        for (int g = 0; g < size; ++g)
            group[g] = &scratch.queries[a + g];
        boundTree(index, group, size);
    }
}

// Fills a bound query from a window and the first guess's distance.
static void startBoundQuery(const SearchIndex& index, const Neighborhood& window, double guess, BoundQuery& query)
{
    WindowCoords projected;
    projectWindow(index, window, projected);
    for (int j = 0; j < kBasisDims; ++j) {
        query.coords[j] = static_cast<float>(projected.coords[j]);
        query.exactCoords[j] = projected.coords[j];
    }
    query.coords[kBasisDims] = static_cast<float>(projected.residual);
    query.coords[kBasisDims + 1] = static_cast<float>(projected.norm);
    query.norm = projected.norm;
    query.residual = projected.residual;
    double head = 0.0;
    for (int j = 0; j < kHeadDims; ++j)
        head += projected.coords[j] * projected.coords[j];
    query.headNorm = static_cast<float>(head);
    query.restNorm = static_cast<float>(restNormOf(projected, head));
    query.bound = guess;
    query.kept.clear();
    query.keptLows.clear();
    query.blocksVisited = 0;
    prepareBoundQuery(index, query);
}

// Evaluates the entries a bound pass kept, nearest lower end first, until
// the lower ends exceed the best distance found.
static void settleBoundQuery(const SearchIndex& index, const Neighborhood& window, const BoundQuery& query,
                             std::vector<std::pair<double, int32_t>>& order, WindowMatch& best)
{
    order.clear();
    for (size_t s = 0; s < query.kept.size(); ++s)
        if (!boundExceeds(query.keptLows[s], query.bound))
            order.emplace_back(query.keptLows[s], query.kept[s]);
    // A heap rather than a sort: usually only a few of the kept entries are
    // taken off before the lower ends pass the best distance.
    const auto later = std::greater<std::pair<double, int32_t>>();
    std::make_heap(order.begin(), order.end(), later);
    while (!order.empty()) {
        const auto [low, k] = order.front();
        if (boundExceeds(low, best.distance))
            break;
        std::pop_heap(order.begin(), order.end(), later);
        order.pop_back();
        // Nothing is below zero: at distance 0 only a lower index can win.
        if (best.distance == 0.0 && k > best.index)
            continue;
        offerCandidate(*index.set, window, k, best);
    }
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, const int32_t* hints,
                     WindowMatch* results, SearchCounts* counts)
{
    if (index.method == SearchMethod::reference || !index.accelerated) {
        for (int32_t i = 0; i < count; ++i)
            results[i] = findBestMatchReference(*index.set, windows[i]);
        return;
    }
    thread_local SearchScratch scratch;
    if (scratch.queries.size() < static_cast<size_t>(count))
        scratch.queries.resize(count);
    scratch.active.clear();
    for (int32_t i = 0; i < count; ++i) {
        if (!isSafeWindow(windows[i])) {
            results[i] = findBestMatchReference(*index.set, windows[i]);
            continue;
        }
        // Starting from "no match" makes every later comparison the
        // reference's: an entry must come strictly below 10000000.0.
        // A better first guess would not pay: with the nearest entry itself
        // as first guess the walk still ran 86 to 99 % of the blocks it runs
        // from the previous match (solid benchmark, finest level), since
        // its bound falls near the nearest distance within a few leaves.
        WindowMatch best;
        const int32_t hint = hints ? hints[i] : -1;
        if (hint >= 0 && hint < index.count)
            offerCandidate(*index.set, windows[i], hint, best);
        results[i] = best;
        startBoundQuery(index, windows[i], best.distance, scratch.queries[scratch.active.size()]);
        scratch.active.push_back(i);
    }
    if (index.walkTree)
        boundByTree(index, scratch);
    else
        boundEveryBlock(index, scratch);
    const int32_t active = static_cast<int32_t>(scratch.active.size());
    if (counts) {
        counts->queries += active;
        for (int32_t a = 0; a < active; ++a)
            counts->blocks += scratch.queries[a].blocksVisited;
    }
    for (int32_t a = 0; a < active; ++a) {
        const int32_t i = scratch.active[a];
        settleBoundQuery(index, windows[i], scratch.queries[a], scratch.order, results[i]);
    }
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results)
{
    findBestMatches(index, windows, count, nullptr, results);
}
