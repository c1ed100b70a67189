// PNG encoding into memory with stb_image_write, then one atomic replace
// of the output file.
#include "weavetool.h"

#include "atomic_file.h"

#include <stb_image_write.h>

#include <climits>

bool fitsPng(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= INT32_MAX / 3 && height <= INT32_MAX / (3 * width);
}

static void appendBytes(void* context, void* data, int size)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + size);
}

Outcome writePng(const char* path, const RgbImage& image)
{
    if (!fitsPng(image.width, image.height))
        return failure(std::string(path) + ": a " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " image is too large for the PNG encoder");
    std::vector<uint8_t> encoded;
    if (stbi_write_png_to_func(appendBytes, &encoded, image.width, image.height, 3, image.rgb.data(),
                               3 * image.width) == 0)
        return failure(std::string(path) + ": the PNG encoder failed");
    const ByteSpan span{encoded.data(), encoded.size()};
    if (!replaceFile(path, &span, 1))
        return failure(std::string(path) + ": cannot write the file");
    return success();
}
