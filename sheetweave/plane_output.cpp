// Image output: reads the colours of one output level; writes them as an
// 8-bit RGB PNG that replaces the output file as a whole (temporary file,
// then rename), so a stopped run never leaves a truncated image.
#include "sheetweave.h"

#include "byte_conversion.h"
#include "png_file.h"

#include <omp.h>

#include <cstdint>
#include <new>
#include <system_error>
#include <vector>

static std::vector<uint8_t> pixelBytes(const PlaneGrid<SynthTexel>& grid)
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
    return pixels;
}

PngWriteOutcome writePlanePngReporting(const PlaneGrid<SynthTexel>& grid, const char* path, PngEncoder encoder)
{
    const std::vector<uint8_t> pixels = pixelBytes(grid);
    return writeRgbPngReporting(path, grid.width, grid.height, pixels.data(), encoder);
}

void startPlanePngWrite(PlanePngWrite& write, const PlaneGrid<SynthTexel>& grid, const char* path,
                        PngEncoder encoder)
{
    write.pixels = pixelBytes(grid);
    write.encoder = encoder;
    write.width = grid.width;
    write.height = grid.height;
    write.path = path;
    write.inFlight = true;
    write.failure = nullptr;
    auto encodeAndReplace = [&write] {
        // An exception may not leave the thread: the driver's thread raises
        // it again when it finishes the write.
        try {
            write.outcome =
                writeRgbPngReporting(write.path.c_str(), write.width, write.height, write.pixels.data(), write.encoder);
        } catch (const std::bad_alloc&) {
            write.failure = std::current_exception();
        }
    };
    // A run on one thread keeps to it.
    if (omp_get_max_threads() > 1) {
        try {
            write.thread = std::jthread(encodeAndReplace);
            return;
        } catch (const std::system_error&) {
            // no thread to be had (a limit on threads or memory): write it here
        }
    }
    encodeAndReplace();
}

PngWriteOutcome finishPlanePngWrite(PlanePngWrite& write)
{
    if (!write.inFlight)
        return {};
    if (write.thread.joinable())
        write.thread.join();
    write.inFlight = false;
    write.pixels = {};
    if (write.failure)
        std::rethrow_exception(write.failure);
    return write.outcome;
}

bool writePlanePng(const PlaneGrid<SynthTexel>& grid, const char* path)
{
    return writePlanePngReporting(grid, path).status == PngWrite::ok;
}
