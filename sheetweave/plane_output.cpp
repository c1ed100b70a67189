// Image output: reads the colours of one output level; writes them as an
// 8-bit RGB PNG that replaces the output file as a whole (temporary file,
// then rename), so a stopped run never leaves a truncated image.
#include "sheetweave.h"

#include "atomic_file.h"
#include "byte_conversion.h"

#include <stb_image_write.h>

#include <cstdint>
#include <new>
#include <vector>

struct EncodedPng {
    std::vector<unsigned char> bytes;
    bool failed = false;
};

// The encoder is C: nothing may be thrown through it, so a failed append is
// recorded and reported after it returns.
static void appendEncoded(void* context, void* data, int size)
{
    EncodedPng& png = *static_cast<EncodedPng*>(context);
    try {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        png.bytes.insert(png.bytes.end(), p, p + size);
    } catch (const std::bad_alloc&) {
        png.failed = true;
    }
}

bool writePlanePng(const PlaneGrid<SynthTexel>& grid, const char* path)
{
    // The encoder counts in int; larger images are refused before any run.
    if (!fitsPngEncoder(grid.width, grid.height))
        return false;
    const int stride = grid.width * 3;
    const size_t count = static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height);
    std::vector<unsigned char> pixels(count * 3);
    for (int32_t y = 0; y < grid.height; ++y) {
        for (int32_t x = 0; x < grid.width; ++x) {
            const size_t i = x + static_cast<size_t>(grid.width) * y;
            const Color3& c = grid.texels[i].color;
            pixels[3 * i + 0] = colorByte(c.r);
            pixels[3 * i + 1] = colorByte(c.g);
            pixels[3 * i + 2] = colorByte(c.b);
        }
    }
    EncodedPng png;
    if (!stbi_write_png_to_func(appendEncoded, &png, grid.width, grid.height, 3, pixels.data(),
                                stride) ||
        png.failed)
        return false;
    const ByteSpan span{png.bytes.data(), png.bytes.size()};
    return replaceFile(path, &span, 1);
}
