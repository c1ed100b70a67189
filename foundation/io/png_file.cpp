// PNG encoding into memory (stb_image_write, compiled in stb_codecs.c),
// then one replace of the output file.
#include "png_file.h"

#include "atomic_file.h"
#include "stb_codecs.h"

PngWriteOutcome writeRgbPngReporting(const char* path, int32_t width, int32_t height, const uint8_t* rgb)
{
    if (!fitsPngEncoder(width, height))
        return {PngWrite::tooLarge, "the image is too large for the PNG encoder"};
    const EncodedPng png = encodeRgbPng(rgb, width, height);
    if (png.status == kEncodeOutOfMemory)
        return {PngWrite::outOfMemory, "out of memory while encoding the PNG image"};
    if (png.status != kEncodeOk)
        return {PngWrite::outOfMemory, "the PNG encoder failed"};
    const ByteSpan span{png.bytes, static_cast<size_t>(png.size)};
    const ReplaceOutcome replaced = replaceFileReporting(path, &span, 1);
    freeEncodedPng(png.bytes);
    if (!replaced.ok)
        return {PngWrite::cannotReplace, replaced.reason};
    return {};
}

PngWrite writeRgbPng(const char* path, int32_t width, int32_t height, const uint8_t* rgb)
{
    return writeRgbPngReporting(path, width, height, rgb).status;
}
