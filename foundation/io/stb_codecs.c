/* stb_image and stb_image_write compiled from Debian's headers (libstb-dev)
 * with our reader, allocator and assert. The decoder reads an open regular
 * file through stb's callback interface and gives the decoded pixels or the
 * reason for a refusal; the encoder gives a PNG file in memory.
 *
 * Why not stb's own file reading: at the end of a file stb hands the
 * decoder zero bytes for ever, and its block reads report a short read that
 * some formats ignore. So a cut Radiance file loops without end (a run
 * length of zero never advances) and a cut TGA or binary PNM comes back
 * with uninitialised pixels. Here the first read that the file cannot
 * satisfy leaves the decoder at once (longjmp out of the callback, which is
 * C all the way up to the setjmp), and every block it had allocated is
 * released from the list the allocator keeps.
 *
 * The encoder asserts that its buffers could grow and writes on when the
 * assert is compiled out; here a failed allocation or assert leaves the
 * encoder the same way, so running out of memory is a status. */
#include "stb_codecs.h"

#include <errno.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each block the decoder allocates starts with this header, which links it
 * into the list of the decoding under way. */
typedef union Block {
    struct {
        union Block* previous;
        union Block* next;
    } links;
    max_align_t alignment;
} Block;

/* One codec call under way: its live blocks and where to leave to. */
typedef struct Call {
    jmp_buf escape;
    int status;
    size_t largestBlock; /* 0, or the largest allocation this call may make */
    Block head; /* sentinel of the circular list of live blocks */
} Call;

typedef struct Decoding {
    Call call;
    int fd;
    long long size;
    long long position;
    /* stb reads its own 128-byte buffer in refills, which may come back
     * short; a read into any other place is a block read, which must be
     * satisfied whole. The first read of a decoding is always a refill. */
    const char* refillBuffer;
    int error;
} Decoding;

/* The call under way on this thread; the codecs allocate only inside
 * decodeImageFile and encodeRgbPng. */
static _Thread_local Call* current;

static void leaveCall(Call* call, int status)
{
    call->status = status;
    longjmp(call->escape, 1);
}

static void linkBlock(Call* call, Block* b)
{
    b->links.previous = &call->head;
    b->links.next = call->head.links.next;
    call->head.links.next->links.previous = b;
    call->head.links.next = b;
}

static void unlinkBlock(Block* b)
{
    b->links.previous->links.next = b->links.next;
    b->links.next->links.previous = b->links.previous;
}

static void* decoderAllocate(size_t size)
{
    if (size > (size_t)-1 - sizeof(Block) || (current->largestBlock && size > current->largestBlock))
        return NULL;
    Block* b = (Block*)malloc(sizeof(Block) + size);
    if (!b)
        return NULL;
    linkBlock(current, b);
    return b + 1;
}

static void decoderFree(void* p)
{
    if (!p)
        return;
    Block* b = (Block*)p - 1;
    unlinkBlock(b);
    free(b);
}

static void* decoderReallocate(void* p, size_t size)
{
    if (!p)
        return decoderAllocate(size);
    if (size > (size_t)-1 - sizeof(Block) || (current->largestBlock && size > current->largestBlock))
        return NULL;
    Block* old = (Block*)p - 1;
    unlinkBlock(old);
    Block* b = (Block*)realloc(old, sizeof(Block) + size);
    if (!b) {
        linkBlock(current, old); /* realloc keeps the old block on failure */
        return NULL;
    }
    linkBlock(current, b);
    return b + 1;
}

/* The decoder checks every allocation itself; its asserts guard its own
 * invariants and stay in release form. */
#define STBI_ASSERT(x) ((void)0)
#define STBI_MALLOC(size) decoderAllocate(size)
#define STBI_REALLOC(p, size) decoderReallocate(p, size)
#define STBI_FREE(p) decoderFree(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

/* The encoder does not check all its allocations: a failed one leaves. */
static void* encoderAllocate(size_t size)
{
    void* p = decoderAllocate(size);
    if (!p)
        leaveCall(current, kEncodeOutOfMemory);
    return p;
}

static void* encoderReallocate(void* p, size_t size)
{
    void* q = decoderReallocate(p, size);
    if (!q)
        leaveCall(current, kEncodeOutOfMemory);
    return q;
}

#define STBIW_ASSERT(x) ((x) ? (void)0 : leaveCall(current, kEncodeFailed))
#define STBIW_MALLOC(size) encoderAllocate(size)
#define STBIW_REALLOC(p, size) encoderReallocate(p, size)
#define STBIW_FREE(p) decoderFree(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

static void leave(Decoding* d, int status, int error)
{
    d->error = error;
    leaveCall(&d->call, status);
}

static int readBytes(void* user, char* out, int wanted)
{
    Decoding* d = (Decoding*)user;
    if (!d->refillBuffer)
        d->refillBuffer = out;
    const long long left = d->size - d->position;
    if (wanted <= 0)
        return 0;
    if (left <= 0 || (out != d->refillBuffer && wanted > left))
        leave(d, kDecodeTruncated, 0);
    const int count = wanted < left ? wanted : (int)left;
    int done = 0;
    while (done < count) {
        const ssize_t n = read(d->fd, out + done, (size_t)(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            leave(d, kDecodeUnreadable, errno);
        if (n == 0)
            leave(d, kDecodeTruncated, 0); /* the file shrank while being read */
        done += (int)n;
    }
    d->position += count;
    return count;
}

static void skipBytes(void* user, int count)
{
    Decoding* d = (Decoding*)user;
    if (count <= 0)
        return;
    if (count > d->size - d->position)
        leave(d, kDecodeTruncated, 0);
    if (lseek(d->fd, count, SEEK_CUR) < 0)
        leave(d, kDecodeUnreadable, errno);
    d->position += count;
}

/* Never at the end: a decoder that looks for the end of the file reads on
 * instead, and its first read past the end leaves as a truncated file.
 * Otherwise some decoders give up quietly at the end (a cut text header of
 * a Radiance file, a PIC file "too short"), which would be reported as a
 * corrupt image rather than a truncated one. Decoders that reach the end of
 * a whole file never ask. */
static int atEnd(void* user)
{
    (void)user;
    return 0;
}

static int classify(const char* reason)
{
    if (!reason)
        return kDecodeCorrupt;
    if (strcmp(reason, "unknown image type") == 0)
        return kDecodeNotAnImage;
    if (strcmp(reason, "too large") == 0)
        return kDecodeTooLarge;
    if (strcmp(reason, "outofmem") == 0)
        return kDecodeOutOfMemory;
    return kDecodeCorrupt;
}

static void freeAll(Call* call)
{
    while (call->head.links.next != &call->head) {
        Block* b = call->head.links.next;
        unlinkBlock(b);
        free(b);
    }
}

/* The Softimage PIC decoder, when it refuses a file, converts the image it
 * has just freed (a null pointer) to the channels asked for, which crashes
 * unless no conversion is needed: PIC decodes to RGBA, so a PIC file is
 * asked for four channels and its alpha dropped here, as stb's own 4-to-3
 * conversion does (red, green, blue kept in order). Its signature is the
 * one stb's test looks for, and no format tested before PIC starts so. */
static int isSoftimagePicture(int fd)
{
    unsigned char head[92];
    if (pread(fd, head, sizeof head, 0) != (ssize_t)sizeof head)
        return 0;
    return memcmp(head, "\x53\x80\xF6\x34", 4) == 0 && memcmp(head + 88, "PICT", 4) == 0;
}

/* The PNG decoder grows its buffer for a chunk's data to the length the
 * chunk declares before reading it, so a few bytes can ask for 2 GB. A PNG
 * whose chunks, up to IEND, do not all lie inside the file is therefore
 * refused as truncated before the decoder sees it. */
static int pngChunksFit(int fd, long long fileSize)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8];
    if (pread(fd, head, 8, 0) != 8 || memcmp(head, signature, 8) != 0)
        return 1; /* not a PNG: nothing to check */
    long long at = 8;
    while (at + 8 <= fileSize) {
        if (pread(fd, head, 8, at) != 8)
            return 0;
        const long long length = ((long long)head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (at + 12 + length > fileSize)
            return 0;
        if (memcmp(head + 4, "IEND", 4) == 0)
            return 1;
        at += 12 + length;
    }
    return 0;
}

/* The 16-bit binary PGM decoder (P5 with a maximum above 255), asked for
 * three channels, converts its 16-bit samples with the 8-bit converter and
 * then reads twice as many bytes as that made: a heap over-read whose bytes
 * became pixels (found by the fuzz target). Every binary grey map is
 * therefore asked for its own single channel, which is repeated into three
 * here as stb's converter would (the same pixels for 8-bit maps); 16-bit
 * samples then come out as those of a 16-bit colour map do. */
static int isBinaryGreyMap(int fd)
{
    char head[2];
    return pread(fd, head, 2, 0) == 2 && head[0] == 'P' && head[1] == '5';
}

/* Pixels of `channels` bytes (1: grey, 4: with alpha) as RGB, as stb's own
 * conversion makes them: grey repeated, alpha dropped. The new block is
 * the decoder's, so that it is released with the rest on failure. */
static unsigned char* toRgb(unsigned char* pixels, int channels, int width, int height)
{
    const size_t count = (size_t)width * (size_t)height;
    unsigned char* rgb = (unsigned char*)decoderAllocate(3 * count);
    if (!rgb)
        return NULL;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = pixels + (size_t)channels * i;
        rgb[3 * i] = p[0];
        rgb[3 * i + 1] = channels == 1 ? p[0] : p[1];
        rgb[3 * i + 2] = channels == 1 ? p[0] : p[2];
    }
    decoderFree(pixels);
    return rgb;
}

struct DecodedImage decodeImageFile(int fd, long long fileSize, int wantPixels)
{
    struct DecodedImage result = {kDecodeOk, 0, NULL, 0, 0, NULL};
    /* volatile: read after a longjmp back into this frame */
    Decoding* volatile d = (Decoding*)calloc(1, sizeof(Decoding));
    if (!d) {
        result.status = kDecodeOutOfMemory;
        return result;
    }
    d->fd = fd;
    d->size = fileSize;
    d->call.head.links.previous = d->call.head.links.next = &d->call.head;
    current = &d->call;

    stbi_io_callbacks callbacks = {readBytes, skipBytes, atEnd};
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = NULL;
    /* The channels to ask the decoder for (3 but for the two faults above). */
    const int asked = isSoftimagePicture(fd) ? 4 : isBinaryGreyMap(fd) ? 1 : 3;
    if (!pngChunksFit(fd, fileSize)) {
        result.status = kDecodeTruncated;
        current = NULL;
        free(d);
        return result;
    }
    if (setjmp(d->call.escape) == 0) {
        if (wantPixels && asked != 3) {
            pixels = stbi_load_from_callbacks(&callbacks, d, &width, &height, &channels, asked);
            if (!pixels)
                d->call.status = classify(stbi_failure_reason());
            else if (!(pixels = toRgb(pixels, asked, width, height)))
                d->call.status = kDecodeOutOfMemory;
        } else if (wantPixels) {
            pixels = stbi_load_from_callbacks(&callbacks, d, &width, &height, &channels, asked);
            if (!pixels)
                d->call.status = classify(stbi_failure_reason());
        } else if (!stbi_info_from_callbacks(&callbacks, d, &width, &height, &channels)) {
            /* Every format's reader has had its say, and the reason left is
             * the last one's; the loader stops at the first format that
             * recognises the file and says why it refuses it ("too large",
             * checked before allocating). Nothing large is allocated for
             * it: a size probe must stay small, and a file that the size
             * reader refused is not an image for the programs, whatever the
             * loader would make of it (a PIC can declare 2 GB of pixels). */
            d->position = 0;
            d->refillBuffer = NULL;
            d->call.largestBlock = (size_t)1 << 20;
            if (lseek(fd, 0, SEEK_SET) != 0)
                leave(d, kDecodeUnreadable, errno);
            pixels = stbi_load_from_callbacks(&callbacks, d, &width, &height, &channels, asked);
            d->call.status = pixels ? kDecodeNotAnImage : classify(stbi_failure_reason());
            if (d->call.status == kDecodeOk || d->call.status == kDecodeOutOfMemory || d->call.status == kDecodeCorrupt)
                d->call.status = kDecodeNotAnImage;
        }
    } else {
        pixels = NULL;
    }
    if (d->call.status == kDecodeOk && (width <= 0 || height <= 0))
        d->call.status = kDecodeCorrupt; /* a PNM header may declare a size of 0 */
    result.status = d->call.status;
    result.error = d->error;
    if (result.status == kDecodeCorrupt)
        result.reason = stbi_failure_reason();
    if (result.status == kDecodeOk) {
        result.width = width;
        result.height = height;
        if (pixels) {
            unlinkBlock((Block*)pixels - 1); /* the caller owns it now */
            result.pixels = pixels;
        }
    }
    freeAll(&d->call);
    current = NULL;
    free(d);
    return result;
}

void freeDecodedPixels(unsigned char* pixels)
{
    if (pixels)
        free((Block*)pixels - 1);
}

struct EncodedPng encodeRgbPng(const unsigned char* rgb, int width, int height)
{
    struct EncodedPng result = {kEncodeOk, NULL, 0};
    Call* volatile call = (Call*)calloc(1, sizeof(Call));
    if (!call) {
        result.status = kEncodeOutOfMemory;
        return result;
    }
    call->head.links.previous = call->head.links.next = &call->head;
    current = call;
    unsigned char* bytes = NULL;
    int size = 0;
    if (setjmp(call->escape) == 0) {
        bytes = stbi_write_png_to_mem(rgb, 3 * width, width, height, 3, &size);
        if (!bytes)
            call->status = kEncodeOutOfMemory; /* its checked allocations */
    } else {
        bytes = NULL;
    }
    result.status = call->status;
    if (result.status == kEncodeOk) {
        unlinkBlock((Block*)bytes - 1); /* the caller owns it now */
        result.bytes = bytes;
        result.size = size;
    }
    freeAll(call);
    current = NULL;
    free(call);
    return result;
}

void freeEncodedPng(unsigned char* bytes)
{
    if (bytes)
        free((Block*)bytes - 1);
}
