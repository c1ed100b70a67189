// Isometric picture of the three outer faces seen from the (+x, -y, +z)
// corner. Forward projection of a point (x, y, z) of the cube [0, n]^3:
//   column s = (x + y) sqrt(3) / 2,  row t = (x - y) / 2 - z + 3 n / 2,
// so the cube spans columns 0 .. sqrt(3) n and rows 0 .. 2 n. Each pixel
// centre is projected back onto each visible face in turn; the first face
// that contains it gives the voxel, by truncating the face coordinates.
#include "weavetool.h"

#include <cmath>

static const double kHalfRoot3 = std::sqrt(3.0) / 2.0;

static bool inside(double a, double b, double n) { return a >= 0.0 && a < n && b >= 0.0 && b < n; }

static int32_t cell(double a, int32_t n)
{
    const int32_t i = static_cast<int32_t>(a);
    return i < n ? i : n - 1;
}

// The voxel seen at screen point (s, t), false when the point is off the cube.
static bool visibleVoxel(double s, double t, int32_t side, int32_t& x, int32_t& y, int32_t& z)
{
    const double n = side;
    const double u = s / kHalfRoot3; // x + y
    // Top face z = n: x - y = 2 t - n.
    const double topX = (u + 2.0 * t - n) / 2.0, topY = (u - 2.0 * t + n) / 2.0;
    if (inside(topX, topY, n)) {
        x = cell(topX, side), y = cell(topY, side), z = side - 1;
        return true;
    }
    // Front face y = 0: x = u, z = x / 2 + 3 n / 2 - t.
    const double frontZ = u / 2.0 + 1.5 * n - t;
    if (inside(u, frontZ, n)) {
        x = cell(u, side), y = 0, z = cell(frontZ, side);
        return true;
    }
    // Right face x = n: y = u - n, z = 2 n - y / 2 - t.
    const double rightY = u - n, rightZ = 2.0 * n - rightY / 2.0 - t;
    if (inside(rightY, rightZ, n)) {
        x = side - 1, y = cell(rightY, side), z = cell(rightZ, side);
        return true;
    }
    return false;
}

int64_t cubeWidth(int32_t side)
{
    return static_cast<int64_t>(std::ceil(2.0 * kHalfRoot3 * side));
}

RgbImage renderCube(const Volume& volume)
{
    const int32_t n = volume.side;
    RgbImage image;
    image.width = static_cast<int32_t>(cubeWidth(n));
    image.height = 2 * n;
    image.rgb.assign(3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height), kBackgroundByte);
    for (int32_t r = 0; r < image.height; ++r) {
        for (int32_t c = 0; c < image.width; ++c) {
            int32_t x = 0, y = 0, z = 0;
            if (!visibleVoxel(c + 0.5, r + 0.5, n, x, y, z))
                continue;
            uint8_t* pixel = image.rgb.data() + 3 * (static_cast<size_t>(c) + static_cast<size_t>(image.width) * r);
            for (int ch = 0; ch < 3; ++ch)
                pixel[ch] = voxelByte(volume, x, y, z, ch);
        }
    }
    return image;
}
