// Image files: opens without waiting (a FIFO is never waited on), accepts
// only regular files, and hands the open file to the decoder.
#include "image_file.h"

#include "stb_codecs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a path into an ImageLoad in three steps: the file is opened and checked, its descriptor
// goes to the decoder, and the decoder's status is translated into a fault or a size. Probing and
// decoding run through the same function and differ in whether pixels are asked for and copied
// out. A descriptor that passed the checks belongs to readImage, which closes it as soon as the
// decoder returns. The text functions at the end turn the resulting fault into a phrase, with the
// decoder's own words escaped.
struct OpenImage {
    int fd = -1;
    long long size = 0;
};

// O_NONBLOCK makes opening a FIFO return at once; the descriptor is then
// looked at before anything is read from it.
ImageLoad openImage(const char* path, OpenImage& file)
{
    ImageLoad load;
    file.fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        load.fault = ImageFault::cannotOpen;
        load.error = errno;
        return load;
    }
    struct stat info {};
    // The checks look at the open descriptor, not at the path again, so they hold for the very
    // file that is decoded even if the path is renamed meanwhile.
    if (::fstat(file.fd, &info) != 0) {
        load.fault = ImageFault::unreadable;
        load.error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        load.fault = ImageFault::notRegularFile;
    } else if (info.st_size == 0) {
        load.fault = ImageFault::empty;
    } else {
        file.size = info.st_size;
        // Regular files never block; reads may as well be plain ones.
        ::fcntl(file.fd, F_SETFL, 0);
    }
    // Each refusal after a successful open ends here, so a caller that sees a fault has nothing to
    // close. errno was saved above, before close could change it.
    if (load.fault != ImageFault::none) {
        ::close(file.fd);
        file.fd = -1;
    }
    return load;
}

ImageLoad fromDecoder(const DecodedImage& decoded)
{
    ImageLoad load;
    switch (decoded.status) {
    case kDecodeOk:
        load.width = decoded.width;
        load.height = decoded.height;
        break;
    case kDecodeTruncated:
        load.fault = ImageFault::truncated;
        break;
    case kDecodeUnreadable:
        load.fault = ImageFault::unreadable;
        load.error = decoded.error;
        break;
    case kDecodeNotAnImage:
        load.fault = ImageFault::notAnImage;
        break;
    case kDecodeTooLarge:
        load.fault = ImageFault::tooLarge;
        break;
    case kDecodeOutOfMemory:
        load.fault = ImageFault::outOfMemory;
        break;
    // A status without a case of its own counts as corrupt. A null reason must not reach the
    // string assignment; it becomes empty text, for which describeImageLoad says "corrupt".
    default:
        load.fault = ImageFault::corrupt;
        load.detail = decoded.reason ? decoded.reason : "";
        break;
    }
    return load;
}

ImageLoad readImage(const char* path, bool wantPixels, std::vector<uint8_t>* rgb)
{
    OpenImage file;
    ImageLoad load = openImage(path, file);
    if (load.fault != ImageFault::none)
        return load;
    const DecodedImage decoded = decodeImageFile(file.fd, file.size, wantPixels ? 1 : 0);
    ::close(file.fd);
    load = fromDecoder(decoded);
    if (load.fault == ImageFault::none && rgb) {
        // Widened before multiplying: 40000 x 40000 x 3 is 4,800,000,000, more than 32 bits hold.
        const size_t bytes = 3 * static_cast<size_t>(load.width) * static_cast<size_t>(load.height);
        // The pixels are copied out so that the caller's buffer is an
        // ordinary vector; the copy is no larger than the grid to come.
        try {
            rgb->resize(bytes);
            std::memcpy(rgb->data(), decoded.pixels, bytes);
        } catch (const std::bad_alloc&) {
            rgb->clear();
            // Starts afresh to drop the width and height that fromDecoder filled in.
            load = ImageLoad{};
            load.fault = ImageFault::outOfMemory;
        }
    }
    // Probes, faults and a failed copy all pass through here; an exception let out of the copy
    // would skip it and leak the pixels.
    freeDecodedPixels(decoded.pixels);
    return load;
}

} // namespace

ImageLoad probeImage(const char* path) { return readImage(path, false, nullptr); }

ImageLoad decodeImage(const char* path, std::vector<uint8_t>& rgb)
{
    // A fault while opening returns before rgb is touched, so old content would otherwise survive
    // it.
    rgb.clear();
    return readImage(path, true, &rgb);
}

std::string printableText(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    const auto escape = [&](unsigned char b) {
        shown += "\\x";
        shown += kHex[b >> 4];
        shown += kHex[b & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so text that already spells \x0a comes out as \x5cx0a and
        // cannot be mistaken for an escaped newline.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            shown += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole, shortest UTF-8 sequence of a character outside the
        // surrogates stays; anything else is escaped byte by byte.
        const size_t length = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        // The length test comes first and keeps text[i + k] inside the text: e2 82 at the very end
        // lacks its third byte, so it is shown as \xe2\x82.
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (whole && length >= 3) {
            const unsigned char second = static_cast<unsigned char>(text[i + 1]);
            // After these four lead bytes the second byte decides: e0 80 and f0 80 would be
            // overlong, ed a0 begins a surrogate, and f4 90 lies beyond U+10FFFF.
            whole = !(b == 0xe0 && second < 0xa0) && !(b == 0xed && second >= 0xa0) &&
                    !(b == 0xf0 && second < 0x90) && !(b == 0xf4 && second >= 0x90);
        }
        if (whole) {
            shown.append(text, i, length);
            i += length;
        } else {
            escape(b);
            ++i;
        }
    }
    return shown;
}

std::string describeImageLoad(const ImageLoad& load)
{
    switch (load.fault) {
    case ImageFault::none:
        return "loaded";
    case ImageFault::cannotOpen:
        return std::string("cannot open: ") + std::strerror(load.error);
    case ImageFault::notRegularFile:
        return "cannot open: not a regular file";
    case ImageFault::empty:
        return "not an image: the file is empty";
    case ImageFault::truncated:
        return "truncated: the file ends before the image does";
    case ImageFault::unreadable:
        return std::string("cannot read: ") + std::strerror(load.error);
    case ImageFault::notAnImage:
        return "not an image: no format the decoder reads";
    case ImageFault::corrupt:
        return "cannot decode the image (the decoder says: " +
               (load.detail.empty() ? std::string("corrupt") : printableText(load.detail)) + ")";
    case ImageFault::tooLarge:
        return "too large: the image declares more pixels than the decoder takes";
    case ImageFault::outOfMemory:
        return "out of memory while decoding";
    }
    return "cannot load";
}
