// The quick PNG encoder: signature, IHDR, one IDAT of the zlib stream of
// the Paeth-filtered rows, IEND; each chunk's CRC from zlib.
#include "png_quick.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void putBigEndian(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Appends the chunk of type (4 letters) and data[0 .. size).
void putChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size)
{
    putBigEndian(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size)
        out.insert(out.end(), data, data + size);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data() + typeAt, static_cast<uInt>(size + 4));
    putBigEndian(out, static_cast<uint32_t>(crc));
}

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Row y filtered by Paeth into out (1 + 3 * width bytes): the filter type,
// then each byte less the Paeth predictor of its left, upper and upper-left
// neighbours (0 outside the image).
void filterRow(const uint8_t* rgb, int32_t width, int32_t y, uint8_t* out)
{
    const size_t stride = 3 * static_cast<size_t>(width);
    const uint8_t* row = rgb + stride * y;
    const uint8_t* above = y > 0 ? row - stride : nullptr;
    out[0] = 4;
    for (size_t i = 0; i < stride; ++i) {
        const int a = i >= 3 ? row[i - 3] : 0;
        const int b = above ? above[i] : 0;
        const int c = above && i >= 3 ? above[i - 3] : 0;
        out[1 + i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
    }
}

} // namespace

QuickPngStatus encodeRgbPngQuick(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& png)
{
    try {
        const size_t rowBytes = 1 + 3 * static_cast<size_t>(width);
        std::vector<uint8_t> filtered(rowBytes * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y)
            filterRow(rgb, width, y, filtered.data() + rowBytes * y);
        std::vector<uint8_t> stream(compressBound(static_cast<uLong>(filtered.size())));
        uLongf streamSize = static_cast<uLongf>(stream.size());
        const int status = compress2(stream.data(), &streamSize, filtered.data(), static_cast<uLong>(filtered.size()),
                                     kQuickPngLevel);
        if (status == Z_MEM_ERROR)
            return QuickPngStatus::outOfMemory;
        if (status != Z_OK)
            return QuickPngStatus::failed;

        png.clear();
        png.reserve(8 + 25 + 12 + streamSize + 12);
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        png.insert(png.end(), kSignature, kSignature + 8);
        std::vector<uint8_t> header;
        putBigEndian(header, static_cast<uint32_t>(width));
        putBigEndian(header, static_cast<uint32_t>(height));
        // 8 bits a channel, RGB, deflate, adaptive filtering, no interlace.
        const uint8_t rest[5] = {8, 2, 0, 0, 0};
        header.insert(header.end(), rest, rest + 5);
        putChunk(png, "IHDR", header.data(), header.size());
        putChunk(png, "IDAT", stream.data(), streamSize);
        putChunk(png, "IEND", nullptr, 0);
        return QuickPngStatus::ok;
    } catch (const std::bad_alloc&) {
        return QuickPngStatus::outOfMemory;
    }
}
