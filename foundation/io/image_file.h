// Opening and decoding an image file that nobody vouches for: only a
// regular file is read (a FIFO or a device could block or never end), it
// is decoded completely or refused, and a refusal says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ImageFault { none, cannotOpen, notRegularFile, empty, truncated, unreadable, notAnImage, corrupt, tooLarge, outOfMemory };

// What reading an image found: its size when the fault is none.
// error: the errno of cannotOpen and unreadable; detail: the decoder's
// short reason for corrupt.
struct ImageLoad {
    ImageFault fault = ImageFault::none;
    int error = 0;
    std::string detail;
    int32_t width = 0;
    int32_t height = 0;
};

// The size that the image at path declares, from its header; no pixels are
// decoded, so nothing large is allocated.
ImageLoad probeImage(const char* path);

// Decodes the image at path completely as 8-bit RGB into rgb (width x
// height x 3 bytes, row 0 first, no padding). On a fault rgb is empty.
ImageLoad decodeImage(const char* path, std::vector<uint8_t>& rgb);

// One phrase for the fault, e.g. "truncated: the file ends before the image
// does", without the path. The decoder's words are passed through
// printableText: they could come from the file.
std::string describeImageLoad(const ImageLoad& load);

// text with every byte that is not printable ASCII or part of a valid
// UTF-8 character (control characters, stray or overlong sequences,
// surrogates) and every backslash written as \xHH, so that a message can
// neither carry raw bytes nor forge a line.
std::string printableText(const std::string& text);
