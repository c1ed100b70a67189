// Small images in every format the decoder reads, made here: stb's writer
// for PNG, BMP, TGA, JPEG and Radiance HDR, a few lines each for binary
// PNM, PSD, GIF and Softimage PIC. The pixels are an asymmetric pattern, so
// that flips and channel swaps show.
#pragma once

#include <stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

enum class FixtureFormat { png, bmp, tgaRaw, tgaRle, jpeg, hdr, ppm, pgm, psd, gif, pic };

struct FixtureFormatInfo {
    FixtureFormat format;
    const char* name;
    const char* extension;
    bool lossless; // decodes to exactly fixturePixels (PGM: its red channel as grey)
};

inline const FixtureFormatInfo kFixtureFormats[] = {
    {FixtureFormat::png, "PNG", "png", true},        {FixtureFormat::bmp, "BMP", "bmp", true},
    {FixtureFormat::tgaRaw, "TGA", "tga", true},     {FixtureFormat::tgaRle, "TGA RLE", "tga", true},
    {FixtureFormat::jpeg, "JPEG", "jpg", false},     {FixtureFormat::hdr, "Radiance HDR", "hdr", false},
    {FixtureFormat::ppm, "binary PPM", "ppm", true}, {FixtureFormat::pgm, "binary PGM", "pgm", true},
    {FixtureFormat::psd, "PSD", "psd", true},        {FixtureFormat::gif, "GIF", "gif", true},
    {FixtureFormat::pic, "Softimage PIC", "pic", true},
};

// width x height x 3 bytes, row 0 first. The red byte is a palette index
// and green and blue follow from it, so that the GIF's palette holds them.
inline std::vector<uint8_t> fixturePixels(int width, int height)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[3 * (static_cast<size_t>(x) + static_cast<size_t>(width) * y)];
            const int index = (x * 7 + y * 13 + (x * y) % 5) & 255; // one palette index per pixel
            p[0] = static_cast<uint8_t>(index);
            p[1] = static_cast<uint8_t>(255 - index);
            p[2] = static_cast<uint8_t>((index * 3) & 255);
        }
    return rgb;
}

namespace fixture_detail {

inline void appendBytes(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

inline void put16be(std::vector<uint8_t>& out, int v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void put32be(std::vector<uint8_t>& out, uint32_t v)
{
    put16be(out, static_cast<int>(v >> 16));
    put16be(out, static_cast<int>(v & 0xffff));
}
inline void put16le(std::vector<uint8_t>& out, int v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline std::vector<uint8_t> psd(int w, int h, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> out = {'8', 'B', 'P', 'S'};
    put16be(out, 1);                     // version
    out.insert(out.end(), 6, 0);         // reserved
    put16be(out, 3);                     // channels
    put32be(out, static_cast<uint32_t>(h));
    put32be(out, static_cast<uint32_t>(w));
    put16be(out, 8);                     // bits per channel
    put16be(out, 3);                     // RGB
    put32be(out, 0);                     // colour mode data
    put32be(out, 0);                     // image resources
    put32be(out, 0);                     // layers and masks
    put16be(out, 0);                     // raw planes follow
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < rgb.size() / 3; ++i)
            out.push_back(rgb[3 * i + c]);
    return out;
}

// 9-bit LZW codes throughout: a clear code before every 254 literals keeps
// the decoder's table from growing to 10 bits.
inline std::vector<uint8_t> gif(int w, int h, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    put16le(out, w);
    put16le(out, h);
    out.push_back(0xF7); // global palette of 256 entries
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < 256; ++i) {
        out.push_back(static_cast<uint8_t>(i));
        out.push_back(static_cast<uint8_t>(255 - i));
        out.push_back(static_cast<uint8_t>((i * 3) & 255));
    }
    out.push_back(',');
    put16le(out, 0);
    put16le(out, 0);
    put16le(out, w);
    put16le(out, h);
    out.push_back(0);
    out.push_back(8); // minimum code size
    std::vector<uint8_t> codes;
    uint32_t bits = 0;
    int count = 0;
    auto emit = [&](uint32_t code) {
        bits |= code << count;
        count += 9;
        while (count >= 8) {
            codes.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    int sinceClear = 254;
    for (size_t i = 0; i < rgb.size() / 3; ++i) {
        if (sinceClear == 254) {
            emit(256);
            sinceClear = 0;
        }
        emit(rgb[3 * i]);
        ++sinceClear;
    }
    emit(257);
    if (count > 0)
        codes.push_back(static_cast<uint8_t>(bits));
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, codes.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), codes.begin() + static_cast<long>(at), codes.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
    out.push_back(';');
    return out;
}

inline std::vector<uint8_t> pic(int w, int h, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> out = {0x53, 0x80, 0xF6, 0x34};
    out.insert(out.end(), 84, 0); // version, comment
    out.insert(out.end(), {'P', 'I', 'C', 'T'});
    put16be(out, w);
    put16be(out, h);
    put32be(out, 0); // ratio
    put16be(out, 0); // fields
    put16be(out, 0); // pad
    out.insert(out.end(), {0, 8, 0, 0xE0}); // one packet: 8 bits, uncompressed, red green blue
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

} // namespace fixture_detail

// The whole file of a width x height image (width at least 8, so that the
// HDR writer run-length encodes) in the given format.
inline std::vector<uint8_t> encodeFixture(FixtureFormat format, int width, int height)
{
    using namespace fixture_detail;
    const std::vector<uint8_t> rgb = fixturePixels(width, height);
    std::vector<uint8_t> out;
    switch (format) {
    case FixtureFormat::png:
        stbi_write_png_to_func(appendBytes, &out, width, height, 3, rgb.data(), width * 3);
        break;
    case FixtureFormat::bmp:
        stbi_write_bmp_to_func(appendBytes, &out, width, height, 3, rgb.data());
        break;
    case FixtureFormat::tgaRaw:
    case FixtureFormat::tgaRle:
        stbi_write_tga_with_rle = format == FixtureFormat::tgaRle ? 1 : 0;
        stbi_write_tga_to_func(appendBytes, &out, width, height, 3, rgb.data());
        stbi_write_tga_with_rle = 1;
        break;
    case FixtureFormat::jpeg:
        stbi_write_jpg_to_func(appendBytes, &out, width, height, 3, rgb.data(), 90);
        break;
    case FixtureFormat::hdr: {
        std::vector<float> linear(rgb.begin(), rgb.end());
        for (float& v : linear)
            v /= 255.0f;
        stbi_write_hdr_to_func(appendBytes, &out, width, height, 3, linear.data());
        break;
    }
    case FixtureFormat::ppm:
    case FixtureFormat::pgm: {
        const bool grey = format == FixtureFormat::pgm;
        const std::string header =
            std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        out.assign(header.begin(), header.end());
        for (size_t i = 0; i < rgb.size(); i += grey ? 3 : 1)
            out.push_back(rgb[i]);
        break;
    }
    case FixtureFormat::psd:
        out = psd(width, height, rgb);
        break;
    case FixtureFormat::gif:
        out = gif(width, height, rgb);
        break;
    case FixtureFormat::pic:
        out = pic(width, height, rgb);
        break;
    }
    return out;
}

// A PNG of nothing but its signature, a header declaring width x height
// and its end: a few dozen bytes that ask for an image of any size.
inline std::vector<uint8_t> pngDeclaring(uint32_t width, uint32_t height)
{
    using namespace fixture_detail;
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put32be(out, 13);
    out.insert(out.end(), {'I', 'H', 'D', 'R'});
    put32be(out, width);
    put32be(out, height);
    out.insert(out.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    put32be(out, 0);                        // CRC, which the decoder does not check
    put32be(out, 0);
    out.insert(out.end(), {'I', 'E', 'N', 'D'});
    put32be(out, 0);
    return out;
}
