// weave: plane and solid textures grown from example images, called from
// code. A run here is the run of the sheetweave or solidweave program on
// buffers instead of files and without questions: the same exemplar, sizes,
// iteration counts, seed and mode give the bytes the program writes.
//
//     weave::Image exemplar, texture;
//     weave::loadImage("brick.png", exemplar);
//     weave::Options options;
//     options.seed = 7;
//     weave::Result r = weave::synthesizePlane(weave::viewOf(exemplar), 256, 256, options, texture);
//     if (!r.ok()) std::cerr << r.message << "\n";
//
// Layouts:
//   Image      row-major, row 0 on top, 3 bytes per pixel (red, green,
//              blue), no padding: pixel (x, y) at rgb[3 * (x + width * y)].
//   ImageView  any 8-bit buffer: pixel (x, y) at pixels + y * rowBytes +
//              x * channels, channels 3 (RGB) or 4 (RGBA; alpha is ignored,
//              as the programs' decoder drops it).
//   Volume     side^3 voxels, x fastest, then y, then z: voxel (x, y, z) at
//              rgb[3 * (x + side * (y + side * z))], the order of the VOLU
//              file's payload. On a slice x = K the x exemplar lies with its
//              columns along +y and its rows along +z; y = K: columns along
//              +z, rows along +x; z = K: columns along +x, rows along +y.
//
// Errors are values: every function returns a Result and throws nothing of
// its own. The one exception that leaves a run is one thrown by the
// caller's progress callback, raised again once the run has stopped.
//
// One run at a time per process (a run seeds and draws from the C library's
// random generator and sets the OpenMP thread count of its thread): runs
// started on several threads wait for each other, and one started from a
// progress callback is refused. Within a run the work is shared by OpenMP
// threads as in the programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace weave {

// What went wrong, if anything; message is one line naming it (the
// programs' wording where they have one).
enum class Status {
    ok,
    invalidArgument, // a size, count, seed, thread count or buffer the run cannot take
    cannotRead,      // a file missing, unreadable or not in its format
    cannotWrite,     // a file that could not be replaced
    outOfMemory,     // the run does not fit this process's memory
    stopped,         // the progress callback asked the run to stop
};

struct Result {
    Status status = Status::ok;
    std::string message;
    bool ok() const { return status == Status::ok; }
};

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb; // 3 * width * height bytes
};

struct ImageView {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 3; // 3 or 4
    size_t rowBytes = 0;  // 0: width * channels
};

// A view of all of image.
ImageView viewOf(const Image& image);

struct Volume {
    int32_t side = 0;
    std::vector<uint8_t> rgb; // 3 * side^3 bytes
};

// What a run is doing when it calls the progress callback:
//   level      the head of a pass over a level (iteration 0), its state
//              before its first iteration: the random start at level 0, the
//              upsampled coarser level at levels 1 and 2;
//   search     the search step of an iteration, fraction of its elements matched;
//   optimize   the optimisation step of an iteration, fraction recomputed;
//   iteration  an iteration has finished (fraction: iterations done at the
//              level over its count).
enum class Stage { level, search, optimize, iteration };

struct Progress {
    int level = 0;          // 0 (coarsest, a quarter of the size) .. 2 (finest)
    int32_t iteration = 0;  // 1 .. count of the iteration at this level; 0 before the first
    Stage stage = Stage::level;
    double fraction = 0.0;  // 0 .. 1, see Stage
    // With Options::intermediate, at the stages level and iteration: the
    // level's state as the program would write it (its own size: a quarter
    // and a half of the final one at levels 0 and 1). Null otherwise, and
    // valid only during the call. Saving it (savePng, saveVolume) at every
    // such call is the programs' rewrite of their output file.
    const Image* image = nullptr;   // plane runs
    const Volume* volume = nullptr; // solid runs
};

enum class Reply { carryOn, stop };

// Called on the thread that started the run: at every stage level and
// iteration, and during a step at its start, about once per percent and at
// its end. Reply::stop (or an exception) ends the run soon: a search in
// progress skips its remaining rows, an optimisation step runs to its end.
// The run then returns Status::stopped (or raises the exception again).
using ProgressCallback = std::function<Reply(const Progress&)>;

struct Options {
    // Iterations at levels 0, 1, 2 (num_iter_0 .. num_iter_2), each >= 0.
    std::array<int32_t, 3> iterations = {3, 3, 3};
    // The random start's seed (the programs' --seed); unset: the calendar
    // time in seconds, as the programs without --seed.
    std::optional<uint32_t> seed;
    // OpenMP threads of the run (--threads), 1 .. 1024; 0: the OpenMP
    // default. The bytes do not depend on it.
    int32_t threads = 0;
    bool sharp = false; // the sharp mode (--sharp)
    ProgressCallback progress;
    bool intermediate = false; // hand each level's state to progress (Progress::image, ::volume)
    // Write the programs' progress and timing lines to standard output.
    // While a run is silent, standard output (std::cout) is held for the
    // whole process.
    bool console = false;
};

// A plane texture of width x height grown from exemplar, as sheetweave
// [--sharp] [--seed] [--threads] exemplar.png width height out.png i0 i1 i2
// writes it. exemplar: at least 25 x 25 (its coarsest level must hold a 7x7
// window). texture is replaced on success and left empty otherwise.
Result synthesizePlane(const ImageView& exemplar, int32_t width, int32_t height, const Options& options,
                       Image& texture);

// A solid texture of side^3 voxels (side 1 .. 1290) grown from the
// exemplars of axes x, y, z, as solidweave writes it (its payload).
// solid is replaced on success and left empty otherwise.
Result synthesizeSolid(const std::array<ImageView, 3>& exemplars, int32_t side, const Options& options,
                       Volume& solid);

// Decodes an image file (any format the programs read) as 8-bit RGB.
Result loadImage(const std::string& path, Image& image);

// Writes image as the 8-bit RGB PNG sheetweave writes for the same pixels,
// replacing path as a whole.
Result savePng(const std::string& path, const Image& image);

// Reads a VOLU file, checked as weavetool checks it.
Result loadVolume(const std::string& path, Volume& volume);

// Writes volume as the VOLU file solidweave writes for the same voxels (its
// name field holds path), replacing path as a whole.
Result saveVolume(const std::string& path, const Volume& volume);

// The project's version, e.g. "1.0.0".
const char* version();

} // namespace weave
