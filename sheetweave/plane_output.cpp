// Image output: reads the colours of one output level; writes them as an
// 8-bit RGB PNG that replaces the output file as a whole (temporary file,
// then rename), so a stopped run never leaves a truncated image.
#include "sheetweave.h"

#include "byte_conversion.h"
#include "png_file.h"

#include <cstdint>
#include <vector>

PngWriteOutcome writePlanePngReporting(const PlaneGrid<SynthTexel>& grid, const char* path)
{
    // Sizes the encoder cannot count are refused before any run, and again
    // by writeRgbPng.
    const size_t count = static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height);
    std::vector<uint8_t> pixels(count * 3);
    for (size_t i = 0; i < count; ++i) {
        const Color3& c = grid.texels[i].color;
        pixels[3 * i + 0] = colorByte(c.r);
        pixels[3 * i + 1] = colorByte(c.g);
        pixels[3 * i + 2] = colorByte(c.b);
    }
    return writeRgbPngReporting(path, grid.width, grid.height, pixels.data());
}

bool writePlanePng(const PlaneGrid<SynthTexel>& grid, const char* path)
{
    return writePlanePngReporting(grid, path).status == PngWrite::ok;
}
