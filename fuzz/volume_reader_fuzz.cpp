// Fuzz target: a volume file from nobody we know, through the checked
// reader by path, then (for small sides) through every preview. The reader
// must agree with the header check on the bytes themselves, and a volume it
// accepts must be exactly the file's payload.
#include "memory_file.h"

#include "weavetool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aborting makes libFuzzer report the current input as a crash, and unlike assert the check stays
// active when NDEBUG is defined.
static void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// At side 24 the file is 4096 + 3 * 13824 = 45568 bytes, so longer accepted inputs stop after the
// statistics.
static constexpr int32_t kPreviewSideLimit = 24;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fillMemoryFile(data, size);
    Volume volume;
    const VolumeCheck check = readVolume(path, volume);
    const VolumeCheck direct = checkVolumeHeader(data, size, size);
    require(check.fault == direct.fault && check.side == direct.side, "file and memory checks agree");
    require(!describeVolumeCheck(check).empty(), "every verdict has a text");
    if (check.fault != VolumeFault::none) {
        require(volume.side == 0 && volume.rgb.empty(), "a refused file leaves the volume empty");
        return 0;
    }
    // Widened before cubing: in 32-bit signed arithmetic 3 * n * n * n would overflow from side
    // 895 on.
    const size_t n = static_cast<size_t>(volume.side);
    // Must come before the memcmp, which relies on these lengths to stay inside data.
    require(size == 4096 + 3 * n * n * n && volume.rgb.size() == 3 * n * n * n, "length is 4096 + 3 n^3");
    require(std::memcmp(volume.rgb.data(), data + 4096, volume.rgb.size()) == 0, "payload read unchanged");

    ChannelStats stats[3];
    computeChannelStats(volume, stats);
    // A NaN mean would fail here too, since comparisons with NaN are false.
    for (const ChannelStats& s : stats)
        require(s.minimum <= s.mean && s.mean <= s.maximum, "mean lies in the range");

    if (volume.side > kPreviewSideLimit)
        return 0;
    const int32_t side = volume.side, k = side / 2;
    const RgbImage slices = renderSlices(volume, k);
    require(slices.width == 3 * side + 2 * kSliceGap && slices.height == side, "slices size");
    // Skips two panels and two gaps in the top row, at 3 bytes per pixel, to reach the third
    // panel's first byte.
    require(slices.rgb[2 * 3 * (side + kSliceGap)] == voxelByte(volume, 0, 0, k, 0), "z panel starts at (0, 0, k)");
    const RgbImage cube = renderCube(volume);
    require(cube.height == 2 * side && cube.rgb.size() == 3 * static_cast<size_t>(cube.width) * cube.height,
            "cube size");
    const RgbImage atlas = renderAtlas(volume);
    require(atlas.width == atlasColumns(side) * side && atlas.height == atlasRows(side) * side, "atlas size");
    // Spare cells are allowed; fewer than side would leave slices without a place.
    require(atlasColumns(side) * atlasRows(side) >= side, "atlas has a cell for every slice");
    const std::string nhdr = nrrdHeaderText(side, "v.vol");
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    require(nhdr.rfind("NRRD0004\n", 0) == 0, "NRRD magic first");
    return 0;
}
