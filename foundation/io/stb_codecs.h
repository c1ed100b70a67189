/* The image decoder and the PNG encoder as the programs use them:
 * stb_image and stb_image_write, compiled in stb_codecs.c with our own
 * reader, allocator and assert. The decoder reads an open file through
 * callbacks that we control: a read past the end of the file never returns
 * invented bytes; the decoding stops there and is reported as a truncated
 * file. A failed allocation (or a broken invariant) inside either codec
 * ends that call with a status instead of an abort, and every block the
 * codec had taken is released. Plain C, so that the codecs' file can
 * include it. */
#ifndef WEAVE_STB_CODECS_H
#define WEAVE_STB_CODECS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum DecodeStatus {
    kDecodeOk = 0,
    kDecodeTruncated,   /* the decoder asked for bytes past the end of the file */
    kDecodeUnreadable,  /* a read from the file failed (errno in `error`) */
    kDecodeNotAnImage,  /* no format the decoder knows */
    kDecodeCorrupt,     /* a known format, but the decoder refused it (`reason`) */
    kDecodeTooLarge,    /* the declared size is beyond the decoder's limits */
    kDecodeOutOfMemory
};

/* pixels: width x height x 3 bytes, red, green, blue, rows from the top,
 * no padding; release with freeDecodedPixels. Null unless status is ok and
 * pixels were asked for. */
struct DecodedImage {
    int status;
    int error;
    const char* reason; /* the decoder's short reason, a static text, or null */
    int width;
    int height;
    unsigned char* pixels;
};

/* Decodes the size (wantPixels 0) or the whole image as 8-bit RGB
 * (wantPixels 1) of the fileSize bytes that fd reads from its current
 * position. fd must be a regular file. Single-threaded use per call. */
struct DecodedImage decodeImageFile(int fd, long long fileSize, int wantPixels);

void freeDecodedPixels(unsigned char* pixels);

enum EncodeStatus { kEncodeOk = 0, kEncodeOutOfMemory, kEncodeFailed };

/* bytes: the complete PNG file of `size` bytes; release with
 * freeEncodedPng. Null unless status is ok. */
struct EncodedPng {
    int status;
    unsigned char* bytes;
    int size;
};

/* Encodes width x height RGB pixels (3 bytes each, row 0 first, no
 * padding) as an 8-bit RGB PNG in memory, exactly as stbi_write_png
 * would. The size must fit the encoder's int counts (png_file.h). */
struct EncodedPng encodeRgbPng(const unsigned char* rgb, int width, int height);

void freeEncodedPng(unsigned char* bytes);

#ifdef __cplusplus
}
#endif

#endif
