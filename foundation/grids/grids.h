// Colour records, the two-dimensional grid that holds every image the
// programs work on, exemplar loading and the 2x2 box filter of a pyramid.
//
// Grid layout: row-major, the element of column x and row y is
// texels[x + width * y]; row 0 is the top row of the image. A grid never
// wraps or clamps coordinates itself: every access names a texel inside it.
#pragma once

#include "image_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct Color3 {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

// One texel of a plane output (or plane exemplar) grid with its best match:
// index is a position in the NeighborhoodSet of the same pyramid level,
// -1 and 10000000.0 meaning "no match".
struct SynthTexel {
    Color3 color;
    int32_t index = -1;
    double distance = 10000000.0;
};

inline constexpr int32_t kNoMatchIndex = -1;
inline constexpr double kNoMatchDistance = 10000000.0;
inline constexpr SynthTexel defaultTexel{};

template <typename E>
struct PlaneGrid {
    std::vector<E> texels;
    int32_t width = 0;
    int32_t height = 0;
};

// The colour of an element of either grid type.
inline const Color3& colorOf(const Color3& c) { return c; }
inline Color3& colorOf(Color3& c) { return c; }
inline const Color3& colorOf(const SynthTexel& t) { return t.color; }
inline Color3& colorOf(SynthTexel& t) { return t.color; }

// Sizes grid to width x height elements, each a copy of fill. Meant for a
// freshly constructed grid; width and height are positive.
template <typename E>
void initGrid(PlaneGrid<E>& grid, int32_t width, int32_t height, const E& fill)
{
    grid.texels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
    grid.width = width;
    grid.height = height;
}

// Decodes an image file as 8-bit RGB (grey is repeated into the three
// channels, alpha is dropped) into an empty grid; each channel becomes
// byte / 255.0. Only a regular file that decodes completely is taken: a
// file cut short, one that is not an image and one without pixels are
// refused, and the grid then stays empty. Writes no message.
// readExemplar says what was wrong (image_file.h); loadExemplar returns 0
// on success and 1 on any failure.
ImageLoad readExemplar(const char* path, PlaneGrid<Color3>& grid);
ImageLoad readExemplar(const char* path, PlaneGrid<SynthTexel>& grid);
int loadExemplar(const char* path, PlaneGrid<Color3>& grid);
int loadExemplar(const char* path, PlaneGrid<SynthTexel>& grid);

// 2x2 box filter into an empty destination of (w + 1) / 2 by (h + 1) / 2.
// Each destination colour is ((a + b) + c) + d times 0.25 for the samples at
// (2x, 2y), (2x + 1, 2y), (2x, 2y + 1), (2x + 1, 2y + 1); a sample past the
// last column or row is clamped to it, which only matters for odd sizes.
// Destination texels keep their default best-match fields.
void downsampleGrid(const PlaneGrid<Color3>& source, PlaneGrid<Color3>& destination);
void downsampleGrid(const PlaneGrid<SynthTexel>& source, PlaneGrid<SynthTexel>& destination);

// Width or height of the level that two halvings of `size` give.
inline int32_t coarsestSize(int32_t size) { return ((size + 1) / 2 + 1) / 2; }
