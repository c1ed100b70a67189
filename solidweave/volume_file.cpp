// The "VOLU" file: reads one volume level, writes the header and the 8-bit
// RGB payload (layout in foundation/io/volume_layout.h). Everything is built in memory first
// and handed to replaceFile, so the path only ever holds a complete file.
#include "solidweave.h"

#include "atomic_file.h"
#include "byte_conversion.h"

#include <algorithm>
#include <cstring>

std::vector<unsigned char> volumeFileHeader(const char* path, int32_t side)
{
    std::vector<unsigned char> header(kVolumeHeaderSize, 0);
    std::memcpy(header.data(), "VOLU", 4);
    putLittleEndianInt32(&header[kVolumeVersionOffset], kVolumeVersion);
    // The name field keeps its last byte for the terminating zero, so a
    // longer path is stored cut to 255 bytes.
    const size_t nameLength = std::min(std::strlen(path), kVolumeNameFieldSize - 1);
    std::memcpy(&header[kVolumeNameOffset], path, nameLength);
    header[kVolumeMarkerOffset] = 1;
    putLittleEndianInt32(&header[kVolumeSideOffset], side);
    putLittleEndianInt32(&header[kVolumeChannelsOffset], 3);
    putLittleEndianInt32(&header[kVolumeBytesPerChannelOffset], 1);
    return header;
}

ReplaceOutcome writeVolumeFileReporting(const char* path, const VolumeGrid& volume, const char* headerName)
{
    const std::vector<unsigned char> header = volumeFileHeader(headerName ? headerName : path, volume.side);

    // A 256^3 level's bytes take about 0.1 s on one thread, and a run
    // writes every level after every iteration.
    std::vector<unsigned char> payload(3 * volume.voxels.size());
    const int64_t voxels = static_cast<int64_t>(volume.voxels.size());
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < voxels; ++i) {
        const Color3& c = volume.voxels[i].color;
        payload[3 * i] = colorByte(c.r);
        payload[3 * i + 1] = colorByte(c.g);
        payload[3 * i + 2] = colorByte(c.b);
    }
    const ByteSpan spans[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    return replaceFileReporting(path, spans, 2);
}

bool writeVolumeFile(const char* path, const VolumeGrid& volume) { return writeVolumeFileReporting(path, volume).ok; }
