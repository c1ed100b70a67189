// The checked volume reader: opens only a regular file, reads a "VOLU"
// file's header, checks its fields and the file length against it (the
// reserved bytes are left alone), and only then reads the payload.
#include "weavetool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// 3 n^3 in 64 bits, false when n <= 0 or the product overflows.
static bool payloadBytes(int32_t n, uint64_t& bytes)
{
    if (n <= 0)
        return false;
    const uint64_t s = static_cast<uint64_t>(n);
    uint64_t squared = 0, cubed = 0;
    if (__builtin_mul_overflow(s, s, &squared) || __builtin_mul_overflow(squared, s, &cubed) ||
        __builtin_mul_overflow(cubed, uint64_t{3}, &bytes) || bytes > UINT64_MAX - kVolumeHeaderSize)
        return false;
    return true;
}

static VolumeCheck fault(VolumeFault f, std::string detail)
{
    return VolumeCheck{f, std::move(detail), 0};
}

VolumeCheck checkVolumeHeader(const uint8_t* header, size_t headerBytes, uint64_t fileSize)
{
    if (fileSize < kVolumeHeaderSize)
        return fault(VolumeFault::truncatedHeader,
                     "truncated header: " + std::to_string(fileSize) + " bytes, a volume header has 4096");
    // A file long enough whose header could not be read in full shrank
    // while it was read.
    if (headerBytes < kVolumeHeaderSize)
        return fault(VolumeFault::truncatedHeader, "truncated header: read " + std::to_string(headerBytes) +
                                                       " of 4096 bytes, the file ended early");
    if (std::memcmp(header, "VOLU", 4) != 0)
        return fault(VolumeFault::magic, "wrong magic: the file does not start with \"VOLU\"");
    const int32_t version = getLittleEndianInt32(header + kVolumeVersionOffset);
    if (version != kVolumeVersion)
        return fault(VolumeFault::version, "wrong version: " + std::to_string(version) + ", expected 4");
    if (std::memchr(header + kVolumeNameOffset, 0, kVolumeNameFieldSize) == nullptr)
        return fault(VolumeFault::nameField, "bad name field: no terminating zero in its 256 bytes");
    if (header[kVolumeMarkerOffset] != 1)
        return fault(VolumeFault::markerByte,
                     "bad marker byte at offset 264: " + std::to_string(header[kVolumeMarkerOffset]) + ", expected 1");
    const int32_t side = getLittleEndianInt32(header + kVolumeSideOffset);
    uint64_t payload = 0;
    if (!payloadBytes(side, payload))
        return fault(VolumeFault::side, "bad side: " + std::to_string(side) +
                                            (side <= 0 ? " is not positive" : ", 3 n^3 bytes overflow"));
    const int32_t channels = getLittleEndianInt32(header + kVolumeChannelsOffset);
    if (channels != 3)
        return fault(VolumeFault::channels, "wrong channel count: " + std::to_string(channels) + ", expected 3");
    const int32_t bytesPerChannel = getLittleEndianInt32(header + kVolumeBytesPerChannelOffset);
    if (bytesPerChannel != 1)
        return fault(VolumeFault::bytesPerChannel,
                     "wrong byte size: " + std::to_string(bytesPerChannel) + " bytes per channel, expected 1");
    const uint64_t expected = kVolumeHeaderSize + payload;
    if (fileSize < expected)
        return fault(VolumeFault::truncatedPayload, "truncated payload: side " + std::to_string(side) + " needs " +
                                                        std::to_string(expected) + " bytes, the file has " +
                                                        std::to_string(fileSize));
    if (fileSize > expected)
        return fault(VolumeFault::sizeMismatch, "side " + std::to_string(side) + " does not match the file length: " +
                                                    std::to_string(fileSize) + " bytes, expected " +
                                                    std::to_string(expected));
    return VolumeCheck{VolumeFault::none, {}, side};
}

static std::string errorText(int error) { return std::strerror(error); }

// Opens path for reading if it is a regular file, with its length. The type
// is looked at before the file is opened, because opening a FIFO for
// reading waits for a writer, perhaps for ever. O_NONBLOCK keeps the open
// from waiting even when the path is swapped for a FIFO between stat and
// open (fstat then refuses it); it changes nothing for a regular file.
static VolumeCheck openRegularFile(const char* path, std::FILE*& file, uint64_t& fileSize)
{
    struct stat info {};
    if (::stat(path, &info) != 0)
        return fault(VolumeFault::cannotOpen, "cannot open: " + errorText(errno));
    if (!S_ISREG(info.st_mode))
        return fault(VolumeFault::cannotOpen, "cannot open: not a regular file");
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return fault(VolumeFault::cannotOpen, "cannot open: " + errorText(errno));
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return fault(VolumeFault::cannotOpen, "cannot open: not a regular file");
    }
    file = ::fdopen(descriptor, "rb");
    if (!file) {
        const int error = errno;
        ::close(descriptor);
        return fault(VolumeFault::cannotOpen, "cannot open: " + errorText(error));
    }
    fileSize = static_cast<uint64_t>(info.st_size);
    return VolumeCheck{};
}

// Opens the volume file and checks its header against its length. On
// success the file is left open at the start of the payload; on failure it
// is closed.
static VolumeCheck openVolume(const char* path, std::FILE*& file)
{
    uint64_t fileSize = 0;
    VolumeCheck check = openRegularFile(path, file, fileSize);
    if (check.fault != VolumeFault::none)
        return check;
    uint8_t header[kVolumeHeaderSize];
    const size_t got = std::fread(header, 1, sizeof header, file);
    if (got < sizeof header && std::ferror(file))
        check = fault(VolumeFault::readError, "read error in the header: " + errorText(errno));
    else
        check = checkVolumeHeader(header, got, fileSize);
    if (check.fault != VolumeFault::none) {
        std::fclose(file);
        file = nullptr;
    }
    return check;
}

VolumeCheck checkVolumeFile(const char* path)
{
    std::FILE* file = nullptr;
    const VolumeCheck check = openVolume(path, file);
    if (file)
        std::fclose(file);
    return check;
}

VolumeCheck readVolume(const char* path, Volume& volume)
{
    std::FILE* file = nullptr;
    VolumeCheck check = openVolume(path, file);
    if (check.fault != VolumeFault::none)
        return check;
    // The size is now bounded by the file's own length, but that can still
    // be more than the memory there is.
    const size_t bytes = 3 * static_cast<size_t>(check.side) * static_cast<size_t>(check.side) *
                         static_cast<size_t>(check.side);
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(bytes);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        return fault(VolumeFault::outOfMemory,
                     "out of memory: the voxels need " + std::to_string(bytes) + " bytes");
    }
    const size_t read = std::fread(rgb.data(), 1, bytes, file);
    if (read != bytes && std::ferror(file))
        check = fault(VolumeFault::readError, "read error after " + std::to_string(read) + " of " +
                                                  std::to_string(bytes) + " payload bytes: " + errorText(errno));
    else if (read != bytes)
        check = fault(VolumeFault::truncatedPayload, "truncated payload: read " + std::to_string(read) + " of " +
                                                         std::to_string(bytes) + " bytes");
    else if (std::fgetc(file) != EOF)
        check = fault(VolumeFault::sizeMismatch, "side " + std::to_string(check.side) +
                                                     " does not match the file length: the file grew while read");
    else if (std::ferror(file))
        check = fault(VolumeFault::readError, "read error after the payload: " + errorText(errno));
    else {
        volume.side = check.side;
        volume.rgb = std::move(rgb);
    }
    std::fclose(file);
    return check;
}

std::string describeVolumeCheck(const VolumeCheck& check)
{
    return check.fault == VolumeFault::none ? "valid volume" : check.detail;
}

Outcome loadVolume(const char* path, Volume& volume)
{
    const VolumeCheck check = readVolume(path, volume);
    if (check.fault != VolumeFault::none)
        return failure(std::string(path) + ": " + describeVolumeCheck(check));
    return success();
}
