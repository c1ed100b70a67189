// The solidweave run: command line, the three exemplar pyramids with their
// pooled histograms, window sets and search indices, the volume pyramid
// with its random start, then the level loop from coarse to fine (search,
// optimise, write the volume file; upsample between levels).
#include "solidweave.h"

#include "command_line.h"
#include "console.h"
#include "parallel_failure.h"
#include "run_checks.h"
#include "run_progress.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Where the level loop writes the volume: nowhere when path is null.
// name is the output as the command line gives it, for the header.
struct VolumeOutput {
    const char* path = nullptr;
    const char* name = nullptr;
    bool lastWriteOk = true;
};

const char* const kAxisNames[3] = {"x", "y", "z"};

} // namespace

void releaseVolume(VolumeGrid& volume)
{
    decltype(volume.voxels)().swap(volume.voxels);
}

void prepareExemplars(SolidRun& run, SearchMethod method)
{
    for (int level = 1; level >= 0; --level)
        for (int a = 0; a < 3; ++a)
            downsampleGrid(run.exemplars[a][level + 1], run.exemplars[a][level]);
    for (int level = 0; level < 3; ++level)
        for (int a = 0; a < 3; ++a)
            buildHistograms(run.exemplars[a][level], run.red[level], run.green[level], run.blue[level]);
    // The nine sets and indices at once, one to a thread, the finest (and
    // largest) first: an index's own parallel loops then run on the thread
    // that builds it, and the serial steps of the nine (the basis, the
    // tree) overlap instead of following one another.
    ParallelFailure failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (int task = 0; task < 9; ++task) {
        if (failureHappened(failure))
            continue;
        const int level = 2 - task / 3, a = task % 3;
        // The sharp mode searches the coarse levels only.
        if (run.mode == SynthesisMode::sharp && level == 2)
            continue;
        try {
            run.sets[a][level] = buildNeighborhoodSet(run.exemplars[a][level]);
            run.search[a][level] = buildSearchIndex(run.sets[a][level], method);
            readEntriesFromLevel(run.search[a][level], run.exemplars[a][level]);
        } catch (const std::bad_alloc&) {
            keepFailure(failure, std::current_exception());
        }
    }
    raiseKeptFailure(failure);
    if (run.mode == SynthesisMode::sharp)
        for (int level = 0; level < 3; ++level) {
            const PlaneGrid<Color3>* levels[3] = {&run.exemplars[0][level], &run.exemplars[1][level],
                                                  &run.exemplars[2][level]};
            run.triples[level] = buildTripleTable(levels);
        }
}

BorderShift borderShift(const SolidRun& run, int level)
{
    return BorderShift{run.sharp.shiftBorders && level + 1 == 2,
                       ~((uint64_t{run.seed} << 32) + static_cast<uint64_t>(level))};
}

SharpSolidLevel sharpSolidLevel(const SolidRun& run, int level)
{
    SharpSolidLevel view{{&run.exemplars[0][level], &run.exemplars[1][level], &run.exemplars[2][level]},
                         &run.triples[level],
                         {&run.red[level], &run.green[level], &run.blue[level]},
                         run.sharp};
    // At the finest level the neighbours propose whole shifted triples
    // only: their table triples made its passes three times as long
    // (bench/ABLATION.md).
    view.neighbourTableTriples = level < 2;
    return view;
}

namespace {

void initializeVolumes(SolidRun& run, int32_t side, uint32_t seed)
{
    initVolume(run.volume[2], side);
    std::srand(seed);
    downsampleVolume(run.volume[2], run.volume[1]);
    downsampleVolume(run.volume[1], run.volume[0]);
    randomInitializeVolume(run.volume[0], run.exemplars[0][0], run.exemplars[1][0], run.exemplars[2][0]);
    run.seed = seed;
    if (run.mode == SynthesisMode::sharp)
        randomTriples(run.volume[0], sharpSolidLevel(run, 0), seed);
}

void writeLevel(VolumeOutput& output, const VolumeGrid& volume)
{
    if (!output.path)
        return;
    const ReplaceOutcome written = writeVolumeFileReporting(output.path, volume, output.name);
    output.lastWriteOk = written.ok;
    if (!output.lastWriteOk)
        std::cerr << "warning: could not write the volume file " << output.path << ": " << written.reason
                  << std::endl;
}

void searchLevel(SolidRun& run, int level)
{
    solidSearchStep(run.volume[level], run.sets[0][level], run.sets[1][level], run.sets[2][level],
                    run.search[0][level], run.search[1][level], run.search[2][level]);
}

// The exact search's best entry on each axis of every voxel of the planes
// the volume computes (3 per voxel, volume order from plane zBegin), the
// voxels' own state kept: the search writes the matches, which hold the
// sharp mode's triples.
std::vector<int32_t> exactSeeds(SolidRun& run, int level)
{
    VolumeGrid& volume = run.volume[level];
    std::vector<SynthVoxel> kept(volume.voxels.begin(), volume.voxels.end());
    searchLevel(run, level);
    const size_t plane = static_cast<size_t>(volume.side) * static_cast<size_t>(volume.side);
    const size_t first = plane * static_cast<size_t>(volume.halo);
    std::vector<int32_t> seeds(3 * plane * static_cast<size_t>(volume.zEnd - volume.zBegin));
    for (size_t i = 0; 3 * i < seeds.size(); ++i)
        for (int a = 0; a < 3; ++a)
            seeds[3 * i + a] = volume.voxels[first + i].match[a].index;
    std::copy(kept.begin(), kept.end(), volume.voxels.begin());
    return seeds;
}

} // namespace

void sharpIteration(SolidRun& run, int level, const SharpStepHook& hook)
{
    const SharpSolidLevel sharp = sharpSolidLevel(run, level);
    for (int pass = 0; pass < kSolidSharpPasses[level]; ++pass) {
        const std::vector<int32_t> seeds =
            run.sharp.exactSeeds && level < 2 && pass == 0 ? exactSeeds(run, level) : std::vector<int32_t>{};
        solidChooseStepSharp(run.volume[level], sharp, seeds.empty() ? nullptr : seeds.data(),
                             (uint64_t{run.seed} << 32) + ++run.sharpPasses, hook);
    }
}

namespace {

// One iteration at level. The sharp mode's choice point (sharpIteration);
// the same bits at any thread count.
void runIteration(SolidRun& run, int level)
{
    VolumeGrid& volume = run.volume[level];
    if (run.mode == SynthesisMode::standard) {
        const PlaneGrid<Color3>* levels[3] = {&run.exemplars[0][level], &run.exemplars[1][level],
                                              &run.exemplars[2][level]};
        // One thread runs the two steps one after the other: taking turns
        // between them in one loop made it slower.
        if (kDefaultOptimizeMethod == OptimizeMethod::lean && omp_get_max_threads() > 1) {
            const NeighborhoodSet* sets[3] = {&run.sets[0][level], &run.sets[1][level], &run.sets[2][level]};
            const SearchIndex* search[3] = {&run.search[0][level], &run.search[1][level], &run.search[2][level]};
            const ColorHistogram* exemplar[3] = {&run.red[level], &run.green[level], &run.blue[level]};
            solidSearchAndOptimize(volume, sets, search, exemplar, levels);
            return;
        }
        searchLevel(run, level);
        solidOptimizeStep(volume, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.red[level],
                          run.green[level], run.blue[level], kDefaultOptimizeMethod, levels);
        return;
    }
    sharpIteration(run, level, SharpStepHook{});
}

// From level to level + 1: the sharp mode carries each voxel's triple, the
// standard mode its colour.
void moveToNextLevel(SolidRun& run, int level)
{
    if (run.mode == SynthesisMode::sharp) {
        upsampleTriples(run.volume[level], sharpSolidLevel(run, level), run.volume[level + 1],
                        sharpSolidLevel(run, level + 1), borderShift(run, level));
    } else {
        upsampleVolume(run.volume[level], run.volume[level + 1]);
    }
    releaseVolume(run.volume[level]);
}

} // namespace

int runLevelLoop(const LevelLoopSteps& steps, int32_t iterations[3], bool nonInteractive)
{
    const int64_t start = clockMilliseconds();
    int level = 0;
    for (;;) {
        steps.writeLevel(level);
        if (!nonInteractive) {
            if (!steps.askIterationCount(iterations[level])) {
                std::cout << "\n"; // end of input ends the prompt's line, as in sheetweave
                return 0;
            }
            if (iterations[level] < 1)
                iterations[level] = 1;
        }
        for (int32_t i = 0; i < iterations[level]; ++i) {
            steps.iterate(level);
            steps.writeLevel(level);
        }
        if (nonInteractive) {
            reportUpsample();
            if (level == 2)
                break;
            steps.moveUp(level);
            ++level;
        } else if (level < 2) {
            bool yes = false;
            if (!steps.askUpsample(yes)) {
                std::cout << "\n";
                return 0;
            }
            if (yes) {
                steps.moveUp(level);
                ++level;
            }
        }
    }
    reportRunTime(start);
    return steps.lastWriteOk() ? 0 : 1;
}

namespace {

// The level loop of one process: output.path may be null (no file).
// Once watch says stop, the iterations and level changes left do nothing.
int runLevels(SolidRun& run, VolumeOutput& output, int32_t iterations[3], bool nonInteractive,
              const LevelWatch<VolumeGrid>& watch = {})
{
    bool stopped = false;
    int32_t done = 0; // iterations finished at the current level
    const LevelLoopSteps steps{
        [&](int level) {
            writeLevel(output, run.volume[level]);
            if (watch && !stopped)
                stopped = !watch(level, done, run.volume[level]);
        },
        [&](int level) {
            if (!stopped)
                runIteration(run, level);
            ++done;
        },
        [&](int level) {
            if (!stopped)
                moveToNextLevel(run, level);
            done = 0;
        },
        [](int32_t& count) { return askIterationCount(count); },
        [](bool& yes) { return askUpsample(yes); },
        [&] { return output.lastWriteOk; },
    };
    return runLevelLoop(steps, iterations, nonInteractive);
}

// The work of the run's levels, for its progress: the sharp mode's passes
// of each level.
ProgressPlan progressPlanOf(const SolidRun& run, const int32_t iterations[3], bool nonInteractive)
{
    ProgressPlan plan;
    const bool sharp = run.mode == SynthesisMode::sharp;
    for (int level = 0; level < 3; ++level) {
        plan.elements[level] = static_cast<int64_t>(run.volume[level].voxels.size());
        plan.passes[level] = sharp ? kSolidSharpPasses[level] : 1;
    }
    plan.iterations = iterations;
    plan.interactive = !nonInteractive;
    plan.stepPasses = sharp;
    return plan;
}

} // namespace

const ProgramCommand kSolidweaveCommand = {
    "solidweave", "input_x.png input_y.png input_z.png output_dim output.vol num_iter_0 num_iter_1 num_iter_2", 8,
    "keep the exemplars' detail: every voxel takes one exemplar colour that its three slices agree on"};

bool loadAxisExemplar(SolidRun& run, int a, const char* path, ImageSize probed)
{
    PlaneGrid<Color3>& exemplar = run.exemplars[a][2];
    if (!exemplarRead(path, probed, exemplar))
        return false;
    if (!exemplarHoldsWindows(exemplar.width, exemplar.height)) {
        std::cerr << "exemplar " << kAxisNames[a] << " (" << path << ") is " << exemplar.width << "x"
                  << exemplar.height << ": its coarsest level would be " << coarsestSize(exemplar.width) << "x"
                  << coarsestSize(exemplar.height) << ", below one 7x7 window; the smallest usable size is "
                  << kSmallestExemplarSide << "x" << kSmallestExemplarSide << std::endl;
        return false;
    }
    return true;
}

bool readSolidNumbers(char* const* argv, int32_t& side, int32_t iterations[3])
{
    return readNumberArgument(argv[4], "output_dim", 1, kLargestOutputSide, side) &&
           readIterationCounts(argv + 6, iterations);
}

bool solidExemplarsProbed(char* const* paths, ImageSize sizes[3])
{
    for (int a = 0; a < 3; ++a)
        if (!exemplarProbed(paths[a], sizes[a]))
            return false;
    return true;
}

bool solidRunFits(int64_t bytes, const ImageSize sizes[3], int32_t side)
{
    return memoryAffordable(bytes, "exemplars " + sizeText(sizes[0]) + ", " + sizeText(sizes[1]) + ", " +
                                       sizeText(sizes[2]) + ", output side " + std::to_string(side));
}

int runSolidweave(int argc, char** argv)
{
    const CommandLine line = parseCommandLine(argc, argv, kSolidweaveCommand);
    if (line.action != CommandLineAction::run)
        return finishCommandLine(line, kSolidweaveCommand, argv[0]);
    argv += line.firstPositional - 1; // from here on argv[1] is input_x.png, as without options
    int32_t side = 0, iterations[3];
    if (!readSolidNumbers(argv, side, iterations) || !applyThreadCount(line.options))
        return 1;
    const bool nonInteractive = iterations[0] != 0;

    ImageSize sizes[3];
    std::string outputFile;
    if (!outputAccepted(argv[5], &argv[1], 3, outputFile) || !solidExemplarsProbed(&argv[1], sizes) ||
        !solidRunFits(solidRunBytes(sizes, side), sizes, side))
        return 1;
    SolidRun run;
    run.mode = line.options.sharp ? SynthesisMode::sharp : SynthesisMode::standard;
    for (int a = 0; a < 3; ++a)
        if (!loadAxisExemplar(run, a, argv[1 + a], sizes[a]))
            return 1;
    prepareExemplars(run, kDefaultSearchMethod);
    initializeVolumes(run, side, chooseSeed(line.options));
    VolumeOutput output;
    output.path = outputFile.c_str();
    output.name = argv[5];
    if (!line.options.progress)
        return runLevels(run, output, iterations, nonInteractive);
    RunProgress progress;
    showRunProgress(progress, progressPlanOf(run, iterations, nonInteractive));
    const int status = runLevels(run, output, iterations, nonInteractive, progressWatch<VolumeGrid>(progress));
    finishShownProgress(progress);
    return status;
}

VolumeGrid synthesizeSolid(const PlaneGrid<Color3> exemplars[3], int32_t side, uint32_t seed,
                           const int32_t iterations[3], SearchMethod method, SynthesisMode mode,
                           SolidSharpParts sharp, const LevelWatch<VolumeGrid>& watch)
{
    SolidRun run;
    run.mode = mode;
    run.sharp = sharp;
    for (int a = 0; a < 3; ++a) {
        assert(exemplarHoldsWindows(exemplars[a].width, exemplars[a].height) && "exemplar too small for three levels of 7x7 windows");
        run.exemplars[a][2] = exemplars[a];
    }
    prepareExemplars(run, method);
    initializeVolumes(run, side, seed);
    VolumeOutput noFile;
    int32_t counts[3] = {iterations[0], iterations[1], iterations[2]};
    runLevels(run, noFile, counts, true, watch);
    return std::move(run.volume[2]);
}
