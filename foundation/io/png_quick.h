// A quick PNG encoder for images rewritten many times in a run (libpng):
// every row filtered by Paeth, zlib at a low level. It writes larger files
// than the thorough encoder of png_file.h (stb_image_write, which tries
// five filters per row and searches longer for matches) in a fraction of
// its time; both decode to the same pixels.
#pragma once

#include <cstdint>
#include <vector>

// The zlib level of the quick encoder: level 1 wrote brick_128 grown to
// 512 x 512 in about a fifth of the thorough encoder's time, 15 % larger.
inline constexpr int kQuickPngLevel = 1;

enum class QuickPngStatus { ok, outOfMemory, failed };

// The PNG file of width x height pixels of rgb (row 0 first, 3 bytes per
// pixel, no padding), 8-bit RGB, into png (replacing what it held). The
// size must pass fitsPngEncoder (png_file.h).
QuickPngStatus encodeRgbPngQuick(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& png);
