#include "plane_fixtures.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>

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

TEST(PlaneOptimize, LeanFormGivesTheBitsOfTheReferenceWithOneThread)
{
    // Few grey levels crowd the bins, so the penalty is at work; matches
    // include unmatched proposers and exact (zero-distance) matches.
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> level4(0, 3);
    PlaneGrid<SynthTexel> exemplar;
    initGrid(exemplar, 14, 12, defaultTexel);
    for (SynthTexel& t : exemplar.texels)
        t.color = Color3{level4(rng) / 3.0, level4(rng) / 5.0, 0.3 + level4(rng) / 10.0};
    const ExemplarLevel level = makeLevel(exemplar);
    const int entries = static_cast<int>(level.set.size());
    ASSERT_EQ(entries, 48);

    PlaneGrid<SynthTexel> lean;
    initGrid(lean, 11, 9, defaultTexel);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> pick(-1, entries - 1);
    for (SynthTexel& t : lean.texels) {
        t.color = Color3{u(rng), u(rng), u(rng)};
        t.index = pick(rng);
        const double r = u(rng);
        t.distance = r < 0.1 ? 0.0 : r < 0.2 ? 1e-300 : 3 * r;
    }
    PlaneGrid<SynthTexel> reference = lean;
    const PlaneGrid<SynthTexel> start = lean;

    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int round = 0; round < 3; ++round) {
        optimize(lean, level, OptimizeMethod::lean);
        optimize(reference, level, OptimizeMethod::reference);
    }
    omp_set_num_threads(threads);

    size_t changed = 0;
    for (size_t i = 0; i < lean.texels.size(); ++i) {
        EXPECT_EQ(std::memcmp(&lean.texels[i].color, &reference.texels[i].color, sizeof(Color3)), 0) << i;
        changed += std::memcmp(&lean.texels[i].color, &start.texels[i].color, sizeof(Color3)) != 0;
    }
    EXPECT_GT(changed, lean.texels.size() / 2);
}
