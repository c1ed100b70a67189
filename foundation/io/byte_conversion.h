// Colour channel to output byte, shared by the PNG and the volume writers:
// v * 255.0 truncated toward zero to a signed 32-bit integer, of which the
// low 8 bits are kept. No rounding, no clamping: 1.5 gives 126, -0.1 gives
// 231. NaN and products outside the 32-bit range become INT32_MIN, so 0.
#pragma once

#include <cstdint>

inline int32_t truncateToInt32(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline uint8_t colorByte(double v)
{
    return static_cast<uint8_t>(static_cast<uint32_t>(truncateToInt32(v * 255.0)) & 0xFFu);
}
