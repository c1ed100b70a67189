// OpenVDB output for renderers (Blender, Houdini): reads a checked volume,
// writes one .vdb file with a "color" and a "density" grid. The voxel bytes
// are sRGB-encoded; renderers shade in linear light, so the colours are
// written linear.
#include "weavetool.h"

#include "atomic_file.h"

#include <openvdb/openvdb.h>
#include <openvdb/io/Stream.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <sstream>

float linearFromSrgbByte(uint8_t byte)
{
    const double v = byte / 255.0;
    return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Everything a reader needs to place and name the cube, on each grid, so a
// grid taken out of the file on its own still carries it.
static void describeGrid(openvdb::GridBase& grid, const char* name, int32_t side, const std::string& sourceName)
{
    grid.setName(name);
    grid.insertMeta("side", openvdb::Int32Metadata(side));
    grid.insertMeta("source", openvdb::StringMetadata(sourceName));
    // The cube is centred on the origin with edge kVdbCubeEdge, where a
    // renderer's default scene looks and where its default cube stands.
    // Voxel (i, j, k) is centred at index (i, j, k); with the shift its cell
    // runs from -edge / 2 + i edge / n to -edge / 2 + (i + 1) edge / n.
    const double voxelSize = kVdbCubeEdge / side;
    openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(voxelSize);
    transform->postTranslate(openvdb::Vec3d(0.5 * voxelSize - 0.5 * kVdbCubeEdge));
    grid.setTransform(transform);
}

static openvdb::GridPtrVec makeGrids(const Volume& volume, const std::string& sourceName)
{
    const int32_t n = volume.side;
    float linear[256];
    for (int b = 0; b < 256; ++b)
        linear[b] = linearFromSrgbByte(static_cast<uint8_t>(b));

    openvdb::Vec3SGrid::Ptr color = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    color->setVectorType(openvdb::VEC_INVARIANT); // a colour, not a direction: no change under the transform
    openvdb::Vec3SGrid::Accessor at = color->getAccessor();
    for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
                at.setValue(openvdb::Coord(x, y, z),
                            openvdb::Vec3s(linear[voxelByte(volume, x, y, z, 0)], linear[voxelByte(volume, x, y, z, 1)],
                                           linear[voxelByte(volume, x, y, z, 2)]));
    describeGrid(*color, "color", n, sourceName);
    color->insertMeta("color_space", openvdb::StringMetadata(kVdbColorSpace));

    // The solid fills its cube: density 1 everywhere in it, stored as
    // active tiles where the tree allows, so it costs almost nothing.
    openvdb::FloatGrid::Ptr density = openvdb::FloatGrid::create(0.0f);
    density->setGridClass(openvdb::GRID_FOG_VOLUME);
    density->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(n - 1)), 1.0f, true);
    describeGrid(*density, "density", n, sourceName);

    return {color, density};
}

Outcome writeVdb(const char* path, const Volume& volume, const std::string& sourceName)
{
    std::string bytes;
    try {
        openvdb::initialize();
        const openvdb::GridPtrVec grids = makeGrids(volume, sourceName);
        std::ostringstream encoded(std::ios::binary);
        openvdb::io::Stream stream(encoded);
        stream.setCompression(openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK);
        stream.write(grids);
        if (!encoded)
            return failure(std::string(path) + ": out of memory for the encoded OpenVDB file");
        bytes = std::move(encoded).str();
    } catch (const std::bad_alloc&) {
        return failure(std::string(path) + ": out of memory for the OpenVDB grids");
    } catch (const std::exception& e) {
        return failure(std::string(path) + ": OpenVDB: " + e.what());
    }
    const ByteSpan span{bytes.data(), bytes.size()};
    const ReplaceOutcome written = replaceFileReporting(path, &span, 1);
    if (!written.ok)
        return failure(std::string(path) + ": cannot write the file: " + written.reason);
    return success();
}

// The last component of a path: what the metadata calls the source, so the
// file does not carry the folders of the machine it was made on.
static std::string fileName(const char* path)
{
    const std::string p = path;
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

Outcome runVdb(const char* path, const char* out)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    outcome = writeVdb(out, volume, fileName(path));
    if (outcome.ok)
        std::printf("wrote %s (grids color, density; side %d)\n", out, volume.side);
    return outcome;
}
