// Fuzz target: an exemplar file from nobody we know, loaded by path as the
// programs load it, then taken through what start-up derives from it: the
// three-level pyramid, each level's window set and histograms. Every step
// is checked against what it promises; a broken promise aborts.
#include "memory_file.h"

#include "byte_conversion.h"
#include "grids.h"
#include "histograms.h"
#include "neighborhoods.h"

#include <stb_image.h>

#include <cstdio>
#include <cstdlib>

static void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// Images up to this many pixels are decoded; the derived sets and histograms
// are built for those up to kDeriveLimit pixels, to keep runs fast.
static constexpr int64_t kDecodeLimit = int64_t{1} << 20;
static constexpr int64_t kDeriveLimit = 48 * 48;

static void checkLevel(const PlaneGrid<Color3>& level)
{
    ColorHistogram red, green, blue;
    buildHistograms(level, red, green, blue);
    const int64_t texels = static_cast<int64_t>(level.width) * level.height;
    for (const ColorHistogram* h : {&red, &green, &blue}) {
        int64_t sum = 0;
        for (int b = 0; b < kHistogramBins; ++b)
            sum += h->bins[b];
        require(h->total == texels && sum == texels, "histogram counts every texel once");
    }
    const NeighborhoodSet set = buildNeighborhoodSet(level);
    const int64_t expected =
        level.width >= kWindowSide && level.height >= kWindowSide ? (level.width - 6) * int64_t{level.height - 6} : 0;
    require(static_cast<int64_t>(set.size()) == expected, "one window per interior centre");
    if (!set.empty()) {
        require(windowDistance(set.front(), set.front()) == 0.0, "a window is at distance 0 from itself");
        require(windowDistance(set.front(), set.back()) == windowDistance(set.back(), set.front()),
                "window distance is symmetric");
        const Neighborhood centre = extractWindow(level, 3, 3);
        require(windowDistance(centre, set.front()) == 0.0, "entry 0 is the window around (3, 3)");
    }
}

// The same bytes decoded from memory by stb's own reader: what loading by
// path accepts, it must decode to the same size and bytes. (Loading by
// path refuses more: every file cut short, which stb's reader pads with
// zeros or, for some formats, with uninitialised memory.)
static void compareWithMemoryDecoding(const uint8_t* data, size_t size, const PlaneGrid<Color3>& grid)
{
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 3);
    require(pixels != nullptr, "what loads from a file also decodes from memory");
    require(grid.width == width && grid.height == height, "file and memory decoding agree on size");
    for (size_t i = 0; i < grid.texels.size(); ++i) {
        const Color3& c = grid.texels[i];
        require(colorByte(c.r) == pixels[3 * i] && colorByte(c.g) == pixels[3 * i + 1] &&
                    colorByte(c.b) == pixels[3 * i + 2],
                "every channel converts back to its byte");
    }
    stbi_image_free(pixels);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(INT32_MAX))
        return 0;
    const char* path = fillMemoryFile(data, size);
    // The programs decode only what the size probe accepts, and only after
    // the memory estimate for that size.
    const ImageLoad probe = probeImage(path);
    if (probe.fault != ImageFault::none || static_cast<int64_t>(probe.width) * probe.height > kDecodeLimit)
        return 0;
    PlaneGrid<Color3> level2;
    const int status = loadExemplar(path, level2);

    if (status != 0) {
        require(level2.texels.empty() && level2.width == 0, "a failed load leaves the grid empty");
        return 0;
    }
    // Two formats are decoded around faults of stb's own path, which the
    // comparison would only repeat: binary grey maps (16-bit ones over-read)
    // and Softimage PIC files (a refused one converts a null image).
    const bool aroundFault = size >= 4 && ((data[0] == 'P' && data[1] == '5') ||
                                           (data[0] == 0x53 && data[1] == 0x80 && data[2] == 0xF6 && data[3] == 0x34));
    if (!aroundFault)
        compareWithMemoryDecoding(data, size, level2);
    const int32_t width = level2.width, height = level2.height;
    require(width > 0 && height > 0 && level2.texels.size() == static_cast<size_t>(width) * static_cast<size_t>(height),
            "grid holds w h texels");

    PlaneGrid<Color3> level1, level0;
    downsampleGrid(level2, level1);
    downsampleGrid(level1, level0);
    require(level1.width == (width + 1) / 2 && level1.height == (height + 1) / 2, "level 1 halves the size");
    require(level0.width == coarsestSize(width) && level0.height == coarsestSize(height), "level 0 is coarsestSize");
    for (const Color3& c : level0.texels)
        require(c.r >= 0.0 && c.r <= 1.0 && c.g >= 0.0 && c.g <= 1.0 && c.b >= 0.0 && c.b <= 1.0,
                "box filter of image colours stays in [0, 1]");

    if (static_cast<int64_t>(width) * height <= kDeriveLimit)
        for (const PlaneGrid<Color3>* level : {&level0, &level1, &level2})
            checkLevel(*level);
    return 0;
}
