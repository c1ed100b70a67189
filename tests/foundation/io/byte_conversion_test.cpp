/*
 * Pins how colorByte maps a double to a byte: scale by 255, truncate toward zero, then keep the
 * low eight bits.
 */
#include "byte_conversion.h"

#include <gtest/gtest.h>

#include <limits>

TEST(ColorByte, TruncatesAndWrapsInsteadOfRoundingOrClamping)
{
    const struct {
        double value;
        int byte;
    } cases[] = {
        {1.0, 255},
        {0.0, 0},
        {0.5, 127},   // 127.5 truncated
        {0.999, 254}, // 254.745 truncated
        {1.5, 126},   // 382 mod 256
        {-0.1, 231},  // -25 mod 256
        {-0.001, 0},  // -0.255 truncates to 0
        {2.0, 254},   // 510 mod 256
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e10, 0},  // outside 32 bits: INT32_MIN
        {-1e10, 0}, // likewise
        {std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(colorByte(c.value), c.byte) << c.value;
}

TEST(ColorByte, GivesBackEveryLoadedByte)
{
    // Truncation leaves no slack: if k / 255.0 scaled back landed just below k, the result would
    // be k - 1, so all 256 values are tried.
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(colorByte(k / 255.0), k) << k;
}
