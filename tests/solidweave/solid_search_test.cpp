/*
 * Checks the search step of the solid synthesis, which gives each voxel, per axis, the index and
 * distance of the closest entry in that axis's neighborhood set. The matching tests build a small
 * volume and three sets, run the step through one helper that first makes the search indices, and
 * then read the matches back from the voxels. Expected values come from windows cut out of an
 * untouched copy of the volume or from arithmetic that is exact in binary. The other tests cover
 * the console progress text, the mean match distance and a stopped run.
 */
#include "solid_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const SearchMethod kMethods[] = {SearchMethod::reference, SearchMethod::fast};

// One set per axis, in the order x, y, z. A set that a test does not assign stays empty, so that
// axis has nothing to match.
struct Sets {
    NeighborhoodSet set[3];
};

// Each index is built from the set it is passed with, using the same method, so index and set
// always agree on entry numbers. The console text is captured to keep the test output quiet.
void search(VolumeGrid& volume, const Sets& s, SearchMethod method)
{
    const SearchIndex x = buildSearchIndex(s.set[0], method), y = buildSearchIndex(s.set[1], method),
                      z = buildSearchIndex(s.set[2], method);
    CoutCapture quiet;
    solidSearchStep(volume, s.set[0], s.set[1], s.set[2], x, y, z);
}

} // namespace

TEST(SolidSearch, EachAxisMatchesItsOwnWindowInItsOwnSet)
{
    // The windows of one voxel planted in the three sets at different
    // indices: that voxel finds each at distance 0, in the right entry.
    const VolumeGrid original = randomVolume(8, 7);
    // Three different coordinates, so a swapped pair cuts another window. Windows reach 3 voxels
    // each way and wrap: from x = 5 in a side of 8 they reach 8, which is 0 again.
    const int32_t vx = 5, vy = 2, vz = 6;
    // Volume colours lie in [0, 1], so this one is at least 4 away in every channel and can't
    // compete with a planted window.
    const Neighborhood far = uniformWindow(Color3{5.0, 5.0, 5.0});
    Sets s;
    s.set[0] = {far, extractSliceWindowX(original, vx, vy, vz)};
    s.set[1] = {extractSliceWindowY(original, vx, vy, vz), far};
    s.set[2] = {far, far, extractSliceWindowZ(original, vx, vy, vz)};
    for (SearchMethod method : kMethods) {
        // A fresh copy for each method, so matches left by the first can't make the second pass.
        VolumeGrid volume = original;
        search(volume, s, method);
        const SynthVoxel& v = volume.voxels[voxelIndex(8, vx, vy, vz)];
        EXPECT_EQ(v.match[0].index, 1);
        EXPECT_EQ(v.match[1].index, 0);
        EXPECT_EQ(v.match[2].index, 2);
        for (const SliceMatch& m : v.match)
            EXPECT_EQ(m.distance, 0.0);
    }
}

TEST(SolidSearch, OneEntrySetsMatchEveryVoxelAtItsWindowDistance)
{
    // A side of 5 is less than the 7 voxels a window spans, so every window wraps and holds some
    // voxels twice.
    const VolumeGrid original = randomVolume(5, 11);
    Sets s;
    s.set[0] = {uniformWindow(Color3{0.2, 0.4, 0.6})};
    s.set[1] = {uniformWindow(Color3{0.9, 0.1, 0.5})};
    s.set[2] = {uniformWindow(Color3{0.3, 0.3, 0.8})};
    for (SearchMethod method : kMethods) {
        VolumeGrid volume = original;
        search(volume, s, method);
        for (int32_t z = 0; z < 5; ++z)
            for (int32_t y = 0; y < 5; ++y)
                for (int32_t x = 0; x < 5; ++x) {
                    const SynthVoxel& v = volume.voxels[voxelIndex(5, x, y, z)];
                    const Neighborhood windows[3] = {extractSliceWindowX(original, x, y, z),
                                                     extractSliceWindowY(original, x, y, z),
                                                     extractSliceWindowZ(original, x, y, z)};
                    for (int a = 0; a < 3; ++a) {
                        EXPECT_EQ(v.match[a].index, 0);
                        // Exact equality on purpose: both methods must report the very value
                        // windowDistance gives, not one rounded differently by another order of
                        // summing.
                        EXPECT_EQ(v.match[a].distance, windowDistance(s.set[a][0], windows[a]));
                    }
                }
        // Colours are left exactly as they were.
        for (size_t i = 0; i < volume.voxels.size(); ++i)
            EXPECT_EQ(std::memcmp(&volume.voxels[i].color, &original.voxels[i].color, sizeof(Color3)), 0);
    }
}

TEST(SolidSearch, EqualDistancesKeepTheLowerIndex)
{
    // Entries 1 and 3 are the same window, closest to every voxel of a
    // grey volume; 0 and 2 are farther.
    VolumeGrid original;
    initVolume(original, 3);
    for (SynthVoxel& v : original.voxels)
        v.color = Color3{0.5, 0.5, 0.5};
    // Only blue differs, by 0.25, giving 49 * 0.0625 = 3.0625; the far window differs by 0.5 in
    // red, giving 49 * 0.25 = 12.25. These values are exact in binary, so entries 1 and 3 tie
    // exactly.
    const Neighborhood nearWindow = uniformWindow(Color3{0.5, 0.5, 0.25});
    const Neighborhood farWindow = uniformWindow(Color3{0.0, 0.5, 0.5});
    Sets s;
    for (NeighborhoodSet& set : s.set)
        set = {farWindow, nearWindow, farWindow, nearWindow};
    for (SearchMethod method : kMethods) {
        VolumeGrid volume = original;
        search(volume, s, method);
        for (const SynthVoxel& v : volume.voxels)
            for (const SliceMatch& m : v.match) {
                EXPECT_EQ(m.index, 1);
                EXPECT_EQ(m.distance, 49 * 0.0625);
            }
    }
}

TEST(SolidSearch, EmptySetLeavesThatAxisUnmatched)
{
    const VolumeGrid original = randomVolume(4, 3);
    Sets s;
    s.set[0] = {uniformWindow(Color3{0.1, 0.1, 0.1}), uniformWindow(Color3{0.6, 0.6, 0.6})};
    s.set[2] = {uniformWindow(Color3{0.4, 0.4, 0.4})};
    for (SearchMethod method : kMethods) {
        VolumeGrid volume = original;
        for (SynthVoxel& v : volume.voxels)
            v.match[1] = SliceMatch{0, 1.0}; // stale matches are reset
        search(volume, s, method);
        for (const SynthVoxel& v : volume.voxels) {
            EXPECT_EQ(v.match[1].index, -1);
            // The distance an unmatched axis carries along with index -1; the stale 1.0 must not
            // survive.
            EXPECT_EQ(v.match[1].distance, 10000000.0);
            EXPECT_GE(v.match[0].index, 0);
            EXPECT_EQ(v.match[2].index, 0);
        }
    }
}

// What one search step over a random volume of `side` prints.
static std::string searchStepText(int32_t side)
{
    VolumeGrid volume = randomVolume(side, 1);
    NeighborhoodSet set = {uniformWindow(Color3{})};
    const SearchIndex index = buildSearchIndex(set);
    // Capturing starts after the index is built, so the text holds only what the step prints.
    CoutCapture capture;
    solidSearchStep(volume, set, set, set, index, index, index);
    return capture.text();
}

TEST(SolidSearch, SideOnePrintsOneProgressLabelThenTheTime)
{
    const std::string text = searchStepText(1);
    // rfind from position 0 tests for a prefix. The seconds between prefix and ending vary, so
    // they are not compared.
    EXPECT_EQ(text.rfind("searching...done!(", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "sec)\n");
}

TEST(SolidSearch, ProgressShowsEachPercentageOnceInOrderAndEndsBare)
{
    // One thread passes every percentage of the 27 voxels; with several a
    // percentage may be left out while another thread writes, but none
    // appears twice or after a higher one.
    const int before = omp_get_max_threads();
    for (int threads : {1, 7}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        const std::string text = searchStepText(3);
        // Restored before the checks, because a failing ASSERT leaves the test at once and would
        // keep the changed thread count.
        omp_set_num_threads(before);
        std::vector<int> shown;
        size_t at = 0;
        for (size_t cr; (cr = text.find('\r', at)) != std::string::npos; at = cr + 1) {
            ASSERT_EQ(text.compare(at, 12, "searching..."), 0) << text;
            // Takes the digits between the 12-character label and the percent sign before the
            // carriage return. For "searching...96%" at 0 the return is at 15, so 15 - 1 - 0 - 12
            // = 2 characters are read from position 12.
            shown.push_back(std::stoi(text.substr(at + 12, cr - 1 - at - 12)));
        }
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_GT(shown[i], shown[i - 1]);
        EXPECT_EQ(text.substr(at, 18), "searching...done!(");
        if (threads == 1) {
            // Voxels 1 to 26 each give a new percentage, as one voxel is worth about 3.7; the last
            // ends in the bare label instead of 100%.
            EXPECT_EQ(shown.size(), 26u);
            EXPECT_NE(text.find("searching...96%\r"), std::string::npos); // 26 * 100 / 27
        }
    }
}

TEST(SolidSearch, MeanMatchDistanceSkipsUnmatchedVoxels)
{
    VolumeGrid volume;
    initVolume(volume, 2);
    const double distances[8] = {1.0, 2.0, 3.0, 6.0, 0.0, 0.0, 0.0, 0.0};
    for (size_t i = 0; i < 8; ++i) {
        // On axis 1 only the first four voxels are matched: (1 + 2 + 3 + 6) / 4 = 3. Counting the
        // other four would change the mean.
        volume.voxels[i].match[1] = i < 4 ? SliceMatch{0, distances[i]} : SliceMatch{};
        volume.voxels[i].match[2] = SliceMatch{1, 0.5};
    }
    EXPECT_EQ(meanMatchDistance(volume, 1), 3.0);
    EXPECT_EQ(meanMatchDistance(volume, 2), 0.5);
    // No voxel is matched on axis 0, and the mean is then 0 rather than a division by zero.
    EXPECT_EQ(meanMatchDistance(volume, 0), 0.0);
}

TEST(SolidSearch, AStoppedRunsSearchLeavesTheMatches)
{
    const VolumeGrid original = randomVolume(8, 7);
    Sets s;
    // Every set has an entry, so a search that did run would write index 0 and show up below.
    for (NeighborhoodSet& set : s.set)
        set = {extractSliceWindowX(original, 1, 2, 3)};
    VolumeGrid volume = original;
    stopSteps(true);
    search(volume, s, SearchMethod::fast);
    // The stop holds until it is cleared, so it must be lifted before the next search here.
    stopSteps(false);
    for (const SynthVoxel& v : volume.voxels)
        for (const SliceMatch& m : v.match)
            EXPECT_EQ(m.index, kNoMatchIndex);
    search(volume, s, SearchMethod::fast); // and the next search does its work
    EXPECT_EQ(volume.voxels[0].match[0].index, 0);
}
