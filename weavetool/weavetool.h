// weavetool: opens the programs' results for standard tools and for the eye.
// Every subcommand that reads a volume goes through readVolume, the one
// checked reader; previews are 8-bit RGB images written as PNG.
//
// Volume file ("VOLU"): layout in foundation/io/volume_layout.h.
// The reader checks the magic, the version, that the name has its zero
// inside the 256 bytes, the byte at 264, the side, the channel count, the
// bytes per channel and the file length. It does not look at the reserved
// bytes (265..267, 280..4095, the name field after its zero): a later
// version of the format may use them.
//
// Image layout (RgbImage): row-major, row 0 on top, pixel (column c, row r)
// at bytes 3 (c + width r) .. +2, red, green, blue, no padding.
#pragma once

#include "volume_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


// Background of everything in a preview that is not a voxel or texel:
// the gaps between slice panels, the corners around the cube, the unused
// cells of an atlas.
inline constexpr uint8_t kBackgroundByte = 128;
// Width in pixels of the gap between two slice panels.
inline constexpr int32_t kSliceGap = 2;

struct Volume {
    int32_t side = 0;
    std::vector<uint8_t> rgb; // 3 side^3 bytes, in payload order
};

struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb; // 3 width height bytes
};

// The result of a subcommand or a file operation: ok, or one line that
// names the file and says what is wrong.
struct Outcome {
    bool ok = true;
    std::string message;
};

inline Outcome success() { return Outcome{}; }
inline Outcome failure(std::string message) { return Outcome{false, std::move(message)}; }

// ---- volume_reader.cpp ----------------------------------------------------

enum class VolumeFault {
    none,
    cannotOpen,       // missing, unreadable, or not a regular file
    truncatedHeader,  // fewer than 4096 bytes
    magic,
    version,
    nameField,        // no terminating zero inside the 256 bytes
    markerByte,       // byte 264 is not 1
    side,             // n <= 0, or 3 n^3 bytes do not fit a 64-bit size
    channels,
    bytesPerChannel,
    truncatedPayload, // the file ends before 4096 + 3 n^3 bytes
    sizeMismatch,     // the file is longer than 4096 + 3 n^3 bytes
    readError,        // reading failed (an I/O error, not the file's end)
    outOfMemory,      // the payload does not fit in memory
};

struct VolumeCheck {
    VolumeFault fault = VolumeFault::none;
    std::string detail; // the field and the values found, for the message
    int32_t side = 0;   // valid when fault is none
};

// Checks a header against the format and the length of the whole file.
// header holds the first headerBytes bytes of the file (all of them when the
// file is shorter than 4096 bytes); fileSize is the file's length in bytes.
// Reads nothing past header + min(headerBytes, 4096).
VolumeCheck checkVolumeHeader(const uint8_t* header, size_t headerBytes, uint64_t fileSize);

// Reads and checks the volume file at path into an empty volume. Only a
// regular file is opened (a pipe or a device could block or never end). The
// payload is allocated only after the header and the file length agree. On
// failure the volume is left empty.
VolumeCheck readVolume(const char* path, Volume& volume);

// The checks of readVolume without reading the payload: the side of a
// volume, for a size that follows from it, before its voxels are read.
VolumeCheck checkVolumeFile(const char* path);

// "wrong magic ..." etc.: the text after "FILE: " in a message.
std::string describeVolumeCheck(const VolumeCheck& check);

// readVolume with the failure turned into a message naming path.
Outcome loadVolume(const char* path, Volume& volume);

// The byte of channel c (0 red, 1 green, 2 blue) of voxel (x, y, z).
inline uint8_t voxelByte(const Volume& v, int32_t x, int32_t y, int32_t z, int c)
{
    const size_t n = static_cast<size_t>(v.side);
    return v.rgb[3 * (static_cast<size_t>(x) + n * (static_cast<size_t>(y) + n * static_cast<size_t>(z))) + c];
}

// ---- volume_stats.cpp -----------------------------------------------------

struct ChannelStats {
    double mean = 0.0; // sum of the channel's bytes (64-bit integer) / voxel count
    int32_t minimum = 0;
    int32_t maximum = 0;
};

// Per-channel mean and range of a volume with at least one voxel;
// stats[0] red, [1] green, [2] blue.
void computeChannelStats(const Volume& volume, ChannelStats stats[3]);

// ---- side_car_headers.cpp -------------------------------------------------

// Header texts for a volume of side n whose file is named dataFile (the
// name relative to the header, which is written next to the volume).
std::string nrrdHeaderText(int32_t side, const std::string& dataFile);
std::string metaImageHeaderText(int32_t side, const std::string& dataFile);

// Writes volumePath + ".nhdr" and volumePath + ".mhd" for a checked volume
// of side n. Refuses a file name that the header syntax cannot carry.
Outcome writeSideCarHeaders(const char* volumePath, int32_t side);

// ---- slices.cpp -----------------------------------------------------------

// The slices x = k, y = k and z = k side by side, left to right, each n x n
// and kSliceGap background columns apart: width 3 n + 2 kSliceGap, height n.
// Panel x: column c, row r is voxel (k, c, r); panel y: voxel (r, k, c);
// panel z: voxel (c, r, k). 0 <= k < n.
RgbImage renderSlices(const Volume& volume, int32_t k);

// ---- cube.cpp -------------------------------------------------------------

// Isometric view of the faces z = n-1 (top), y = 0 (front, lower left) and
// x = n-1 (right, lower right): +x runs right and down at 30 degrees, +y
// right and up at 30 degrees, +z straight up. Width ceil(sqrt(3) n), height
// 2 n; each pixel centre is mapped back onto the face it lies on and takes
// the nearest voxel; pixels off the cube are background.
RgbImage renderCube(const Volume& volume);

// Width of the cube view of a volume of side n (at least 1):
// ceil(sqrt(3) n), in 64 bits because it outgrows n.
int64_t cubeWidth(int32_t side);

// ---- atlas.cpp ------------------------------------------------------------

// Columns of the atlas grid, the smallest C with C * C >= n; rows
// ceil(n / C).
int32_t atlasColumns(int32_t side);
int32_t atlasRows(int32_t side);

// Every z-slice, oriented as panel z of renderSlices, slice k in grid cell
// (k mod C, k / C), cells n x n with no gaps; unused cells background.
RgbImage renderAtlas(const Volume& volume);

// ---- tile.cpp -------------------------------------------------------------

// The image repeated 2 x 2: pixel (c, r) of the result is pixel
// (c mod w, r mod h) of the source.
RgbImage tileImage(const RgbImage& image);

// Loads an image file as 8-bit RGB through the exemplar loader; only a
// regular file is opened.
Outcome loadImage(const char* path, RgbImage& image);

// ---- png_output.cpp -------------------------------------------------------

// Encodes the image as an 8-bit RGB PNG and replaces the file at path. An
// image the encoder cannot count (fitsPngEncoder) is refused, and so is one
// whose encoded bytes do not fit in memory.
Outcome writePng(const char* path, const RgbImage& image);

// ---- vdb_file.cpp ---------------------------------------------------------

// What the "color_space" metadata of a .vdb file says its colours are.
// Edge of the cube the .vdb grids fill, centred on the origin: 2, the size
// of the cube in Blender's default scene, which its camera frames.
inline constexpr double kVdbCubeEdge = 2.0;

inline constexpr char kVdbColorSpace[] = "linear Rec.709 (sRGB primaries, no transfer curve)";

// The linear-light value in [0, 1] of an sRGB-encoded byte: b / 255 through
// the inverse sRGB transfer curve (linear below 0.04045, else a 2.4 power).
float linearFromSrgbByte(uint8_t byte);

// Writes the volume as an OpenVDB file, replacing the file at path: a Vec3s
// grid "color" holding every voxel's colour in linear light and a float
// grid "density" that is 1 over the cube. Voxel (x, y, z) is index
// coordinate (x, y, z); voxel size kVdbCubeEdge / n, shifted so that the
// cells fill the cube [-1, 1]^3. Each grid's metadata: "side" (int32) and
// "source" (sourceName); the colour grid's also "color_space" (kVdbColorSpace).
Outcome writeVdb(const char* path, const Volume& volume, const std::string& sourceName);

// weavetool vdb VOLUME OUT.vdb: reads the volume, writes OUT.vdb with the
// volume's file name as the source, prints "wrote OUT.vdb (...)".
Outcome runVdb(const char* path, const char* out);

// ---- html_viewer.cpp ------------------------------------------------------

// The bytes in base 64 (RFC 4648 alphabet, '=' padding), 4 ceil(size / 3)
// characters.
std::string base64(const uint8_t* bytes, size_t size);

// The text with & < > " ' written as character references, for HTML text
// and attribute values.
std::string escapeHtml(const std::string& text);

// The page with every @NAME@, @SIDE@, @SOURCESIDE@ and @VOXELS@ replaced by
// name (already escaped), the decimal side and source side, and voxels; any
// other '@' is kept as it is.
std::string fillTemplate(const std::string& page, const std::string& name, int32_t side, int32_t sourceSide,
                         const std::string& voxels);

// The viewer page of a volume: the template compiled from viewer.html,
// filled with name (escaped here), the side, the side of the volume it was
// reduced from (its own side when it was not) and the payload in base 64.
std::string viewerPage(const Volume& volume, const std::string& name, int32_t sourceSide);

// weavetool html VOLUME OUT.html [--max-side N]: reads the volume, writes its
// viewer page (named after the volume path as given) with the volume, or,
// when its side is above maxSide (0: no limit), a copy reduced by
// reductionFactor; prints "wrote OUT.html (side N)" and, for a copy,
// ", reduced from side S by F x F x F box filter" inside the brackets.
Outcome runHtml(const char* path, const char* out, int32_t maxSide);

// ---- reduce_volume.cpp ----------------------------------------------------

// The smallest factor f that brings the side within maxSide (at least 1):
// ceil(side / maxSide), 1 when side <= maxSide.
int32_t reductionFactor(int32_t side, int32_t maxSide);

// The volume reduced by factor f: side ceil(n / f); voxel (x, y, z) is the
// mean, rounded to nearest, of the voxels (f x + i, f y + j, f z + k) for
// 0 <= i, j, k < f that lie inside the volume (the last blocks are shorter
// when f does not divide n).
Volume reduceVolume(const Volume& volume, int32_t factor);
