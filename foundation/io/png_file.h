// Writing 8-bit RGB PNG files, shared by sheetweave and weavetool.
//
// The encoder (stb_image_write) counts bytes in int: its filtered image (3
// bytes per pixel plus 1 per row) and its compressed stream, which can be
// longer than the image and grows by doubling, must stay well below 2^31.
// Both programs refuse larger images before doing the work for them.
#pragma once

#include <cstdint>
#include <string>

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

enum class PngWrite { ok, tooLarge, outOfMemory, cannotReplace };

// Which encoder writes the file: stb_image_write (thorough, the smaller
// file) or encodeRgbPngQuick (png_quick.h: about five times faster, a
// larger file); both decode to the same pixels.
enum class PngEncoder { thorough, quick };

// Encodes width x height pixels of rgb (row 0 first, 3 bytes per pixel, no
// padding) in memory and replaces the file at path with it as a whole
// (replaceFile), so the path only ever holds a complete image. On any
// failure the file at path is as it was.
PngWrite writeRgbPng(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
                     PngEncoder encoder = PngEncoder::thorough);

// The same, with why it failed: for cannotReplace the reason of the file
// replacement (atomic_file.h), otherwise a phrase for the status.
struct PngWriteOutcome {
    PngWrite status = PngWrite::ok;
    std::string reason;
};
PngWriteOutcome writeRgbPngReporting(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
                                     PngEncoder encoder = PngEncoder::thorough);
