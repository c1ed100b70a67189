// PNG encoding into memory with stb_image_write, then one atomic replace
// of the output file.
#include "weavetool.h"

#include "atomic_file.h"
#include "png_limits.h"

#include <stb_image_write.h>

#include <new>

struct EncodedPng {
    std::vector<uint8_t> bytes;
    bool outOfMemory = false;
};

// The encoder is C: nothing may be thrown through it, so a failed append is
// recorded here and reported after the encoder returns.
static void appendBytes(void* context, void* data, int size)
{
    EncodedPng& png = *static_cast<EncodedPng*>(context);
    if (png.outOfMemory)
        return;
    try {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        png.bytes.insert(png.bytes.end(), p, p + size);
    } catch (const std::bad_alloc&) {
        png.outOfMemory = true;
    }
}

Outcome writePng(const char* path, const RgbImage& image)
{
    if (!fitsPngEncoder(image.width, image.height))
        return failure(std::string(path) + ": a " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " image is too large for the PNG encoder");
    EncodedPng png;
    if (stbi_write_png_to_func(appendBytes, &png, image.width, image.height, 3, image.rgb.data(),
                               3 * image.width) == 0)
        return failure(std::string(path) + ": the PNG encoder ran out of memory"); // its only way to fail
    if (png.outOfMemory)
        return failure(std::string(path) + ": out of memory for the encoded PNG");
    const ByteSpan span{png.bytes.data(), png.bytes.size()};
    if (!replaceFile(path, &span, 1))
        return failure(std::string(path) + ": cannot write the file");
    return success();
}
