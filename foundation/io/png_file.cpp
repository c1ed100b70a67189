// PNG encoding into memory (stb_image_write, compiled in stb_codecs.c, or
// the quick encoder), then one replace of the output file.
#include "png_file.h"

#include "atomic_file.h"
#include "png_quick.h"
#include "stb_codecs.h"

#include <vector>

// Borrows the bytes for the length of the call, so each caller frees its own buffer afterwards,
// whether or not the replacement worked.
static PngWriteOutcome replaceWith(const char* path, const uint8_t* bytes, size_t size)
{
    const ByteSpan span{bytes, size};
    const ReplaceOutcome replaced = replaceFileReporting(path, &span, 1);
    if (!replaced.ok)
        return {PngWrite::cannotReplace, replaced.reason};
    return {};
}

// What a write that the encoder failed says: out of memory, or the
// encoder's own failure.
static PngWriteOutcome encodingFailed(bool outOfMemory)
{
    if (outOfMemory)
        return {PngWrite::outOfMemory, "out of memory while encoding the PNG image"};
    // PngWrite has no value for a failure inside the encoder, so it shares outOfMemory and only
    // the reason tells the two apart.
    return {PngWrite::outOfMemory, "the PNG encoder failed"};
}

PngWriteOutcome writeRgbPngReporting(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
                                     PngEncoder encoder)
{
    // Comes first because both encoders rely on it: zero and negative sizes stop here, and 13377 x
    // 13377 passes with 536845764 filtered bytes, while 13378 x 13378 needs 536926030, above the
    // limit of 536870912.
    if (!fitsPngEncoder(width, height))
        return {PngWrite::tooLarge, "the image is too large for the PNG encoder"};
    if (encoder == PngEncoder::quick) {
        std::vector<uint8_t> png;
        const QuickPngStatus status = encodeRgbPngQuick(rgb, width, height, png);
        if (status != QuickPngStatus::ok)
            return encodingFailed(status == QuickPngStatus::outOfMemory);
        return replaceWith(path, png.data(), png.size());
    }
    const EncodedPng png = encodeRgbPng(rgb, width, height);
    // Nothing to free on this path: bytes is null unless the status is ok.
    if (png.status != kEncodeOk)
        return encodingFailed(png.status == kEncodeOutOfMemory);
    const PngWriteOutcome outcome = replaceWith(path, png.bytes, static_cast<size_t>(png.size));
    // The block starts with a header before bytes, so plain free would be given the wrong address.
    freeEncodedPng(png.bytes);
    return outcome;
}

PngWrite writeRgbPng(const char* path, int32_t width, int32_t height, const uint8_t* rgb, PngEncoder encoder)
{
    return writeRgbPngReporting(path, width, height, rgb, encoder).status;
}
