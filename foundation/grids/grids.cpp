// Exemplar loading (through the checked decoder of image_file.h) and the
// 2x2 box filter.
#include "grids.h"

#include "image_file.h"

#include <algorithm>

// Both element types share one template for loading and one for halving; the overloads below only
// pick the type. The templates reach an element through colorOf alone, so a SynthTexel keeps the
// default match that initGrid gave it. Decoded bytes pass through a temporary buffer into the
// grid.
template <typename E>
static ImageLoad loadInto(const char* path, PlaneGrid<E>& grid)
{
    std::vector<uint8_t> pixels;
    const ImageLoad load = decodeImage(path, pixels);
    // Returning before initGrid leaves the caller's grid untouched on failure.
    if (load.fault != ImageFault::none)
        return load;
    const int32_t width = load.width, height = load.height;
    initGrid(grid, width, height, E{});
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Three bytes per pixel, rows without padding: at width 128, x = 2, y = 1 starts at
            // byte 3 * 130 = 390.
            const uint8_t* p = pixels.data() + 3 * (static_cast<size_t>(x) + static_cast<size_t>(width) * y);
            Color3& c = colorOf(grid.texels[x + static_cast<size_t>(width) * y]);
            c.r = p[0] / 255.0;
            c.g = p[1] / 255.0;
            c.b = p[2] / 255.0;
        }
    }
    return load;
}

ImageLoad readExemplar(const char* path, PlaneGrid<Color3>& grid) { return loadInto(path, grid); }
ImageLoad readExemplar(const char* path, PlaneGrid<SynthTexel>& grid) { return loadInto(path, grid); }
int loadExemplar(const char* path, PlaneGrid<Color3>& grid) { return loadInto(path, grid).fault == ImageFault::none ? 0 : 1; }
int loadExemplar(const char* path, PlaneGrid<SynthTexel>& grid)
{
    return loadInto(path, grid).fault == ImageFault::none ? 0 : 1;
}

template <typename E>
static void downsampleInto(const PlaneGrid<E>& source, PlaneGrid<E>& destination)
{
    const int32_t w = (source.width + 1) / 2;
    const int32_t h = (source.height + 1) / 2;
    // The destination must be another grid than the source, whose texels this would overwrite
    // before they are read.
    initGrid(destination, w, h, E{});
    const int32_t lastX = source.width - 1;
    const int32_t lastY = source.height - 1;
    auto at = [&](int32_t x, int32_t y) -> const Color3& {
        return colorOf(source.texels[std::min(x, lastX) + static_cast<size_t>(source.width) * std::min(y, lastY)]);
    };
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // With width 5, w is 3 and the last column asks for x = 4 and 5; 5 is clamped to 4, so
            // that column counts twice and the weights still sum to one.
            const Color3 samples[4] = {at(2 * x, 2 * y), at(2 * x + 1, 2 * y), at(2 * x, 2 * y + 1),
                                       at(2 * x + 1, 2 * y + 1)};
            Color3& d = colorOf(destination.texels[x + static_cast<size_t>(w) * y]);
            d = Color3{};
            for (const Color3& s : samples) {
                d.r += s.r;
                d.g += s.g;
                d.b += s.b;
            }
            d.r *= 0.25;
            d.g *= 0.25;
            d.b *= 0.25;
        }
    }
}

void downsampleGrid(const PlaneGrid<Color3>& source, PlaneGrid<Color3>& destination)
{
    downsampleInto(source, destination);
}

void downsampleGrid(const PlaneGrid<SynthTexel>& source, PlaneGrid<SynthTexel>& destination)
{
    downsampleInto(source, destination);
}
