// A texture repeated 2 x 2, so that seams at its borders show, and the
// image loader it reads with.
#include "weavetool.h"

#include "byte_conversion.h"
#include "grids.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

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
    // The decoder opens the file itself, and opening a FIFO would wait for
    // a writer, so only a regular file is handed to it.
    struct stat info {};
    if (::stat(path, &info) != 0)
        return failure(std::string(path) + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failure(std::string(path) + ": cannot open: not a regular file");
    try {
        PlaneGrid<Color3> grid;
        if (loadExemplar(path, grid) != 0)
            return failure(std::string(path) + ": cannot decode the image");
        image.width = grid.width;
        image.height = grid.height;
        image.rgb.resize(3 * grid.texels.size());
        // byte / 255.0 * 255.0 gives the byte back exactly, so this is lossless.
        for (size_t i = 0; i < grid.texels.size(); ++i) {
            image.rgb[3 * i] = colorByte(grid.texels[i].r);
            image.rgb[3 * i + 1] = colorByte(grid.texels[i].g);
            image.rgb[3 * i + 2] = colorByte(grid.texels[i].b);
        }
    } catch (const std::bad_alloc&) {
        image = RgbImage{};
        return failure(std::string(path) + ": out of memory for the decoded image");
    }
    return success();
}
