#include "solid_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>

namespace {

// Whole syntheses from the three half-size exemplars of loadHalfSizeExemplars.
class SynthesizeSolid : public testing::Test {
protected:
    PlaneGrid<Color3> exemplars[3];
    void SetUp() override
    {
        ASSERT_TRUE(loadHalfSizeExemplars(exemplars));
        threads = omp_get_max_threads();
        omp_set_num_threads(1); // one thread: the histogram order, and so the result, is fixed
    }
    void TearDown() override { omp_set_num_threads(threads); }
    VolumeGrid synthesize(SearchMethod method, int32_t side = 14)
    {
        const int32_t iterations[3] = {2, 1, 3};
        CoutCapture quiet;
        return synthesizeSolid(exemplars, side, 21, iterations, method);
    }
    int threads = 1;
};

} // namespace

TEST_F(SynthesizeSolid, FastAndReferenceSearchGiveTheSameBytes)
{
    const VolumeGrid fast = synthesize(SearchMethod::fast);
    const VolumeGrid reference = synthesize(SearchMethod::reference);
    ASSERT_EQ(fast.side, 14);
    ASSERT_EQ(fast.voxels.size(), reference.voxels.size());
    // Field by field (a voxel has padding): colours and distances bit for
    // bit, indices equal.
    size_t differing = 0;
    for (size_t i = 0; i < fast.voxels.size(); ++i) {
        const SynthVoxel& f = fast.voxels[i];
        const SynthVoxel& r = reference.voxels[i];
        bool same = std::memcmp(&f.color, &r.color, sizeof(Color3)) == 0;
        for (int a = 0; a < 3; ++a) {
            const double fd = f.match[a].distance, rd = r.match[a].distance;
            same = same && f.match[a].index == r.match[a].index && std::memcmp(&fd, &rd, sizeof(double)) == 0;
        }
        differing += same ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u);
    for (const SynthVoxel& v : fast.voxels)
        for (int a = 0; a < 3; ++a)
            ASSERT_GE(v.match[a].index, 0) << "the last search matched every voxel on every axis";
}

TEST_F(SynthesizeSolid, WritesTheOneThreadReferenceBytesAtAnyThreadCount)
{
    if (kDefaultOptimizeMethod == OptimizeMethod::reference)
        GTEST_SKIP() << "the comparison build's optimisation depends on the order in which threads finish";
    // Levels of sides 3, 5, 9 and 3, 6, 11: fewer slabs than threads, slab
    // counts that no thread count divides, finest levels long enough for
    // every thread to take part.
    for (int32_t side : {9, 11}) {
        SCOPED_TRACE(side);
        omp_set_num_threads(1);
        const VolumeGrid reference = synthesize(SearchMethod::reference, side);
        for (int t : {1, 2, 3, 7}) {
            SCOPED_TRACE(t);
            omp_set_num_threads(t);
            const VolumeGrid fast = synthesize(kDefaultSearchMethod, side);
            ASSERT_EQ(fast.voxels.size(), reference.voxels.size());
            size_t differing = 0;
            for (size_t i = 0; i < fast.voxels.size(); ++i)
                differing += std::memcmp(&fast.voxels[i].color, &reference.voxels[i].color, sizeof(Color3)) == 0 ? 0 : 1;
            EXPECT_EQ(differing, 0u);
        }
    }
}
