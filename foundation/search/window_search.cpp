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

void readEntriesFromLevel(SearchIndex& index, const PlaneGrid<Color3>& level)
{
    index.level = setTexels(*index.set, &level);
}

double windowDistanceBounded(const Color3* entry, ptrdiff_t stride, const Neighborhood& query, double limit)
{
    // The same operations in the same order as windowDistance; partial sums
    // of non-negative terms never decrease, so once one is above the limit
    // the whole sum is.
    double sum = 0.0;
    for (int row = 0; row < kWindowSide; ++row) {
        const Color3* colors = entry + row * stride;
        for (int e = 0; e < kWindowSide; ++e) {
            const Color3& q = query.colors[row * kWindowSide + e];
            const double dr = colors[e].r - q.r;
            const double dg = colors[e].g - q.g;
            const double db = colors[e].b - q.b;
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
// on the full basis was faster on every exemplar, and needs no guesses
// since it lowers its own upper bound as it goes.

// Entry blocks per run of the pass over every block: between runs, the
// queries' kept entries are held to the limit.
static constexpr int32_t kChunkBlocks = 128;

struct SearchScratch {
    BoundQuery queries[8];            // the group of queries on the fast path being searched
    std::vector<int32_t> active;      // the positions in the batch of those on the fast path
    std::vector<WindowCoords> projected;  // their projections
    std::vector<const Neighborhood*> windows;
    std::vector<WindowCoords*> outs;
    std::vector<std::pair<double, int32_t>> order;  // the settling order of a query's kept entries
};

static SearchScratch& searchScratch()
{
    thread_local SearchScratch scratch;
    return scratch;
}

// The bound pass over every block for a group of queries, a chunk of
// blocks at a time for all of them.
static void boundEveryBlock(const SearchIndex& index, BoundQuery* const* group, int size)
{
    const int32_t blocks = index.paddedCount / kBlockLanes;
    for (int32_t b = 0; b < blocks; b += kChunkBlocks) {
        boundBlocks(index, b, std::min(blocks, b + kChunkBlocks), group, size);
        limitKept(index, group, size);
    }
    for (int g = 0; g < size; ++g)
        group[g]->blocksVisited = blocks;
}

// Fills a bound query from its window's projection and the first guess's
// distance.
static void fillBoundQuery(const SearchIndex& index, const WindowCoords& projected, double guess, BoundQuery& query)
{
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
    query.window = nullptr;
    query.best = nullptr;
    query.blocksVisited = 0;
    prepareBoundQuery(index, query);
}

void startBoundQuery(const SearchIndex& index, const Neighborhood& window, double guess, BoundQuery& query)
{
    WindowCoords projected;
    projectWindow(index, window, projected);
    fillBoundQuery(index, projected, guess, query);
}

void settleKept(const SearchIndex& index, BoundQuery& query)
{
    std::vector<std::pair<double, int32_t>>& order = searchScratch().order;
    WindowMatch& best = *query.best;
    order.clear();
    for (size_t s = 0; s < query.kept.size(); ++s)
        if (!boundExceeds(query.keptLows[s], query.bound))
            order.emplace_back(query.keptLows[s], query.kept[s]);
    query.kept.clear();
    query.keptLows.clear();
    // A heap rather than a sort: usually only a few of the kept entries are
    // taken off before the lower ends pass the best distance. (Tried: two
    // entries at a time, their sums side by side against the best distance
    // before either; slower on the solid benchmark's windows.)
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
        offerCandidate(index, *query.window, k, best);
    }
    // The best distance is that of an entry, so the nearest is no farther:
    // a bound like the first guess's.
    query.bound = std::min(query.bound, best.distance);
}

void limitKept(const SearchIndex& index, BoundQuery* const* queries, int count)
{
    for (int i = 0; i < count; ++i)
        if (queries[i]->best && queries[i]->kept.size() > static_cast<size_t>(index.keptLimit))
            settleKept(index, *queries[i]);
}

size_t searchScratchBytes()
{
    const SearchScratch& scratch = searchScratch();
    size_t bytes = scratch.order.capacity() * sizeof(std::pair<double, int32_t>);
    for (const BoundQuery& query : scratch.queries)
        bytes += query.kept.capacity() * sizeof(int32_t) + query.keptLows.capacity() * sizeof(double);
    return bytes;
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, const int32_t* hints,
                     WindowMatch* results, SearchCounts* counts)
{
    if (index.method == SearchMethod::reference || !index.accelerated) {
        for (int32_t i = 0; i < count; ++i)
            results[i] = findBestMatchReference(*index.set, windows[i]);
        return;
    }
    SearchScratch& scratch = searchScratch();
    scratch.active.clear();
    for (int32_t i = 0; i < count; ++i) {
        if (!isSafeWindow(windows[i])) {
            results[i] = findBestMatchReference(*index.set, windows[i]);
            continue;
        }
        // Starting from "no match" makes every later comparison the
        // reference's: an entry must come strictly below 10000000.0.
        // A better first guess would not pay: with the nearest entry itself
        // as first guess the walk still runs nearly all the blocks it runs
        // from the previous match, since its bound falls near the nearest
        // distance within a few leaves.
        WindowMatch best;
        const int32_t hint = hints ? hints[i] : -1;
        if (hint >= 0 && hint < index.count)
            offerCandidate(index, windows[i], hint, best);
        results[i] = best;
        scratch.active.push_back(i);
    }
    // Projected all together, so that the kernel can take two at a time.
    const int32_t active = static_cast<int32_t>(scratch.active.size());
    scratch.projected.resize(active);
    scratch.windows.resize(active);
    scratch.outs.resize(active);
    for (int32_t a = 0; a < active; ++a) {
        scratch.windows[a] = &windows[scratch.active[a]];
        scratch.outs[a] = &scratch.projected[a];
    }
    projectWindows(index, scratch.windows.data(), active, scratch.outs.data());
    // Eight neighbouring queries at a time through the pass and settled
    // before the next eight, so that only eight hold kept entries.
    // (Regrouping a row's queries by the leaf each falls in, so that the
    // eight of a walk go the same way, cost as much as it saved.)
    BoundQuery* group[8];
    for (int32_t a = 0; a < active; a += 8) {
        const int size = static_cast<int>(std::min<int32_t>(8, active - a));
        for (int g = 0; g < size; ++g) {
            const int32_t i = scratch.active[a + g];
            BoundQuery& query = scratch.queries[g];
            fillBoundQuery(index, scratch.projected[a + g], results[i].distance, query);
            query.window = &windows[i];
            query.best = &results[i];
            group[g] = &query;
        }
        if (index.walkTree)
            boundTree(index, group, size);
        else
            boundEveryBlock(index, group, size);
        for (int g = 0; g < size; ++g) {
            if (counts) {
                counts->queries += 1;
                counts->blocks += group[g]->blocksVisited;
            }
            settleKept(index, *group[g]);
        }
    }
}

void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results)
{
    findBestMatches(index, windows, count, nullptr, results);
}
