// The weave library's run machinery, shared by its plane and solid runs:
// what a run holds of the process while it lasts (one run at a time, the
// console, the thread count, the step watcher), how the progress callback
// is called and how its stop reaches the steps, and the conversions
// between the public buffers and the programs' grids. Layouts of the public
// records: include/weave/weave.h; of the grids: foundation/grids/grids.h and
// solidweave/solidweave.h.
#pragma once

#include "weave/weave.h"

#include "grids.h"
#include "solidweave.h"

#include <exception>
#include <mutex>
#include <streambuf>
#include <type_traits>

namespace weave {

// ---- run_session.cpp ----

// A run's hold on the process, from its start to its end: the process-wide
// run lock, standard output held (unless options.console), the calling
// thread's OpenMP thread count (options.threads), the step watcher of the
// calling thread and a cleared stop request. All of it is given back when
// the session goes, also while an exception passes.
struct RunSession {
    RunSession(const Options& options);
    ~RunSession();
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    const Options& options;
    std::unique_lock<std::mutex> lock;
    std::streambuf* heldOutput = nullptr; // std::cout's own buffer while the run is silent
    int savedThreads = 0;

    // Where the run is: updated at every level watch.
    int level = 0;
    int32_t iteration = 0; // iterations finished at level
    bool started = false;  // the first level watch has come
    int32_t lastPercent[2] = {-1, -1}; // of the running search and optimisation step

    bool stopRequested = false;
    std::exception_ptr callbackFailure; // what the callback threw
};

// Calls the callback with progress (nothing without one); a stop reply or
// an exception it throws asks the steps to stop (step_watch.h) and is kept
// in the session.
void deliverProgress(RunSession& session, const Progress& progress);

// The level watch of a run: records where the run is, tells the callback
// (stage level at iteration 0, else iteration), and with intermediate
// results hands it the level's state, converted by toPublic. False once a
// stop is asked for.
template <typename Level, typename Public>
bool watchLevel(RunSession& session, int level, int32_t iteration, const Level& state,
                Public (*toPublic)(const Level&));

// After the run: the callback's exception raised again, else stopped, or
// ok with the finest level converted into result.
Result finishRun(RunSession& session);
template <typename Level, typename Public>
Result finishRun(RunSession& session, const Level& finest, Public (*toPublic)(const Level&), Public& result)
{
    const Result finished = finishRun(session);
    if (finished.ok())
        result = toPublic(finest);
    return finished;
}

// The synthesis mode that Options::sharp chooses.
inline SynthesisMode modeOf(const Options& options)
{
    return options.sharp ? SynthesisMode::sharp : SynthesisMode::standard;
}

// Options common to both runs: iteration counts and thread count in range,
// and no run already going on the calling thread.
Result checkOptions(const Options& options);

// The seed of the run: options.seed, else the calendar time in seconds
// (the programs' rule).
uint32_t runSeed(const Options& options);

// The view names a buffer of at least 1x1 pixels of 3 or 4 channels whose
// rows fit rowBytes; what names the buffer in the message ("exemplar").
Result checkView(const ImageView& view, const char* what);

// The view's pixels as grid colours, byte / 255.0 per channel as the
// exemplar loader makes them, alpha dropped. The view passed checkView.
void readView(const ImageView& view, PlaneGrid<Color3>& grid);
void readView(const ImageView& view, PlaneGrid<SynthTexel>& grid);

// Colours to bytes as the programs' writers make them (colorByte).
Image imageOf(const PlaneGrid<SynthTexel>& grid);
Volume volumeOf(const VolumeGrid& volume);

// Status outOfMemory with the message for a run that ran out of memory.
Result outOfMemory();

template <typename Level, typename Public>
bool watchLevel(RunSession& session, int level, int32_t iteration, const Level& state,
                Public (*toPublic)(const Level&))
{
    session.level = level;
    session.iteration = iteration;
    session.started = true;
    if (!session.options.progress || session.stopRequested)
        return !session.stopRequested;
    Progress progress;
    progress.level = level;
    progress.iteration = iteration;
    progress.stage = iteration == 0 ? Stage::level : Stage::iteration;
    const int32_t count = session.options.iterations[level];
    progress.fraction = iteration == 0 || count == 0 ? 0.0 : static_cast<double>(iteration) / count;
    Public converted;
    if (session.options.intermediate) {
        converted = toPublic(state);
        if constexpr (std::is_same_v<Public, Image>)
            progress.image = &converted;
        else
            progress.volume = &converted;
    }
    deliverProgress(session, progress);
    return !session.stopRequested;
}

} // namespace weave
