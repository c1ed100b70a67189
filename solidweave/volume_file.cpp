// The "VOLU" file: reads one volume level, writes the header and the 8-bit
// RGB payload (layout in solidweave.h). Everything is built in memory first
// and handed to replaceFile, so the path only ever holds a complete file.
#include "solidweave.h"

#include "atomic_file.h"
#include "byte_conversion.h"

#include <algorithm>
#include <cstring>

static void putInt32(unsigned char* at, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    at[0] = static_cast<unsigned char>(v & 0xFFu);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xFFu);
    at[2] = static_cast<unsigned char>((v >> 16) & 0xFFu);
    at[3] = static_cast<unsigned char>((v >> 24) & 0xFFu);
}

bool writeVolumeFile(const char* path, const VolumeGrid& volume)
{
    std::vector<unsigned char> header(kVolumeHeaderSize, 0);
    std::memcpy(header.data(), "VOLU", 4);
    putInt32(&header[4], 4);
    // The name field keeps its last byte for the terminating zero, so a
    // longer path is stored cut to 255 bytes.
    const size_t nameLength = std::min(std::strlen(path), kVolumeNameFieldSize - 1);
    std::memcpy(&header[8], path, nameLength);
    header[264] = 1;
    putInt32(&header[268], volume.side);
    putInt32(&header[272], 3);
    putInt32(&header[276], 1);

    std::vector<unsigned char> payload(3 * volume.voxels.size());
    for (size_t i = 0; i < volume.voxels.size(); ++i) {
        const Color3& c = volume.voxels[i].color;
        payload[3 * i] = colorByte(c.r);
        payload[3 * i + 1] = colorByte(c.g);
        payload[3 * i + 2] = colorByte(c.b);
    }
    const ByteSpan spans[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    return replaceFile(path, spans, 2);
}
