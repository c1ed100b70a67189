#include "plane_fixtures.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct ExemplarLevel {
    PlaneGrid<SynthTexel> grid;
    NeighborhoodSet set;
    ColorHistogram red, green, blue;
};

ExemplarLevel makeLevel(const PlaneGrid<SynthTexel>& grid)
{
    ExemplarLevel level;
    level.grid = grid;
    level.set = buildNeighborhoodSet(grid);
    buildHistograms(grid, level.red, level.green, level.blue);
    return level;
}

void optimize(PlaneGrid<SynthTexel>& output, const ExemplarLevel& level,
              OptimizeMethod method = OptimizeMethod::lean)
{
    CoutCapture quiet;
    planeOptimizeStep(output, level.set, level.red, level.green, level.blue, method);
}

// The toroidal offset from a to b, in -size/2 .. size/2.
int offset(int a, int b, int size)
{
    int d = ((b - a) % size + size) % size;
    return d > size / 2 ? d - size : d;
}

} // namespace

TEST(PlaneOptimize, AProposerWithAFarCloserMatchDecidesItsWindow)
{
    // One-entry set (a 7x7 exemplar): the proposer q at offset (dx, dy)
    // from p proposes exemplar texel (3 - dx, 3 - dy). One proposer with a
    // distance of 0 (floored) or nearly 0 outweighs the 48 others, so every
    // texel in its window takes the colour it proposes there.
    const ExemplarLevel level = makeLevel(coordinateGrid(7, 7));
    const struct {
        double distance;
        double tolerance;
    } cases[] = {{1e-9, 1e-5}, {0.0, 1e-12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        PlaneGrid<SynthTexel> output;
        initGrid(output, 10, 9, SynthTexel{Color3{0.9, 0.9, 0.9}, 0, 1.0});
        at(output, 6, 2).distance = c.distance;
        optimize(output, level);
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 10; ++x) {
                const Color3& got = at(output, x, y).color;
                ASSERT_TRUE(std::isfinite(got.r) && std::isfinite(got.g) && std::isfinite(got.b));
                const int dx = offset(x, 6, 10);
                const int dy = offset(y, 2, 9);
                if (std::abs(dx) <= 3 && std::abs(dy) <= 3)
                    expectSameColor(got, coordinateColor(3 - dx, 3 - dy), c.tolerance);
            }
        }
    }
}

TEST(PlaneOptimize, UnmatchedProposersProposeNothing)
{
    // Only (2, 5) is matched. Texels in its window get its single proposal;
    // texels beyond it receive none and keep their own colours.
    const ExemplarLevel level = makeLevel(coordinateGrid(7, 7));
    PlaneGrid<SynthTexel> output;
    initGrid(output, 11, 12, defaultTexel);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 11; ++x)
            at(output, x, y).color = Color3{0.5 + x / 64.0, 0.5 + y / 64.0, 0.75};
    at(output, 2, 5).index = 0;
    at(output, 2, 5).distance = 2.0;
    const PlaneGrid<SynthTexel> before = output;
    optimize(output, level);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 11; ++x) {
            const int dx = offset(x, 2, 11);
            const int dy = offset(y, 5, 12);
            const Color3& got = at(output, x, y).color;
            if (std::abs(dx) <= 3 && std::abs(dy) <= 3) {
                expectSameColor(got, coordinateColor(3 - dx, 3 - dy), 1e-15);
            } else {
                const Color3& old = before.texels[x + 11 * y].color;
                EXPECT_EQ(got.r, old.r) << x << "," << y;
                EXPECT_EQ(got.g, old.g) << x << "," << y;
                EXPECT_EQ(got.b, old.b) << x << "," << y;
            }
        }
    }
}

TEST(PlaneOptimize, BlackProposalsGiveExactBlack)
{
    PlaneGrid<SynthTexel> black;
    initGrid(black, 7, 7, defaultTexel);
    const ExemplarLevel level = makeLevel(black);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> d(0.01, 5.0);
    PlaneGrid<SynthTexel> output;
    initGrid(output, 8, 9, SynthTexel{Color3{0.7, 0.2, 0.4}, 0, 1.0});
    for (SynthTexel& t : output.texels)
        t.distance = d(rng);
    optimize(output, level);
    for (const SynthTexel& t : output.texels) {
        EXPECT_EQ(t.color.r, 0.0);
        EXPECT_EQ(t.color.g, 0.0);
        EXPECT_EQ(t.color.b, 0.0);
    }
}

TEST(PlaneOptimize, SingleTexelAveragesItsWholeMatchWithoutPenalty)
{
    // The 1x1 texel is the first finished, so nothing is penalised, and its
    // 49 proposals are the 49 exemplar texels with one weight.
    const ExemplarLevel level = makeLevel(coordinateGrid(7, 7));
    Color3 mean;
    for (const SynthTexel& t : level.grid.texels) {
        mean.r += t.color.r / 49;
        mean.g += t.color.g / 49;
        mean.b += t.color.b / 49;
    }
    PlaneGrid<SynthTexel> output;
    initGrid(output, 1, 1, SynthTexel{Color3{}, 0, 0.5});
    CoutCapture console;
    planeOptimizeStep(output, level.set, level.red, level.green, level.blue);
    EXPECT_EQ(console.text(), "optimizing...done!(0sec)\n");
    expectSameColor(output.texels[0].color, mean, 1e-14);
}

// A level whose few grey levels crowd the bins, so that the penalty is at
// work, and an output whose matches include unmatched proposers and exact
// (zero-distance) matches.
static ExemplarLevel crowdedLevel()
{
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> level4(0, 3);
    PlaneGrid<SynthTexel> exemplar;
    initGrid(exemplar, 14, 12, defaultTexel);
    for (SynthTexel& t : exemplar.texels)
        t.color = Color3{level4(rng) / 3.0, level4(rng) / 5.0, 0.3 + level4(rng) / 10.0};
    return makeLevel(exemplar);
}

static PlaneGrid<SynthTexel> randomMatches(int32_t width, int32_t height, int entries, uint32_t seed)
{
    std::mt19937 rng(seed);
    PlaneGrid<SynthTexel> output;
    initGrid(output, width, height, defaultTexel);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> pick(-1, entries - 1);
    for (SynthTexel& t : output.texels) {
        t.color = Color3{u(rng), u(rng), u(rng)};
        t.index = pick(rng);
        const double r = u(rng);
        t.distance = r < 0.1 ? 0.0 : r < 0.2 ? 1e-300 : 3 * r;
    }
    return output;
}

static bool sameColors(const PlaneGrid<SynthTexel>& a, const PlaneGrid<SynthTexel>& b)
{
    for (size_t i = 0; i < a.texels.size(); ++i)
        if (std::memcmp(&a.texels[i].color, &b.texels[i].color, sizeof(Color3)) != 0)
            return false;
    return a.texels.size() == b.texels.size();
}

TEST(PlaneOptimize, LeanStepGivesTheOneThreadReferenceBitsAtAnyThreadCount)
{
    // Uneven shares of the work: odd row counts, fewer rows or texels than
    // threads, one row, and sizes of many gather blocks.
    const ExemplarLevel level = crowdedLevel();
    const int entries = static_cast<int>(level.set.size());
    ASSERT_EQ(entries, 48);
    const struct {
        int32_t width, height;
    } sizes[] = {{11, 9}, {13, 5}, {1, 3}, {3, 1}, {1, 1}, {50, 41}, {17, 64}};
    const int threads = omp_get_max_threads();
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const PlaneGrid<SynthTexel> start = randomMatches(size.width, size.height, entries, 5);
        // Three rounds: later rounds start from colours the step wrote.
        PlaneGrid<SynthTexel> reference = start;
        omp_set_num_threads(1);
        for (int round = 0; round < 3; ++round)
            optimize(reference, level, OptimizeMethod::reference);
        for (int t : {1, 2, 3, 7}) {
            SCOPED_TRACE(t);
            PlaneGrid<SynthTexel> lean = start;
            omp_set_num_threads(t);
            for (int round = 0; round < 3; ++round)
                optimize(lean, level, OptimizeMethod::lean);
            EXPECT_TRUE(sameColors(lean, reference));
        }
        omp_set_num_threads(threads);
        size_t changed = 0;
        for (size_t i = 0; i < start.texels.size(); ++i)
            changed += std::memcmp(&reference.texels[i].color, &start.texels[i].color, sizeof(Color3)) != 0;
        EXPECT_GT(changed, start.texels.size() / 2);
    }
}

// The percentages of the progress texts "optimizing...<n>%\r" in text, in
// order, up to the first text of another form.
static std::vector<int> progressPercentages(const std::string& text, size_t& end)
{
    const std::string label = "optimizing...";
    std::vector<int> found;
    end = 0;
    for (;;) {
        const size_t cr = text.find('\r', end);
        if (cr == std::string::npos || text.compare(end, label.size(), label) != 0 || text[cr - 1] != '%')
            return found;
        found.push_back(std::stoi(text.substr(end + label.size(), cr - 1 - end - label.size())));
        end = cr + 1;
    }
}

TEST(PlaneOptimize, ProgressShowsEachPercentageOnceAndEndsWithTheBareLabel)
{
    const ExemplarLevel level = crowdedLevel();
    const int threads = omp_get_max_threads();
    for (int t : {1, 7}) {
        SCOPED_TRACE(t);
        PlaneGrid<SynthTexel> output = randomMatches(64, 40, static_cast<int>(level.set.size()), 9);
        omp_set_num_threads(t);
        std::string text;
        {
            CoutCapture console;
            planeOptimizeStep(output, level.set, level.red, level.green, level.blue);
            text = console.text();
        }
        omp_set_num_threads(threads);
        size_t end = 0;
        const std::vector<int> shown = progressPercentages(text, end);
        ASSERT_FALSE(shown.empty());
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_GT(shown[i], shown[i - 1]);
        EXPECT_EQ(shown.back(), 99);
        EXPECT_EQ(text.substr(end), "optimizing...done!(0sec)\n");
    }
}
