/*
 * Checks which voxels the three slice window functions read, by giving voxels recognisable colours
 * and comparing chosen window elements exactly. One test walks a table of centres and elements on
 * a cube of side 10; the other shrinks the cube to a single voxel, where every offset must wrap
 * back to it.
 */
#include "solid_fixtures.h"

#include <gtest/gtest.h>

// Each voxel's colour names its coordinates, so a window element tells
// which voxel it was read from.
static VolumeGrid labelledVolume(int32_t side)
{
    return volumeOf(side, [](int32_t x, int32_t y, int32_t z) { return Color3{double(x), double(y), double(z)}; });
}

using SliceWindowFn = Neighborhood (*)(const VolumeGrid&, int32_t, int32_t, int32_t);

TEST(SliceWindows, ElementsComeFromTheOrientedWrappedVoxel)
{
    // Side 10 exceeds the window's width of 7, so offsets -3 to 3 reach distinct planes even after
    // wrapping.
    const VolumeGrid volume = labelledVolume(10);
    const struct {
        const char* name;
        SliceWindowFn window;
        int32_t cx, cy, cz;
        // Element e has dx = e % 7 - 3 and dy = e / 7 - 3. X windows read (cx, cy + dx, cz + dy),
        // Y windows (cx + dy, cy, cz + dx), Z windows (cx + dx, cy + dy, cz), each modulo 10:
        // element 48 at centre 9 gives 12, hence 2.
        int element;
        int32_t vx, vy, vz;
    } cases[] = {
        {"X", extractSliceWindowX, 0, 0, 0, 0, 0, 7, 7},
        {"X", extractSliceWindowX, 0, 0, 0, 1, 0, 8, 7},
        {"X", extractSliceWindowX, 0, 0, 0, 7, 0, 7, 8},
        {"X", extractSliceWindowX, 0, 0, 0, 24, 0, 0, 0},
        {"X", extractSliceWindowX, 0, 0, 0, 48, 0, 3, 3},
        {"Y", extractSliceWindowY, 0, 0, 0, 1, 7, 0, 8},
        {"Y", extractSliceWindowY, 0, 0, 0, 7, 8, 0, 7},
        {"Z", extractSliceWindowZ, 0, 0, 0, 1, 8, 7, 0},
        {"Z", extractSliceWindowZ, 0, 0, 0, 7, 7, 8, 0},
        {"X", extractSliceWindowX, 9, 9, 9, 48, 9, 2, 2},
        {"Y", extractSliceWindowY, 9, 9, 9, 48, 2, 9, 2},
        {"Z", extractSliceWindowZ, 9, 9, 9, 48, 2, 2, 9},
        // Off-centre, fixed coordinate not 0: element 12 is (dx, dy) = (2, -2).
        {"X", extractSliceWindowX, 4, 5, 6, 12, 4, 7, 4},
        {"Y", extractSliceWindowY, 4, 5, 6, 12, 2, 5, 8},
        {"Z", extractSliceWindowZ, 4, 5, 6, 12, 6, 3, 6},
    };
    for (const auto& c : cases) {
        const Neighborhood w = c.window(volume, c.cx, c.cy, c.cz);
        const Color3& got = w.colors[c.element];
        EXPECT_EQ(got.r, c.vx) << c.name << " element " << c.element;
        EXPECT_EQ(got.g, c.vy) << c.name << " element " << c.element;
        EXPECT_EQ(got.b, c.vz) << c.name << " element " << c.element;
    }
}

TEST(SliceWindows, SideOneRepeatsTheSingleVoxel)
{
    VolumeGrid volume;
    // With side 1 an offset of -3 lies several sides below zero, so adding the side once would not
    // bring it into range.
    initVolume(volume, 1);
    volume.voxels[0].color = Color3{0.1, 0.2, 0.3};
    for (SliceWindowFn fn : {extractSliceWindowX, extractSliceWindowY, extractSliceWindowZ}) {
        const Neighborhood w = fn(volume, 0, 0, 0);
        for (const Color3& c : w.colors) {
            EXPECT_EQ(c.r, 0.1);
            EXPECT_EQ(c.g, 0.2);
            EXPECT_EQ(c.b, 0.3);
        }
    }
}
