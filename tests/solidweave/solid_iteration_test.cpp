#include "solid_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One level of three real exemplars: sets, fast indices, pooled histograms.
struct Level {
    PlaneGrid<Color3> exemplars[3];
    NeighborhoodSet sets[3];
    SearchIndex search[3];
    ColorHistogram red, green, blue;
    const NeighborhoodSet* setOf[3];
    const SearchIndex* searchOf[3];
    const ColorHistogram* histogramOf[3] = {&red, &green, &blue};
    const PlaneGrid<Color3>* levelOf[3];
};

bool loadLevel(Level& level)
{
    if (!loadHalfSizeExemplars(level.exemplars))
        return false;
    for (int a = 0; a < 3; ++a) {
        buildHistograms(level.exemplars[a], level.red, level.green, level.blue);
        level.sets[a] = buildNeighborhoodSet(level.exemplars[a]);
        level.search[a] = buildSearchIndex(level.sets[a], SearchMethod::fast);
        level.setOf[a] = &level.sets[a];
        level.searchOf[a] = &level.search[a];
        level.levelOf[a] = &level.exemplars[a];
    }
    return true;
}

// The two steps one after the other, on one thread.
void searchThenOptimize(VolumeGrid& volume, const Level& level)
{
    consoleTextOf(1, [&] {
        solidSearchStep(volume, level.sets[0], level.sets[1], level.sets[2], level.search[0], level.search[1],
                        level.search[2]);
        solidOptimizeStep(volume, level.sets[0], level.sets[1], level.sets[2], level.red, level.green, level.blue,
                          OptimizeMethod::lean, level.levelOf);
    });
}

std::string searchAndOptimize(VolumeGrid& volume, const Level& level, int threads)
{
    return consoleTextOf(threads, [&] {
        solidSearchAndOptimize(volume, level.setOf, level.searchOf, level.histogramOf, level.levelOf);
    });
}

bool sameVoxel(const SynthVoxel& a, const SynthVoxel& b)
{
    if (std::memcmp(&a.color, &b.color, sizeof(Color3)) != 0)
        return false;
    for (int k = 0; k < 3; ++k)
        if (a.match[k].index != b.match[k].index || !(a.match[k].distance == b.match[k].distance))
            return false;
    return true;
}

} // namespace

TEST(SolidSearchAndOptimize, WritesTheBytesOfTheTwoStepsAtAnyThreadCount)
{
    // Sides below, at and above the team sizes and the seven planes the
    // pass stays behind the search, with slab counts that do not divide
    // among the threads. On one thread the pass and the search take turns
    // in a fixed order, so a plane computed before its neighbours are
    // searched would show there every time.
    Level level;
    ASSERT_TRUE(loadLevel(level));
    for (int32_t side : {1, 2, 5, 8, 13, 21}) {
        SCOPED_TRACE(side);
        const VolumeGrid start = randomVolume(side, static_cast<uint32_t>(side));
        // Two iterations: the second starts from the first's matches.
        VolumeGrid expected = start;
        std::vector<VolumeGrid> afterRound;
        for (int round = 0; round < 2; ++round) {
            searchThenOptimize(expected, level);
            afterRound.push_back(expected);
        }
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(threads);
            VolumeGrid volume = start;
            for (int round = 0; round < 2; ++round) {
                searchAndOptimize(volume, level, threads);
                size_t differing = 0;
                for (size_t i = 0; i < volume.voxels.size(); ++i)
                    differing += sameVoxel(volume.voxels[i], afterRound[round].voxels[i]) ? 0 : 1;
                EXPECT_EQ(differing, 0u) << "round " << round;
            }
        }
    }
}

TEST(SolidSearchAndOptimize, PrintsTheSearchLineAndThenTheStepLine)
{
    Level level;
    ASSERT_TRUE(loadLevel(level));
    for (int threads : {1, 7}) {
        SCOPED_TRACE(threads);
        VolumeGrid volume = randomVolume(24, 5);
        expectSearchThenStepLines(searchAndOptimize(volume, level, threads));
    }
}
