// A texture repeated 2 x 2, so that seams at its borders show, and the
// image loader it reads with.
#include "weavetool.h"

#include "image_file.h"

#include <new>

RgbImage tileImage(const RgbImage& image)
{
    RgbImage tiled;
    tiled.width = 2 * image.width;
    tiled.height = 2 * image.height;
    tiled.rgb.resize(3 * static_cast<size_t>(tiled.width) * static_cast<size_t>(tiled.height));
    for (int32_t r = 0; r < tiled.height; ++r)
        for (int32_t c = 0; c < tiled.width; ++c)
            for (int ch = 0; ch < 3; ++ch)
                tiled.rgb[3 * (static_cast<size_t>(c) + static_cast<size_t>(tiled.width) * r) + ch] =
                    image.rgb[3 * (static_cast<size_t>(c % image.width) +
                                   static_cast<size_t>(image.width) * (r % image.height)) + ch];
    return tiled;
}

Outcome loadImage(const char* path, RgbImage& image)
{
    // Only a regular file that decodes completely is taken (image_file.h):
    // a FIFO is not waited on, and a cut file is refused, never padded.
    image = RgbImage{};
    try {
        const ImageLoad load = decodeImage(path, image.rgb);
        if (load.fault != ImageFault::none)
            return failure(std::string(path) + ": " + describeImageLoad(load));
        image.width = load.width;
        image.height = load.height;
    } catch (const std::bad_alloc&) {
        image = RgbImage{};
        return failure(std::string(path) + ": out of memory for the decoded image");
    }
    return success();
}
