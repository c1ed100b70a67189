/*
 * Checks the search step that stores in an output texel the index and distance of its closest
 * exemplar window, and the mean taken over those distances. A typical test builds a small grid,
 * turns an exemplar's interior windows into a set, runs the step on an output grid and reads the
 * matches back from its texels. Expected values come from hand-worked formulas, or from a plain
 * reference scan where the input is random. The thread count and the stop switch outlast a single
 * call, so the tests that change them put them back.
 */
#include "plane_fixtures.h"

#include <omp.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// Two flat windows differ by the same amount in 49 texels of 3 channels, so their distance is 147
// * (v - w)^2, which gives the tie test its exact expected values.
Neighborhood flatWindow(double v)
{
    Neighborhood w;
    for (Color3& c : w.colors)
        c = Color3{v, v, v};
    return w;
}

// Builds a fresh index for the set and keeps the step's progress output off the console; the
// capture has to be a named object so that it lives until the step returns.
void search(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set)
{
    const SearchIndex index = buildSearchIndex(set);
    CoutCapture quiet;
    planeSearchStep(output, set, index);
}

} // namespace

TEST(PlaneSearch, TexelsOfTheExemplarFindTheirOwnWindow)
{
    // Random colours make every window unique, so an interior texel's only
    // exact match is the window centred on it: a wrong row, column or
    // transposed index shows at once.
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(13, 10, 3);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    PlaneGrid<SynthTexel> output = exemplar;
    search(output, set);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 13; ++x) {
            const SynthTexel& t = at(output, x, y);
            // Asserted before the index is used, because an unmatched -1 would read outside the
            // set below.
            ASSERT_GE(t.index, 0);
            ASSERT_LT(t.index, static_cast<int32_t>(set.size()));
            // Compared exactly: the stored distance has to be the full distance to the chosen
            // entry, not a bound or an estimate.
            EXPECT_EQ(t.distance, windowDistance(set[t.index], extractWindow(exemplar, x, y)));
            if (x >= 3 && x < 10 && y >= 3 && y < 7) {
                // Centres run over x 3..9 and y 3..6, row by row, 7 to a row: (9, 6) gives 3 * 7 +
                // 6 = 27, the last of 28 entries.
                EXPECT_EQ(t.index, (y - 3) * 7 + (x - 3)) << x << "," << y;
                EXPECT_EQ(t.distance, 0.0);
            } else {
                EXPECT_GT(t.distance, 0.0) << "border windows wrap and match no entry exactly";
            }
        }
    }
}

TEST(PlaneSearch, StrictlyCloserWinsAndTiesGoToTheLowestIndex)
{
    // The 1x1 output's window is 0.5 everywhere; 0.25 and 0.75 lie at the
    // same distance (147 / 16) from it.
    const struct {
        std::vector<double> entries;
        int32_t index;
        double distance;
    } cases[] = {
        {{0.9, 0.75, 0.25, 0.75}, 1, 147.0 / 16},
        {{0.25, 0.75}, 0, 147.0 / 16},
        {{0.9, 0.75, 0.5, 0.5}, 2, 0.0},
        {{1.0}, 0, 147.0 / 4},
        {{0.0, 1.0}, 0, 147.0 / 4},
    };
    // In the first case 0.9 lies at 147 * 0.16 = 23.52, then 0.75 at 9.1875 replaces it; 0.25 and
    // the second 0.75 only tie, so index 1 stays.
    for (const auto& c : cases) {
        NeighborhoodSet set;
        for (double v : c.entries)
            set.push_back(flatWindow(v));
        PlaneGrid<SynthTexel> output;
        // The old match, index 7 at 0.001, is closer than most entries here, so a search that
        // started from the stored distance would wrongly keep it.
        initGrid(output, 1, 1, SynthTexel{Color3{0.5, 0.5, 0.5}, 7, 0.001});
        search(output, set);
        EXPECT_EQ(output.texels[0].index, c.index) << c.entries.size();
        EXPECT_EQ(output.texels[0].distance, c.distance) << c.entries.size();
    }
}

TEST(PlaneSearch, EmptySetLeavesEveryTexelUnmatched)
{
    PlaneGrid<SynthTexel> output;
    // Starts from a plausible old match, so the test fails if an empty set merely leaves the
    // texels untouched.
    initGrid(output, 5, 3, SynthTexel{Color3{0.5, 0.5, 0.5}, 3, 1.0});
    search(output, NeighborhoodSet{});
    for (const SynthTexel& t : output.texels) {
        EXPECT_EQ(t.index, -1);
        EXPECT_EQ(t.distance, 10000000.0);
    }
}

TEST(PlaneSearch, WindowsHoldingNaNStayUnmatched)
{
    const PlaneGrid<SynthTexel> exemplar = coordinateGrid(9, 8);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    PlaneGrid<SynthTexel> output = coordinateGrid(11, 9);
    // A comparison with NaN is false, so no entry ever counts as closer for a window that holds
    // this texel.
    at(output, 1, 7).color.g = std::numeric_limits<double>::quiet_NaN();
    search(output, set);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 11; ++x) {
            // Toroidal offsets from (1, 7) on an 11 x 9 grid.
            const int dx = std::min((x - 1 + 11) % 11, (1 - x + 11) % 11);
            // The shorter way round decides: (9, 1) is 3 columns and 3 rows away across both
            // borders, so its window still holds the NaN. That is true of 49 of the 99 texels.
            const int dy = std::min((y - 7 + 9) % 9, (7 - y + 9) % 9);
            const bool seesNaN = dx <= 3 && dy <= 3;
            const SynthTexel& t = at(output, x, y);
            EXPECT_EQ(t.index == -1, seesNaN) << x << "," << y;
            EXPECT_EQ(t.distance == 10000000.0, seesNaN) << x << "," << y;
        }
    }
}

TEST(PlaneSearch, ProgressRewritesOneLineThenTheStepTime)
{
    // A 7 x 7 exemplar has a single interior window, so index 0 is the only possible match below.
    const NeighborhoodSet set = buildNeighborhoodSet(coordinateGrid(7, 7));
    const SearchIndex index = buildSearchIndex(set);
    const int threads = omp_get_max_threads();
    // One thread keeps the order of the progress lines fixed.
    omp_set_num_threads(1);
    const struct {
        int width, height;
        const char* text;
    } cases[] = {
        {1, 1, "searching...done!(0sec)\n"},
        {2, 1, "searching...50%\rsearching...done!(0sec)\n"},
        {1, 3, "searching...33%\rsearching...66%\rsearching...done!(0sec)\n"},
    };
    for (const auto& c : cases) {
        PlaneGrid<SynthTexel> output = coordinateGrid(c.width, c.height);
        CoutCapture console;
        planeSearchStep(output, set, index);
        EXPECT_EQ(console.text(), c.text);
        for (const SynthTexel& t : output.texels)
            EXPECT_EQ(t.index, 0);
    }
    // Reached even after a mismatch, since the checks in the loop are EXPECT and do not leave the
    // test.
    omp_set_num_threads(threads);
}

TEST(MeanMatchDistance, AveragesInRowOrderAndCountsUnmatchedTexels)
{
    PlaneGrid<SynthTexel> output;
    EXPECT_EQ(meanMatchDistance(output), 0.0);
    initGrid(output, 2, 2, defaultTexel);
    const double distances[4] = {1.0, 2.0, 4.0, 5.0};
    for (int i = 0; i < 4; ++i)
        output.texels[i].distance = distances[i];
    EXPECT_EQ(meanMatchDistance(output), 3.0);
    // Skipping the unmatched texel would give 7 / 3; a mean above 1e6 shows that its huge distance
    // is summed and divided by 4 with the rest.
    output.texels[3] = defaultTexel;
    EXPECT_GT(meanMatchDistance(output), 1e6);
}

TEST(PlaneSearch, RowsLongerThanOneBatchMatchLikeTheScan)
{
    // A row of kSearchBatch + 37 texels is searched in two batches; every
    // texel must get what the plain scan gives its window, the texels at
    // and after the batch seam included.
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(12, 9, 8);
    std::mt19937 rng(8);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    PlaneGrid<SynthTexel> output;
    initGrid(output, kSearchBatch + 37, 2, defaultTexel);
    // Exemplar colours in shuffled places, drawn from a fixed seed, give varied windows that
    // repeat from run to run.
    for (SynthTexel& t : output.texels)
        t.color = exemplar.texels[rng() % exemplar.texels.size()].color;
    search(output, set);
    for (int32_t y = 0; y < output.height; ++y)
        for (int32_t x = 0; x < output.width; ++x) {
            // Windows are read after the search, so this relies on the step leaving colours as
            // they were.
            const WindowMatch expected = findBestMatchReference(set, extractWindow(output, x, y));
            ASSERT_EQ(at(output, x, y).index, expected.index) << x << "," << y;
            ASSERT_EQ(at(output, x, y).distance, expected.distance) << x << "," << y;
        }
}

TEST(PlaneSearch, AStoppedRunsSearchLeavesTheMatchesAndStillCountsEveryTexel)
{
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(13, 10, 3);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    const SearchIndex index = buildSearchIndex(set);
    PlaneGrid<SynthTexel> output = exemplar;
    stopSteps(true);
    std::string text;
    {
        CoutCapture console;
        planeSearchStep(output, set, index);
        // Copied out because the capture ends with the block, while the checks come after it.
        text = console.text();
    }
    // Switched back before the checks, so that neither the search below nor a later test runs
    // stopped.
    stopSteps(false);
    for (const SynthTexel& t : output.texels) {
        EXPECT_EQ(t.index, kNoMatchIndex);
        EXPECT_EQ(t.distance, kNoMatchDistance);
    }
    // Only the closing words are looked for, as the time after them may vary.
    EXPECT_NE(text.find("searching...done!("), std::string::npos) << text;
    search(output, set); // and the next search does its work
    // (3, 3) is the first interior centre, hence entry 0; a switch still on would leave it
    // unmatched.
    EXPECT_EQ(at(output, 3, 3).index, 0);
}
