// The run: command line, exemplar pyramid with its histograms and window
// sets, the output pyramid seeded with random exemplar colours, then the
// level loop from coarse to fine (search, optimise, write the image).
#include "sheetweave.h"

#include "command_line.h"
#include "console.h"
#include "run_checks.h"
#include "run_progress.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <utility>

PlaneSizeCheck checkOutputSize(int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return PlaneSizeCheck::outputNotPositive;
    if (int64_t{width} * int64_t{height} > INT32_MAX)
        return PlaneSizeCheck::outputTooLarge;
    if (!fitsPngEncoder(width, height))
        return PlaneSizeCheck::outputTooLargeForPng;
    return PlaneSizeCheck::ok;
}

PlaneSizeCheck checkExemplarSize(int32_t width, int32_t height)
{
    if (!exemplarHoldsWindows(width, height))
        return PlaneSizeCheck::exemplarTooSmall;
    return PlaneSizeCheck::ok;
}

void randomInitialize(const PlaneGrid<SynthTexel>& exemplar, PlaneGrid<SynthTexel>& output)
{
    for (int32_t y = 0; y < output.height; ++y) {
        for (int32_t x = 0; x < output.width; ++x) {
            const int32_t row = std::rand() % exemplar.height;
            const int32_t column = std::rand() % exemplar.width;
            output.texels[x + static_cast<size_t>(output.width) * y].color =
                exemplar.texels[column + static_cast<size_t>(exemplar.width) * row].color;
        }
    }
}

void upsampleNearest(const PlaneGrid<SynthTexel>& coarse, PlaneGrid<SynthTexel>& fine)
{
    for (int32_t y = 0; y < fine.height; ++y)
        for (int32_t x = 0; x < fine.width; ++x)
            fine.texels[x + static_cast<size_t>(fine.width) * y].color =
                coarse.texels[x / 2 + static_cast<size_t>(coarse.width) * (y / 2)].color;
}

void startPlaneSynthesis(PlaneSynthesis& run, int32_t width, int32_t height, uint32_t seed, SearchMethod method)
{
    downsampleGrid(run.exemplar[2], run.exemplar[1]);
    downsampleGrid(run.exemplar[1], run.exemplar[0]);
    for (int level = 0; level < 3; ++level) {
        run.red[level] = ColorHistogram{};
        run.green[level] = ColorHistogram{};
        run.blue[level] = ColorHistogram{};
        buildHistograms(run.exemplar[level], run.red[level], run.green[level], run.blue[level]);
    }
    // The sharp mode reads the exemplar levels' colours; its coherent
    // search reads the finest level without an index: there only its set
    // is built.
    const bool sharp = run.mode == SynthesisMode::sharp;
    const bool indexFiner = !sharp || run.sharpSearch == SharpSearch::exact;
    for (int level = 0; level < 3 && sharp; ++level) {
        run.exemplarColors[level] = exemplarColorGrid(run.exemplar[level]);
        run.exemplarBins[level] = levelBins(run.exemplarColors[level]);
    }
    run.seed = seed;
    run.set[0] = buildNeighborhoodSet(run.exemplar[0]);
    if (sharp)
        run.setTexels[0] = setTexels(run.set[0], &run.exemplarColors[0]);
    run.indexFailure = nullptr;
    run.levelsIndexed.store(0, std::memory_order_relaxed);
    // Levels 1 and 2 in turn: the set (mostly fresh memory, whose page
    // faults take longer than the copying), then its index.
    auto indexFinerLevels = [&run, method, indexFiner, sharp] {
        for (int level = 1; level < 3; ++level) {
            run.set[level] = buildNeighborhoodSet(run.exemplar[level]);
            if (sharp)
                run.setTexels[level] = setTexels(run.set[level], &run.exemplarColors[level]);
            if (indexFiner || level < kPlaneRefinedLevels)
                run.search[level] = buildSearchIndex(run.set[level], method);
            run.levelsIndexed.store(level, std::memory_order_release);
            run.levelsIndexed.notify_all();
        }
    };
    // A run on one thread keeps to it.
    bool started = false;
    if (omp_get_max_threads() > 1) {
        // The team first, its stacks mapped before the index thread's first
        // allocation reserves its malloc arena: under an address-space limit
        // the runtime could otherwise find no room for a team thread, and it
        // ends the program. (The region must do something: an empty one is
        // compiled away.)
        std::atomic<int> members{0};
#pragma omp parallel
        members.fetch_add(1, std::memory_order_relaxed);
        try {
            run.indexBuild = std::jthread([&run, indexFinerLevels] {
                // One thread: the steps of level 0 have the others, and a
                // team made here, late, could fail to start a thread (under
                // a memory limit), which the OpenMP runtime does not
                // survive. An exception may not leave the thread;
                // awaitSearchIndex raises it again, and the count of
                // indexed levels wakes its waiter.
                omp_set_num_threads(1);
                try {
                    indexFinerLevels();
                } catch (const std::bad_alloc&) {
                    run.indexFailure = std::current_exception();
                    run.levelsIndexed.fetch_or(kIndexBuildFailed, std::memory_order_release);
                    run.levelsIndexed.notify_all();
                }
            });
            started = true;
        } catch (const std::system_error&) {
            // no thread to be had (a limit on threads or memory): build them here
        }
    }
    run.search[0] = buildSearchIndex(run.set[0], method);
    if (!started)
        indexFinerLevels();
    initGrid(run.output[2], width, height, defaultTexel);
    downsampleGrid(run.output[2], run.output[1]);
    downsampleGrid(run.output[1], run.output[0]);
    std::srand(seed);
    randomInitialize(run.exemplar[0], run.output[0]);
}

void awaitSearchIndex(PlaneSynthesis& run, int level)
{
    int state = run.levelsIndexed.load(std::memory_order_acquire);
    while ((state & ~kIndexBuildFailed) < level && !(state & kIndexBuildFailed)) {
        run.levelsIndexed.wait(state, std::memory_order_acquire);
        state = run.levelsIndexed.load(std::memory_order_acquire);
    }
    if ((state & ~kIndexBuildFailed) >= level)
        return;
    // The thread gave up before this level: once it has ended, its
    // exception is ours to raise.
    run.indexBuild.join();
    std::rethrow_exception(std::exchange(run.indexFailure, nullptr));
}

// Waits for the write in flight, if any. A failed write is reported and the
// run goes on; the next write tries again.
static bool finishWrite(PlanePngWrite& write, const char* path)
{
    const PngWriteOutcome outcome = finishPlanePngWrite(write);
    if (outcome.status == PngWrite::ok)
        return true;
    std::cerr << "warning: could not write " << path << ": " << outcome.reason << "\n";
    return false;
}

// Writes level to path (nothing without a path) once the write before it
// has finished: in a non-interactive run beside the next step, otherwise
// before anything is asked, so that the file shows the state in question.
// Returns whether the write that finished here succeeded.
static bool writeLevel(PlanePngWrite& write, const PlaneGrid<SynthTexel>& level, const char* path,
                       bool nonInteractive, PngEncoder encoder)
{
    if (!path)
        return true;
    bool ok = finishWrite(write, path);
    startPlanePngWrite(write, level, path, encoder);
    if (!nonInteractive)
        ok = finishWrite(write, path);
    return ok;
}

// The sharp mode's choice point: its optimisation step (the same bits at
// any thread count), which copies agreed exemplar colours, and its passes
// at the coarse levels.
void runPlaneIteration(PlaneSynthesis& run, int level)
{
    if (run.mode == SynthesisMode::standard) {
        // Every level on the whole team: a smaller team would end the
        // spare threads, and the next level would have to start them
        // again while the run holds its memory.
        // One thread runs the two steps one after the other.
        if (kDefaultOptimizeMethod == OptimizeMethod::lean && omp_get_max_threads() > 1) {
            planeSearchAndOptimize(run.output[level], run.set[level], run.search[level], run.red[level],
                                   run.green[level], run.blue[level]);
            return;
        }
        planeSearchStep(run.output[level], run.set[level], run.search[level]);
        planeOptimizeStep(run.output[level], run.set[level], run.red[level], run.green[level], run.blue[level]);
        return;
    }
    const SharpColor color = run.sharp.copyAgreed ? SharpColor::agreedProposal : SharpColor::weightedMean;
    const int32_t passes = run.sharp.repeatCoarse ? kPlaneSharpPasses[level] : 1;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(sharpLevelThreads(run.output[level].height));
    for (int32_t pass = 0; pass < passes; ++pass) {
        searchSharpLevel(run, level, pass == passes - 1 && level < kPlaneRefinedEveryIteration);
        planeOptimizeStepSharp(run.output[level], run.set[level], run.red[level], run.green[level],
                               run.blue[level], color, &run.setTexels[level],
                               run.exemplarBins[level].data());
    }
    omp_set_num_threads(threads);
}

// From level to level + 1: the sharp mode carries each texel's match (after
// a search of the finished level), the standard mode its colour.
static void moveToNextLevel(PlaneSynthesis& run, int level)
{
    if (run.mode == SynthesisMode::sharp && run.sharp.carryMatches) {
        searchSharpLevel(run, level);
        upsampleMatches(run.output[level], run.exemplar[level].width, run.exemplar[level + 1], run.output[level + 1]);
        if (run.sharpSearch == SharpSearch::coherent)
            carryMatchIndices(run.output[level], run.exemplar[level].width, run.exemplar[level + 1].width,
                              run.exemplar[level + 1].height, run.output[level + 1]);
        return;
    }
    // Tried: each fine texel's match index set to its parent's match,
    // doubled, as the first guess of the level's first search; that search
    // took as long (it is slower than the later ones because the blocky
    // windows lie far from the exemplar's, not for want of a guess).
    upsampleNearest(run.output[level], run.output[level + 1]);
}

int runLevelLoop(PlaneSynthesis& run, int32_t iterations[3], bool nonInteractive, const char* outputPath)
{
    const int64_t startMs = clockMilliseconds();
    if (run.mode == SynthesisMode::sharp && run.sharp.coarserLevels)
        synthesizeCoarserLevels(run, kCoarserLevelIterations);
    bool lastWriteOk = true;
    // The sharp mode's files, rewritten as often, cost it more of its
    // shorter run: the quick encoder writes them, except the one a
    // non-interactive run leaves (the finest level's last write), which has
    // the smaller file and the bytes the library's savePng writes.
    const PngEncoder quick = run.mode == SynthesisMode::sharp ? PngEncoder::quick : PngEncoder::thorough;
    auto encoderOf = [&](int level, int32_t iterationsDone) {
        const bool last = nonInteractive && level == 2 && iterationsDone >= iterations[2];
        return last ? PngEncoder::thorough : quick;
    };
    PlanePngWrite write;
    int level = 0;
    for (;;) {
        if (level > 0)
            awaitSearchIndex(run, level);
        lastWriteOk = writeLevel(write, run.output[level], outputPath, nonInteractive, encoderOf(level, 0));
        if (run.watch && !run.watch(level, 0, run.output[level]))
            return 0;
        if (!nonInteractive) {
            if (!askIterationCount(iterations[level])) {
                std::cout << "\n"; // end of input: the file already shows the latest state
                return 0;
            }
            if (iterations[level] < 1)
                iterations[level] = 1;
        }
        for (int32_t i = 0; i < iterations[level]; ++i) {
            runPlaneIteration(run, level);
            lastWriteOk = writeLevel(write, run.output[level], outputPath, nonInteractive, encoderOf(level, i + 1));
            if (run.watch && !run.watch(level, i + 1, run.output[level]))
                return 0;
        }
        if (nonInteractive) {
            if (level == 2) {
                if (outputPath)
                    lastWriteOk = finishWrite(write, outputPath);
                break;
            }
            reportUpsample();
            moveToNextLevel(run, level);
            ++level;
        } else if (level < 2) {
            bool yes = false;
            if (!askUpsample(yes)) {
                std::cout << "\n";
                return 0;
            }
            if (yes) {
                moveToNextLevel(run, level);
                ++level;
            }
        }
    }
    reportRunTime(startMs);
    return lastWriteOk ? 0 : 1;
}

PlaneGrid<SynthTexel> synthesizePlane(const PlaneGrid<SynthTexel>& exemplar, int32_t width, int32_t height,
                                      uint32_t seed, const int32_t iterations[3], SearchMethod method,
                                      SynthesisMode mode, SharpParts sharp,
                                      const LevelWatch<PlaneGrid<SynthTexel>>& watch)
{
    assert(checkOutputSize(width, height) == PlaneSizeCheck::ok && "the output size is checked by the caller");
    assert(checkExemplarSize(exemplar.width, exemplar.height) == PlaneSizeCheck::ok &&
           "the exemplar size is checked by the caller");
    assert(iterations[0] != 0 && "a count of 0 at level 0 would make the run interactive");
    PlaneSynthesis run;
    run.mode = mode;
    run.sharp = sharp;
    run.watch = watch;
    run.exemplar[2] = exemplar;
    startPlaneSynthesis(run, width, height, seed, method);
    int32_t counts[3] = {iterations[0], iterations[1], iterations[2]};
    runLevelLoop(run, counts, true, nullptr);
    return run.output[2];
}

static const ProgramCommand kSheetweaveCommand = {
    "sheetweave", "input.png output_width output_height output.png num_iter_0 num_iter_1 num_iter_2", 7};

// One line per refusal, naming what is wrong and what would do.
static void printSizeRefusal(PlaneSizeCheck check, const PlaneGrid<SynthTexel>& exemplar, int32_t width,
                             int32_t height)
{
    switch (check) {
    case PlaneSizeCheck::outputNotPositive:
        std::cerr << "output size " << width << "x" << height
                  << " refused: width and height must be at least 1\n";
        break;
    case PlaneSizeCheck::outputTooLarge:
        std::cerr << "output size " << width << "x" << height << " refused: more than " << INT32_MAX
                  << " texels\n";
        break;
    case PlaneSizeCheck::outputTooLargeForPng:
        std::cerr << "output size " << width << "x" << height << " refused: too large for one PNG image (at most "
                  << kLargestPngImageBytes << " bytes of image data, 3 per texel and 1 per row)\n";
        break;
    case PlaneSizeCheck::exemplarTooSmall:
        std::cerr << "exemplar size " << exemplar.width << "x" << exemplar.height
                  << " refused: the smallest usable size is " << kSmallestExemplarSide << "x"
                  << kSmallestExemplarSide << "\n";
        break;
    case PlaneSizeCheck::ok:
        break;
    }
}

// The work of the run's levels, for its progress: the sharp mode's passes
// at the coarse levels and its search before each move up.
static ProgressPlan progressPlanOf(const PlaneSynthesis& run, const int32_t iterations[3], bool nonInteractive)
{
    ProgressPlan plan;
    const bool sharp = run.mode == SynthesisMode::sharp;
    for (int level = 0; level < 3; ++level) {
        plan.elements[level] = static_cast<int64_t>(run.output[level].texels.size());
        plan.passes[level] = sharp && run.sharp.repeatCoarse ? kPlaneSharpPasses[level] : 1;
    }
    plan.iterations = iterations;
    plan.interactive = !nonInteractive;
    plan.searchToMoveUp = sharp && run.sharp.carryMatches;
    return plan;
}

// Besides its team, a run has threads of its own: the finer levels' index
// builds beside level 0, and the PNG encoder beside each next step. A team
// on every core left them to share one with it, and a team thread that
// lost its core held up the others at every barrier (docs/command-line.md
// has the timings). So unless the user chose a count (--threads,
// OMP_NUM_THREADS), the team
// leaves one core to them on a machine of four or more.
static void leaveACoreToTheRunsThreads(const CommandLineOptions& options)
{
    const int threads = omp_get_max_threads();
    if (!options.threadsGiven && !std::getenv("OMP_NUM_THREADS") && threads >= 4)
        omp_set_num_threads(threads - 1);
}

int runSheetweave(int argc, char** argv)
{
    const CommandLine line = parseCommandLine(argc, argv, kSheetweaveCommand);
    if (line.action != CommandLineAction::run)
        return finishCommandLine(line, kSheetweaveCommand, argv[0]);
    argv += line.firstPositional - 1; // from here on argv[1] is input.png, as without options
    int32_t width = 0, height = 0, iterations[3];
    if (!readNumberArgument(argv[2], "output_width", 1, INT32_MAX, width) ||
        !readNumberArgument(argv[3], "output_height", 1, INT32_MAX, height) ||
        !readIterationCounts(argv + 5, iterations) || !applyThreadCount(line.options))
        return 1;
    leaveACoreToTheRunsThreads(line.options);
    const bool nonInteractive = iterations[0] != 0;
    const char* outputPath = argv[4];

    PlaneSynthesis run;
    run.mode = line.options.sharp ? SynthesisMode::sharp : SynthesisMode::standard;
    // The output size needs no file: refuse it before reading the exemplar.
    const PlaneSizeCheck outputCheck = checkOutputSize(width, height);
    if (outputCheck != PlaneSizeCheck::ok) {
        printSizeRefusal(outputCheck, run.exemplar[2], width, height);
        return 1;
    }
    std::string outputFile;
    if (!outputAccepted(outputPath, &argv[1], 1, outputFile))
        return 1;
    ImageSize exemplarSize;
    if (!exemplarProbed(argv[1], exemplarSize))
        return 1;
    if (!memoryAffordable(planeRunBytes(exemplarSize, {width, height}),
                          "exemplar " + sizeText(exemplarSize) + ", output " + sizeText({width, height})))
        return 1;
    if (!exemplarRead(argv[1], exemplarSize, run.exemplar[2]))
        return 1;
    const PlaneSizeCheck check = checkExemplarSize(run.exemplar[2].width, run.exemplar[2].height);
    if (check != PlaneSizeCheck::ok) {
        printSizeRefusal(check, run.exemplar[2], width, height);
        return 1;
    }

    startPlaneSynthesis(run, width, height, chooseSeed(line.options));
    if (!line.options.progress)
        return runLevelLoop(run, iterations, nonInteractive, outputFile.c_str());
    RunProgress progress;
    showRunProgress(progress, progressPlanOf(run, iterations, nonInteractive));
    run.watch = progressWatch<PlaneGrid<SynthTexel>>(progress);
    const int status = runLevelLoop(run, iterations, nonInteractive, outputFile.c_str());
    finishShownProgress(progress);
    return status;
}
