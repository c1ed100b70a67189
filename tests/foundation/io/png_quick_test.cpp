// The quick PNG encoder: its files decode to the pixels given (sizes that
// are odd, one pixel, one row, wide and narrow), are header, data and end
// chunks whose CRCs hold (the decoder does not check them), and the
// thorough and the quick encoders' files decode alike.
#include "image_fixtures.h"
#include "png_quick.h"
#include "stb_codecs.h"

#include <stb_image.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::vector<uint8_t> decoded(const uint8_t* bytes, size_t size, int& w, int& h)
{
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(bytes, static_cast<int>(size), &w, &h, &channels, 3);
    if (!pixels)
        return {};
    std::vector<uint8_t> out(pixels, pixels + static_cast<size_t>(w) * h * 3);
    stbi_image_free(pixels);
    return out;
}

uint32_t bigEndian(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

} // namespace

TEST(PngQuick, DecodesToThePixelsGivenWithEveryChunksCrc)
{
    for (const auto& [w, h] : {std::pair{1, 1}, {6, 5}, {29, 17}, {300, 7}, {3, 200}}) {
        const std::vector<uint8_t> rgb = fixturePixels(w, h);
        std::vector<uint8_t> png;
        ASSERT_EQ(encodeRgbPngQuick(rgb.data(), w, h, png), QuickPngStatus::ok);
        int dw = 0, dh = 0;
        EXPECT_TRUE(decoded(png.data(), png.size(), dw, dh) == rgb) << w << "x" << h;
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);

        // Signature, then chunks of length, type, data and the CRC of type
        // and data, ending with IEND.
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
        std::string types;
        size_t at = 8;
        while (at + 12 <= png.size()) {
            const uint32_t length = bigEndian(&png[at]);
            ASSERT_LE(at + 12 + length, png.size());
            types += std::string(reinterpret_cast<const char*>(&png[at + 4]), 4) + " ";
            const uLong crc = crc32(crc32(0L, Z_NULL, 0), &png[at + 4], length + 4);
            EXPECT_EQ(bigEndian(&png[at + 8 + length]), static_cast<uint32_t>(crc)) << w << "x" << h << " " << types;
            at += 12 + length;
        }
        EXPECT_EQ(at, png.size());
        // The header, the data in one or more IDAT chunks, the end.
        ASSERT_GE(types.size(), 15u) << types;
        EXPECT_EQ(types.substr(0, 5), "IHDR ") << types;
        EXPECT_EQ(types.substr(types.size() - 5), "IEND ") << types;
        for (size_t t = 5; t + 5 < types.size(); t += 5)
            EXPECT_EQ(types.substr(t, 5), "IDAT ") << types;
    }
}

TEST(PngQuick, DecodesAsTheThoroughEncodersFile)
{
    // Flat areas, steps and noise, where the two encoders' filters differ.
    const int w = 64, h = 48;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    uint32_t state = 7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                state = state * 1103515245u + 12345u;
                const uint8_t noise = static_cast<uint8_t>(state >> 24);
                rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    y < 16 ? 200 : y < 32 ? static_cast<uint8_t>((x / 8) * 40 + c) : noise;
            }
    std::vector<uint8_t> quick;
    ASSERT_EQ(encodeRgbPngQuick(rgb.data(), w, h, quick), QuickPngStatus::ok);
    const EncodedPng thorough = encodeRgbPng(rgb.data(), w, h);
    ASSERT_EQ(thorough.status, kEncodeOk);
    int qw = 0, qh = 0, tw = 0, th = 0;
    const std::vector<uint8_t> fromQuick = decoded(quick.data(), quick.size(), qw, qh);
    const std::vector<uint8_t> fromThorough = decoded(thorough.bytes, static_cast<size_t>(thorough.size), tw, th);
    freeEncodedPng(thorough.bytes);
    EXPECT_TRUE(fromQuick == rgb);
    EXPECT_TRUE(fromQuick == fromThorough);
}
