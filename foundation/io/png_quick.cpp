// The quick PNG encoder, by libpng: every row filtered by Paeth, zlib at
// kQuickPngLevel, the file gathered in memory.
#include "png_quick.h"

#include <png.h>

#include <csetjmp>
#include <new>

namespace {

// Where libpng's writes go, and whether one of them ran out of memory.
struct PngSink {
    std::vector<uint8_t>* bytes;
    volatile bool outOfMemory;
};

void appendBytes(png_structp png, png_bytep data, size_t size)
{
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->bytes->insert(sink->bytes->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // Outside the handler: png_error leaves by longjmp.
    if (failed) {
        sink->outOfMemory = true;
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

// libpng's errors end the encoding through its jump buffer without a word
// on stderr: the caller reports them; its warnings are dropped.
[[noreturn]] void failQuietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

} // namespace

QuickPngStatus encodeRgbPngQuick(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& png)
{
    png.clear();
    PngSink sink{&png, false};
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failQuietly, ignoreWarning);
    if (!writer)
        return QuickPngStatus::outOfMemory;
    png_infop info = png_create_info_struct(writer);
    if (!info) {
        png_destroy_write_struct(&writer, nullptr);
        return QuickPngStatus::outOfMemory;
    }
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return sink.outOfMemory ? QuickPngStatus::outOfMemory : QuickPngStatus::failed;
    }
    png_set_write_fn(writer, &sink, appendBytes, flushNothing);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(writer, kQuickPngLevel);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_write_info(writer, info);
    const size_t stride = 3 * static_cast<size_t>(width);
    for (int32_t y = 0; y < height; ++y)
        png_write_row(writer, rgb + stride * static_cast<size_t>(y));
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return QuickPngStatus::ok;
}
