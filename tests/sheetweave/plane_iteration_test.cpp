#include "plane_fixtures.h"

#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One exemplar level: the bundled stone exemplar at half size, its set,
// fast index and histograms.
struct Level {
    PlaneGrid<SynthTexel> exemplar;
    NeighborhoodSet set;
    SearchIndex search;
    ColorHistogram red, green, blue;
};

bool loadLevel(Level& level)
{
    PlaneGrid<SynthTexel> full;
    if (loadExemplar(WEAVE_EXAMPLES_DIR "/stone_64.png", full) != 0)
        return false;
    downsampleGrid(full, level.exemplar);
    level.set = buildNeighborhoodSet(level.exemplar);
    level.search = buildSearchIndex(level.set, SearchMethod::fast);
    buildHistograms(level.exemplar, level.red, level.green, level.blue);
    return true;
}

std::string iterate(PlaneGrid<SynthTexel>& output, const Level& level, int threads, bool together)
{
    return consoleTextOf(threads, [&] {
        if (together) {
            planeSearchAndOptimize(output, level.set, level.search, level.red, level.green, level.blue);
        } else {
            planeSearchStep(output, level.set, level.search);
            planeOptimizeStep(output, level.set, level.red, level.green, level.blue, OptimizeMethod::lean);
        }
    });
}

size_t differingTexels(const PlaneGrid<SynthTexel>& a, const PlaneGrid<SynthTexel>& b)
{
    size_t differing = 0;
    for (size_t i = 0; i < a.texels.size(); ++i) {
        const SynthTexel &s = a.texels[i], &t = b.texels[i];
        differing += std::memcmp(&s.color, &t.color, sizeof(Color3)) != 0 || s.index != t.index ||
                     !(s.distance == t.distance);
    }
    return differing;
}

} // namespace

TEST(PlaneSearchAndOptimize, WritesTheBytesOfTheTwoStepsAtAnyThreadCount)
{
    // Fewer rows than the seven the pass stays behind the search, fewer
    // texels than threads, one row, rows of several pieces, and sizes of
    // many gather blocks. On one thread the pass and the search take turns
    // in a fixed order, so a row computed before its neighbours are
    // searched would show there every time.
    Level level;
    ASSERT_TRUE(loadLevel(level));
    const struct {
        int32_t width, height;
    } sizes[] = {{1, 1}, {3, 1}, {1, 3}, {13, 5}, {11, 9}, {50, 41}, {17, 64}, {150, 20}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const PlaneGrid<SynthTexel> start = randomColorGrid(size.width, size.height, 3);
        // Two iterations: the second starts from the first's matches.
        std::vector<PlaneGrid<SynthTexel>> afterRound;
        PlaneGrid<SynthTexel> expected = start;
        for (int round = 0; round < 2; ++round) {
            iterate(expected, level, 1, false);
            afterRound.push_back(expected);
        }
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(threads);
            PlaneGrid<SynthTexel> output = start;
            for (int round = 0; round < 2; ++round) {
                iterate(output, level, threads, true);
                EXPECT_EQ(differingTexels(output, afterRound[round]), 0u) << "round " << round;
            }
        }
    }
}

TEST(PlaneSearchAndOptimize, PrintsTheSearchLineAndThenTheStepLine)
{
    Level level;
    ASSERT_TRUE(loadLevel(level));
    for (int threads : {1, 7}) {
        SCOPED_TRACE(threads);
        PlaneGrid<SynthTexel> output = randomColorGrid(64, 40, 9);
        expectSearchThenStepLines(iterate(output, level, threads, true));
    }
}
