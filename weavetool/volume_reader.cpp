// The checked volume reader: reads a "VOLU" file's header, checks every
// field and the file length against it, and only then reads the payload.
#include "weavetool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

static int32_t readInt32(const uint8_t* p)
{
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(u);
}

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
    if (headerBytes < static_cast<size_t>(kVolumeHeaderSize) || fileSize < static_cast<uint64_t>(kVolumeHeaderSize))
        return fault(VolumeFault::truncatedHeader,
                     "truncated header: " + std::to_string(fileSize) + " bytes, a volume header has 4096");
    if (std::memcmp(header, "VOLU", 4) != 0)
        return fault(VolumeFault::magic, "wrong magic: the file does not start with \"VOLU\"");
    const int32_t version = readInt32(header + 4);
    if (version != kVolumeVersion)
        return fault(VolumeFault::version, "wrong version: " + std::to_string(version) + ", expected 4");
    if (std::memchr(header + 8, 0, kVolumeNameFieldSize) == nullptr)
        return fault(VolumeFault::nameField, "bad name field: no terminating zero in its 256 bytes");
    if (header[264] != 1)
        return fault(VolumeFault::markerByte,
                     "bad marker byte at offset 264: " + std::to_string(header[264]) + ", expected 1");
    const int32_t side = readInt32(header + 268);
    uint64_t payload = 0;
    if (!payloadBytes(side, payload))
        return fault(VolumeFault::side, "bad side: " + std::to_string(side) +
                                            (side <= 0 ? " is not positive" : ", 3 n^3 bytes overflow"));
    const int32_t channels = readInt32(header + 272);
    if (channels != 3)
        return fault(VolumeFault::channels, "wrong channel count: " + std::to_string(channels) + ", expected 3");
    const int32_t bytesPerChannel = readInt32(header + 276);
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

VolumeCheck readVolume(const char* path, Volume& volume)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return fault(VolumeFault::cannotOpen, std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        return fault(VolumeFault::cannotOpen, "cannot open: not a regular file");
    }
    uint8_t header[kVolumeHeaderSize];
    const size_t got = std::fread(header, 1, sizeof header, file);
    VolumeCheck check = checkVolumeHeader(header, got, static_cast<uint64_t>(info.st_size));
    if (check.fault == VolumeFault::none) {
        // The size is now bounded by the file's own length.
        const size_t bytes = 3 * static_cast<size_t>(check.side) * static_cast<size_t>(check.side) *
                             static_cast<size_t>(check.side);
        std::vector<uint8_t> rgb(bytes);
        const size_t read = std::fread(rgb.data(), 1, bytes, file);
        if (read != bytes)
            check = fault(VolumeFault::truncatedPayload, "truncated payload: read " + std::to_string(read) + " of " +
                                                             std::to_string(bytes) + " bytes");
        else if (std::fgetc(file) != EOF)
            check = fault(VolumeFault::sizeMismatch, "side " + std::to_string(check.side) +
                                                         " does not match the file length: the file grew while read");
        else {
            volume.side = check.side;
            volume.rgb = std::move(rgb);
        }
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
