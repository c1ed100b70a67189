// weavetool: subcommand dispatch. Each subcommand reads its input with the
// checked reader or the image loader, makes its output, and reports on
// standard output; every failure comes back as an Outcome that main prints
// as one line on standard error before exiting with status 1.
#include "weavetool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static const char kUsage[] =
    "usage: weavetool info VOLUME | headers VOLUME | slices VOLUME OUT.png [--at K]\n"
    "                 | cube VOLUME OUT.png | atlas VOLUME OUT.png | tile TEXTURE.png OUT.png\n"
    "       weavetool --help\n";

static const char kHelp[] =
    "weavetool: open solidweave volumes and sheetweave textures in standard tools\n"
    "\n"
    "  info VOLUME             check a VOLU file; print its side, voxel count, file size\n"
    "                          and each channel's mean and range\n"
    "  headers VOLUME          write VOLUME.nhdr (NRRD) and VOLUME.mhd (MetaImage) next to\n"
    "                          the volume; they point at its voxels in place\n"
    "  slices VOLUME OUT.png [--at K]\n"
    "                          the slices x = K, y = K, z = K (default K = side / 2) left\n"
    "                          to right, 2-pixel grey gaps; x slice: columns +y, rows +z;\n"
    "                          y slice: columns +z, rows +x; z slice: columns +x, rows +y\n"
    "  cube VOLUME OUT.png     isometric view of the faces z = side-1 (top), y = 0 (front,\n"
    "                          lower left) and x = side-1 (lower right), grey around it\n"
    "  atlas VOLUME OUT.png    every z slice (columns +x, rows +y) in a grid of\n"
    "                          ceil(sqrt(side)) columns, slice 0 top left, row by row;\n"
    "                          prints \"columns C rows R\"; unused cells grey\n"
    "  tile TEXTURE.png OUT.png\n"
    "                          the texture repeated 2 x 2, to look for seams\n"
    "\n"
    "Grey is the byte 128 in all three channels. Every check of a volume file\n"
    "(magic, version, name field, marker byte, side, channel count, byte size,\n"
    "file length) is made before its voxels are read.\n"
    "Exit status: 0 on success, 1 on a usage error or any failure, with one line\n"
    "on standard error naming the file and what is wrong.\n";

static Outcome runInfo(const char* path)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    ChannelStats stats[3];
    computeChannelStats(volume, stats);
    const uint64_t voxels = volume.rgb.size() / 3;
    std::printf("%s\nside %d\nvoxels %llu\nfile size %llu bytes\n", path, volume.side,
                static_cast<unsigned long long>(voxels),
                static_cast<unsigned long long>(kVolumeHeaderSize + volume.rgb.size()));
    const char* names[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c)
        std::printf("%s mean %.3f range %d..%d\n", names[c], stats[c].mean, stats[c].minimum, stats[c].maximum);
    return success();
}

static Outcome runHeaders(const char* path)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    outcome = writeSideCarHeaders(path, volume.side);
    if (outcome.ok)
        std::printf("wrote %s.nhdr\nwrote %s.mhd\n", path, path);
    return outcome;
}

static Outcome writePreview(const char* out, const RgbImage& image)
{
    Outcome outcome = writePng(out, image);
    if (outcome.ok)
        std::printf("wrote %s (%d x %d)\n", out, image.width, image.height);
    return outcome;
}

static Outcome tooLarge(const char* out, int64_t width, int64_t height)
{
    return failure(std::string(out) + ": a " + std::to_string(width) + " x " + std::to_string(height) +
                   " preview is too large for a PNG file");
}

// K of --at: a decimal integer and nothing else.
static bool parseIndex(const char* text, int32_t& k)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    k = static_cast<int32_t>(v);
    return true;
}

static Outcome runSlices(const char* path, const char* out, const char* atText)
{
    int32_t k = 0;
    if (atText && !parseIndex(atText, k))
        return failure(std::string("--at ") + atText + ": not an integer");
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    const int32_t n = volume.side;
    if (!atText)
        k = n / 2;
    if (k < 0 || k >= n)
        return failure(std::string(path) + ": slice " + std::to_string(k) + " is outside 0.." + std::to_string(n - 1));
    const int64_t width = 3 * static_cast<int64_t>(n) + 2 * kSliceGap;
    if (!fitsPng(width, n))
        return tooLarge(out, width, n);
    std::printf("slices x = y = z = %d\n", k);
    return writePreview(out, renderSlices(volume, k));
}

static Outcome runCube(const char* path, const char* out)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    if (!fitsPng(2 * static_cast<int64_t>(volume.side), 2 * static_cast<int64_t>(volume.side)))
        return tooLarge(out, 2 * static_cast<int64_t>(volume.side), 2 * static_cast<int64_t>(volume.side));
    return writePreview(out, renderCube(volume));
}

static Outcome runAtlas(const char* path, const char* out)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    const int32_t n = volume.side;
    const int64_t width = static_cast<int64_t>(atlasColumns(n)) * n;
    const int64_t height = static_cast<int64_t>(atlasRows(n)) * n;
    if (!fitsPng(width, height))
        return tooLarge(out, width, height);
    std::printf("columns %d rows %d\n", atlasColumns(n), atlasRows(n));
    return writePreview(out, renderAtlas(volume));
}

static Outcome runTile(const char* path, const char* out)
{
    struct stat info {};
    if (::stat(path, &info) != 0)
        return failure(std::string(path) + ": cannot open: " + std::strerror(errno));
    RgbImage image;
    Outcome outcome = loadImage(path, image);
    if (!outcome.ok)
        return outcome;
    if (!fitsPng(2 * static_cast<int64_t>(image.width), 2 * static_cast<int64_t>(image.height)))
        return tooLarge(out, 2 * static_cast<int64_t>(image.width), 2 * static_cast<int64_t>(image.height));
    return writePreview(out, tileImage(image));
}

static int usageError()
{
    std::fputs(kUsage, stderr);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc < 3)
        return usageError();
    const std::string command = argv[1];
    Outcome outcome;
    if (command == "info" && argc == 3)
        outcome = runInfo(argv[2]);
    else if (command == "headers" && argc == 3)
        outcome = runHeaders(argv[2]);
    else if (command == "slices" && argc == 4)
        outcome = runSlices(argv[2], argv[3], nullptr);
    else if (command == "slices" && argc == 6 && std::strcmp(argv[4], "--at") == 0)
        outcome = runSlices(argv[2], argv[3], argv[5]);
    else if (command == "cube" && argc == 4)
        outcome = runCube(argv[2], argv[3]);
    else if (command == "atlas" && argc == 4)
        outcome = runAtlas(argv[2], argv[3]);
    else if (command == "tile" && argc == 4)
        outcome = runTile(argv[2], argv[3]);
    else
        return usageError();
    if (!outcome.ok) {
        std::fprintf(stderr, "weavetool: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
