// What the PNG encoder (stb_image_write) can make. It counts bytes in int:
// its filtered image (3 bytes per pixel plus 1 per row) and its compressed
// stream, which can be longer than the image and grows by doubling, must
// stay well below 2^31. Both programs that write PNGs refuse larger images.
#pragma once

#include <cstdint>

inline constexpr int64_t kLargestPngImageBytes = int64_t{1} << 29;

// Bytes of the encoder's filtered image of a width x height RGB image.
inline int64_t pngImageBytes(int64_t width, int64_t height)
{
    return (width * 3 + 1) * height;
}

// Whether a width x height RGB image (both at least 1) can be encoded.
inline bool fitsPngEncoder(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kLargestPngImageBytes && height <= kLargestPngImageBytes &&
           pngImageBytes(width, height) <= kLargestPngImageBytes;
}
