// What a caller that runs a synthesis inside its own process (the weave
// library) learns while it runs, and how it ends a run early. The programs
// set none of it: without a watcher nothing is called, and without a stop
// every step does all its work.
//
// Progress: reportProgress (console.h) passes every count of a step's
// progress line to the watcher of the thread that counts it. Only the
// thread that set a watcher is watched, so the watcher runs on the caller's
// own thread (the first of each step's team), between the elements it
// computes.
//
// Stopping: once stopSteps is called, the searches skip the windows they
// have not yet matched (the search takes most of an iteration's time), an
// optimisation step in progress runs to its end, and the level loop's watch
// (LevelWatch) then ends the run; what the run computed after the stop is
// not used.
#pragma once

#include <cstdint>
#include <functional>

// Called with the progress line's label ("searching...", "optimizing..."),
// the elements finished so far and the step's total.
using StepWatcher = void (*)(void* context, const char* label, int32_t finished, int32_t total);

// Sets (or, with a null watcher, clears) the watcher of the calling thread.
void watchStepsOnThisThread(StepWatcher watcher, void* context);

// Passes one count of a progress line to the calling thread's watcher, if
// it has one.
void noteStepProgress(const char* label, int32_t finished, int32_t total);

// Asks the steps to skip their remaining work (stop true) or to do all of
// it again (false, before the next run).
void stopSteps(bool stop);
bool stepsStopping();

// Called by a driver's level loop at the head of every pass over a level
// (iteration 0) and after each of its iterations, with the level's state;
// returning false ends the run there.
template <typename Level>
using LevelWatch = std::function<bool(int level, int32_t iteration, const Level& state)>;
