// The sharp mode of solidweave: its invariants (thread count, size, range,
// toroidal wrap) and what its level change does with each axis's match.
#include "solid_fixtures.h"

#include "byte_conversion.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

class SharpSolid : public testing::Test {
protected:
    PlaneGrid<Color3> exemplars[3];
    void SetUp() override
    {
        ASSERT_TRUE(loadHalfSizeExemplars(exemplars));
        threads = omp_get_max_threads();
    }
    void TearDown() override { omp_set_num_threads(threads); }
    VolumeGrid synthesize(int32_t side, int threadCount)
    {
        omp_set_num_threads(threadCount);
        const int32_t iterations[3] = {1, 1, 1};
        CoutCapture quiet;
        return synthesizeSolid(exemplars, side, 21, iterations, kDefaultSearchMethod, SynthesisMode::sharp);
    }
    int threads = 1;
};

bool sameColorBits(const VolumeGrid& a, const VolumeGrid& b)
{
    if (a.side != b.side || a.voxels.size() != b.voxels.size())
        return false;
    for (size_t i = 0; i < a.voxels.size(); ++i)
        if (std::memcmp(&a.voxels[i].color, &b.voxels[i].color, sizeof(Color3)) != 0)
            return false;
    return true;
}

} // namespace

TEST_F(SharpSolid, SameBytesAtAnyThreadCount)
{
    const VolumeGrid one = synthesize(12, 1);
    EXPECT_TRUE(sameColorBits(one, synthesize(12, 5)));
}

TEST_F(SharpSolid, OutputHasTheRequestedSideAndColoursInRange)
{
    for (int32_t side : {8, 13}) {
        const VolumeGrid out = synthesize(side, 4);
        ASSERT_EQ(out.side, side);
        ASSERT_EQ(out.voxels.size(), static_cast<size_t>(side) * side * side);
        for (const SynthVoxel& v : out.voxels)
            for (double c : {v.color.r, v.color.g, v.color.b})
                ASSERT_TRUE(c >= 0.0 && c <= 1.0) << c;
    }
}

// Shifting the whole state around the torus shifts the step's result by the
// same amount, along every axis: the three planes wrap at every face.
TEST(SharpSolidStep, CommutesWithToroidalShift)
{
    const PlaneGrid<Color3> ex[3] = {makeExemplar(12, 10, 1), makeExemplar(10, 12, 2), makeExemplar(11, 11, 3)};
    const NeighborhoodSet sets[3] = {buildNeighborhoodSet(ex[0]), buildNeighborhoodSet(ex[1]),
                                     buildNeighborhoodSet(ex[2])};
    const int32_t n = 9;
    VolumeGrid state = randomVolume(n, 4);
    for (size_t i = 0; i < state.voxels.size(); ++i)
        for (int a = 0; a < 3; ++a)
            state.voxels[i].match[a] =
                SliceMatch{static_cast<int32_t>((i * (5 + a) + a) % sets[a].size()), 0.5 + static_cast<double>((i + a) % 4)};
    const int sx = 2, sy = 5, sz = 7;
    VolumeGrid shifted = state;
    for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                shifted.voxels[voxelIndex(n, (x + sx) % n, (y + sy) % n, (z + sz) % n)] =
                    state.voxels[voxelIndex(n, x, y, z)];
    const ColorHistogram none = unpenalisedHistogram();
    struct Step {
        SharpColor color;
        bool balance;
        double medoidPull;
    };
    const Step steps[] = {{SharpColor::weightedMean, false, 0.0},
                          {SharpColor::agreedProposal, false, 0.0},
                          {SharpColor::weightedMean, true, 0.0},
                          {SharpColor::weightedMean, true, kSolidMedoidPull}};
    for (const auto& [color, balance, pull] : steps) {
        VolumeGrid a = state, b = shifted;
        CoutCapture quiet;
        solidOptimizeStepSharp(a, sets[0], sets[1], sets[2], none, none, none, color, balance, pull);
        solidOptimizeStepSharp(b, sets[0], sets[1], sets[2], none, none, none, color, balance, pull);
        for (int32_t z = 0; z < n; ++z)
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x)
                    ASSERT_EQ(std::memcmp(&a.voxels[voxelIndex(n, x, y, z)].color,
                                          &b.voxels[voxelIndex(n, (x + sx) % n, (y + sy) % n, (z + sz) % n)].color,
                                          sizeof(Color3)),
                              0)
                        << "voxel " << x << ", " << y << ", " << z;
    }
}

// A fine voxel starts from the finer exemplar texels under its parent's
// matches, offset along each slice's columns and rows: (y, z) for the x
// exemplar, (z, x) for y, (x, y) for z; with several matches it takes their
// mean weighted by distance.
TEST(SharpSolidLevelChange, CarriesEachAxisMatchWithItsSlicesOrientation)
{
    // Coarse exemplar levels 8 wide: 2 x 2 set entries, centres (3..4, 3..4).
    const int32_t widths[3] = {8, 8, 8};
    const PlaneGrid<Color3> fine[3] = {makeExemplar(16, 16, 11), makeExemplar(16, 16, 12), makeExemplar(16, 16, 13)};
    const PlaneGrid<Color3>* fineOf[3] = {&fine[0], &fine[1], &fine[2]};
    const int indices[3] = {1, 2, 3}; // centres (4, 3), (3, 4), (4, 4)
    auto carried = [&](int a, int x, int y, int z) {
        const int column = a == 0 ? y : a == 1 ? z : x;
        const int row = a == 0 ? z : a == 1 ? x : y;
        const int cx = 3 + indices[a] % 2, cy = 3 + indices[a] / 2;
        return fine[a].texels[(2 * cx + column) + 16 * (2 * cy + row)];
    };
    VolumeGrid coarse;
    initVolume(coarse, 1);
    // One axis matched at a time: its texel exactly.
    for (int axis = 0; axis < 3; ++axis) {
        coarse.voxels[0] = defaultVoxel;
        coarse.voxels[0].match[axis] = SliceMatch{indices[axis], 1.5};
        VolumeGrid out;
        initVolume(out, 2);
        upsampleVolumeMatches(coarse, widths, fineOf, out);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) {
                    const Color3 expected = carried(axis, x, y, z);
                    const Color3& got = out.voxels[voxelIndex(2, x, y, z)].color;
                    EXPECT_NEAR(got.r, expected.r, 1e-15) << "axis " << axis << " voxel " << x << y << z;
                    EXPECT_NEAR(got.g, expected.g, 1e-15);
                    EXPECT_NEAR(got.b, expected.b, 1e-15);
                }
    }
    // Axes x and z at equal distances, y unmatched: the plain mean of two.
    coarse.voxels[0] = defaultVoxel;
    coarse.voxels[0].match[0] = SliceMatch{indices[0], 2.0};
    coarse.voxels[0].match[2] = SliceMatch{indices[2], 2.0};
    VolumeGrid out;
    initVolume(out, 2);
    upsampleVolumeMatches(coarse, widths, fineOf, out);
    const Color3 got = out.voxels[voxelIndex(2, 1, 0, 1)].color;
    EXPECT_NEAR(got.b, (carried(0, 1, 0, 1).b + carried(2, 1, 0, 1).b) / 2, 1e-15);
    // Without any match the parent's colour is copied.
    coarse.voxels[0] = SynthVoxel{Color3{0.1, 0.2, 0.3}, {}};
    upsampleVolumeMatches(coarse, widths, fineOf, out);
    for (const SynthVoxel& v : out.voxels)
        EXPECT_EQ(std::memcmp(&v.color, &coarse.voxels[0].color, sizeof(Color3)), 0);
}

// Along the axis that a match does not describe, a fine voxel blends what
// its parent's match carries (3/4) with what the match of the parent next to
// it on its side carries (1/4): the colours change at every voxel along that
// axis instead of repeating in pairs.
TEST(SharpSolidLevelChange, BlendsNeighbouringParentsAlongEachMatchsAxis)
{
    const int32_t widths[3] = {8, 8, 8}; // 2 x 2 set entries, centres (3..4, 3..4)
    const PlaneGrid<Color3> fine[3] = {makeExemplar(16, 16, 21), makeExemplar(16, 16, 22), makeExemplar(16, 16, 23)};
    const PlaneGrid<Color3>* fineOf[3] = {&fine[0], &fine[1], &fine[2]};
    const int32_t coarseSide = 4, fineSide = 8;
    // Neighbouring parents along the axis match different entries.
    auto entryAt = [](int32_t q) { return (3 * q + 1) % 4; };
    for (int axis = 0; axis < 3; ++axis) {
        VolumeGrid coarse;
        initVolume(coarse, coarseSide);
        for (int32_t z = 0; z < coarseSide; ++z)
            for (int32_t y = 0; y < coarseSide; ++y)
                for (int32_t x = 0; x < coarseSide; ++x) {
                    const int32_t p[3] = {x, y, z};
                    coarse.voxels[voxelIndex(coarseSide, x, y, z)].match[axis] = SliceMatch{entryAt(p[axis]), 1.5};
                }
        VolumeGrid out;
        initVolume(out, fineSide);
        upsampleVolumeMatches(coarse, widths, fineOf, out);
        for (int32_t t = 0; t < fineSide; ++t) {
            int32_t f[3] = {3, 6, 5};
            f[axis] = t;
            const int32_t column = axis == 0 ? f[1] : axis == 1 ? f[2] : f[0];
            const int32_t row = axis == 0 ? f[2] : axis == 1 ? f[0] : f[1];
            auto carried = [&](int32_t q) {
                const int32_t entry = entryAt(q), cx = 3 + entry % 2, cy = 3 + entry / 2;
                return fine[axis].texels[(2 * cx + column % 2) + 16 * (2 * cy + row % 2)];
            };
            const int32_t q = t / 2, next = (q + (t % 2 == 0 ? coarseSide - 1 : 1)) % coarseSide;
            const Color3 own = carried(q), beside = carried(next);
            const Color3& got = out.voxels[voxelIndex(fineSide, f[0], f[1], f[2])].color;
            EXPECT_NEAR(got.r, 0.75 * own.r + 0.25 * beside.r, 1e-14) << "axis " << axis << " at " << t;
            EXPECT_NEAR(got.g, 0.75 * own.g + 0.25 * beside.g, 1e-14) << "axis " << axis << " at " << t;
            EXPECT_NEAR(got.b, 0.75 * own.b + 0.25 * beside.b, 1e-14) << "axis " << axis << " at " << t;
        }
    }
}

namespace {

PlaneGrid<Color3> uniformExemplar(int32_t side, Color3 c)
{
    PlaneGrid<Color3> g;
    g.width = g.height = side;
    g.texels.assign(static_cast<size_t>(side) * side, c);
    return g;
}

} // namespace

// One plane whose windows match almost exactly outweighs the two others in
// the weighted mean; with balanced axes each plane counts a third; the pull
// towards the medoid moves that grey mean towards the colour two planes
// agree on (all the way with a pull of 1), however closely the third
// plane's windows match.
TEST(SharpSolidStep, BalancedAxesGiveEachPlaneAThird)
{
    const Color3 dark{0.1, 0.1, 0.1}, light{0.7, 0.4, 0.9};
    const PlaneGrid<Color3> ex[3] = {uniformExemplar(8, dark), uniformExemplar(8, light), uniformExemplar(8, light)};
    const NeighborhoodSet sets[3] = {buildNeighborhoodSet(ex[0]), buildNeighborhoodSet(ex[1]),
                                     buildNeighborhoodSet(ex[2])};
    const NeighborhoodSet* setOf[3] = {&sets[0], &sets[1], &sets[2]};
    const int32_t n = 7;
    VolumeGrid volume = randomVolume(n, 5);
    std::vector<double> weights(3 * volume.voxels.size());
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        for (int a = 0; a < 3; ++a) {
            volume.voxels[i].match[a] = SliceMatch{0, a == 0 ? 1e-6 : 1.0};
            weights[3 * i + a] = baseWeight(volume.voxels[i].match[a].distance);
        }
    BinExcess none{};
    const Color3 mean = solidSharpVoxel(volume, setOf, weights.data(), none, 3, 2, 5, SharpColor::weightedMean, false);
    const Color3 balanced = solidSharpVoxel(volume, setOf, weights.data(), none, 3, 2, 5, SharpColor::weightedMean, true);
    EXPECT_NEAR(mean.r, dark.r, 1e-3);
    EXPECT_NEAR(balanced.r, (dark.r + 2 * light.r) / 3, 1e-12);
    EXPECT_NEAR(balanced.g, (dark.g + 2 * light.g) / 3, 1e-12);
    EXPECT_NEAR(balanced.b, (dark.b + 2 * light.b) / 3, 1e-12);
    const Color3 pulled =
        solidSharpVoxel(volume, setOf, weights.data(), none, 3, 2, 5, SharpColor::weightedMean, true, 0.5);
    EXPECT_NEAR(pulled.r, (balanced.r + light.r) / 2, 1e-12);
    EXPECT_NEAR(pulled.g, (balanced.g + light.g) / 2, 1e-12);
    EXPECT_NEAR(pulled.b, (balanced.b + light.b) / 2, 1e-12);
    const Color3 medoid =
        solidSharpVoxel(volume, setOf, weights.data(), none, 3, 2, 5, SharpColor::weightedMean, true, 1.0);
    EXPECT_EQ(std::memcmp(&medoid, &light, sizeof(Color3)), 0);
}

// A value outside the bin asked for lands just inside that bin's nearer
// end, and stays in the bin through the volume file's byte conversion.
TEST(SharpSolidHistogram, ValueIntoBinMovesToTheNearerEndOnly)
{
    struct Case {
        double v;
        int bin;
    };
    const Case cases[] = {{0.30, 4}, {0.30, 9}, {0.30, 2}, {0.0, 15}, {1.0, 0}, {0.0625, 0},
                          {0.0624, 1}, {0.999, 14}, {0.5, 8}};
    for (const Case& c : cases) {
        const double got = valueIntoBin(c.v, c.bin);
        EXPECT_EQ(histogramBin(got), c.bin) << c.v << " into " << c.bin;
        const double low = c.bin / 16.0, high = (c.bin + 1) / 16.0;
        if (histogramBin(c.v) == c.bin) {
            EXPECT_EQ(got, c.v);
            continue;
        }
        EXPECT_EQ(histogramBin(colorByte(got) / 255.0), c.bin) << c.v << " into " << c.bin << " as a byte";
        // Within two byte steps of the nearer end.
        EXPECT_LT(c.v < low ? got - low : high - got, 2.0 / 255) << c.v << " into " << c.bin;
    }
}

// After the match every channel has, bin for bin, the counts of the
// exemplar values at the volume's quantiles; a value either keeps its bits
// or moves into another bin, no further than it takes to get there, and
// stays there as a byte.
TEST(SharpSolidHistogram, BinMatchGivesTheExemplarsBinCountsBySmallMoves)
{
    const PlaneGrid<Color3> ex[3] = {makeExemplar(9, 7, 1), makeExemplar(8, 8, 2), makeExemplar(7, 10, 3)};
    const PlaneGrid<Color3>* exOf[3] = {&ex[0], &ex[1], &ex[2]};
    const std::pair<const char*, VolumeGrid> starts[] = {
        {"random", randomVolume(6, 9)},
        {"dark", volumeOf(5, [](int x, int y, int z) { return Color3{0.01 * x, 0.02 * y, 0.03 * z}; })},
        {"one colour", volumeOf(4, [](int, int, int) { return Color3{0.5, 0.5, 0.5}; })},
    };
    double Color3::* const channels[3] = {&Color3::r, &Color3::g, &Color3::b};
    for (const auto& [name, start] : starts) {
        VolumeGrid matched = start;
        matchVolumeBins(matched, exOf);
        const size_t n = start.voxels.size();
        for (int c = 0; c < 3; ++c) {
            std::vector<double> pooled;
            for (const PlaneGrid<Color3>& e : ex)
                for (const Color3& t : e.texels)
                    pooled.push_back(t.*channels[c]);
            std::sort(pooled.begin(), pooled.end());
            int expected[kHistogramBins] = {}, got[kHistogramBins] = {};
            for (size_t k = 0; k < n; ++k)
                ++expected[histogramBin(pooled[(2 * k + 1) * pooled.size() / (2 * n)])];
            for (size_t i = 0; i < n; ++i) {
                const double before = start.voxels[i].color.*channels[c], after = matched.voxels[i].color.*channels[c];
                const int bin = histogramBin(after);
                ++got[bin];
                if (bin == histogramBin(before)) {
                    EXPECT_EQ(after, before) << name << " voxel " << i;
                } else {
                    const double nearestEnd = before < after ? bin / 16.0 : (bin + 1) / 16.0;
                    EXPECT_LT(std::abs(after - nearestEnd), 2.0 / 255) << name << " voxel " << i;
                    EXPECT_EQ(histogramBin(colorByte(after) / 255.0), bin) << name << " voxel " << i;
                }
            }
            for (int b = 0; b < kHistogramBins; ++b) {
                EXPECT_EQ(got[b], expected[b]) << name << " channel " << c << " bin " << b;
            }
        }
    }
}
