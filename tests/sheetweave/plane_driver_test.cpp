/*
 * Tests plane synthesis from its size checks up to whole runs, mostly by comparing grids exactly.
 * The early tests drive single steps on small grids whose colours encode their coordinates, so a
 * wrong texel shows at once. Later ones start a PlaneSynthesis from its finest exemplar and wait
 * for the search indices before reading sets or searching. The SynthesizePlane fixture runs the
 * complete synthesis and compares results across seeds, search methods and thread counts. Both
 * rand's sequence and the OpenMP thread count are shared by the process, so tests reseed the one
 * and restore the other.
 */
#include "plane_fixtures.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(PlaneSizes, RefusesWhatTheRunCannotWorkWith)
{
    // The PNG cases sit on either side of 2^29 for (3 * w + 1) * h: 13377 squared gives 40132 *
    // 13377 = 536845764, just below 536870912, while 13378 squared gives 536926030. A texel count
    // above INT32_MAX is reported as outputTooLarge even though the PNG bound is broken too: 46341
    // * 46341 = 2147488281.
    const struct {
        int32_t width, height;
        PlaneSizeCheck check;
    } outputs[] = {
        {1, 1, PlaneSizeCheck::ok},
        {256, 128, PlaneSizeCheck::ok},
        {0, 5, PlaneSizeCheck::outputNotPositive},
        {5, 0, PlaneSizeCheck::outputNotPositive},
        {-3, 4, PlaneSizeCheck::outputNotPositive},
        {13377, 13377, PlaneSizeCheck::ok},
        {13378, 13378, PlaneSizeCheck::outputTooLargeForPng},
        {178956970, 1, PlaneSizeCheck::ok}, // 3 * w + 1 = 2^29 - 1
        {178956971, 1, PlaneSizeCheck::outputTooLargeForPng},
        {46341, 46341, PlaneSizeCheck::outputTooLarge},
        {65536, 32768, PlaneSizeCheck::outputTooLarge},
        {INT32_MAX, 1, PlaneSizeCheck::outputTooLargeForPng},
        {INT32_MAX, 2, PlaneSizeCheck::outputTooLarge},
    };
    for (const auto& c : outputs)
        EXPECT_EQ(checkOutputSize(c.width, c.height), c.check) << c.width << "x" << c.height;
    // Each coarser level halves the size, rounding up, and a level needs at least 7 texels each
    // way to hold one window. 25 shrinks to 13 and then 7, which just fits; 24 shrinks to 12 and
    // then 6, which does not.
    const struct {
        int32_t width, height;
        PlaneSizeCheck check;
    } exemplars[] = {
        {25, 25, PlaneSizeCheck::ok},           {28, 28, PlaneSizeCheck::ok},
        {24, 25, PlaneSizeCheck::exemplarTooSmall}, {25, 24, PlaneSizeCheck::exemplarTooSmall},
        {1, 1, PlaneSizeCheck::exemplarTooSmall},   {300, 25, PlaneSizeCheck::ok},
    };
    for (const auto& c : exemplars)
        EXPECT_EQ(checkExemplarSize(c.width, c.height), c.check) << c.width << "x" << c.height;
}

TEST(RandomInitialize, TakesTheRowFirstThenTheColumnFromRand)
{
    // A 5 x 3 exemplar, so a swapped pair of calls picks other texels.
    const PlaneGrid<SynthTexel> exemplar = coordinateGrid(5, 3);
    PlaneGrid<SynthTexel> output;
    initGrid(output, 4, 2, SynthTexel{Color3{}, 9, 2.0});
    std::srand(42);
    randomInitialize(exemplar, output);
    // Reseeding replays the sequence randomInitialize drew from, so the loops below must visit
    // texels row by row and make exactly two draws for each.
    std::srand(42);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The draws are separate statements because C++ leaves the evaluation order of
            // function arguments open; inside one call the row and column could swap.
            const int row = std::rand() % 3;
            const int column = std::rand() % 5;
            const SynthTexel& t = at(output, x, y);
            expectSameColor(t.color, coordinateColor(column, row), 0.0);
            // Index and distance still hold the values given to initGrid, so only the colour may
            // be written.
            EXPECT_EQ(t.index, 9);
            EXPECT_EQ(t.distance, 2.0);
        }
    }
}

TEST(UpsampleNearest, FillsTwoByTwoBlocksAndKeepsMatches)
{
    const PlaneGrid<SynthTexel> coarse = coordinateGrid(3, 2);
    PlaneGrid<SynthTexel> fine;
    initGrid(fine, 5, 3, SynthTexel{Color3{}, 4, 0.5}); // odd sizes end in half blocks
    upsampleNearest(coarse, fine);
    // A fine texel takes the coarse texel at half its coordinates, rounded down: (3, 0) reads (1,
    // 0), and (4, 2) in the cut-off corner block reads (2, 1).
    const struct {
        int fx, fy, cx, cy;
    } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {3, 0, 1, 0}, {2, 1, 1, 0}, {4, 2, 2, 1}, {1, 2, 0, 1}, {4, 0, 2, 0}};
    for (const auto& c : cases)
        expectSameColor(at(fine, c.fx, c.fy).color, coordinateColor(c.cx, c.cy), 0.0);
    for (const SynthTexel& t : fine.texels) {
        EXPECT_EQ(t.index, 4);
        EXPECT_EQ(t.distance, 0.5);
    }
}

TEST(StartPlaneSynthesis, BuildsEveryLevelAndSeedsOnlyTheCoarsest)
{
    PlaneSynthesis run;
    // Only the finest exemplar is supplied. The coarser ones are derived from it: 30 x 26 gives 15
    // x 13, then 8 x 7.
    run.exemplar[2] = coordinateGrid(30, 26);
    startPlaneSynthesis(run, 20, 12, 7);
    // The sets and indices may still be under construction when startPlaneSynthesis returns, so
    // nothing below may read them before this wait.
    awaitSearchIndices(run);
    const int exemplarSizes[3][2] = {{8, 7}, {15, 13}, {30, 26}};
    const int outputSizes[3][2] = {{5, 3}, {10, 6}, {20, 12}};
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        const int w = exemplarSizes[level][0], h = exemplarSizes[level][1];
        EXPECT_EQ(run.exemplar[level].width, w);
        EXPECT_EQ(run.exemplar[level].height, h);
        // One entry for each position where a 7 x 7 window lies wholly inside the exemplar: 8 x 7
        // leaves 2 * 1 = 2.
        EXPECT_EQ(run.set[level].size(), static_cast<size_t>((w - 6) * (h - 6)));
        // The index refers to the run's own set by address, so that set must stay in place as long
        // as the index is used.
        EXPECT_EQ(run.search[level].set, &run.set[level]);
        // The histograms count every exemplar texel, borders included: 56 at the coarsest level,
        // against 2 windows.
        EXPECT_EQ(run.red[level].total, w * h);
        EXPECT_EQ(run.blue[level].total, w * h);
        EXPECT_EQ(run.output[level].width, outputSizes[level][0]);
        EXPECT_EQ(run.output[level].height, outputSizes[level][1]);
    }
    // Level 0 holds colours of coarsest exemplar texels; the finer levels
    // are still black and no level has a match yet.
    for (const SynthTexel& t : run.output[0].texels) {
        // Matching bit for bit shows that the colour was copied from one texel, not blended from
        // several.
        const bool fromExemplar =
            std::any_of(run.exemplar[0].texels.begin(), run.exemplar[0].texels.end(), [&](const SynthTexel& e) {
                return std::memcmp(&e.color, &t.color, sizeof(Color3)) == 0;
            });
        EXPECT_TRUE(fromExemplar);
        EXPECT_EQ(t.index, -1);
    }
    for (int level = 1; level < 3; ++level)
        for (const SynthTexel& t : run.output[level].texels) {
            EXPECT_EQ(t.color.r + t.color.g + t.color.b, 0.0);
            EXPECT_EQ(t.distance, 10000000.0);
        }
}

// Runs whole syntheses on one small exemplar, starting each test on one thread and giving back the
// previous thread count afterwards.
class SynthesizePlane : public testing::Test {
protected:
    PlaneGrid<SynthTexel> exemplar;
    void SetUp() override
    {
        // The bundled colour exemplar at half size keeps these runs quick.
        PlaneGrid<SynthTexel> full;
        ASSERT_EQ(loadExemplar(WEAVE_EXAMPLES_DIR "/stone_64.png", full), 0);
        downsampleGrid(full, exemplar);
        // Must be read before the next line changes it, or TearDown would restore 1.
        threads = omp_get_max_threads();
        omp_set_num_threads(1); // one thread: the histogram order, and so the result, is fixed
    }
    void TearDown() override { omp_set_num_threads(threads); }
    PlaneGrid<SynthTexel> synthesize(uint32_t seed, int32_t width, int32_t height,
                                     SearchMethod method = kDefaultSearchMethod, int32_t finestIterations = 1)
    {
        // Iterations run from the coarsest level to the finest, so finestIterations affects only
        // the full-size output.
        const int32_t iterations[3] = {2, 1, finestIterations};
        CoutCapture quiet;
        return synthesizePlane(exemplar, width, height, seed, iterations, method);
    }
    // TearDown also runs when the load assertion leaves SetUp early, and omp_set_num_threads needs
    // a positive number.
    int threads = 1;
};

// Texels of two same-sized grids that differ, field by field (a SynthTexel
// has padding): colours and distances bit for bit, indices equal.
static size_t differingTexels(const PlaneGrid<SynthTexel>& a, const PlaneGrid<SynthTexel>& b)
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // Keeps the loop from reading past the shorter grid. The larger count cannot be zero here, so
    // a caller expecting no differences fails as well.
    if (a.texels.size() != b.texels.size())
        return std::max(a.texels.size(), b.texels.size());
    size_t differing = 0;
    for (size_t i = 0; i < a.texels.size(); ++i) {
        const SynthTexel& f = a.texels[i];
        const SynthTexel& r = b.texels[i];
        // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different.
        const bool same = std::memcmp(&f.color, &r.color, sizeof(Color3)) == 0 && f.index == r.index &&
                          std::memcmp(&f.distance, &r.distance, sizeof(double)) == 0;
        differing += same ? 0 : 1;
    }
    return differing;
}

// The finer levels' sets and indices are built beside level 0 with the
// threads it leaves; awaited level by level, each holds what a run on one
// thread builds in place, to the bit.
TEST(StartPlaneSynthesis, IndexesEachLevelAsOneThreadDoes)
{
    PlaneGrid<SynthTexel> exemplar;
    ASSERT_EQ(loadExemplar(WEAVE_EXAMPLES_DIR "/stone_64.png", exemplar), 0);
    const int threads = omp_get_max_threads();
    PlaneSynthesis one, many;
    one.exemplar[2] = exemplar;
    many.exemplar[2] = exemplar;
    omp_set_num_threads(1);
    startPlaneSynthesis(one, 40, 36, 5);
    // At least six threads, so that some are left over for the finer levels even on a small
    // machine.
    omp_set_num_threads(std::max(threads, 6));
    startPlaneSynthesis(many, 40, 36, 5);
    omp_set_num_threads(threads);
    // The size check comes first so that memcmp stays inside both arrays. Whole elements are
    // compared, so this suits only types without padding bytes.
    auto sameBits = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    for (int level = 1; level < 3; ++level) {
        SCOPED_TRACE(level);
        // Only this level is awaited, which also tests waiting for one level at a time.
        awaitSearchIndex(many, level);
        ASSERT_EQ(many.search[level].set, &many.set[level]);
        EXPECT_TRUE(sameBits(many.set[level], one.set[level]));
        EXPECT_TRUE(many.search[level].accelerated);
        EXPECT_TRUE(sameBits(many.search[level].basis, one.search[level].basis));
        EXPECT_TRUE(sameBits(many.search[level].coords, one.search[level].coords));
        EXPECT_TRUE(sameBits(many.search[level].slotEntry, one.search[level].slotEntry));
    }
    EXPECT_EQ(differingTexels(many.output[0], one.output[0]), 0u);
}


TEST_F(SynthesizePlane, WritesTheOneThreadReferenceBytesAtAnyThreadCount)
{
    if (kDefaultOptimizeMethod == OptimizeMethod::reference)
        GTEST_SKIP() << "the comparison build's optimisation depends on the order in which threads finish";
    // Levels with odd row counts, fewer rows than threads (the coarsest
    // levels have 3 to 10 rows) and widths that no thread count divides;
    // the finest 41 x 37 level is long enough for every thread to take part.
    const struct {
        int32_t width, height;
    } sizes[] = {{20, 12}, {41, 37}, {7, 31}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        omp_set_num_threads(1);
        // The reference uses the plain search on one thread. Including 1 among the counts below
        // separates a difference between search methods from one caused by threading.
        const PlaneGrid<SynthTexel> reference = synthesize(3, size.width, size.height, SearchMethod::reference, 2);
        for (int t : {1, 2, 3, 7}) {
            SCOPED_TRACE(t);
            omp_set_num_threads(t);
            EXPECT_EQ(differingTexels(synthesize(3, size.width, size.height, kDefaultSearchMethod, 2), reference), 0u);
        }
    }
}

TEST_F(SynthesizePlane, IsDeterministicForOneSeedAndStaysInsideTheExemplarColours)
{
    const PlaneGrid<SynthTexel> a = synthesize(5, 20, 12);
    const PlaneGrid<SynthTexel> b = synthesize(5, 20, 12);
    const PlaneGrid<SynthTexel> other = synthesize(6, 20, 12);
    ASSERT_EQ(a.width, 20);
    ASSERT_EQ(a.height, 12);
    EXPECT_EQ(differingTexels(a, b), 0u);
    EXPECT_GT(differingTexels(a, other), 0u);

    // Every colour is a weighted mean of exemplar colours (box-filtered on
    // the coarser levels), so it lies within the exemplar's range.
    Color3 low{1, 1, 1}, high{0, 0, 0};
    // With low starting at 1 and high at 0, the first texel sets both ends for colours between 0
    // and 1: a red of 0.25 becomes both bounds.
    for (const SynthTexel& e : exemplar.texels) {
        low = Color3{std::min(low.r, e.color.r), std::min(low.g, e.color.g), std::min(low.b, e.color.b)};
        high = Color3{std::max(high.r, e.color.r), std::max(high.g, e.color.g), std::max(high.b, e.color.b)};
    }
    for (const SynthTexel& t : a.texels) {
        EXPECT_GE(t.color.r, low.r);
        EXPECT_LE(t.color.r, high.r);
        EXPECT_GE(t.color.g, low.g);
        EXPECT_LE(t.color.g, high.g);
        EXPECT_GE(t.color.b, low.b);
        EXPECT_LE(t.color.b, high.b);
        EXPECT_GE(t.index, 0) << "the last iteration's search matched every texel";
    }
}

TEST_F(SynthesizePlane, FastAndReferenceSearchGiveTheSameBytes)
{
    // Several finest iterations, so that later searches start from the
    // previous matches and run on nearly converged windows.
    const PlaneGrid<SynthTexel> fast = synthesize(11, 40, 36, SearchMethod::fast, 3);
    const PlaneGrid<SynthTexel> reference = synthesize(11, 40, 36, SearchMethod::reference, 3);
    EXPECT_EQ(differingTexels(fast, reference), 0u);
}

TEST_F(SynthesizePlane, BringsWindowsCloserToTheExemplarThanRandomColours)
{
    PlaneGrid<SynthTexel> result = synthesize(9, 24, 24);
    // This run is never synthesized; it only supplies the finest window set and index for
    // measuring both grids.
    PlaneSynthesis reference;
    reference.exemplar[2] = exemplar;
    startPlaneSynthesis(reference, 24, 24, 9);
    awaitSearchIndices(reference);
    PlaneGrid<SynthTexel> random;
    initGrid(random, 24, 24, defaultTexel);
    std::srand(9);
    randomInitialize(exemplar, random);
    CoutCapture quiet;
    // Both grids are searched against the same set, so their mean distances are comparable.
    planeSearchStep(result, reference.set[2], reference.search[2]);
    planeSearchStep(random, reference.set[2], reference.search[2]);
    // Merely beating random colours is not enough: if those average 8, the result must come in
    // below 4.
    EXPECT_LT(meanMatchDistance(result), 0.5 * meanMatchDistance(random));
}
