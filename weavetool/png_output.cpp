// PNG previews through the shared writer (foundation/io/png_file.h), with
// one line per failure.
#include "weavetool.h"

#include "png_file.h"

// Hands the pixels to the shared writer in one call and turns its status into an Outcome, wording
// the size and memory failures here with the path in front.
Outcome writePng(const char* path, const RgbImage& image)
{
    const PngWriteOutcome written = writeRgbPngReporting(path, image.width, image.height, image.rgb.data());
    switch (written.status) {
    case PngWrite::ok:
        return success();
    case PngWrite::tooLarge:
        return failure(std::string(path) + ": a " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " image is too large for the PNG encoder");
    case PngWrite::outOfMemory:
        return failure(std::string(path) + ": out of memory for the encoded PNG");
    case PngWrite::cannotReplace:
        break;
    }
    // Reached by the break for cannotReplace; the writer's reason is passed on unchanged, with no
    // path added.
    return failure(written.reason);
}
