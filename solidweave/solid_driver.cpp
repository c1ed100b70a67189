// The solidweave run: command line, the three exemplar pyramids with their
// pooled histograms, window sets and search indices, the volume pyramid
// with its random start, then the level loop from coarse to fine (search,
// optimise, write the volume file; upsample between levels).
#include "solidweave.h"

#include "console.h"

#include <cassert>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <utility>

namespace {

// Where the level loop writes the volume: nowhere when path is null.
struct VolumeOutput {
    const char* path = nullptr;
    bool lastWriteOk = true;
};

const char* const kAxisNames[3] = {"x", "y", "z"};

} // namespace

void prepareExemplars(SolidRun& run, SearchMethod method)
{
    for (int level = 1; level >= 0; --level)
        for (int a = 0; a < 3; ++a)
            downsampleGrid(run.exemplars[a][level + 1], run.exemplars[a][level]);
    for (int level = 0; level < 3; ++level)
        for (int a = 0; a < 3; ++a)
            buildHistograms(run.exemplars[a][level], run.red[level], run.green[level], run.blue[level]);
    for (int level = 0; level < 3; ++level)
        for (int a = 0; a < 3; ++a)
            run.sets[a][level] = buildNeighborhoodSet(run.exemplars[a][level]);
    for (int level = 0; level < 3; ++level)
        for (int a = 0; a < 3; ++a)
            run.search[a][level] = buildSearchIndex(run.sets[a][level], method);
}

namespace {

void initializeVolumes(SolidRun& run, int32_t side, uint32_t seed)
{
    initVolume(run.volume[2], side);
    std::srand(seed);
    downsampleVolume(run.volume[2], run.volume[1]);
    downsampleVolume(run.volume[1], run.volume[0]);
    randomInitializeVolume(run.volume[0], run.exemplars[0][0], run.exemplars[1][0], run.exemplars[2][0]);
}

void writeLevel(VolumeOutput& output, const VolumeGrid& volume)
{
    if (!output.path)
        return;
    output.lastWriteOk = writeVolumeFile(output.path, volume);
    if (!output.lastWriteOk)
        std::cout << "warning: could not write the volume file " << output.path << std::endl;
}

void runIteration(SolidRun& run, int level)
{
    VolumeGrid& volume = run.volume[level];
    solidSearchStep(volume, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.search[0][level],
                    run.search[1][level], run.search[2][level]);
    solidOptimizeStep(volume, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.red[level],
                      run.green[level], run.blue[level]);
}

// Passes over the levels. Non-interactive: iterations[L] at level L, then
// "upsample!" (after the finest level too), and the run time at the end.
// Interactive: every pass asks for its count, levels 0 and 1 ask whether to
// move on, and the finest level repeats until input ends (status 0).
// Returns the exit status: 1 when the last volume write failed.
int runLevels(SolidRun& run, VolumeOutput& output, int32_t iterations[3], bool nonInteractive)
{
    const int64_t start = clockMilliseconds();
    int level = 0;
    for (;;) {
        writeLevel(output, run.volume[level]);
        if (!nonInteractive) {
            if (!askIterationCount(iterations[level]))
                return 0; // end of input: nothing more to do
            if (iterations[level] < 1)
                iterations[level] = 1;
        }
        for (int32_t i = 0; i < iterations[level]; ++i) {
            runIteration(run, level);
            writeLevel(output, run.volume[level]);
        }
        if (nonInteractive) {
            std::cout << "upsample!\n";
            if (level == 2)
                break;
            upsampleVolume(run.volume[level], run.volume[level + 1]);
            ++level;
        } else if (level < 2) {
            bool yes = false;
            if (!askUpsample(yes))
                return 0; // end of input
            if (yes) {
                upsampleVolume(run.volume[level], run.volume[level + 1]);
                ++level;
            }
        }
    }
    reportRunTime(start);
    return output.lastWriteOk ? 0 : 1;
}

} // namespace

void printUsage(const char* program)
{
    std::cout << "usage:\n"
              << program << " input_x.png input_y.png input_z.png output_dim output.vol"
              << " num_iter_0 num_iter_1 num_iter_2" << std::endl;
}

bool loadAxisExemplar(SolidRun& run, int a, const char* path)
{
    PlaneGrid<Color3>& exemplar = run.exemplars[a][2];
    if (loadExemplar(path, exemplar) != 0) {
        std::cout << "failed to load " << path << std::endl;
        return false;
    }
    if (!exemplarHoldsWindows(exemplar.width, exemplar.height)) {
        std::cout << "exemplar " << kAxisNames[a] << " (" << path << ") is " << exemplar.width << "x"
                  << exemplar.height << ": its coarsest level would be " << coarsestSize(exemplar.width) << "x"
                  << coarsestSize(exemplar.height) << ", below one 7x7 window; the smallest usable size is "
                  << kSmallestExemplarSide << "x" << kSmallestExemplarSide << std::endl;
        return false;
    }
    return true;
}

int runSolidweave(int argc, char** argv)
{
    if (argc != 9) {
        printUsage(argv[0]);
        return 1;
    }
    int32_t iterations[3] = {std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8])};
    const bool nonInteractive = iterations[0] != 0;
    const int32_t side = std::atoi(argv[4]);
    if (side < 1 || side > kLargestOutputSide) {
        std::cout << "output_dim must be between 1 and " << kLargestOutputSide
                  << " (its voxel count must fit a 32-bit integer), not " << argv[4] << std::endl;
        return 1;
    }

    SolidRun run;
    for (int a = 0; a < 3; ++a)
        if (!loadAxisExemplar(run, a, argv[1 + a]))
            return 1;
    prepareExemplars(run, kDefaultSearchMethod);
    initializeVolumes(run, side, static_cast<uint32_t>(std::time(nullptr)));
    VolumeOutput output;
    output.path = argv[5];
    return runLevels(run, output, iterations, nonInteractive);
}

VolumeGrid synthesizeSolid(const PlaneGrid<Color3> exemplars[3], int32_t side, uint32_t seed,
                           const int32_t iterations[3], SearchMethod method)
{
    SolidRun run;
    for (int a = 0; a < 3; ++a) {
        assert(exemplarHoldsWindows(exemplars[a].width, exemplars[a].height) && "exemplar too small for three levels of 7x7 windows");
        run.exemplars[a][2] = exemplars[a];
    }
    prepareExemplars(run, method);
    initializeVolumes(run, side, seed);
    VolumeOutput noFile;
    int32_t counts[3] = {iterations[0], iterations[1], iterations[2]};
    runLevels(run, noFile, counts, true);
    return std::move(run.volume[2]);
}
