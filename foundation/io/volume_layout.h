// The "VOLU" volume file, written by solidweave and read by weavetool.
//
// A 4096-byte header, every multi-byte integer little-endian signed 32-bit:
//   0 "VOLU" | 4 version 4 | 8 name, 256 bytes, zero terminated and padded |
//   264 byte 1 | 265 three zero bytes | 268 side n | 272 channels 3 |
//   276 bytes per channel 1 | 280..4095 zero.
// Then the payload of 3 n^3 bytes: voxel (x, y, z) is voxel number
// x + n (y + n z), x fastest, then y, then z, each voxel red, green, blue.
// The file is exactly 4096 + 3 n^3 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kVolumeHeaderSize = 4096;
inline constexpr int32_t kVolumeVersion = 4;
inline constexpr size_t kVolumeVersionOffset = 4;
inline constexpr size_t kVolumeNameOffset = 8;
inline constexpr size_t kVolumeNameFieldSize = 256;
inline constexpr size_t kVolumeMarkerOffset = 264;
inline constexpr size_t kVolumeSideOffset = 268;
inline constexpr size_t kVolumeChannelsOffset = 272;
inline constexpr size_t kVolumeBytesPerChannelOffset = 276;

inline void putLittleEndianInt32(uint8_t* at, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFFu);
}

inline int32_t getLittleEndianInt32(const uint8_t* at)
{
    const uint32_t u = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                       static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    return static_cast<int32_t>(u);
}
