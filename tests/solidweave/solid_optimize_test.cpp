#include "solid_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// One set entry whose every element has its own colour: element e of the
// entry of axis a is (e / 64, a / 4, (e + 1) / 64).
Neighborhood labelledWindow(int a)
{
    Neighborhood w;
    for (int e = 0; e < kWindowSize; ++e)
        w.colors[e] = Color3{e / 64.0, a / 4.0, (e + 1) / 64.0};
    return w;
}

struct Fixture {
    NeighborhoodSet sets[3];
    ColorHistogram red, green, blue;
};

void optimize(VolumeGrid& volume, const Fixture& f)
{
    CoutCapture quiet;
    solidOptimizeStep(volume, f.sets[0], f.sets[1], f.sets[2], f.red, f.green, f.blue);
}

// With one thread the voxels finish in volume order, so what the running
// histograms hold at each voxel is known.
void optimizeOnOneThread(VolumeGrid& volume, const Fixture& f)
{
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    optimize(volume, f);
    omp_set_num_threads(threads);
}

void matchAll(VolumeGrid& volume, int32_t index, double distance)
{
    for (SynthVoxel& v : volume.voxels)
        for (SliceMatch& m : v.match)
            m = SliceMatch{index, distance};
}

bool sameBits(const Color3& a, const Color3& b) { return std::memcmp(&a, &b, sizeof(Color3)) == 0; }

} // namespace

TEST(SolidOptimize, DominantProposerDecidesWhichElementArrives)
{
    // Every proposer weighs 1 except one, whose tiny distance on one axis
    // outweighs the other 146 proposals: the voxel takes what that
    // proposer's match holds at the voxel's position.
    const struct {
        int axis;
        int dx, dy;          // offset of the proposer in the voxel's window of that axis
        int32_t ux, uy, uz;  // that proposer, for the voxel (3, 3, 3)
    } cases[] = {
        {0, 1, -2, 3, 4, 1},
        {1, 2, 1, 4, 3, 5},
        {2, -3, 0, 0, 3, 3},
        {2, 0, 0, 3, 3, 3},
        {0, -3, 3, 3, 0, 6},
    };
    Fixture f;
    for (int a = 0; a < 3; ++a)
        f.sets[a] = {labelledWindow(a)};
    for (const auto& c : cases) {
        VolumeGrid volume = randomVolume(8, 2);
        matchAll(volume, 0, 1.0);
        volume.voxels[voxelIndex(8, c.ux, c.uy, c.uz)].match[c.axis].distance = 1e-12;
        optimize(volume, f);
        const Color3 expected = f.sets[c.axis][0].colors[(3 - c.dy) * 7 + (3 - c.dx)];
        const Color3& got = volume.voxels[voxelIndex(8, 3, 3, 3)].color;
        EXPECT_NEAR(got.r, expected.r, 1e-6) << "axis " << c.axis << " offset " << c.dx << "," << c.dy;
        EXPECT_NEAR(got.g, expected.g, 1e-6) << "axis " << c.axis;
        EXPECT_NEAR(got.b, expected.b, 1e-6) << "axis " << c.axis;
    }
}

TEST(SolidOptimize, FirstVoxelAveragesTheThreeOneEntrySetsWithoutPenalty)
{
    // Equal distances and no finished voxel yet: the first voxel is the
    // plain mean of all 147 colours of the three entries.
    Fixture f;
    for (int a = 0; a < 3; ++a)
        f.sets[a] = {labelledWindow(a)};
    f.red.bins[0] = f.red.total = 1; // exemplar histograms that would penalise almost everything
    f.green.bins[0] = f.green.total = 1;
    f.blue.bins[0] = f.blue.total = 1;
    VolumeGrid volume = randomVolume(4, 9);
    matchAll(volume, 0, 2.0);
    optimizeOnOneThread(volume, f);
    double r = 0, g = 0, b = 0;
    for (int a = 0; a < 3; ++a)
        for (const Color3& c : f.sets[a][0].colors) {
            r += c.r;
            g += c.g;
            b += c.b;
        }
    const Color3& first = volume.voxels[0].color;
    EXPECT_NEAR(first.r, r / 147, 1e-12);
    EXPECT_NEAR(first.g, g / 147, 1e-12);
    EXPECT_NEAR(first.b, b / 147, 1e-12);
}

TEST(SolidOptimize, OverRepresentedProposalsWeighOneIn3001)
{
    // Side 2, one thread. Only voxel (1, 1, 1) is matched, on axis x, so
    // voxel 0 receives nothing and finishes white: the running histograms
    // then hold white alone, which the exemplar (all black) never has.
    // Voxel (1, 0, 0) receives 16 proposals from (1, 1, 1): columns 0 and 2
    // of its entry are white (penalty 3 channels x 1.0), the others black
    // (no penalty), 8 of each.
    Fixture f;
    Neighborhood entry;
    for (int e = 0; e < kWindowSize; ++e)
        entry.colors[e] = (e % 7 == 0 || e % 7 == 2) ? Color3{1, 1, 1} : Color3{0, 0, 0};
    f.sets[0] = {entry};
    for (ColorHistogram* h : {&f.red, &f.green, &f.blue})
        h->bins[0] = h->total = 4;
    VolumeGrid volume;
    initVolume(volume, 2);
    for (SynthVoxel& v : volume.voxels)
        v.color = Color3{1, 1, 1};
    volume.voxels[voxelIndex(2, 1, 1, 1)].match[0] = SliceMatch{0, 0.75};
    optimizeOnOneThread(volume, f);
    const double w = std::pow(0.75, -1.2);
    const double white = 8 * (w / (1 + 3 * 1000.0)), black = 8 * w;
    const Color3& got = volume.voxels[voxelIndex(2, 1, 0, 0)].color;
    EXPECT_NEAR(got.r, white / (white + black), 1e-12);
    EXPECT_NEAR(got.g, white / (white + black), 1e-12);
    EXPECT_NEAR(got.b, white / (white + black), 1e-12);
    EXPECT_EQ(volume.voxels[0].color.r, 1.0);
}

TEST(SolidOptimize, BlackProposalsGiveExactBlackAndMatchesStay)
{
    Fixture f;
    for (int a = 0; a < 3; ++a)
        f.sets[a] = {uniformWindow(Color3{}), uniformWindow(Color3{})};
    VolumeGrid volume = randomVolume(5, 4);
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        for (int a = 0; a < 3; ++a)
            volume.voxels[i].match[a] = SliceMatch{static_cast<int32_t>((i + a) % 2), 0.5 + static_cast<double>(i)};
    const VolumeGrid before = volume;
    optimize(volume, f);
    for (size_t i = 0; i < volume.voxels.size(); ++i) {
        const SynthVoxel& v = volume.voxels[i];
        EXPECT_EQ(v.color.r, 0.0);
        EXPECT_EQ(v.color.g, 0.0);
        EXPECT_EQ(v.color.b, 0.0);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(v.match[a].index, before.voxels[i].match[a].index);
            EXPECT_EQ(v.match[a].distance, before.voxels[i].match[a].distance);
        }
    }
}

TEST(SolidOptimize, ZeroDistanceProposerGivesAFiniteDominantColour)
{
    Fixture f;
    for (int a = 0; a < 3; ++a)
        f.sets[a] = {labelledWindow(a)};
    VolumeGrid volume = randomVolume(7, 5);
    matchAll(volume, 0, 1.0);
    // The voxel itself matches exactly on axis 1: its own proposal there is
    // the centre element of the axis-1 entry.
    volume.voxels[voxelIndex(7, 2, 4, 6)].match[1].distance = 0.0;
    optimize(volume, f);
    for (const SynthVoxel& v : volume.voxels) {
        EXPECT_TRUE(std::isfinite(v.color.r) && std::isfinite(v.color.g) && std::isfinite(v.color.b));
    }
    const Color3& got = volume.voxels[voxelIndex(7, 2, 4, 6)].color;
    const Color3 centre = f.sets[1][0].colors[24];
    EXPECT_NEAR(got.r, centre.r, 1e-12);
    EXPECT_NEAR(got.g, centre.g, 1e-12);
    EXPECT_NEAR(got.b, centre.b, 1e-12);
}

TEST(SolidOptimize, UnmatchedProposersProposeNothing)
{
    Fixture f;
    f.sets[0] = {uniformWindow(Color3{0.25, 0.5, 0.75})};
    // Sets y and z are empty: every voxel is unmatched on those axes.
    VolumeGrid volume = randomVolume(4, 6);
    for (SynthVoxel& v : volume.voxels)
        v.match[0] = SliceMatch{0, 1.5};
    optimize(volume, f);
    for (const SynthVoxel& v : volume.voxels) {
        EXPECT_NEAR(v.color.r, 0.25, 1e-13);
        EXPECT_NEAR(v.color.g, 0.5, 1e-13);
        EXPECT_NEAR(v.color.b, 0.75, 1e-13);
    }
}

TEST(SolidOptimize, VoxelWithoutProposalsKeepsItsColour)
{
    Fixture f;
    f.sets[0] = {uniformWindow(Color3{0.25, 0.5, 0.75})};
    const VolumeGrid original = randomVolume(8, 8);
    VolumeGrid volume = original;
    // Only voxel (0, 0, 0) is matched, on axis x: its x-plane neighbours
    // (x = 0, |dy|, |dz| <= 3 with wrap) receive its proposal, no one else
    // receives anything.
    volume.voxels[0].match[0] = SliceMatch{0, 1.0};
    optimize(volume, f);
    for (int32_t z = 0; z < 8; ++z)
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const size_t i = voxelIndex(8, x, y, z);
                // (0, 0, 0) lies in the window of (0, y, z) unless y or z is 4.
                if (x == 0 && y != 4 && z != 4) {
                    EXPECT_NEAR(volume.voxels[i].color.b, 0.75, 1e-15) << x << y << z;
                } else {
                    EXPECT_TRUE(sameBits(volume.voxels[i].color, original.voxels[i].color)) << x << y << z;
                }
            }
}

// Sets of 5, 1 and 3 random entries and skewed exemplar histograms, so
// that the penalty takes part.
static Fixture randomFixture(std::mt19937& rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Fixture f;
    const size_t sizes[3] = {5, 1, 3};
    for (int a = 0; a < 3; ++a)
        for (size_t k = 0; k < sizes[a]; ++k) {
            Neighborhood w;
            for (Color3& c : w.colors)
                c = Color3{unit(rng), unit(rng), unit(rng)};
            f.sets[a].push_back(w);
        }
    for (int b = 0; b < kHistogramBins; ++b) {
        f.red.bins[b] = b < 4 ? 10 : 1;
        f.green.bins[b] = b % 3;
        f.blue.bins[b] = 1;
        f.red.total += f.red.bins[b];
        f.green.total += f.green.bins[b];
        f.blue.total += f.blue.bins[b];
    }
    return f;
}

// Mostly real matches; some exact, some tiny, some unmatched.
static VolumeGrid randomMatches(const Fixture& f, int32_t side, std::mt19937& rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    VolumeGrid volume = randomVolume(side, static_cast<uint32_t>(side));
    for (SynthVoxel& v : volume.voxels)
        for (int a = 0; a < 3; ++a) {
            const uint32_t pick = rng() % 16;
            if (pick == 0)
                v.match[a] = SliceMatch{};
            else
                v.match[a] = SliceMatch{static_cast<int32_t>(rng() % f.sets[a].size()),
                                        pick == 1 ? 0.0 : pick == 2 ? 1e-300 : unit(rng) * 20};
        }
    return volume;
}

static void optimizeWith(VolumeGrid& volume, const Fixture& f, int threads, OptimizeMethod method)
{
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    {
        CoutCapture quiet;
        solidOptimizeStep(volume, f.sets[0], f.sets[1], f.sets[2], f.red, f.green, f.blue, method);
    }
    omp_set_num_threads(before);
}

TEST(SolidOptimize, LeanStepGivesTheOneThreadReferenceBitsAtAnyThreadCount)
{
    // Sides below, at and above the thread counts, with slab counts that
    // do not divide among them, and sizes of many gather blocks.
    std::mt19937 rng(42);
    const Fixture f = randomFixture(rng);
    for (int32_t side : {1, 2, 6, 9, 13}) {
        SCOPED_TRACE(side);
        const VolumeGrid start = randomMatches(f, side, rng);
        // Two rounds: the second starts from colours the step wrote.
        VolumeGrid reference = start;
        for (int round = 0; round < 2; ++round)
            optimizeWith(reference, f, 1, OptimizeMethod::reference);
        size_t changed = 0;
        for (size_t i = 0; i < start.voxels.size(); ++i)
            changed += sameBits(reference.voxels[i].color, start.voxels[i].color) ? 0 : 1;
        EXPECT_GT(changed, start.voxels.size() / 2);
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(threads);
            VolumeGrid lean = start;
            for (int round = 0; round < 2; ++round)
                optimizeWith(lean, f, threads, OptimizeMethod::lean);
            size_t differing = 0;
            for (size_t i = 0; i < lean.voxels.size(); ++i)
                differing += sameBits(lean.voxels[i].color, reference.voxels[i].color) ? 0 : 1;
            EXPECT_EQ(differing, 0u);
        }
    }
}

TEST(SolidOptimize, VoxelRangesFromExactStartCountsPieceTogetherTheWholeStep)
{
    // The pieces a driver with several processes uses: ranges of uneven
    // length, each from the counts of all voxels before it, give the
    // colours and the counts of one range over the whole volume.
    std::mt19937 rng(7);
    const Fixture f = randomFixture(rng);
    const VolumeGrid start = randomMatches(f, 9, rng);
    const ColorHistogram* exemplar[3] = {&f.red, &f.green, &f.blue};
    SolidOptimizeInputs inputs{{&f.sets[0], &f.sets[1], &f.sets[2]}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
    readProposalsFrom(inputs, nullptr);
    inputs.baseWeights.resize(3 * start.voxels.size());
    const int64_t voxels = static_cast<int64_t>(start.voxels.size());
    solidBaseWeights(start, ElementRange{0, voxels}, inputs.baseWeights.data());

    VolumeGrid whole = start;
    const RunningCounts all = optimizeVoxelRange(whole, inputs, ElementRange{0, voxels}, RunningCounts{});
    EXPECT_EQ(all.channel[0].total, voxels);

    VolumeGrid pieces = start;
    RunningCounts before{};
    const int64_t cuts[] = {0, 1, 100, 101, 500, voxels};
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
        const RunningCounts added =
            optimizeVoxelRange(pieces, inputs, ElementRange{cuts[k], cuts[k + 1] - cuts[k]}, before);
        before = addCounts(before, added);
    }
    EXPECT_TRUE(sameCounts(before, all));
    for (size_t i = 0; i < whole.voxels.size(); ++i)
        ASSERT_TRUE(sameBits(whole.voxels[i].color, pieces.voxels[i].color)) << i;

    // The fixed point over those ranges, each first run from zero counts,
    // ends at the same colours, and each extra sweep runs only ranges whose
    // start changed.
    VolumeGrid swept = start;
    const int32_t chunks = static_cast<int32_t>(std::size(cuts)) - 1;
    std::vector<RunningCounts> ranFrom(chunks), added(chunks), next(chunks, RunningCounts{});
    std::unique_ptr<bool[]> redo = std::make_unique<bool[]>(chunks);
    for (int32_t k = 0; k < chunks; ++k)
        redo[k] = true;
    int32_t sweeps = 0;
    for (int32_t remaining = chunks; remaining > 0; ++sweeps) {
        ASSERT_LE(sweeps, chunks) << "at most one sweep per range";
        for (int32_t k = 0; k < chunks; ++k) {
            if (!redo[k])
                continue;
            added[k] = optimizeVoxelRange(swept, inputs, ElementRange{cuts[k], cuts[k + 1] - cuts[k]}, next[k]);
            ranFrom[k] = next[k];
        }
        remaining = planNextSweep(RunningCounts{}, ranFrom.data(), added.data(), chunks, next.data(), redo.get());
        EXPECT_FALSE(redo[0]) << "the first range always starts exact";
    }
    EXPECT_GE(sweeps, 2);
    for (size_t i = 0; i < whole.voxels.size(); ++i)
        ASSERT_TRUE(sameBits(whole.voxels[i].color, swept.voxels[i].color)) << i;
}

TEST(SolidOptimize, ProgressShowsEachPercentageOnceAndEndsWithTheBareLabel)
{
    std::mt19937 rng(3);
    const Fixture f = randomFixture(rng);
    const int before = omp_get_max_threads();
    for (int threads : {1, 7}) {
        SCOPED_TRACE(threads);
        VolumeGrid volume = randomMatches(f, 14, rng);
        omp_set_num_threads(threads);
        std::string text;
        {
            CoutCapture console;
            solidOptimizeStep(volume, f.sets[0], f.sets[1], f.sets[2], f.red, f.green, f.blue);
            text = console.text();
        }
        omp_set_num_threads(before);
        const std::string label = "optimizing...";
        std::vector<int> shown;
        size_t at = 0;
        for (size_t cr; (cr = text.find('\r', at)) != std::string::npos; at = cr + 1) {
            ASSERT_EQ(text.compare(at, label.size(), label), 0) << text.substr(at, 40);
            ASSERT_EQ(text[cr - 1], '%');
            shown.push_back(std::stoi(text.substr(at + label.size(), cr - 1 - at - label.size())));
        }
        ASSERT_FALSE(shown.empty());
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_GT(shown[i], shown[i - 1]);
        EXPECT_EQ(shown.back(), 99);
        EXPECT_EQ(text.substr(at), "optimizing...done!(0sec)\n");
    }
}

TEST(SolidOptimize, SideOnePrintsOneProgressLabelThenTheTime)
{
    Fixture f;
    for (int a = 0; a < 3; ++a)
        f.sets[a] = {labelledWindow(a)};
    VolumeGrid volume = randomVolume(1, 3);
    matchAll(volume, 0, 1.0);
    std::string text;
    {
        CoutCapture capture;
        solidOptimizeStep(volume, f.sets[0], f.sets[1], f.sets[2], f.red, f.green, f.blue);
        text = capture.text();
    }
    EXPECT_EQ(text.rfind("optimizing...done!(", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "sec)\n");
}

TEST(SolidOptimize, ColoursReadFromTheLevelsAreThoseOfTheSets)
{
    // Sets built from exemplar levels of three shapes (wider than high,
    // higher than wide, the smallest), so that a row and a column swapped
    // in the texel arithmetic, or a wrong corner, reads another colour.
    // The lean step given the levels must write the bits of the reference
    // step reading the sets, at one thread and several.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int32_t widths[3] = {12, 8, 7}, heights[3] = {9, 13, 7};
    PlaneGrid<Color3> levels[3];
    Fixture f = randomFixture(rng);
    for (int a = 0; a < 3; ++a) {
        initGrid(levels[a], widths[a], heights[a], Color3{});
        for (Color3& c : levels[a].texels)
            c = Color3{unit(rng), unit(rng), unit(rng)};
        f.sets[a] = buildNeighborhoodSet(levels[a]);
    }
    const PlaneGrid<Color3>* given[3] = {&levels[0], &levels[1], &levels[2]};
    for (int32_t side : {5, 11}) {
        SCOPED_TRACE(side);
        const VolumeGrid start = randomMatches(f, side, rng);
        VolumeGrid reference = start;
        optimizeWith(reference, f, 1, OptimizeMethod::reference);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            VolumeGrid lean = start;
            const int before = omp_get_max_threads();
            omp_set_num_threads(threads);
            {
                CoutCapture quiet;
                solidOptimizeStep(lean, f.sets[0], f.sets[1], f.sets[2], f.red, f.green, f.blue,
                                  OptimizeMethod::lean, given);
            }
            omp_set_num_threads(before);
            size_t differing = 0;
            for (size_t i = 0; i < lean.voxels.size(); ++i)
                differing += sameBits(lean.voxels[i].color, reference.voxels[i].color) ? 0 : 1;
            EXPECT_EQ(differing, 0u);
        }
    }
}
