// PNG encoding into memory with stb_image_write, then one replace of the
// output file.
#include "png_file.h"

#include "atomic_file.h"

#include <stb_image_write.h>

#include <new>
#include <vector>

namespace {

struct EncodedPng {
    std::vector<unsigned char> bytes;
    bool outOfMemory = false;
};

// The encoder is C: nothing may be thrown through it, so a failed append is
// recorded and reported after it returns.
void appendEncoded(void* context, void* data, int size)
{
    EncodedPng& png = *static_cast<EncodedPng*>(context);
    if (png.outOfMemory)
        return;
    try {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        png.bytes.insert(png.bytes.end(), p, p + size);
    } catch (const std::bad_alloc&) {
        png.outOfMemory = true;
    }
}

} // namespace

PngWrite writeRgbPng(const char* path, int32_t width, int32_t height, const uint8_t* rgb)
{
    if (!fitsPngEncoder(width, height))
        return PngWrite::tooLarge;
    EncodedPng png;
    // The encoder fails only when its own allocations do.
    if (stbi_write_png_to_func(appendEncoded, &png, width, height, 3, rgb, 3 * width) == 0 || png.outOfMemory)
        return PngWrite::outOfMemory;
    const ByteSpan span{png.bytes.data(), png.bytes.size()};
    return replaceFile(path, &span, 1) ? PngWrite::ok : PngWrite::cannotReplace;
}
