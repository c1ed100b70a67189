#include "window_search.h"
#include "window_search_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One search situation: the set, and query windows laid out in rows of
// `rowWidth` (each row is one batch, as in the programs).
struct SearchCase {
    std::string name;
    NeighborhoodSet set;
    std::vector<Neighborhood> queries;
    int32_t rowWidth = 16;
    bool expectAccelerated = true;
    // The exemplar level the set was built from, if any: the search is
    // also run reading its entries there.
    PlaneGrid<Color3> level;
};

PlaneGrid<Color3> loadExample(const char* file)
{
    PlaneGrid<Color3> grid;
    const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/" + file;
    EXPECT_EQ(loadExemplar(path.c_str(), grid), 0) << path;
    return grid;
}

// The three pyramid levels of an exemplar, finest last.
std::vector<PlaneGrid<Color3>> pyramidOf(const char* file)
{
    std::vector<PlaneGrid<Color3>> levels(3);
    levels[2] = loadExample(file);
    downsampleGrid(levels[2], levels[1]);
    downsampleGrid(levels[1], levels[0]);
    return levels;
}

std::vector<Neighborhood> windowsOf(const PlaneGrid<Color3>& grid)
{
    std::vector<Neighborhood> windows;
    for (int32_t y = 0; y < grid.height; ++y)
        for (int32_t x = 0; x < grid.width; ++x)
            windows.push_back(extractWindow(grid, x, y));
    return windows;
}

// An output of independent random exemplar colours (a first iteration).
PlaneGrid<Color3> randomOutput(const PlaneGrid<Color3>& exemplar, int32_t width, int32_t height, std::mt19937& rng)
{
    PlaneGrid<Color3> output;
    initGrid(output, width, height, Color3{});
    std::uniform_int_distribution<size_t> pick(0, exemplar.texels.size() - 1);
    for (Color3& c : output.texels)
        c = exemplar.texels[pick(rng)];
    return output;
}

// An output made of exemplar patches (a converged iteration): windows
// inside a patch equal exemplar windows, those across seams do not.
PlaneGrid<Color3> patchworkOutput(const PlaneGrid<Color3>& exemplar, int32_t width, int32_t height, std::mt19937& rng)
{
    PlaneGrid<Color3> output;
    initGrid(output, width, height, Color3{});
    const int32_t side = std::max(2, std::min(exemplar.width, exemplar.height) / 3);
    for (int32_t y0 = 0; y0 < height; y0 += side)
        for (int32_t x0 = 0; x0 < width; x0 += side) {
            std::uniform_int_distribution<int32_t> sx(0, exemplar.width - side), sy(0, exemplar.height - side);
            const int32_t ex = sx(rng), ey = sy(rng);
            for (int32_t y = y0; y < std::min(height, y0 + side); ++y)
                for (int32_t x = x0; x < std::min(width, x0 + side); ++x)
                    output.texels[x + static_cast<size_t>(width) * y] =
                        exemplar.texels[(ex + x - x0) + static_cast<size_t>(exemplar.width) * (ey + y - y0)];
        }
    return output;
}

Neighborhood uniformWindow(double r, double g, double b)
{
    Neighborhood w;
    for (Color3& c : w.colors)
        c = Color3{r, g, b};
    return w;
}

Neighborhood randomWindow(std::mt19937& rng, double low = 0.0, double high = 1.0)
{
    std::uniform_real_distribution<double> u(low, high);
    Neighborhood w;
    for (Color3& c : w.colors)
        c = Color3{u(rng), u(rng), u(rng)};
    return w;
}

// Windows of an exemplar, and the same with each colour moved by a few
// 1/255 steps (near-duplicates, the converged case at its hardest).
void addExemplarQueries(const PlaneGrid<Color3>& level, const NeighborhoodSet& set, size_t count, std::mt19937& rng,
                        std::vector<Neighborhood>& queries)
{
    std::uniform_int_distribution<size_t> pick(0, set.size() - 1);
    std::uniform_int_distribution<int> step(-2, 2);
    std::uniform_int_distribution<int> coin(0, 3);
    for (size_t i = 0; i < count; ++i) {
        Neighborhood w = set[pick(rng)];
        if (i % 2)
            for (Color3& c : w.colors)
                if (coin(rng) == 0)
                    c.g += step(rng) / 255.0;
        queries.push_back(w);
    }
    (void)level;
}

std::vector<SearchCase> exemplarCases()
{
    std::vector<SearchCase> cases;
    std::mt19937 rng(12345);
    struct Source {
        const char* file;
        int32_t outputSide;
    };
    // The 64 x 64 exemplars at all three levels; one 128 x 128 at its finest
    // level (the largest sets the programs meet) with fewer queries.
    for (const Source& source : {Source{"brick_64.png", 16}, Source{"rockmoss_64.png", 16}, Source{"stone_64.png", 16},
                                 Source{"grass_128.png", 8}}) {
        const std::vector<PlaneGrid<Color3>> levels = pyramidOf(source.file);
        for (int level = 0; level < 3; ++level) {
            if (source.outputSide == 8 && level < 2)
                continue;
            SearchCase c;
            c.name = std::string(source.file) + " level " + std::to_string(level);
            c.set = buildNeighborhoodSet(levels[level]);
            c.level = levels[level];
            c.rowWidth = source.outputSide;
            const int32_t side = source.outputSide;
            for (const Neighborhood& w : windowsOf(randomOutput(levels[level], side, side / 2, rng)))
                c.queries.push_back(w);
            for (const Neighborhood& w : windowsOf(patchworkOutput(levels[level], side, side / 2, rng)))
                c.queries.push_back(w);
            addExemplarQueries(levels[level], c.set, side * 2, rng, c.queries);
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

std::vector<SearchCase> syntheticCases()
{
    std::vector<SearchCase> cases;
    std::mt19937 rng(99);
    {
        SearchCase c;
        c.name = "random colours";
        for (int k = 0; k < 300; ++k)
            c.set.push_back(randomWindow(rng));
        for (int k = 0; k < 48; ++k)
            c.queries.push_back(randomWindow(rng));
        for (int k = 0; k < 16; ++k)
            c.queries.push_back(c.set[(k * 37) % 300]);
        cases.push_back(std::move(c));
    }
    {
        // A 20 x 16 level, flat grey but for a bright 3 x 2 spot and a red
        // stripe: most windows are exact duplicates of each other.
        SearchCase c;
        c.name = "flat region";
        PlaneGrid<Color3> level;
        initGrid(level, 20, 16, Color3{0.5, 0.5, 0.5});
        for (int y = 4; y < 6; ++y)
            for (int x = 9; x < 12; ++x)
                level.texels[x + 20 * y] = Color3{0.9, 0.8, 0.7};
        for (int y = 0; y < 16; ++y)
            level.texels[16 + 20 * y] = Color3{0.8, 0.1, 0.1};
        c.set = buildNeighborhoodSet(level);
        c.queries.push_back(uniformWindow(0.5, 0.5, 0.5));
        c.queries.push_back(uniformWindow(0.5, 0.5, 0.5 + 1.0 / 255.0));
        c.queries.push_back(uniformWindow(0.2, 0.6, 0.9));
        for (int y = 0; y < 16; y += 3)
            for (int x = 0; x < 20; x += 2)
                c.queries.push_back(extractWindow(level, x, y));
        cases.push_back(std::move(c));
    }
    {
        // Entries 3 and 11 equal; entries 5 and 8 equally far from the
        // queries built halfway between them; the lower index must win.
        SearchCase c;
        c.name = "exact ties";
        for (int k = 0; k < 16; ++k)
            c.set.push_back(randomWindow(rng));
        c.set[11] = c.set[3];
        c.set[5] = uniformWindow(0.25, 0.5, 0.5);
        c.set[8] = uniformWindow(0.75, 0.5, 0.5);
        c.queries.push_back(c.set[3]);
        c.queries.push_back(uniformWindow(0.5, 0.5, 0.5));
        Neighborhood mixed = uniformWindow(0.5, 0.5, 0.5);
        mixed.colors[7].g = 0.3;  // moves both distances alike: still a tie
        c.queries.push_back(mixed);
        c.queries.push_back(c.set[11]);
        cases.push_back(std::move(c));
    }
    {
        SearchCase c;
        c.name = "non-finite and huge queries";
        for (int k = 0; k < 40; ++k)
            c.set.push_back(randomWindow(rng));
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        Neighborhood w = c.set[4];
        w.colors[30].b = nan;
        c.queries.push_back(w);
        w = c.set[4];
        w.colors[0].r = inf;
        c.queries.push_back(w);
        w = c.set[4];
        w.colors[48].g = -inf;
        c.queries.push_back(w);
        c.queries.push_back(uniformWindow(1e200, 0.0, 0.0));  // distances overflow to inf
        c.queries.push_back(uniformWindow(300.0, 0.0, 0.0));  // every distance above 10000000
        c.queries.push_back(uniformWindow(3.9, -3.9, 0.5));   // large but still on the fast path
        c.queries.push_back(c.set[4]);
        cases.push_back(std::move(c));
    }
    {
        SearchCase c;
        c.name = "set with NaN and Inf entries";
        for (int k = 0; k < 20; ++k)
            c.set.push_back(randomWindow(rng));
        c.set[2].colors[10].r = std::numeric_limits<double>::quiet_NaN();
        c.set[6].colors[0].g = std::numeric_limits<double>::infinity();
        c.queries.push_back(c.set[2]);  // its own NaN entry never matches
        c.queries.push_back(c.set[6]);
        c.queries.push_back(c.set[9]);
        c.queries.push_back(randomWindow(rng));
        c.expectAccelerated = false;
        cases.push_back(std::move(c));
    }
    {
        SearchCase c;
        c.name = "one entry";
        c.set.push_back(randomWindow(rng));
        c.queries.push_back(c.set[0]);
        c.queries.push_back(randomWindow(rng));
        c.queries.push_back(uniformWindow(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0));
        cases.push_back(std::move(c));
    }
    {
        SearchCase c;
        c.name = "empty set";
        c.queries.push_back(randomWindow(rng));
        c.queries.push_back(uniformWindow(0.0, 0.0, 0.0));
        c.expectAccelerated = false;
        cases.push_back(std::move(c));
    }
    {
        // Outputs smaller than a window repeat their texels in it.
        SearchCase c;
        c.name = "tiny outputs";
        const std::vector<PlaneGrid<Color3>> levels = pyramidOf("rockmoss_64.png");
        c.set = buildNeighborhoodSet(levels[0]);
        for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 5}, std::pair{6, 6}}) {
            const PlaneGrid<Color3> tiny = randomOutput(levels[0], w, h, rng);
            for (const Neighborhood& window : windowsOf(tiny))
                c.queries.push_back(window);
        }
        c.rowWidth = 6;
        cases.push_back(std::move(c));
    }
    return cases;
}

bool sameMatch(const WindowMatch& a, const WindowMatch& b)
{
    return a.index == b.index && std::memcmp(&a.distance, &b.distance, sizeof(double)) == 0;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// The bound pass's three kernels, and the index flags that choose them.
enum class BoundKernel { portable, avx2, avx512 };

const char* kernelName(BoundKernel kernel)
{
    return kernel == BoundKernel::portable ? "portable" : (kernel == BoundKernel::avx2 ? "avx2" : "avx512");
}

bool cpuRuns(BoundKernel kernel)
{
    switch (kernel) {
    case BoundKernel::portable: return true;
    case BoundKernel::avx2: return __builtin_cpu_supports("avx2");
    default:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
    }
}

// The kernels this CPU runs, portable first.
std::vector<BoundKernel> runnableKernels()
{
    std::vector<BoundKernel> kernels;
    for (BoundKernel k : {BoundKernel::portable, BoundKernel::avx2, BoundKernel::avx512})
        if (cpuRuns(k))
            kernels.push_back(k);
    return kernels;
}

SearchIndex withKernel(const SearchIndex& index, BoundKernel kernel)
{
    SearchIndex variant = index;
    variant.useAvx2 = kernel != BoundKernel::portable;
    variant.useAvx512 = kernel == BoundKernel::avx512;
    return variant;
}

// A bound query for window w starting from upper bound `bound`, filled as
// the search fills it.
BoundQuery boundQueryOf(const SearchIndex& index, const Neighborhood& w, double bound)
{
    WindowCoords projected;
    projectWindow(index, w, projected);
    BoundQuery query;
    double head = 0.0;
    for (int j = 0; j < kBasisDims; ++j) {
        query.coords[j] = static_cast<float>(projected.coords[j]);
        query.exactCoords[j] = projected.coords[j];
        if (j < kHeadDims)
            head += projected.coords[j] * projected.coords[j];
    }
    query.coords[kBasisDims] = static_cast<float>(projected.residual);
    query.coords[kBasisDims + 1] = static_cast<float>(projected.norm);
    query.headNorm = static_cast<float>(head);
    query.restNorm = static_cast<float>(restNormOf(projected, head));
    query.norm = projected.norm;
    query.residual = projected.residual;
    query.bound = bound;
    prepareBoundQuery(index, query);
    return query;
}

// Runs findBestMatches row by row (each row one batch) and counts queries
// whose index or distance bits differ from the reference answers.
int countMismatches(const SearchCase& c, const std::vector<WindowMatch>& expected, const SearchIndex& index,
                    const std::vector<int32_t>* hints, std::string& firstMismatch)
{
    const int32_t total = static_cast<int32_t>(c.queries.size());
    std::vector<WindowMatch> results(total);
    for (int32_t begin = 0; begin < total; begin += c.rowWidth) {
        const int32_t n = std::min(c.rowWidth, total - begin);
        if (hints)
            findBestMatches(index, &c.queries[begin], n, &(*hints)[begin], &results[begin]);
        else
            findBestMatches(index, &c.queries[begin], n, &results[begin]);
    }
    int mismatches = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (!sameMatch(expected[i], results[i]) && mismatches++ == 0)
            firstMismatch = "query " + std::to_string(i) + ": expected " + std::to_string(expected[i].index) + " / " +
                            std::to_string(expected[i].distance) + ", got " + std::to_string(results[i].index) +
                            " / " + std::to_string(results[i].distance);
    }
    return mismatches;
}

// deepTree: also with one block per leaf (the deepest tree, where ties and
// single windows fall into leaves of their own).
void expectSameAsReference(const std::vector<SearchCase>& cases, bool deepTree = false)
{
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.queries.empty());
        std::vector<WindowMatch> expected;
        for (const Neighborhood& q : c.queries)
            expected.push_back(findBestMatchReference(c.set, q));
        const SearchIndex index = buildSearchIndex(c.set, SearchMethod::fast);
        EXPECT_EQ(index.accelerated, c.expectAccelerated);
        // Hints: good ones (each query's own answer), random ones,
        // out-of-range ones and none.
        std::mt19937 rng(5);
        std::vector<int32_t> hints(c.queries.size());
        const int32_t size = static_cast<int32_t>(c.set.size());
        for (size_t i = 0; i < hints.size(); ++i) {
            switch (i % 4) {
            case 0: hints[i] = expected[i].index; break;
            case 1: hints[i] = size ? static_cast<int32_t>(rng() % size) : -1; break;
            case 2: hints[i] = size + static_cast<int32_t>(i); break;
            default: hints[i] = -1; break;
            }
        }
        // The tree walk and the pass over every block; and both settling
        // the kept entries whenever there are more than one, so that the
        // bound falls to the best distance found part way.
        const SearchIndex deep = deepTree ? buildSearchIndex(c.set, SearchMethod::fast, 1) : SearchIndex{};
        struct Pass {
            const char* name;
            const SearchIndex* index;
            bool walkTree;
            int32_t keptLimit = kKeptLimit;
        };
        std::vector<Pass> passes = {Pass{"tree", &index, true}, Pass{"flat", &index, false},
                                    Pass{"tree, settling part way", &index, true, 1},
                                    Pass{"flat, settling part way", &index, false, 1}};
        if (deepTree)
            passes.push_back(Pass{"deep tree", &deep, true});
        SearchIndex fromLevel = buildSearchIndex(c.set, SearchMethod::fast);
        if (!c.level.texels.empty()) {
            readEntriesFromLevel(fromLevel, c.level);
            passes.push_back(Pass{"tree, entries read from the level", &fromLevel, true});
        }
        for (const Pass& pass : passes) {
            for (BoundKernel kernel : runnableKernels()) {
                SearchIndex variant = withKernel(*pass.index, kernel);
                variant.walkTree = pass.walkTree;
                variant.keptLimit = pass.keptLimit;
                const std::string name = std::string(pass.name) + " " + kernelName(kernel);
                std::string first;
                EXPECT_EQ(countMismatches(c, expected, variant, nullptr, first), 0) << name << ": " << first;
                EXPECT_EQ(countMismatches(c, expected, variant, &hints, first), 0) << name << " with hints: " << first;
            }
        }
    }
}

// Sets built around the tree's edges: sizes below, at and just past a
// block and a leaf, so that the last leaf holds one window; duplicates and
// equidistant pairs spread over many leaves, so that ties are decided
// across them.
std::vector<SearchCase> treeCases()
{
    std::vector<SearchCase> cases;
    std::mt19937 rng(2024);
    for (int size : {1, 2, 7, 8, 9, 17, 8 * kLeafBlocks, 8 * kLeafBlocks + 1, 8 * 2 * kLeafBlocks + 9}) {
        SearchCase c;
        c.name = "random set of " + std::to_string(size);
        for (int k = 0; k < size; ++k)
            c.set.push_back(randomWindow(rng));
        for (int k = 0; k < 12; ++k)
            c.queries.push_back(randomWindow(rng));
        c.queries.push_back(c.set.back());  // the window alone in the last leaf
        c.queries.push_back(c.set.front());
        c.rowWidth = 5;
        cases.push_back(std::move(c));
    }
    {
        // 300 entries, a third of them one window repeated, and pairs of
        // uniform windows 0.25 and 0.75 apart, repeated at scattered
        // indices: the lowest index of each tie must win, whichever leaf
        // the walk reaches first.
        SearchCase c;
        c.name = "ties across leaves";
        const Neighborhood repeated = randomWindow(rng);
        std::uniform_int_distribution<int> kind(0, 5);
        for (int k = 0; k < 300; ++k) {
            const int pick = kind(rng);
            if (pick < 2)
                c.set.push_back(repeated);
            else if (pick == 2)
                c.set.push_back(uniformWindow(0.25, 0.5, 0.5));
            else if (pick == 3)
                c.set.push_back(uniformWindow(0.75, 0.5, 0.5));
            else
                c.set.push_back(randomWindow(rng));
        }
        c.queries.push_back(repeated);
        c.queries.push_back(uniformWindow(0.5, 0.5, 0.5));  // halfway between the pair
        c.queries.push_back(uniformWindow(0.25, 0.5, 0.5));
        c.queries.push_back(uniformWindow(0.75, 0.5, 0.5));
        Neighborhood nudged = repeated;
        nudged.colors[24].r += 1.0 / 255.0;
        c.queries.push_back(nudged);
        for (int k = 0; k < 11; ++k)
            c.queries.push_back(randomWindow(rng));
        c.rowWidth = 8;
        cases.push_back(std::move(c));
    }
    {
        // Entries that differ only in one coordinate of low variance, so
        // that the halving cuts between equal values of its direction.
        SearchCase c;
        c.name = "equal coordinates at the cuts";
        for (int k = 0; k < 70; ++k) {
            Neighborhood w = uniformWindow(0.5, 0.5, 0.5);
            w.colors[k % 49].g = 0.5 + (k / 49) * 0.25;
            c.set.push_back(w);
        }
        c.queries.push_back(uniformWindow(0.5, 0.5, 0.5));
        for (int k = 0; k < 70; k += 9)
            c.queries.push_back(c.set[k]);
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace

TEST(WindowSearch, FastMatchesReferenceOnExemplars)
{
    expectSameAsReference(exemplarCases());
}

TEST(WindowSearch, FastMatchesReferenceOnAdversarialSets)
{
    expectSameAsReference(syntheticCases(), true);
}

TEST(WindowSearch, FastMatchesReferenceAtTreeEdges)
{
    expectSameAsReference(treeCases(), true);
}

// Windows of noise: the bounds cannot tell the entries apart, so a query
// keeps nearly all of them. Settled whenever there are more than the
// limit, the kept entries of a batch hold at most a few times the limit's
// worth (vectors grow by doubling), and the answers are the scan's; with
// no limit the same batch holds several times that.
TEST(WindowSearch, KeptEntriesStayWithinTheLimitOnNoise)
{
    std::mt19937 rng(77);
    NeighborhoodSet set;
    for (int k = 0; k < 30000; ++k)
        set.push_back(randomWindow(rng));
    std::vector<Neighborhood> queries;
    for (int k = 0; k < 40; ++k)
        queries.push_back(randomWindow(rng));
    const int32_t count = static_cast<int32_t>(queries.size());
    std::vector<WindowMatch> expected;
    for (const Neighborhood& q : queries)
        expected.push_back(findBestMatchReference(set, q));
    const SearchIndex limited = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(limited.accelerated);
    SearchIndex unlimited = limited;
    unlimited.keptLimit = INT32_MAX;
    // The most one run of blocks adds to a query: a leaf of the tree.
    const size_t held = 2 * static_cast<size_t>(kKeptLimit + kLeafBlocks * kBlockLanes);
    const size_t bound = 8 * held * (sizeof(int32_t) + sizeof(double)) + held * sizeof(std::pair<double, int32_t>);
    for (const SearchIndex* index : {&limited, static_cast<const SearchIndex*>(&unlimited)}) {
        SCOPED_TRACE(index == &limited ? "limited" : "unlimited");
        std::vector<WindowMatch> results(queries.size());
        size_t bytes = 0;
        // On a thread of its own, so that the scratch starts empty.
        std::thread([&] {
            findBestMatches(*index, queries.data(), count, results.data());
            bytes = searchScratchBytes();
        }).join();
        for (int32_t i = 0; i < count; ++i)
            EXPECT_TRUE(sameMatch(results[i], expected[i])) << "query " << i;
        if (index == &limited)
            EXPECT_LE(bytes, bound);
        else
            EXPECT_GT(bytes, 2 * bound);
    }
}

// The tree's layout: every entry in exactly one slot, padding only at the
// end, the nodes covering their blocks and bounding their entries' basis
// coordinates and residuals, leaves no larger than asked. Inside a leaf
// the entries keep the halving down to single blocks, so the slot order
// is the one-block leaves' whatever the leaf size.
TEST(WindowSearch, TreeBoundsItsEntries)
{
    const NeighborhoodSet set = buildNeighborhoodSet(pyramidOf("stone_64.png")[1]);
    const SearchIndex finest = buildSearchIndex(set, SearchMethod::fast, 1);
    for (int leafBlocks : {1, 3, kLeafBlocks}) {
        SCOPED_TRACE(leafBlocks);
        const SearchIndex index = buildSearchIndex(set, SearchMethod::fast, leafBlocks);
        ASSERT_TRUE(index.accelerated);
        EXPECT_EQ(index.slotEntry, finest.slotEntry);
        std::vector<int> seen(set.size(), 0);
        for (int32_t s = 0; s < index.paddedCount; ++s) {
            const int32_t k = index.slotEntry[s];
            if (s < index.count)
                ++seen[k];
            else
                EXPECT_EQ(k, -1);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(set.size()));
        std::vector<WindowCoords> slots(index.count);
        for (int32_t s = 0; s < index.count; ++s)
            projectWindow(index, set[index.slotEntry[s]], slots[s]);
        int leaves = 0;
        for (size_t at = 0; at < index.nodes.size(); ++at) {
            const SearchNode& node = index.nodes[at];
            const int32_t end = std::min(index.count, node.blockEnd * kBlockLanes);
            for (int32_t s = node.blockBegin * kBlockLanes; s < end; ++s) {
                EXPECT_GE(slots[s].residual, node.residualLow);
                EXPECT_LE(slots[s].residual, node.residualHigh);
            }
            if (node.dim < 0) {
                ++leaves;
                EXPECT_LE(node.blockEnd - node.blockBegin, leafBlocks);
                continue;
            }
            const SearchNode& left = index.nodes[at + 1];
            const SearchNode& right = index.nodes[node.right];
            EXPECT_EQ(left.blockBegin, node.blockBegin);
            EXPECT_EQ(left.blockEnd, right.blockBegin);
            EXPECT_EQ(right.blockEnd, node.blockEnd);
            for (int32_t s = left.blockBegin * kBlockLanes; s < left.blockEnd * kBlockLanes; ++s)
                EXPECT_LE(slots[s].coords[node.dim], node.leftHigh);
            for (int32_t s = right.blockBegin * kBlockLanes; s < std::min(index.count, right.blockEnd * kBlockLanes); ++s)
                EXPECT_GE(slots[s].coords[node.dim], node.rightLow);
        }
        EXPECT_GE(leaves, (index.paddedCount / kBlockLanes + leafBlocks - 1) / leafBlocks);
    }
}

// Queries equal to exemplar windows (distance 0 with their own entry as
// first guess) leave the walk almost nothing to visit; windows of random
// colours still visit no more than every block once.
TEST(WindowSearch, TreeWalkSkipsFarBlocks)
{
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("brick_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[2]);
    const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(index.accelerated);
    std::vector<Neighborhood> queries;
    std::vector<int32_t> hints;
    for (size_t k = 0; k < set.size(); k += 97) {
        queries.push_back(set[k]);
        hints.push_back(static_cast<int32_t>(k));
    }
    std::vector<WindowMatch> results(queries.size());
    SearchCounts near;
    findBestMatches(index, queries.data(), static_cast<int32_t>(queries.size()), hints.data(), results.data(), &near);
    const int64_t blocks = index.paddedCount / kBlockLanes;
    EXPECT_EQ(near.queries, static_cast<int64_t>(queries.size()));
    EXPECT_LT(near.blocks, near.queries * blocks / 10) << "blocks visited per query: " << near.blocks / near.queries;

    std::mt19937 rng(4);
    const std::vector<Neighborhood> noise = windowsOf(randomOutput(levels[2], 8, 2, rng));
    results.resize(noise.size());
    SearchCounts far;
    findBestMatches(index, noise.data(), static_cast<int32_t>(noise.size()), nullptr, results.data(), &far);
    EXPECT_LE(far.blocks, far.queries * blocks);
    SearchIndex flat = index;
    flat.walkTree = false;
    SearchCounts every;
    findBestMatches(flat, noise.data(), static_cast<int32_t>(noise.size()), nullptr, results.data(), &every);
    EXPECT_EQ(every.blocks, every.queries * blocks);
}

TEST(WindowSearch, ReferenceKeepsLowestIndexAndNoMatchRules)
{
    NeighborhoodSet set{uniformWindow(0.25, 0.5, 0.5), uniformWindow(0.75, 0.5, 0.5), uniformWindow(0.25, 0.5, 0.5)};
    struct Expectation {
        Neighborhood query;
        int32_t index;
        double distance;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Expectation table[] = {
        {uniformWindow(0.5, 0.5, 0.5), 0, 49 * 0.0625},        // tie between 0 and 1, then 2
        {uniformWindow(0.75, 0.5, 0.5), 1, 0.0},
        {uniformWindow(nan, 0.5, 0.5), kNoMatchIndex, kNoMatchDistance},
        {uniformWindow(500.0, 0.5, 0.5), kNoMatchIndex, kNoMatchDistance},  // 49 * 499.25^2 > 10000000
    };
    for (const Expectation& e : table) {
        const WindowMatch m = findBestMatchReference(set, e.query);
        EXPECT_EQ(m.index, e.index);
        EXPECT_EQ(m.distance, e.distance);
    }
    const WindowMatch none = findBestMatchReference(NeighborhoodSet{}, set[0]);
    EXPECT_EQ(none.index, kNoMatchIndex);
    EXPECT_EQ(none.distance, kNoMatchDistance);
}

TEST(WindowSearch, MethodChoiceDecidesTheTables)
{
    const NeighborhoodSet set = buildNeighborhoodSet(pyramidOf("brick_64.png")[0]);
    const SearchIndex reference = buildSearchIndex(set, SearchMethod::reference);
    EXPECT_FALSE(reference.accelerated);
    EXPECT_TRUE(reference.coords.empty());
    EXPECT_TRUE(reference.basis.empty());
    const SearchIndex fast = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(fast.accelerated);
    EXPECT_EQ(fast.useAvx2, cpuRuns(BoundKernel::avx2));
    EXPECT_EQ(fast.useAvx512, cpuRuns(BoundKernel::avx512));
    EXPECT_EQ(fast.count, static_cast<int32_t>(set.size()));
    EXPECT_EQ(fast.paddedCount % kBlockLanes, 0);
    EXPECT_EQ(fast.coords.size(), static_cast<size_t>(fast.paddedCount) * kBasisDims);
    EXPECT_EQ(fast.headCodes.size(), static_cast<size_t>(fast.paddedCount) * kHeadDims);
#ifdef WEAVE_REFERENCE
    EXPECT_EQ(kDefaultSearchMethod, SearchMethod::reference);
#else
    EXPECT_EQ(kDefaultSearchMethod, SearchMethod::fast);
#endif
}

// The basis must be orthonormal and the two ends of every pair must hold
// the exact distance between them, near duplicates and far pairs alike;
// otherwise the search could drop the true nearest window.
TEST(WindowSearch, BasisEndsHoldExactDistance)
{
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("stone_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[1]);
    const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(index.accelerated);
    double worst = 0.0;
    for (int i = 0; i < kBasisDims; ++i)
        for (int j = 0; j < kBasisDims; ++j) {
            double dot = 0.0;
            for (int c = 0; c < kWindowComponents; ++c)
                dot += index.basis[i * kWindowComponents + c] * index.basis[j * kWindowComponents + c];
            worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-12);

    std::mt19937 rng(3);
    std::vector<Neighborhood> windows(set.begin(), set.begin() + 40);
    for (int k = 0; k < 20; ++k)
        windows.push_back(randomWindow(rng, -kSafeColorLimit, kSafeColorLimit));
    Neighborhood nudged = set[7];
    nudged.colors[24].r += 1e-9;
    windows.push_back(nudged);
    int checked = 0;
    for (const Neighborhood& a : windows) {
        WindowCoords pa;
        projectWindow(index, a, pa);
        for (const Neighborhood& b : windows) {
            WindowCoords pb;
            projectWindow(index, b, pb);
            double basisPart = 0.0;
            for (int j = 0; j < kBasisDims; ++j)
                basisPart += (pa.coords[j] - pb.coords[j]) * (pa.coords[j] - pb.coords[j]);
            const double low = basisPart + (pa.residual - pb.residual) * (pa.residual - pb.residual);
            const double high = basisPart + (pa.residual + pb.residual) * (pa.residual + pb.residual);
            const double exact = windowDistance(a, b);
            EXPECT_FALSE(boundExceeds(low, exact)) << low << " > " << exact;
            EXPECT_LE(exact, widenUpperBound(high));
            ++checked;
        }
    }
    EXPECT_EQ(checked, 61 * 61);
}

// Every projection kernel the CPU runs gives the plain loops' bits: the
// coordinates, their squared length and the residual, on exemplar windows,
// windows far from them and windows on the mean (all of it residual 0).
TEST(WindowSearch, ProjectionKernelsAgreeToTheBit)
{
    if (!projectionKernelRuns(ProjectionKernel::avx2))
        GTEST_SKIP() << "no vector kernel runs on this CPU";
    for (const char* file : {"stone_64.png", "brick_128.png"}) {
        const std::vector<PlaneGrid<Color3>> levels = pyramidOf(file);
        const NeighborhoodSet set = buildNeighborhoodSet(levels[1]);
        const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
        ASSERT_TRUE(index.accelerated);
        std::mt19937 rng(5);
        std::vector<Neighborhood> windows;
        for (size_t k = 0; k < set.size(); k += 97)
            windows.push_back(set[k]);
        for (int k = 0; k < 20; ++k)
            windows.push_back(randomWindow(rng, -kSafeColorLimit, kSafeColorLimit));
        Neighborhood mean;
        for (int c = 0; c < kWindowComponents; ++c)
            (&mean.colors[0].r)[c] = index.mean[c];
        windows.push_back(mean);
        windows.push_back(uniformWindow(0.0, 0.0, 0.0));
        windows.push_back(uniformWindow(kSafeColorLimit, -kSafeColorLimit, 1.0));
        Neighborhood lastComponent = set[0];  // the tail of the last vector
        lastComponent.colors[kWindowSize - 1].b += 0.5;
        windows.push_back(lastComponent);
        std::vector<WindowCoords> plain(windows.size());
        for (size_t i = 0; i < windows.size(); ++i)
            projectWindowWith(ProjectionKernel::plain, index, windows[i], plain[i]);
        auto expectPlainBits = [&](const WindowCoords& fast, size_t i, const char* how) {
            EXPECT_EQ(std::memcmp(plain[i].coords, fast.coords, sizeof fast.coords), 0) << how << " window " << i;
            EXPECT_EQ(std::memcmp(&plain[i].norm, &fast.norm, sizeof(double)), 0) << how << " window " << i;
            EXPECT_EQ(std::memcmp(&plain[i].residual, &fast.residual, sizeof(double)), 0) << how << " window " << i;
        };
        int compared = 0;
        for (ProjectionKernel kernel : {ProjectionKernel::avx2, ProjectionKernel::avx512}) {
            if (!projectionKernelRuns(kernel))
                continue;
            SCOPED_TRACE(std::string(file) + (kernel == ProjectionKernel::avx2 ? " avx2" : " avx512"));
            for (size_t i = 0; i < windows.size(); ++i) {
                WindowCoords fast;
                projectWindowWith(kernel, index, windows[i], fast);
                expectPlainBits(fast, i, "alone");
                ++compared;
            }
            // In batches of an even and an odd count: pairs, and one left.
            for (size_t count : {windows.size() - windows.size() % 2, windows.size() - 1 + windows.size() % 2}) {
                std::vector<WindowCoords> batch(count);
                std::vector<const Neighborhood*> from(count);
                std::vector<WindowCoords*> into(count);
                for (size_t i = 0; i < count; ++i) {
                    from[i] = &windows[i];
                    into[i] = &batch[i];
                }
                projectWindowsWith(kernel, index, from.data(), static_cast<int32_t>(count), into.data());
                for (size_t i = 0; i < count; ++i)
                    expectPlainBits(batch[i], i, "batched");
            }
        }
        EXPECT_GE(compared, static_cast<int>(windows.size()));
    }
}

// Both walks of the tree visit the same leaves in the same order for every
// query of a batch: the same entries kept with the same lower ends, the
// same bounds left, the same blocks run; batches of every width from 1 to
// 8, on a shallow and on the deepest tree, from no first guess and from
// exact ones.
TEST(WindowSearch, TreeWalkKernelsVisitAlike)
{
    if (!treeWalkKernelRuns(TreeWalkKernel::avx512))
        GTEST_SKIP() << "no AVX-512 on this CPU";
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("rockmoss_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[2]);
    std::mt19937 rng(31);
    std::vector<Neighborhood> queries = windowsOf(randomOutput(levels[2], 9, 2, rng));
    for (const Neighborhood& w : windowsOf(patchworkOutput(levels[2], 9, 2, rng)))
        queries.push_back(w);
    addExemplarQueries(levels[2], set, 12, rng, queries);
    for (int leafBlocks : {kLeafBlocks, 1}) {
        SCOPED_TRACE(leafBlocks);
        const SearchIndex index = buildSearchIndex(set, SearchMethod::fast, leafBlocks);
        ASSERT_TRUE(index.accelerated);
        int64_t kept = 0;
        for (size_t begin = 0, width = 1; begin < queries.size(); begin += width, width = width % 8 + 1) {
            const size_t count = std::min(width, queries.size() - begin);
            std::vector<BoundQuery> plain(count), lanes(count);
            std::vector<BoundQuery*> plainGroup, lanesGroup;
            for (size_t i = 0; i < count; ++i) {
                const Neighborhood& w = queries[begin + i];
                const double guess = (begin + i) % 3 == 0 ? findBestMatchReference(set, w).distance : kNoMatchDistance;
                startBoundQuery(index, w, guess, plain[i]);
                startBoundQuery(index, w, guess, lanes[i]);
                plainGroup.push_back(&plain[i]);
                lanesGroup.push_back(&lanes[i]);
            }
            boundTreeWith(TreeWalkKernel::plain, index, plainGroup.data(), static_cast<int>(count));
            boundTreeWith(TreeWalkKernel::avx512, index, lanesGroup.data(), static_cast<int>(count));
            for (size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(begin + i);
                EXPECT_EQ(plain[i].kept, lanes[i].kept);
                ASSERT_EQ(plain[i].keptLows.size(), lanes[i].keptLows.size());
                EXPECT_EQ(std::memcmp(plain[i].keptLows.data(), lanes[i].keptLows.data(),
                                      plain[i].keptLows.size() * sizeof(double)),
                          0);
                EXPECT_EQ(std::memcmp(&plain[i].bound, &lanes[i].bound, sizeof(double)), 0);
                EXPECT_EQ(plain[i].blocksVisited, lanes[i].blocksVisited);
                kept += static_cast<int64_t>(plain[i].kept.size());
            }
        }
        EXPECT_GT(kept, 0);
    }
}

// One bound pass alone, for each query: the bound it leaves is at least the
// best distance, and the nearest entry is kept with a lower end that does
// not exceed its distance, in both kernels.
TEST(WindowSearch, BoundPassKeepsNearestEntry)
{
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("rockmoss_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[1]);
    const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(index.accelerated);
    std::mt19937 rng(11);
    std::vector<Neighborhood> queries = windowsOf(randomOutput(levels[1], 6, 2, rng));
    for (int k = 0; k < 6; ++k)
        queries.push_back(set[(k * 131) % set.size()]);
    for (BoundKernel kernel : runnableKernels()) {
        const SearchIndex variant = withKernel(index, kernel);
        std::vector<BoundQuery> passes;
        for (const Neighborhood& q : queries)
            passes.push_back(boundQueryOf(index, q, kNoMatchDistance));
        // Batches of 5, 8 and 1 queries exercise several kernel widths.
        for (size_t begin = 0; begin < passes.size();) {
            const int size = static_cast<int>(std::min<size_t>(begin % 2 ? 8 : 5, passes.size() - begin));
            std::vector<BoundQuery*> group;
            for (int g = 0; g < size; ++g)
                group.push_back(&passes[begin + g]);
            boundBlocks(variant, 0, variant.paddedCount / kBlockLanes, group.data(), size);
            begin += size;
        }
        for (size_t q = 0; q < queries.size(); ++q) {
            const WindowMatch nearest = findBestMatchReference(set, queries[q]);
            EXPECT_GE(passes[q].bound, nearest.distance) << q;
            bool kept = false;
            size_t remaining = 0;
            for (size_t s = 0; s < passes[q].kept.size(); ++s) {
                if (passes[q].kept[s] == nearest.index)
                    kept = !boundExceeds(passes[q].keptLows[s], nearest.distance);
                remaining += !boundExceeds(passes[q].keptLows[s], passes[q].bound);
            }
            EXPECT_TRUE(kept) << kernelName(kernel) << " " << q;
            EXPECT_LT(remaining, set.size() / 2) << "the bounds should leave few entries to evaluate";
        }
    }
}

namespace {

// One call pattern of the bound pass: a set, its queries with their
// starting upper bounds, cut into consecutive batches of the given sizes,
// each run over blocks [blockBegin, blockEnd) (blockEnd -1: to the last).
struct BoundPassCase {
    std::string name;
    NeighborhoodSet set;
    std::vector<Neighborhood> queries;
    std::vector<double> bounds;
    std::vector<int> batches;
    int32_t blockBegin = 0;
    int32_t blockEnd = -1;
};

std::vector<BoundPassCase> boundPassCases()
{
    std::vector<BoundPassCase> cases;
    std::mt19937 rng(77);
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("stone_64.png");
    const NeighborhoodSet stone = buildNeighborhoodSet(levels[1]);
    {
        // Every width of the kernel, one batch each, on windows of a first
        // iteration: no first guess, so the bound falls block by block.
        BoundPassCase c;
        c.name = "batches of 1 to 8";
        c.set = stone;
        c.queries = windowsOf(randomOutput(levels[1], 12, 3, rng));
        c.batches = {1, 2, 3, 4, 5, 6, 7, 8};
        cases.push_back(std::move(c));
    }
    {
        // Converged windows, each starting from the exact distance of its
        // nearest entry or of a random one, on a range of blocks that starts
        // and ends inside leaves: most blocks fail the head test, and the
        // bound drops inside the block that holds the nearest entry, so the
        // lanes before and after it meet different bounds.
        BoundPassCase c;
        c.name = "first guesses, blocks 5 to 70 of 85";
        c.set = stone;
        std::uniform_int_distribution<size_t> pick(0, stone.size() - 1);
        std::uniform_int_distribution<int> step(-3, 3);
        for (int k = 0; k < 20; ++k) {
            Neighborhood w = stone[pick(rng)];
            for (int e = 0; e < kWindowSize; e += 5)
                w.colors[e].r += step(rng) / 255.0;
            c.queries.push_back(w);
            const WindowMatch nearest = findBestMatchReference(stone, w);
            c.bounds.push_back(k % 2 ? nearest.distance : windowDistance(stone[pick(rng)], w));
        }
        c.batches = {8, 7, 5};
        c.blockBegin = 5;
        c.blockEnd = 70;
        cases.push_back(std::move(c));
    }
    {
        // 13 and 301 entries: the last block is partly padding, which must
        // neither be kept nor lower a bound; queries near the last entries.
        for (int size : {13, 301}) {
            BoundPassCase c;
            c.name = "padding after " + std::to_string(size) + " entries";
            for (int k = 0; k < size; ++k)
                c.set.push_back(randomWindow(rng));
            c.queries = {c.set.back(), c.set[size - 2], randomWindow(rng), c.set.front(), randomWindow(rng)};
            c.batches = {5};
            cases.push_back(std::move(c));
        }
    }
    {
        // One window repeated throughout the set (several times in most
        // blocks), and pairs equally far from the queries: equal lower and
        // upper ends in one block and across blocks, bounds at zero.
        BoundPassCase c;
        c.name = "ties";
        const Neighborhood repeated = randomWindow(rng);
        for (int k = 0; k < 120; ++k) {
            if (k % 3 == 0)
                c.set.push_back(repeated);
            else if (k % 3 == 1)
                c.set.push_back(uniformWindow(k % 2 ? 0.25 : 0.75, 0.5, 0.5));
            else
                c.set.push_back(randomWindow(rng));
        }
        Neighborhood nudged = repeated;
        nudged.colors[24].g += 1.0 / 255.0;
        c.queries = {repeated, uniformWindow(0.5, 0.5, 0.5), nudged, uniformWindow(0.25, 0.5, 0.5), repeated, repeated};
        c.bounds = {kNoMatchDistance, kNoMatchDistance, kNoMatchDistance, kNoMatchDistance, 0.0,
                    windowDistance(repeated, nudged)};
        c.batches = {3, 3};
        cases.push_back(std::move(c));
    }
    return cases;
}

// The queries of c after its bound pass with the given kernel.
std::vector<BoundQuery> runBoundPass(const BoundPassCase& c, const SearchIndex& index, BoundKernel kernel)
{
    const SearchIndex variant = withKernel(index, kernel);
    std::vector<BoundQuery> queries;
    for (size_t q = 0; q < c.queries.size(); ++q)
        queries.push_back(boundQueryOf(index, c.queries[q], c.bounds.empty() ? kNoMatchDistance : c.bounds[q]));
    const int32_t blocks = index.paddedCount / kBlockLanes;
    const int32_t blockEnd = c.blockEnd < 0 ? blocks : c.blockEnd;
    EXPECT_LE(blockEnd, blocks) << "the range lies inside the set";
    size_t begin = 0;
    for (int size : c.batches) {
        std::vector<BoundQuery*> batch;
        for (int g = 0; g < size && begin < queries.size(); ++g)
            batch.push_back(&queries[begin++]);
        boundBlocks(variant, c.blockBegin, blockEnd, batch.data(), static_cast<int>(batch.size()));
    }
    EXPECT_EQ(begin, queries.size()) << "the batches cover every query";
    return queries;
}

// The entries of a pass with their lower ends: all it kept, or only those
// that survive its final bound, as the settling step reads them.
std::vector<std::pair<int32_t, double>> keptEntries(const BoundQuery& q, bool survivorsOnly)
{
    std::vector<std::pair<int32_t, double>> kept;
    for (size_t s = 0; s < q.kept.size(); ++s)
        if (!survivorsOnly || !boundExceeds(q.keptLows[s], q.bound))
            kept.emplace_back(q.kept[s], q.keptLows[s]);
    return kept;
}

bool sameEntries(const std::vector<std::pair<int32_t, double>>& a, const std::vector<std::pair<int32_t, double>>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t s = 0; s < a.size(); ++s)
        if (a[s].first != b[s].first || !sameBits(a[s].second, b[s].second))
            return false;
    return true;
}

// Runs every case with `fast` and with each slower kernel the CPU runs.
// Against another vector kernel everything must match: the bounds' bits,
// the kept entries in order and their lower ends' bits. The portable
// kernel lowers the bound lane by lane instead of block by block, so it
// may keep entries that the block's own minimum already rules out; its
// bounds and the entries left after them must match.
void expectKernelAgrees(BoundKernel fast)
{
    int survivorsSeen = 0;
    for (const BoundPassCase& c : boundPassCases()) {
        SCOPED_TRACE(c.name);
        const SearchIndex index = buildSearchIndex(c.set, SearchMethod::fast);
        ASSERT_TRUE(index.accelerated);
        const std::vector<BoundQuery> got = runBoundPass(c, index, fast);
        for (BoundKernel other : runnableKernels()) {
            if (other >= fast)
                continue;
            const bool all = other != BoundKernel::portable;
            const std::vector<BoundQuery> want = runBoundPass(c, index, other);
            for (size_t q = 0; q < got.size(); ++q) {
                EXPECT_TRUE(sameBits(got[q].bound, want[q].bound))
                    << kernelName(other) << ", query " << q << ": " << got[q].bound << " vs " << want[q].bound;
                EXPECT_TRUE(sameEntries(keptEntries(got[q], !all), keptEntries(want[q], !all)))
                    << kernelName(other) << ", query " << q << ": kept " << got[q].kept.size() << " vs "
                    << want[q].kept.size();
            }
        }
        for (const BoundQuery& q : got)
            survivorsSeen += !keptEntries(q, true).empty();
    }
    EXPECT_GT(survivorsSeen, 0) << "the cases leave entries to compare";
}

}  // namespace

TEST(WindowSearch, Avx2BoundPassMatchesPortable)
{
    if (!cpuRuns(BoundKernel::avx2))
        GTEST_SKIP() << "this CPU has no AVX2";
    expectKernelAgrees(BoundKernel::avx2);
}

TEST(WindowSearch, Avx512BoundPassMatchesAvx2AndPortable)
{
    if (!cpuRuns(BoundKernel::avx512))
        GTEST_SKIP() << "this CPU has no AVX-512 (F, DQ, BW and VNNI)";
    expectKernelAgrees(BoundKernel::avx512);
}

// The integer head coordinates: for every pair of entry and query, the
// dot product of their codes, scaled, lies within half the query's head
// error of the exact head dot product (the head's lower end within the
// whole error), for exemplar windows, their near copies, random windows up
// to the colour limit and a flat window; and the error stays small beside
// the distances it is added to.
TEST(WindowSearch, HeadCodesStayWithinTheirErrorBound)
{
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("rockmoss_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[2]);
    const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
    ASSERT_TRUE(index.accelerated);
    std::mt19937 rng(21);
    std::vector<Neighborhood> queries;
    for (size_t k = 0; k < set.size(); k += 211) {
        queries.push_back(set[k]);
        Neighborhood near = set[k];
        near.colors[k % kWindowSize].b += 2.0 / 255.0;
        queries.push_back(near);
    }
    for (int k = 0; k < 8; ++k)
        queries.push_back(randomWindow(rng, -kSafeColorLimit, kSafeColorLimit));
    queries.push_back(uniformWindow(0.5, 0.5, 0.5));
    std::vector<WindowCoords> slots(index.count);
    for (int32_t s = 0; s < index.count; ++s)
        projectWindow(index, set[index.slotEntry[s]], slots[s]);
    double worstShare = 0.0;  // largest error seen over its bound
    for (const Neighborhood& w : queries) {
        const BoundQuery query = boundQueryOf(index, w, kNoMatchDistance);
        EXPECT_GT(query.headError, 0.0);
        for (int32_t s = 0; s < index.count; ++s) {
            int64_t codes = 0;
            double exact = 0.0;
            for (int j = 0; j < kHeadDims; ++j) {
                const int16_t c =
                    index.headCodes[((static_cast<size_t>(s / kBlockLanes) * kHeadDims / 2 + j / 2) * kBlockLanes +
                                     s % kBlockLanes) * 2 + j % 2];
                const int32_t word = query.headWords[j / 2];
                const int16_t q = static_cast<int16_t>(j % 2 ? (word >> 16) : (word & 0xFFFF));
                codes += static_cast<int64_t>(q) * c;
                exact += query.exactCoords[j] * slots[s].coords[j];
            }
            const double error = std::fabs(static_cast<double>(query.headScale) * static_cast<double>(codes) - exact);
            worstShare = std::max(worstShare, error / (query.headError / 2.0));
        }
        EXPECT_LT(query.headError, 0.05) << "an error this large would let most far blocks through";
    }
    EXPECT_LE(worstShare, 1.0);
    EXPECT_GT(worstShare, 0.0) << "the codes are not exact";
}

// Many threads searching one index at once give the answers of one thread.
TEST(WindowSearch, ConcurrentCallsAgree)
{
    const std::vector<PlaneGrid<Color3>> levels = pyramidOf("rockmoss_64.png");
    const NeighborhoodSet set = buildNeighborhoodSet(levels[1]);
    const SearchIndex index = buildSearchIndex(set, SearchMethod::fast);
    std::mt19937 rng(8);
    const std::vector<Neighborhood> queries = windowsOf(randomOutput(levels[1], 16, 16, rng));
    std::vector<WindowMatch> serial(queries.size()), parallel(queries.size());
    for (int32_t row = 0; row < 16; ++row)
        findBestMatches(index, &queries[row * 16], 16, &serial[row * 16]);
#pragma omp parallel for schedule(dynamic) num_threads(4)
    for (int32_t row = 0; row < 16; ++row)
        findBestMatches(index, &queries[row * 16], 16, &parallel[row * 16]);
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_TRUE(sameMatch(serial[i], parallel[i])) << i;
}
