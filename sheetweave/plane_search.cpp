// Search step: reads the colours of the output level and the exemplar
// neighbourhood set of the same level; writes every texel's best-match index
// and distance. Rows are shared out statically among the threads; a row's
// windows are gathered first and matched in one batch.
#include "sheetweave.h"

#include "console.h"

#include <omp.h>

#include <cassert>
#include <vector>

void planeSearchRow(PlaneGrid<SynthTexel>& output, const SearchIndex& search, int32_t y, Neighborhood* windows,
                    int32_t* hints, WindowMatch* results, std::atomic<int32_t>& finished, int32_t total)
{
    const int32_t width = output.width;
    for (int32_t x = 0; x < width; ++x) {
        windows[x] = extractWindow(output, x, y);
        // The previous iteration's match is a good first guess; it changes
        // how fast the search finishes, never what it finds.
        hints[x] = output.texels[x + static_cast<size_t>(width) * y].index;
    }
    findBestMatches(search, windows, width, hints, results);
    for (int32_t x = 0; x < width; ++x) {
        // A batch result of "no match" is -1 / 10000000.0, the reset values.
        SynthTexel& texel = output.texels[x + static_cast<size_t>(width) * y];
        texel.index = results[x].index;
        texel.distance = results[x].distance;
        reportProgress("searching...", finished, total);
    }
}

void planeSearchStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const SearchIndex& search)
{
    assert(search.set == &set && "the search index must be built for this set");
    (void)set;
    const int32_t total = output.width * output.height;
    std::atomic<int32_t> finished{0};
    const int64_t startMs = clockMilliseconds();

    // Scratch rows are made here, on the calling thread, so that running out
    // of memory surfaces as an ordinary failed allocation, not inside the
    // parallel region.
    const size_t threads = static_cast<size_t>(omp_get_max_threads());
    const size_t width = static_cast<size_t>(output.width);
    std::vector<Neighborhood> windows(threads * width);
    std::vector<int32_t> hints(threads * width);
    std::vector<WindowMatch> results(threads * width);

#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < output.height; ++y) {
        const size_t slot = static_cast<size_t>(omp_get_thread_num()) * width;
        planeSearchRow(output, search, y, windows.data() + slot, hints.data() + slot, results.data() + slot, finished,
                       total);
    }

    reportStepTime(startMs);
}

double meanMatchDistance(const PlaneGrid<SynthTexel>& output)
{
    if (output.texels.empty())
        return 0.0;
    double sum = 0.0;
    for (const SynthTexel& t : output.texels)
        sum += t.distance;
    return sum / static_cast<double>(output.texels.size());
}
