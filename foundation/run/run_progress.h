// The progress of a whole run (--progress): where it is (level, iteration,
// pass, step), how much of its work is done and how long it has to go. It
// listens where the weave library's progress callback listens: the steps'
// progress lines of the driver's thread (step_watch.h) and the level loop's
// watch at the head of every pass and after every iteration.
//
// On a terminal it keeps one line that rewrites itself; otherwise it writes
// plain lines, each stamped with the local date and time: one at the head
// of every pass over a level, one after every iteration, one at least every
// kPlainLineIntervalMs while a step runs, and one at the end.
//
// The work of a level is its element count (a finer plane level holds 4x
// the texels of the one below, a solid's 8x the voxels) times its search
// and step passes per iteration. The time left is the work left at the
// rate of the run so far, moved towards the rate of the level in progress
// as far as the level is done.
#pragma once

#include "step_watch.h"

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

// The share of a pass's time that its search takes; the optimisation step
// takes the rest. (Both programs spend about three quarters of an iteration
// searching.)
inline constexpr double kSearchShare = 0.75;

// The longest gap between two plain lines while a step runs.
inline constexpr int64_t kPlainLineIntervalMs = 10000;

// The shortest gap between two redraws of the terminal line.
inline constexpr int64_t kRedrawIntervalMs = 100;

// What the run will do, as the driver knows it before its level loop.
struct ProgressPlan {
    int64_t elements[3] = {0, 0, 0}; // texels or voxels of levels 0, 1, 2
    int32_t passes[3] = {1, 1, 1};   // search and step passes per iteration
    // The driver's iteration counts; an interactive run's answers land
    // there, so the text reads them as they come.
    const int32_t* iterations = nullptr;
    bool interactive = false; // no overall share nor time left: the user decides the length
    bool searchToMoveUp = false; // one more search of a level before moving to the next (--sharp)
    // A step that begins with no search before it in its pass begins a pass
    // of its own, all of it the step's (the sharp solid: its passes search
    // only at the coarse levels' first, if at all).
    bool stepPasses = false;
};

// What one progress text says.
struct ProgressFigures {
    int level = -1;            // 0 .. 2; -1 before the first pass (the sharp plane's levels below)
    int32_t iteration = 0;     // 1 .. iterations while one runs, 0 at the head of a pass
    int32_t iterations = 0;    // at this level; below 1 while not known
    bool iterationDone = false; // the iteration has just finished
    bool movingUp = false;     // the search that carries the level's matches up
    int32_t pass = 0, passes = 1; // of the iteration; the text names them when passes > 1
    const char* step = nullptr; // "searching", "optimizing", or none
    int32_t stepPercent = 0;
    int32_t overallPercent = -1; // -1: not known
    int64_t elapsedMs = 0;
    int64_t remainingMs = -1; // -1: not known
    bool finished = false;    // the run is complete: the text is its total time
};

// " 42% | 0:14 elapsed, 1:42 left | level 2 of 3, iteration 3 of 5, pass
// 2/4, searching 37%"; the parts not known are left out. A finished run:
// "done in 1:29 (89.3 s)".
std::string progressText(const ProgressFigures& figures);

// A plain line: wall as "YYYY-MM-DD HH:MM:SS" in local time, a blank, the
// text, "\n".
std::string plainProgressLine(std::time_t wall, const ProgressFigures& figures);

// m:ss, or h:mm:ss from an hour.
std::string clockText(int64_t milliseconds);

// A run's progress while it goes.
struct RunProgress {
    ProgressPlan plan;
    bool terminal = false;
    std::ostream* out = nullptr; // where plain lines go
    int64_t startMs = 0;
    std::time_t startWall = 0;
    // Where the run is.
    int level = -1;
    int32_t iterationsDone = 0; // at level
    int32_t pass = 0;           // passes begun in the running iteration (or move up)
    double searched = 0.0, optimized = 0.0; // fractions of the running pass
    bool stepOnly = false;      // the running pass has no search (ProgressPlan::stepPasses)
    const char* step = nullptr;
    int32_t stepPercent = 0;
    // The head of the pass over the level: its time and the work done by then.
    int64_t levelStartMs = 0;
    double levelStartWork = 0.0;
    // When something was last written.
    int64_t lastDrawMs = -1;
    int64_t lastLineMs = 0;
};

// Starts the progress of a run at nowMs (wall: the same moment on the
// calendar clock). terminal chooses the rewritten line over plain lines to out.
void startRunProgress(RunProgress& progress, const ProgressPlan& plan, bool terminal, std::ostream& out,
                      int64_t nowMs, std::time_t wall);

// The level watch: iteration 0 at the head of a pass, else iterations done.
void noteProgressLevel(RunProgress& progress, int level, int32_t iteration, int64_t nowMs);

// The step watch (StepWatcher's arguments).
void noteProgressStep(RunProgress& progress, const char* label, int32_t finished, int32_t total, int64_t nowMs);

// The end of the run: a complete run's total time, else only the end of the
// terminal line.
void finishRunProgress(RunProgress& progress, int64_t nowMs);

// Work done over all work, 0 .. 1; -1 for an interactive run.
double overallFraction(const RunProgress& progress);

// The figures of the moment nowMs.
ProgressFigures progressFigures(const RunProgress& progress, int64_t nowMs);

// For a program: progress to standard output, on a terminal when standard
// output is one, listening on the calling thread's steps. finish also stops
// the listening.
void showRunProgress(RunProgress& progress, const ProgressPlan& plan);
void noteShownLevel(RunProgress& progress, int level, int32_t iteration);
void finishShownProgress(RunProgress& progress);

// The level watch of a shown progress; it never ends the run.
template <typename Level>
LevelWatch<Level> progressWatch(RunProgress& progress)
{
    return [&progress](int level, int32_t iteration, const Level&) {
        noteShownLevel(progress, level, iteration);
        return true;
    };
}
