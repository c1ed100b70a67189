// The sharp mode of solidweave: its invariants (thread count, size, range),
// the triples its table pairs, the step that chooses one triple per voxel
// and takes its colour, and a solid grown from the slices of a pattern that
// is itself consistent in three dimensions.
#include "solid_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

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

// A pattern consistent in three dimensions: voxel (x, y, z) has colour
// phaseColor(x + 2y + 3z) of a period of 16 distinct colours. Its slices
// perpendicular to x, y and z are, up to a shift, the images
// phaseColor(2c + 3r), phaseColor(3c + r) and phaseColor(c + 2r) (column c,
// row r, as each axis's exemplar lies in its slices): three different
// exemplars, so that an axis paired with the wrong one, a flip or a
// transpose shows.
constexpr int32_t kPeriod = 16;

Color3 phaseColor(int32_t phase)
{
    const int32_t p = wrapCoordinate(phase, kPeriod);
    return Color3{(16 * p) / 255.0, (16 * ((5 * p) % kPeriod)) / 255.0, (16 * ((11 * p + 3) % kPeriod)) / 255.0};
}

PlaneGrid<Color3> patternSlice(int32_t side, int32_t columnStep, int32_t rowStep)
{
    PlaneGrid<Color3> grid;
    initGrid(grid, side, side, Color3{});
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; ++c)
            grid.texels[static_cast<size_t>(r) * side + c] = phaseColor(columnStep * c + rowStep * r);
    return grid;
}

void patternExemplars(int32_t side, PlaneGrid<Color3> out[3])
{
    out[0] = patternSlice(side, 2, 3);
    out[1] = patternSlice(side, 3, 1);
    out[2] = patternSlice(side, 1, 2);
}

// The phase of a pattern colour, -1 for any other colour.
int32_t phaseOf(const Color3& c)
{
    for (int32_t p = 0; p < kPeriod; ++p) {
        const Color3 q = phaseColor(p);
        if (q.r == c.r && q.g == c.g && q.b == c.b)
            return p;
    }
    return -1;
}

Color3 texelAt(const PlaneGrid<Color3>& grid, int32_t c, int32_t r)
{
    return grid.texels[static_cast<size_t>(r) * grid.width + c];
}

bool sameColor(const Color3& a, const Color3& b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

} // namespace

TEST_F(SharpSolid, SameBytesAtAnyThreadCount)
{
    const VolumeGrid one = synthesize(12, 1);
    EXPECT_TRUE(sameColorBits(one, synthesize(12, 5)));
    EXPECT_TRUE(sameColorBits(one, synthesize(12, 3)));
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

// Every entry's best triple agrees exactly along the three lines a voxel's
// slices share when the exemplars are slices of one 3-D pattern: the middle
// column of axis a's window equals the middle row of axis (a + 1) % 3's,
// texel by texel, and such partners exist for every entry.
TEST(SharpSolidTriples, BestTripleAgreesAlongTheSharedLines)
{
    PlaneGrid<Color3> ex[3];
    patternExemplars(24, ex);
    const PlaneGrid<Color3>* levels[3] = {&ex[0], &ex[1], &ex[2]};
    const TripleTable table = buildTripleTable(levels);
    for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(table.entries[a], 18 * 18);
        for (int32_t p = 0; p < table.entries[a]; ++p) {
            const CandidateTriple& t = table.triples[a][static_cast<size_t>(p) * kTriplesPerEntry];
            ASSERT_EQ(t.entry[a], p);
            for (int axis = 0; axis < 3; ++axis) {
                const int next = (axis + 1) % 3;
                const int32_t c = entryColumn(t.entry[axis], 24), r = entryRow(t.entry[axis], 24);
                const int32_t nc = entryColumn(t.entry[next], 24), nr = entryRow(t.entry[next], 24);
                for (int o = -kWindowRadius; o <= kWindowRadius; ++o)
                    ASSERT_TRUE(sameColor(texelAt(ex[axis], c, r + o), texelAt(ex[next], nc + o, nr)))
                        << "axis " << axis << " entry " << p << " offset " << o;
            }
        }
    }
}

// A voxel whose neighbours all hold the pattern's triples, but which itself
// holds a wrong one, takes the triple its neighbours imply and that
// triple's exact colour: the pattern's colour at its place, not a blend.
TEST(SharpSolidStep, WrongVoxelTakesTheExactColourItsNeighboursImply)
{
    const int32_t side = 16, exemplarSide = 24;
    PlaneGrid<Color3> ex[3];
    patternExemplars(exemplarSide, ex);
    const PlaneGrid<Color3>* levels[3] = {&ex[0], &ex[1], &ex[2]};
    const TripleTable table = buildTripleTable(levels);
    ColorHistogram red, green, blue;
    for (const PlaneGrid<Color3>& e : ex)
        buildHistograms(e, red, green, blue);
    const SharpSolidLevel level{{&ex[0], &ex[1], &ex[2]}, &table, {&red, &green, &blue}, SolidSharpParts{}};

    // Every voxel holds, on each axis, a centre of its phase in column 11 or 12
    // of that axis's exemplar, away from the edges, so that every face
    // neighbour's shift stays inside the set; one voxel holds centres of
    // another phase and that phase's colour.
    VolumeGrid volume = volumeOf(side, [](int32_t x, int32_t y, int32_t z) { return phaseColor(x + 2 * y + 3 * z); });
    const int32_t steps[3][2] = {{2, 3}, {3, 1}, {1, 2}};
    auto entryOfPhase = [&](int a, int32_t phase, int32_t column) {
        for (int32_t c = column; c <= column + 1; ++c)
            for (int32_t r = kWindowRadius; r < exemplarSide - kWindowRadius; ++r)
                if (wrapCoordinate(steps[a][0] * c + steps[a][1] * r - phase, kPeriod) == 0)
                    return entryAt(c, r, exemplarSide);
        return -1;
    };
    for (int32_t z = 0; z < side; ++z)
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x) {
                SynthVoxel& v = volume.voxels[voxelIndex(side, x, y, z)];
                const int32_t phase = x + 2 * y + 3 * z;
                for (int a = 0; a < 3; ++a)
                    v.match[a].index = entryOfPhase(a, phase, 11);
                for (int a = 0; a < 3; ++a)
                    ASSERT_GE(v.match[a].index, 0);
            }
    SynthVoxel& wrong = volume.voxels[voxelIndex(side, 5, 6, 7)];
    for (int a = 0; a < 3; ++a)
        wrong.match[a].index = entryOfPhase(a, 5 + 12 + 21 + 7, 11);
    wrong.color = tripleColor(level, tripleOfVoxel(wrong));
    const Color3 expected = phaseColor(5 + 12 + 21);
    ASSERT_FALSE(sameColor(wrong.color, expected));
    {
        CoutCapture quiet;
        solidChooseStepSharp(volume, level, nullptr, 1);
    }
    const SynthVoxel& fixed = volume.voxels[voxelIndex(side, 5, 6, 7)];
    EXPECT_TRUE(sameColor(fixed.color, expected)) << fixed.color.r << " " << fixed.color.g << " " << fixed.color.b;
    // Every voxel ends with its triple's colour, to the bit.
    for (const SynthVoxel& v : volume.voxels)
        ASSERT_TRUE(sameColor(v.color, tripleColor(level, tripleOfVoxel(v))));
}

// A finer level starts with its parents' copies continued: along an axis
// the triple of voxel c + 1 is that of c moved by one voxel, except where
// c and c + 1 continue different parents. Those borders lie between
// 2k + 1 and 2k + 2 when each voxel continues its own parent; with
// shiftBorders about half of them lie between 2k and 2k + 1 instead.
TEST(SharpSolidUpsample, BordersBetweenParentsLieOnBothParitiesWhenShifted)
{
    const PlaneGrid<Color3> coarseEx[3] = {makeExemplar(16, 16, 1), makeExemplar(16, 16, 2), makeExemplar(16, 16, 3)};
    const PlaneGrid<Color3> fineEx[3] = {makeExemplar(32, 32, 4), makeExemplar(32, 32, 5), makeExemplar(32, 32, 6)};
    const SharpLevelOf coarse(coarseEx), fine(fineEx);
    // Neighbouring parents never continue one another: their centres lie
    // apart in every axis's exemplar (and away from its edges, so that no
    // child's centre is clamped).
    constexpr int32_t kCoarse = 8;
    VolumeGrid parents, children;
    initVolume(parents, kCoarse);
    for (int32_t z = 0; z < kCoarse; ++z)
        for (int32_t y = 0; y < kCoarse; ++y)
            for (int32_t x = 0; x < kCoarse; ++x)
                for (int a = 0; a < 3; ++a)
                    parents.voxels[voxelIndex(kCoarse, x, y, z)].match[a].index =
                        entryAt(3 + (x + 3 * y + 5 * z + a) % 9, 3 + (2 * x + y + 4 * z + 2 * a) % 9, 16);
    for (bool shift : {false, true})
        for (uint64_t key : {7u, 8u}) {
            initVolume(children, 2 * kCoarse);
            upsampleTriples(parents, coarse.level, children, fine.level, BorderShift{shift, key});
            const int32_t n = children.side;
            for (int d = 0; d < 3; ++d) {
                int32_t borders[2] = {0, 0};  // after an even c, after an odd c
                for (int32_t z = 0; z < n; ++z)
                    for (int32_t y = 0; y < n; ++y)
                        for (int32_t x = 0; x < n - 1; ++x) {
                            int32_t at[3] = {x, y, z}, delta[3] = {0, 0, 0};
                            std::swap(at[0], at[d]);
                            delta[d] = 1;
                            const SynthVoxel& v = children.voxels[voxelIndex(n, at[0], at[1], at[2])];
                            const SynthVoxel& next =
                                children.voxels[voxelIndex(n, at[0] + delta[0], at[1] + delta[1], at[2] + delta[2])];
                            bool continued = true;
                            for (int a = 0; a < 3; ++a) {
                                const int32_t column = entryColumn(v.match[a].index, 32) + delta[(a + 1) % 3];
                                const int32_t row = entryRow(v.match[a].index, 32) + delta[(a + 2) % 3];
                                continued = continued && next.match[a].index == entryAt(column, row, 32);
                            }
                            if (!continued)
                                ++borders[x % 2];
                        }
                if (!shift) {
                    // 7 faces between parents on each of the n * n lines.
                    EXPECT_EQ(borders[0], 0) << "axis " << d;
                    EXPECT_EQ(borders[1], 7 * n * n) << "axis " << d;
                } else {
                    const double evenShare = static_cast<double>(borders[0]) / (borders[0] + borders[1]);
                    EXPECT_TRUE(evenShare > 0.35 && evenShare < 0.65) << "axis " << d << " key " << key << ": " << evenShare;
                }
            }
        }
}

// Grown from the three slices of the pattern, the solid is the pattern
// again, shifted: nearly every voxel holds a pattern colour whose phase
// steps by 1, 2 and 3 along x, y and z.
TEST(SharpSolidRun, ReproducesAThreeDimensionalPattern)
{
    PlaneGrid<Color3> ex[3];
    patternExemplars(32, ex);
    const int32_t iterations[3] = {2, 2, 6};
    VolumeGrid out;
    {
        CoutCapture quiet;
        out = synthesizeSolid(ex, 16, 3, iterations, kDefaultSearchMethod, SynthesisMode::sharp);
    }
    const int32_t n = out.side;
    int64_t consistent = 0;
    for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const int32_t p = phaseOf(out.voxels[voxelIndex(n, x, y, z)].color);
                const int32_t px = phaseOf(out.voxels[voxelIndex(n, (x + 1) % n, y, z)].color);
                const int32_t py = phaseOf(out.voxels[voxelIndex(n, x, (y + 1) % n, z)].color);
                const int32_t pz = phaseOf(out.voxels[voxelIndex(n, x, y, (z + 1) % n)].color);
                if (p >= 0 && px == (p + 1) % kPeriod && py == (p + 2) % kPeriod && pz == (p + 3) % kPeriod)
                    ++consistent;
            }
    EXPECT_GE(consistent, int64_t{n} * n * n * 95 / 100) << consistent << " of " << n * n * n;
}
