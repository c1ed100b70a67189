// weavetool: subcommand dispatch. Each subcommand reads its input with the
// checked reader or the image loader, makes its output, and reports on
// standard output; every failure comes back as an Outcome that main prints
// as one line on standard error before exiting with status 1.
#include "weavetool.h"

#include "image_file.h"
#include "memory_estimate.h"
#include "output_path.h"
#include "png_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <unistd.h>

static const char kUsage[] =
    "usage: weavetool info VOLUME | headers VOLUME | slices VOLUME OUT.png [--at K]\n"
    "                 | cube VOLUME OUT.png | atlas VOLUME OUT.png | tile TEXTURE.png OUT.png\n"
    "                 | vdb VOLUME OUT.vdb | html VOLUME OUT.html [--max-side N]\n"
    "       weavetool --help | --version\n";

static const char kHelp[] =
    "weavetool: open solidweave volumes and sheetweave textures in standard tools\n"
    "\n"
    "  info VOLUME             check a VOLU file; print its side, voxel count, file size\n"
    "                          and each channel's mean and range\n"
    "  headers VOLUME          write VOLUME.nhdr (NRRD) and VOLUME.mhd (MetaImage) next to\n"
    "                          the volume; they point at its voxels in place; ParaView\n"
    "                          opens the .mhd (its NRRD reader cannot skip bytes)\n"
    "  slices VOLUME OUT.png [--at K]\n"
    "                          the slices x = K, y = K, z = K (default K = side / 2) left\n"
    "                          to right, 2-pixel grey gaps; x slice: columns +y, rows +z;\n"
    "                          y slice: columns +z, rows +x; z slice: columns +x, rows +y;\n"
    "                          K is decimal digits (a leading '-' is read, and refused as\n"
    "                          outside 0..side-1); prints \"slices x = y = z = K\"\n"
    "  cube VOLUME OUT.png     isometric view of the faces z = side-1 (top), y = 0 (front,\n"
    "                          lower left) and x = side-1 (lower right), grey around it\n"
    "  atlas VOLUME OUT.png    every z slice (columns +x, rows +y) in a grid of\n"
    "                          ceil(sqrt(side)) columns, slice 0 top left, row by row;\n"
    "                          prints \"columns C rows R\"; unused cells grey\n"
    "  tile TEXTURE.png OUT.png\n"
    "                          the texture repeated 2 x 2, to look for seams\n"
    "  vdb VOLUME OUT.vdb      OpenVDB file for Blender and Houdini: grid \"color\" (linear\n"
    "                          Rec.709) and grid \"density\" (1), the cube on [-1, 1]^3\n"
    "  html VOLUME OUT.html [--max-side N]\n"
    "                          one self-contained page (WebGL2) to orbit the solid, as a\n"
    "                          cube or carved into a sphere, torus or vase, and cut it\n"
    "                          from either side along each axis and with an oblique\n"
    "                          plane; with --max-side, a volume of side above N goes in\n"
    "                          as a copy reduced by a box filter to side N or less\n"
    "  --version               print the version and exit\n"
    "\n"
    "Grey is the byte 128 in all three channels. Every check of a volume file\n"
    "(magic, version, name field, marker byte, side, channel count, byte size,\n"
    "file length) is made before its voxels are read; its reserved bytes are not\n"
    "looked at. Only regular files are read.\n"
    "Exit status: 0 on success, 1 on a usage error or any failure, with one line\n"
    "on standard error naming the file and what is wrong.\n";

// Bytes a command holds per voxel of its volume at its peak, beyond the
// volume's own 3: the preview or page being made and its encoding, or the
// OpenVDB grids (a Vec3f and a float per voxel) and their encoded stream.
static int64_t commandBytesPerVoxel(const std::string& command)
{
    if (command == "vdb")
        return 3 + 32;
    if (command == "atlas" || command == "html")
        return 3 + 12;
    if (command == "slices" || command == "cube")
        return 3 + 3;
    return 3;
}

// A volume command whose voxels would not fit this process is refused
// from the header alone, before anything large is made: a sparse file of a
// few kilobytes on disk may hold a side-1290 volume (6.4 GB of voxels).
// A header that fails its checks is left to the command, which says why.
static Outcome checkVolumeMemory(const std::string& command, const char* path)
{
    const VolumeCheck header = checkVolumeFile(path);
    if (header.fault != VolumeFault::none)
        return success();
    const int64_t n = header.side;
    // The OpenVDB output's own worker threads and their stacks come on top
    // (a 128^3 volume: refused below 186 MB of address space, failing to
    // start a worker below 196 MB without this).
    const int64_t threads = command == "vdb" ? int64_t{16} << 20 : 0;
    const int64_t needed = kBaseRunBytes + threads + n * n * n * commandBytesPerVoxel(command);
    const std::string refusal = memoryRefusal(needed, "volume side " + std::to_string(n), memoryBudget(0));
    if (!refusal.empty())
        return failure(std::string(path) + ": " + command + " " + refusal);
    return success();
}

static Outcome runInfo(const char* path)
{
    Volume volume;
    Outcome outcome = checkVolumeMemory("info", path);
    if (outcome.ok)
        outcome = loadVolume(path, volume);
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

// The headers need only the side, so the voxels are checked by length and
// not read: a volume too large for memory still gets its headers.
static Outcome runHeaders(const char* path)
{
    const VolumeCheck check = checkVolumeFile(path);
    if (check.fault != VolumeFault::none)
        return failure(std::string(path) + ": " + describeVolumeCheck(check));
    const Outcome outcome = writeSideCarHeaders(path, check.side);
    if (outcome.ok)
        std::printf("wrote %s.nhdr\nwrote %s.mhd\n", path, path);
    return outcome;
}

// A preview's output that can never be written, or that is the input file
// itself (by any name), is refused before anything is read.
static Outcome checkPreviewOutput(const char* input, const char* out)
{
    const std::string problem = outputPathProblem(out);
    if (!problem.empty())
        return failure(std::string(out) + ": cannot write: " + problem);
    if (sameFile(input, out))
        return failure(std::string(out) + ": cannot write: it is the input " + input + " itself");
    return success();
}

static Outcome tooLarge(const char* out, int64_t width, int64_t height)
{
    return failure(std::string(out) + ": a " + std::to_string(width) + " x " + std::to_string(height) +
                   " preview is too large for a PNG file");
}

// Width and height of a preview in pixels.
struct PreviewSize {
    int64_t width = 0;
    int64_t height = 0;
};

static PreviewSize slicesSize(int32_t n) { return {3 * static_cast<int64_t>(n) + 2 * kSliceGap, n}; }
static PreviewSize cubeSize(int32_t n) { return {cubeWidth(n), 2 * static_cast<int64_t>(n)}; }
static PreviewSize atlasSize(int32_t n)
{
    return {static_cast<int64_t>(atlasColumns(n)) * n, static_cast<int64_t>(atlasRows(n)) * n};
}

static Outcome checkPreviewSize(const char* out, PreviewSize size)
{
    if (!fitsPngEncoder(size.width, size.height))
        return tooLarge(out, size.width, size.height);
    return success();
}

// Reads the volume of a preview. checkSide makes the checks that follow
// from the side (the preview's size, the slice index); they are made from
// the header first, so a preview that cannot be made is refused before the
// voxels are read, and again on the volume read, in case the file changed.
template <typename CheckSide>
static Outcome loadPreviewVolume(const char* command, const char* path, CheckSide checkSide, Volume& volume)
{
    const VolumeCheck header = checkVolumeFile(path);
    if (header.fault != VolumeFault::none)
        return failure(std::string(path) + ": " + describeVolumeCheck(header));
    Outcome outcome = checkSide(header.side);
    if (outcome.ok)
        outcome = checkVolumeMemory(command, path);
    if (outcome.ok)
        outcome = loadVolume(path, volume);
    if (outcome.ok)
        outcome = checkSide(volume.side);
    return outcome;
}

// Renders a preview of the given size and writes it. Only once the file is
// written are note (a line of its own, or empty) and "wrote ..." printed.
// A preview is about as large as the volume, so memory for it may run out
// even after the volume was read.
template <typename Render>
static Outcome makePreview(const char* out, PreviewSize size, Render render, const std::string& note)
{
    RgbImage image;
    try {
        image = render();
    } catch (const std::bad_alloc&) {
        return failure(std::string(out) + ": out of memory for a " + std::to_string(size.width) + " x " +
                       std::to_string(size.height) + " preview");
    }
    Outcome outcome = writePng(out, image);
    if (outcome.ok)
        std::printf("%swrote %s (%d x %d)\n", note.c_str(), out, image.width, image.height);
    return outcome;
}

// K of --at: decimal digits, optionally after one '-', and nothing else (no
// blanks, no '+'). Past 32 bits the value stops growing: it is outside
// every volume either way.
static bool parseIndex(const char* text, int64_t& k)
{
    const bool negative = text[0] == '-';
    const char* digit = negative ? text + 1 : text;
    if (*digit == '\0')
        return false;
    int64_t v = 0;
    for (; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        if (v <= INT32_MAX)
            v = 10 * v + (*digit - '0');
    }
    k = negative ? -v : v;
    return true;
}

static Outcome runSlices(const char* path, const char* out, const char* atText)
{
    if (const Outcome refused = checkPreviewOutput(path, out); !refused.ok)
        return refused;
    int64_t k = 0;
    if (atText && !parseIndex(atText, k))
        return failure(std::string(path) + ": --at " + atText + " is not a decimal integer");
    const auto checkSide = [&](int32_t n) {
        if (!atText)
            k = n / 2;
        else if (k < 0 || k >= n)
            return failure(std::string(path) + ": --at " + atText + " is outside 0.." + std::to_string(n - 1));
        return checkPreviewSize(out, slicesSize(n));
    };
    Volume volume;
    const Outcome outcome = loadPreviewVolume("slices", path, checkSide, volume);
    if (!outcome.ok)
        return outcome;
    const int32_t index = static_cast<int32_t>(k);
    return makePreview(out, slicesSize(volume.side), [&] { return renderSlices(volume, index); },
                       "slices x = y = z = " + std::to_string(index) + "\n");
}

static Outcome runCube(const char* path, const char* out)
{
    if (const Outcome refused = checkPreviewOutput(path, out); !refused.ok)
        return refused;
    Volume volume;
    const auto checkSide = [&](int32_t n) { return checkPreviewSize(out, cubeSize(n)); };
    const Outcome outcome = loadPreviewVolume("cube", path, checkSide, volume);
    if (!outcome.ok)
        return outcome;
    return makePreview(out, cubeSize(volume.side), [&] { return renderCube(volume); }, "");
}

static Outcome runAtlas(const char* path, const char* out)
{
    if (const Outcome refused = checkPreviewOutput(path, out); !refused.ok)
        return refused;
    Volume volume;
    const auto checkSide = [&](int32_t n) { return checkPreviewSize(out, atlasSize(n)); };
    const Outcome outcome = loadPreviewVolume("atlas", path, checkSide, volume);
    if (!outcome.ok)
        return outcome;
    const int32_t n = volume.side;
    return makePreview(out, atlasSize(n), [&] { return renderAtlas(volume); },
                       "columns " + std::to_string(atlasColumns(n)) + " rows " + std::to_string(atlasRows(n)) + "\n");
}

static Outcome runTile(const char* path, const char* out)
{
    if (const Outcome refused = checkPreviewOutput(path, out); !refused.ok)
        return refused;
    // The size from the header first, so that a tile too large for a PNG
    // file is refused before a pixel is decoded (a few bytes may declare
    // gigabytes).
    const ImageLoad probe = probeImage(path);
    if (probe.fault != ImageFault::none)
        return failure(std::string(path) + ": " + describeImageLoad(probe));
    if (const Outcome refused = checkPreviewSize(out, {2 * int64_t{probe.width}, 2 * int64_t{probe.height}});
        !refused.ok)
        return refused;
    RgbImage image;
    Outcome outcome = loadImage(path, image);
    if (!outcome.ok)
        return outcome;
    const PreviewSize size{2 * static_cast<int64_t>(image.width), 2 * static_cast<int64_t>(image.height)};
    outcome = checkPreviewSize(out, size);
    if (!outcome.ok)
        return outcome;
    return makePreview(out, size, [&] { return tileImage(image); }, "");
}

static int usageError()
{
    std::fputs(kUsage, stderr);
    return 1;
}

// Runs the subcommand of the command line into outcome; false when the
// command line is not one of the usage text.
static bool runCommand(int argc, char** argv, Outcome& outcome)
{
    const std::string command = argv[1];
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
    else if (command == "vdb" && argc == 4) {
        outcome = checkPreviewOutput(argv[2], argv[3]);
        if (outcome.ok)
            outcome = checkVolumeMemory(command, argv[2]);
        if (outcome.ok)
            outcome = runVdb(argv[2], argv[3]);
    } else if (command == "html" && (argc == 4 || (argc == 6 && std::strcmp(argv[4], "--max-side") == 0))) {
        int64_t maxSide = 0;
        if (argc == 6 && (!parseIndex(argv[5], maxSide) || maxSide < 1))
            outcome = failure(std::string(argv[2]) + ": --max-side " + argv[5] + " is not a whole number from 1 up");
        else
            outcome = checkPreviewOutput(argv[2], argv[3]);
        if (outcome.ok)
            outcome = checkVolumeMemory(command, argv[2]);
        if (outcome.ok)
            outcome = runHtml(argv[2], argv[3], static_cast<int32_t>(std::min<int64_t>(maxSide, INT32_MAX)));
    }
    else
        return false;
    return true;
}

// Standard output is buffered, so a failed write (a full disk, say) may
// show only when it is flushed; either way the report is lost, and the run
// has failed.
static int finishStandardOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("weavetool: standard output: write error\n", stderr);
        return 1;
    }
    return 0;
}

// What ran out, for the one line of a run that could not go on.
static std::string exhaustion(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::system_error& e) {
        // std::thread's refusal: no memory for a stack, or no thread left.
        return std::string("cannot start a thread, out of memory or threads (") + e.what() + ")";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown failure";
}

// The libraries of the OpenVDB output start threads of their own as they
// are loaded, before main, and one that cannot gets no chance to be
// caught; so do exceptions that leave their threads. The last resort
// still says so in one line and keeps the status of any failure. Nothing
// is written before main, and every output is replaced only as a whole,
// so an earlier output is kept.
[[noreturn]] static void endWithOneLine()
{
    const std::exception_ptr error = std::current_exception();
    const std::string line = "weavetool: " + (error ? exhaustion(error) : std::string("internal failure")) + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // nothing left to report it to
    }
    ::_exit(1);
}

static void installLastResort(int, char**, char**) { std::set_terminate(endWithOneLine); }

// Runs before the shared libraries' own initialisation.
__attribute__((section(".preinit_array"), used)) static void (*const kLastResort)(int, char**, char**) =
    installLastResort;

int main(int argc, char** argv)
{
    keepHeapsFew();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return finishStandardOutput();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("weavetool " WEAVE_VERSION "\n", stdout);
        return finishStandardOutput();
    }
    if (argc < 3)
        return usageError();
    Outcome outcome;
    try {
        if (!runCommand(argc, argv, outcome))
            return usageError();
    } catch (const std::bad_alloc&) {
        // The large allocations report their own sizes; this is for the
        // small ones, so that running out of memory is still one line.
        outcome = failure(std::string(argv[2]) + ": out of memory");
    } catch (const std::system_error&) {
        outcome = failure(std::string(argv[2]) + ": " + exhaustion(std::current_exception()));
    }
    if (!outcome.ok) {
        std::fprintf(stderr, "weavetool: %s\n", outcome.message.c_str());
        return 1;
    }
    return finishStandardOutput();
}
