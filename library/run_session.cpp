// A run's hold on the process, the progress callback and its stop, the
// checks both runs make and the conversions between buffers and grids.
#include "run_session.h"

#include "byte_conversion.h"
#include "command_line.h"
#include "step_watch.h"

#include <omp.h>

#include <cstring>
#include <iostream>
#include <string>

namespace weave {

namespace {

// One mutex serves the whole process. A session's lock member holds it from construction to
// destruction, so a run started on a second thread waits in the RunSession constructor until the
// first has given everything back.
std::mutex gRunLock;
// The calling thread holds the run lock: a run started from its progress
// callback is refused instead of waiting for itself.
thread_local bool tInRun = false;

// Standard output of a silent run goes here and nowhere.
struct DiscardBuffer : std::streambuf {
    // Both overrides report success. An end-of-file result or a short count would make std::cout
    // set its badbit.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
DiscardBuffer gDiscard;

// The steps' progress lines, as the calling thread makes, counts and ends
// them: one call of the callback per percent of each step.
void onStepProgress(void* context, const char* label, int32_t finished, int32_t total)
{
    RunSession& session = *static_cast<RunSession*>(context);
    // After a stop the remaining reports are dropped. A total of 0 would divide by zero below.
    if (session.stopRequested || total <= 0)
        return;
    const Stage stage = std::strcmp(label, "searching...") == 0 ? Stage::search : Stage::optimize;
    // Search and optimisation keep separate last percents, so reports of the two steps that arrive
    // interleaved do not suppress each other.
    int32_t& last = session.lastPercent[stage == Stage::search ? 0 : 1];
    // Going back to -1 lets the new step's 0 percent pass the comparison below.
    if (finished == 0) // a new step
        last = -1;
    // The product is taken in 64 bits because finished * 100 leaves int32_t above 21,474,836. The
    // division rounds down: with a total of 1000, finished 10 to 19 all give 1, so only the first
    // of them reaches the callback.
    const int32_t percent = static_cast<int32_t>(int64_t{finished} * 100 / total);
    if (percent <= last)
        return;
    last = percent;
    Progress progress;
    progress.level = session.level;
    // Before the first pass (the sharp plane's levels below the pyramid)
    // iteration 0; the search that ends a level (the sharp mode's move up)
    // belongs to its last iteration.
    const int32_t count = session.options.iterations[session.level];
    // With a count of 4, steps that run after 0 finished iterations report iteration 1 and those
    // after 3 report 4. The search after the fourth also reports 4, not 5.
    progress.iteration = !session.started ? 0 : session.iteration < count ? session.iteration + 1 : session.iteration;
    progress.stage = stage;
    progress.fraction = static_cast<double>(finished) / total;
    deliverProgress(session, progress);
}

} // namespace

// The lock is taken in the initialiser list, before the body changes anything process-wide.
// options is kept as a reference, so the caller's Options must outlive the session.
RunSession::RunSession(const Options& runOptions) : options(runOptions), lock(gRunLock)
{
    // rdbuf returns the buffer it replaces. With options.console heldOutput stays null, which
    // tells the destructor to leave std::cout alone.
    if (!options.console)
        heldOutput = std::cout.rdbuf(&gDiscard);
    // Read before the count is changed, since the destructor restores this value even when
    // options.threads is 0.
    savedThreads = omp_get_max_threads();
    if (options.threads > 0)
        omp_set_num_threads(options.threads);
    stopSteps(false);
    watchStepsOnThisThread(onStepProgress, this);
    tInRun = true;
}

// The body runs before the members are destroyed, so the lock is released last and a waiting run
// starts only once output, thread count and watcher are restored.
RunSession::~RunSession()
{
    tInRun = false;
    watchStepsOnThisThread(nullptr, nullptr);
    stopSteps(false);
    omp_set_num_threads(savedThreads);
    if (heldOutput)
        std::cout.rdbuf(heldOutput);
}

void deliverProgress(RunSession& session, const Progress& progress)
{
    // Once a stop is recorded the callback is not called again, though steps may still report
    // while they wind down.
    if (!session.options.progress || session.stopRequested)
        return;
    try {
        if (session.options.progress(progress) == Reply::carryOn)
            return;
    } catch (...) {
        // The exception is held here instead of unwinding through the step that reported progress;
        // finishRun raises it again on the calling thread.
        session.callbackFailure = std::current_exception();
    }
    // Reached by a reply other than carryOn and by an exception alike. The flag silences this
    // session, and stopSteps carries the request to the steps.
    session.stopRequested = true;
    stopSteps(true);
}

Result finishRun(RunSession& session)
{
    // Tested first because an exception also sets stopRequested; in the other order it would be
    // lost behind a stopped result.
    if (session.callbackFailure)
        std::rethrow_exception(session.callbackFailure);
    if (session.stopRequested)
        return {Status::stopped, "the run was stopped by its progress callback"};
    return {};
}

Result checkOptions(const Options& options)
{
    // This must be asked before a RunSession is built: its constructor would lock a mutex that
    // this thread already owns.
    if (tInRun)
        return {Status::invalidArgument, "a run cannot be started from the progress callback of another"};
    for (int level = 0; level < 3; ++level)
        if (options.iterations[level] < 0)
            return {Status::invalidArgument, "iterations[" + std::to_string(level) + "] must be at least 0, not " +
                                                 std::to_string(options.iterations[level])};
    if (options.threads < 0 || options.threads > kLargestThreadCount)
        return {Status::invalidArgument, "threads must be 0 (the OpenMP default) or 1 to " +
                                             std::to_string(kLargestThreadCount) + ", not " +
                                             std::to_string(options.threads)};
    // With threads at 0 the session keeps the default count, so that count has to meet the same
    // limit.
    if (options.threads == 0 && omp_get_max_threads() > kLargestThreadCount)
        return {Status::invalidArgument, "the default thread count (OMP_NUM_THREADS) asks for more than " +
                                             std::to_string(kLargestThreadCount) + " threads; give threads"};
    return {};
}

uint32_t runSeed(const Options& options)
{
    CommandLineOptions line;
    // The flag keeps an explicit seed of 0 distinct from no seed, as both pass 0 in line.seed.
    line.seedGiven = options.seed.has_value();
    line.seed = options.seed.value_or(0);
    return chooseSeed(line);
}

Result checkView(const ImageView& view, const char* what)
{
    const std::string name = what;
    if (!view.pixels)
        return {Status::invalidArgument, name + " has no pixels (a null buffer)"};
    if (view.width < 1 || view.height < 1)
        return {Status::invalidArgument, name + " size " + std::to_string(view.width) + "x" +
                                             std::to_string(view.height) + " refused: width and height must be at least 1"};
    if (view.channels != 3 && view.channels != 4)
        return {Status::invalidArgument,
                name + " has " + std::to_string(view.channels) + " channels; 3 (RGB) or 4 (RGBA) are taken"};
    // Width and channels are known to be positive here, so the cast and product are sound. A
    // rowBytes of 0 means rows without padding. For 100 RGBA pixels 400 is accepted and 399
    // refused.
    if (view.rowBytes != 0 && view.rowBytes < static_cast<size_t>(view.width) * view.channels)
        return {Status::invalidArgument, name + " rows of " + std::to_string(view.rowBytes) +
                                             " bytes cannot hold " + std::to_string(view.width) + " pixels of " +
                                             std::to_string(view.channels) + " bytes"};
    return {};
}

template <typename E>
static void readViewInto(const ImageView& view, PlaneGrid<E>& grid)
{
    const size_t rowBytes = view.rowBytes ? view.rowBytes : static_cast<size_t>(view.width) * view.channels;
    initGrid(grid, view.width, view.height, E{});
    for (int32_t y = 0; y < view.height; ++y) {
        // Rows start rowBytes apart, which may include padding: 5 RGB pixels with rowBytes 16 put
        // the second row at byte 16, not 15.
        const uint8_t* row = view.pixels + rowBytes * static_cast<size_t>(y);
        for (int32_t x = 0; x < view.width; ++x) {
            // Stepping by channels passes over the fourth byte of RGBA pixels, which is never
            // read.
            const uint8_t* p = row + static_cast<size_t>(x) * view.channels;
            Color3& c = colorOf(grid.texels[x + static_cast<size_t>(view.width) * y]);
            c.r = p[0] / 255.0;
            c.g = p[1] / 255.0;
            c.b = p[2] / 255.0;
        }
    }
}

void readView(const ImageView& view, PlaneGrid<Color3>& grid) { readViewInto(view, grid); }
void readView(const ImageView& view, PlaneGrid<SynthTexel>& grid) { readViewInto(view, grid); }

static void colorBytes(const Color3& c, uint8_t* out)
{
    out[0] = colorByte(c.r);
    out[1] = colorByte(c.g);
    out[2] = colorByte(c.b);
}

// Texels are written in grid order, three bytes each without row padding: in a grid 4 wide, texel
// 9 (x 1, y 2) fills bytes 27 to 29.
Image imageOf(const PlaneGrid<SynthTexel>& grid)
{
    Image image;
    image.width = grid.width;
    image.height = grid.height;
    image.rgb.resize(3 * grid.texels.size());
    for (size_t i = 0; i < grid.texels.size(); ++i)
        colorBytes(grid.texels[i].color, &image.rgb[3 * i]);
    return image;
}

Volume volumeOf(const VolumeGrid& volume)
{
    Volume out;
    out.side = volume.side;
    out.rgb.resize(3 * volume.voxels.size());
    for (size_t i = 0; i < volume.voxels.size(); ++i)
        colorBytes(volume.voxels[i].color, &out.rgb[3 * i]);
    return out;
}

Result outOfMemory()
{
    return {Status::outOfMemory, "out of memory: the exemplars or the output of this run do not fit"};
}

// The view borrows the image's buffer, so it holds only while the image lives and its rgb is not
// reallocated. The row size of 0 matches the unpadded rows imageOf writes.
ImageView viewOf(const Image& image) { return {image.rgb.data(), image.width, image.height, 3, 0}; }

const char* version() { return WEAVE_VERSION; }

} // namespace weave
