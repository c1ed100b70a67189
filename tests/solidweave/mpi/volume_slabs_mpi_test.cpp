// The slabs of a distributed volume, run under mpirun at several rank
// counts: after an exchange every plane a slab holds is the whole volume's
// plane it stands for, and the slab-wise pyramid operations give the whole
// volume's colours (and, for the sharp mode, its triples). Sides from 1
// up and the halos of both modes, so that slabs are empty, thinner than
// the halo, or wrap onto themselves.
#include "solid_fixtures.h"

#include <mpi.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int worldRank()
{
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

int worldSize()
{
    int s = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &s);
    return s;
}

// A voxel that tells where it is: colour (x, y, z) / 1000 plus a match per
// axis whose index and distance name the voxel and the axis.
SynthVoxel markedVoxel(int32_t x, int32_t y, int32_t z)
{
    SynthVoxel v;
    v.color = Color3{x / 1000.0, y / 1000.0, z / 1000.0};
    for (int a = 0; a < 3; ++a)
        v.match[a] = SliceMatch{x + 100 * y + 10000 * z, 0.25 * a + z};
    return v;
}

VolumeGrid markedVolume(int32_t side)
{
    VolumeGrid v;
    initVolume(v, side);
    for (int32_t z = 0; z < side; ++z)
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x)
                v.voxels[voxelIndex(side, x, y, z)] = markedVoxel(x, y, z);
    return v;
}

// The slab of this rank with its own planes copied from whole and every
// halo voxel default.
VolumeGrid ownPlanesOf(const VolumeGrid& whole, const SlabSplit& split)
{
    VolumeGrid slab;
    initSlab(slab, split, worldRank());
    const int32_t n = whole.side;
    for (int32_t z = slab.zBegin; z < slab.zEnd; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                slab.voxels[voxelIndex(n, x, y, heldPlane(slab, z))] = whole.voxels[voxelIndex(n, x, y, z)];
    return slab;
}

// Held plane p of the slab stands for plane zBegin - halo + p of the cube.
int32_t cubePlaneOfHeld(const VolumeGrid& slab, int32_t p)
{
    return wrapCoordinate(slab.zBegin - slab.halo + p, slab.side);
}

bool sameColor(const Color3& a, const Color3& b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

bool sameMatches(const SynthVoxel& a, const SynthVoxel& b)
{
    for (int k = 0; k < 3; ++k)
        if (a.match[k].index != b.match[k].index || a.match[k].distance != b.match[k].distance)
            return false;
    return true;
}

const int32_t kSides[] = {1, 2, 3, 4, 5, 7, 9, 13, 16, 19};
const int32_t kHalos[] = {kWindowRadius, kSharpSlabHalo};

TEST(SlabSplit, CoversTheCubeInOrderWithSlabsWithinOnePlaneAndRankZeroNeverEmpty)
{
    for (int ranks : {1, 2, 3, 4, 7}) {
        for (int32_t side : kSides) {
            const SlabSplit split = splitPlanes(side, ranks);
            ASSERT_EQ(split.begin.size(), static_cast<size_t>(ranks + 1));
            EXPECT_EQ(split.begin.front(), 0);
            EXPECT_EQ(split.begin.back(), side);
            EXPECT_GT(split.begin[1], 0) << "rank 0, whose progress is shown, holds a plane";
            for (int r = 0; r < ranks; ++r) {
                const int32_t planes = split.begin[r + 1] - split.begin[r];
                EXPECT_TRUE(planes == side / ranks || planes == side / ranks + 1) << side << " over " << ranks;
                for (int32_t z = split.begin[r]; z < split.begin[r + 1]; ++z)
                    EXPECT_EQ(slabOwner(split, z), r) << "plane " << z << " of " << side << " over " << ranks;
            }
        }
    }
}

TEST(SlabHalos, HoldTheColoursAndMatchesOfThePlanesTheyStandFor)
{
    for (int32_t halo : kHalos)
        for (int32_t side : kSides) {
            const VolumeGrid whole = markedVolume(side);
            const SlabSplit split = splitPlanes(side, worldSize(), halo);
            VolumeGrid slab = ownPlanesOf(whole, split);
            ASSERT_EQ(slab.halo, slab.zEnd > slab.zBegin ? halo : 0);
            exchangeColorHalos(split, slab);
            const size_t n2 = static_cast<size_t>(side) * side;
            const int32_t held = static_cast<int32_t>(slab.voxels.size() / n2);
            for (int32_t p = 0; p < held; ++p) {
                const int32_t z = cubePlaneOfHeld(slab, p);
                for (size_t i = 0; i < n2; ++i) {
                    const SynthVoxel& got = slab.voxels[n2 * p + i];
                    const SynthVoxel& want = whole.voxels[n2 * z + i];
                    ASSERT_TRUE(sameColor(got.color, want.color))
                        << "side " << side << " halo " << halo << " held plane " << p;
                    if (p >= slab.halo && p < held - slab.halo) // own planes: their matches are there already
                        continue;
                    ASSERT_EQ(got.match[0].index, kNoMatchIndex) << "colours only, side " << side;
                }
            }
            exchangeMatchHalos(split, slab);
            for (int32_t p = 0; p < held; ++p) {
                const int32_t z = cubePlaneOfHeld(slab, p);
                for (size_t i = 0; i < n2; ++i)
                    ASSERT_TRUE(sameMatches(slab.voxels[n2 * p + i], whole.voxels[n2 * z + i]))
                        << "side " << side << " halo " << halo << " held plane " << p;
            }
            // Both at once, into halos that held nothing yet.
            VolumeGrid both = ownPlanesOf(whole, split);
            exchangeVoxelHalos(split, both);
            for (int32_t p = 0; p < held; ++p) {
                const int32_t z = cubePlaneOfHeld(both, p);
                for (size_t i = 0; i < n2; ++i) {
                    ASSERT_TRUE(sameColor(both.voxels[n2 * p + i].color, whole.voxels[n2 * z + i].color))
                        << "side " << side << " halo " << halo << " held plane " << p;
                    ASSERT_TRUE(sameMatches(both.voxels[n2 * p + i], whole.voxels[n2 * z + i]))
                        << "side " << side << " halo " << halo << " held plane " << p;
                }
            }
        }
}

// After a round of the sharp step only the voxels of its parity class
// have changed, and only they move: every held plane is then the changed
// volume's, the other classes' voxels as the exchange before left them.
TEST(SlabHalos, ARoundsExchangeBringsItsParityClassUpToDate)
{
    for (int32_t halo : kHalos)
        for (int32_t side : kSides)
            for (int parity = 0; parity < 8; ++parity) {
                const VolumeGrid before = markedVolume(side);
                const SlabSplit split = splitPlanes(side, worldSize(), halo);
                VolumeGrid slab = ownPlanesOf(before, split);
                exchangeVoxelHalos(split, slab);
                // The round's class changed in the cube and in this slab's
                // own planes.
                VolumeGrid after = before;
                for (int32_t z = parity >> 2; z < side; z += 2)
                    for (int32_t y = (parity >> 1) & 1; y < side; y += 2)
                        for (int32_t x = parity & 1; x < side; x += 2) {
                            SynthVoxel changed = markedVoxel(x + 500, y, z);
                            changed.match[2].distance = -1.0 - parity;
                            after.voxels[voxelIndex(side, x, y, z)] = changed;
                            if (z >= slab.zBegin && z < slab.zEnd)
                                slab.voxels[voxelIndex(side, x, y, heldPlane(slab, z))] = changed;
                        }
                exchangeRoundHalos(split, slab, parity);
                const size_t n2 = static_cast<size_t>(side) * side;
                const int32_t held = static_cast<int32_t>(slab.voxels.size() / n2);
                for (int32_t p = 0; p < held; ++p) {
                    const int32_t z = cubePlaneOfHeld(slab, p);
                    for (size_t i = 0; i < n2; ++i)
                        ASSERT_TRUE(sameColor(slab.voxels[n2 * p + i].color, after.voxels[n2 * z + i].color) &&
                                    sameMatches(slab.voxels[n2 * p + i], after.voxels[n2 * z + i]))
                            << "side " << side << " halo " << halo << " parity " << parity << " held plane " << p
                            << " voxel " << i;
                }
            }
}

TEST(SlabPyramid, RandomStartAndUpsamplingGiveTheWholeVolumesColours)
{
    const PlaneGrid<Color3> exemplars[3] = {makeExemplar(5, 3, 1), makeExemplar(2, 7, 2), makeExemplar(4, 4, 3)};
    for (int32_t fineSide : kSides) {
        const int32_t coarseSide = (fineSide + 1) / 2;
        std::srand(77);
        VolumeGrid wholeCoarse, wholeFine;
        initVolume(wholeCoarse, coarseSide);
        initVolume(wholeFine, fineSide);
        randomInitializeVolume(wholeCoarse, exemplars[0], exemplars[1], exemplars[2]);
        upsampleVolume(wholeCoarse, wholeFine);

        const SlabSplit coarseSplit = splitPlanes(coarseSide, worldSize());
        const SlabSplit fineSplit = splitPlanes(fineSide, worldSize());
        VolumeGrid coarse, fine;
        initSlab(coarse, coarseSplit, worldRank());
        initSlab(fine, fineSplit, worldRank());
        std::srand(77);
        randomInitializeSlab(coarse, exemplars[0], exemplars[1], exemplars[2]);
        upsampleSlab(coarseSplit, coarse, fineSplit, fine);
        for (const auto& [slab, whole] : {std::pair{&coarse, &wholeCoarse}, std::pair{&fine, &wholeFine}}) {
            const int32_t n = whole->side;
            for (int32_t z = slab->zBegin; z < slab->zEnd; ++z)
                for (int32_t y = 0; y < n; ++y)
                    for (int32_t x = 0; x < n; ++x)
                        ASSERT_TRUE(sameColor(slab->voxels[voxelIndex(n, x, y, heldPlane(*slab, z))].color,
                                              whole->voxels[voxelIndex(n, x, y, z)].color))
                            << "side " << n << " voxel " << x << " " << y << " " << z;
        }
    }
}

TEST(SlabPyramid, UpsampledTriplesAreTheWholeVolumesOnes)
{
    // Exemplar levels of different shapes per axis, so that an entry read
    // on the wrong axis or level lands elsewhere; upsampleTriples reads
    // the exemplars and the tables' window centres.
    const PlaneGrid<Color3> coarseExemplars[3] = {makeExemplar(12, 9, 4), makeExemplar(8, 13, 5),
                                                  makeExemplar(10, 10, 6)};
    const PlaneGrid<Color3> fineExemplars[3] = {makeExemplar(24, 18, 7), makeExemplar(16, 26, 8),
                                                makeExemplar(20, 20, 9)};
    const SharpLevelOf coarseView(coarseExemplars), fineView(fineExemplars);
    const SharpSolidLevel& coarseLevel = coarseView.level;
    const SharpSolidLevel& fineLevel = fineView.level;
    for (int32_t fineSide : kSides) {
        const int32_t coarseSide = (fineSide + 1) / 2;
        // Every coarse voxel a triple of its own (entries of each axis's
        // coarse set, varying with x, y and z).
        VolumeGrid wholeCoarse, wholeFine;
        initVolume(wholeCoarse, coarseSide);
        initVolume(wholeFine, fineSide);
        for (int32_t z = 0; z < coarseSide; ++z)
            for (int32_t y = 0; y < coarseSide; ++y)
                for (int32_t x = 0; x < coarseSide; ++x)
                    for (int a = 0; a < 3; ++a) {
                        const int32_t entries = (coarseExemplars[a].width - 2 * kWindowRadius) *
                                                (coarseExemplars[a].height - 2 * kWindowRadius);
                        wholeCoarse.voxels[voxelIndex(coarseSide, x, y, z)].match[a].index =
                            (x + 3 * y + 7 * z + 5 * a) % entries;
                    }
        // With shifted borders a slab also reads the parents' plane below
        // its first one (the last plane of the cube for the first slab).
        for (bool shift : {false, true}) {
            const BorderShift borders{shift, 0x5eed};
            upsampleTriples(wholeCoarse, coarseLevel, wholeFine, fineLevel, borders);

            const SlabSplit coarseSplit = splitPlanes(coarseSide, worldSize(), kSharpSlabHalo);
            const SlabSplit fineSplit = splitPlanes(fineSide, worldSize(), kSharpSlabHalo);
            const VolumeGrid coarse = ownPlanesOf(wholeCoarse, coarseSplit);
            VolumeGrid fine;
            initSlab(fine, fineSplit, worldRank());
            upsampleTriplesSlab(coarseSplit, coarse, coarseLevel, fineSplit, fine, fineLevel, borders);
            const int32_t n = fineSide;
            for (int32_t z = fine.zBegin; z < fine.zEnd; ++z)
                for (int32_t y = 0; y < n; ++y)
                    for (int32_t x = 0; x < n; ++x) {
                        const SynthVoxel& got = fine.voxels[voxelIndex(n, x, y, heldPlane(fine, z))];
                        const SynthVoxel& want = wholeFine.voxels[voxelIndex(n, x, y, z)];
                        ASSERT_TRUE(sameColor(got.color, want.color) && sameMatches(got, want))
                            << "side " << n << " voxel " << x << " " << y << " " << z << " shift " << shift;
                    }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Only rank 0 reports; every rank's failures count.
    if (worldRank() != 0)
        delete ::testing::UnitTest::GetInstance()->listeners().Release(
            ::testing::UnitTest::GetInstance()->listeners().default_result_printer());
    int failed = RUN_ALL_TESTS() != 0, anyFailed = 0;
    MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return anyFailed;
}
