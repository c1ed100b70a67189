// Coarser levels of the sharp mode: reads the exemplar's coarsest level and
// the size of the coarsest output level; writes the colours of that output
// level. When the exemplar is large enough, the run first synthesises
// levels below the three of the pyramid (each a halving of the one above)
// and carries their matches up into level 0, so the largest structures of
// the exemplar are laid out where windows still span them.
#include "sheetweave.h"

#include <omp.h>

#include <algorithm>
#include <vector>

// One level below the pyramid: its exemplar, histograms, set and search,
// and its output.
struct CoarserLevel {
    PlaneGrid<SynthTexel> exemplar;
    ColorHistogram red, green, blue;
    NeighborhoodSet set;
    SearchIndex search;
    PlaneGrid<SynthTexel> output;
};

int coarserLevelCount(int32_t exemplarWidth, int32_t exemplarHeight, int32_t outputWidth, int32_t outputHeight)
{
    int count = 0;
    while (count < kMostCoarserLevels) {
        exemplarWidth = (exemplarWidth + 1) / 2;
        exemplarHeight = (exemplarHeight + 1) / 2;
        outputWidth = (outputWidth + 1) / 2;
        outputHeight = (outputHeight + 1) / 2;
        if (exemplarWidth < kSmallestCoarserExemplar || exemplarHeight < kSmallestCoarserExemplar ||
            outputWidth < kWindowSide || outputHeight < kWindowSide)
            break;
        ++count;
    }
    return count;
}

int sharpLevelThreads(int32_t rows)
{
    return std::clamp(rows / kSharpRowsPerThread, 1, omp_get_max_threads());
}

void synthesizeCoarserLevels(PlaneSynthesis& run, int32_t iterations)
{
    const int count = coarserLevelCount(run.exemplar[0].width, run.exemplar[0].height, run.output[0].width,
                                        run.output[0].height);
    if (count == 0)
        return;
    // levels[0] is the coarsest; levels[count - 1] lies just below level 0.
    std::vector<CoarserLevel> levels(count);
    for (int i = count - 1; i >= 0; --i) {
        CoarserLevel& level = levels[i];
        const PlaneGrid<SynthTexel>& above = i == count - 1 ? run.exemplar[0] : levels[i + 1].exemplar;
        const PlaneGrid<SynthTexel>& outputAbove = i == count - 1 ? run.output[0] : levels[i + 1].output;
        downsampleGrid(above, level.exemplar);
        buildHistograms(level.exemplar, level.red, level.green, level.blue);
        level.set = buildNeighborhoodSet(level.exemplar);
        initGrid(level.output, (outputAbove.width + 1) / 2, (outputAbove.height + 1) / 2, defaultTexel);
    }
    // The search indices refer to the sets, which stay in place from here.
    for (CoarserLevel& level : levels)
        level.search = buildSearchIndex(level.set, run.search[0].method);

    // The coarsest starts from random exemplar colours, as level 0 would.
    randomInitialize(levels[0].exemplar, levels[0].output);
    const int threads = omp_get_max_threads();
    for (int i = 0; i < count; ++i) {
        CoarserLevel& level = levels[i];
        omp_set_num_threads(sharpLevelThreads(level.output.height));
        // The first search starts from colours without matches: the exact
        // one; the later ones continue its matches, coherently.
        const PlaneGrid<Color3> colors = exemplarColorGrid(level.exemplar);
        const SetTexels texels = setTexels(level.set, &colors);
        const std::vector<uint8_t> bins = levelBins(colors);
        CoherentLevel coherent;
        coherent.exemplar = &colors;
        coherent.set = &level.set;
        for (int32_t k = 0; k < iterations; ++k) {
            if (k == 0) {
                planeSearchStep(level.output, level.set, level.search);
            } else {
                coherent.stream = coherentStream(run.seed, -1 - i, k);
                planeSearchStepCoherent(level.output, coherent);
            }
            planeOptimizeStepSharp(level.output, level.set, level.red, level.green, level.blue,
                                   SharpColor::agreedProposal, &texels, bins.data());
        }
        planeSearchStep(level.output, level.set, level.search);
        const PlaneGrid<SynthTexel>& finerExemplar = i == count - 1 ? run.exemplar[0] : levels[i + 1].exemplar;
        PlaneGrid<SynthTexel>& finerOutput = i == count - 1 ? run.output[0] : levels[i + 1].output;
        upsampleMatches(level.output, level.exemplar.width, finerExemplar, finerOutput);
        if (i == count - 1 && run.sharpSearch == SharpSearch::coherent)
            carryMatchIndices(level.output, level.exemplar.width, finerExemplar.width, finerExemplar.height,
                              finerOutput);
    }
    omp_set_num_threads(threads);
}
