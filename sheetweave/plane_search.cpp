// Search step: reads the colours of the output level and the exemplar
// neighbourhood set of the same level; writes every texel's best-match index
// and distance. Rows go to the threads as they become free; a row's
// windows are gathered first and matched in batches of up to kSearchBatch.
#include "sheetweave.h"

#include "console.h"
#include "parallel_failure.h"
#include "step_watch.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

void planeSearchStretch(PlaneGrid<SynthTexel>& output, const SearchIndex& search, int32_t y, int32_t xBegin,
                        int32_t xEnd, Neighborhood* windows, int32_t* hints, WindowMatch* results,
                        ProgressLine& progress)
{
    const int32_t width = output.width;
    const int32_t count = xEnd - xBegin;
    if (stepsStopping()) { // the run is being abandoned (step_watch.h)
        reportProgress(progress, count);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        windows[i] = extractWindow(output, xBegin + i, y);
        // The previous iteration's match is a good first guess; it changes
        // how fast the search finishes, never what it finds.
        hints[i] = output.texels[xBegin + i + static_cast<size_t>(width) * y].index;
    }
    findBestMatches(search, windows, count, hints, results);
    ProgressTally tally(progress);
    for (int32_t i = 0; i < count; ++i) {
        // A batch result of "no match" is -1 / 10000000.0, the reset values.
        SynthTexel& texel = output.texels[xBegin + i + static_cast<size_t>(width) * y];
        texel.index = results[i].index;
        texel.distance = results[i].distance;
        tally.count();
    }
    tally.flush();
}

void planeSearchRow(PlaneGrid<SynthTexel>& output, const SearchIndex& search, int32_t y, Neighborhood* windows,
                    int32_t* hints, WindowMatch* results, ProgressLine& progress)
{
    for (int32_t first = 0; first < output.width; first += kSearchBatch)
        planeSearchStretch(output, search, y, first, std::min(output.width, first + kSearchBatch), windows, hints,
                           results, progress);
}

void planeSearchStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const SearchIndex& search)
{
    assert(search.set == &set && "the search index must be built for this set");
    (void)set;
    ProgressLine progress("searching...", output.width * output.height);
    const int64_t startMs = clockMilliseconds();

    // The batches' window buffers are made here on the calling thread, so
    // that running out of memory for them surfaces where the driver reports
    // it. The search's own per-thread scratch (the candidates a batch keeps)
    // grows inside the parallel region, which no exception may leave: the
    // first one is carried out and raised again on this thread.
    const size_t threads = static_cast<size_t>(omp_get_max_threads());
    const size_t width = static_cast<size_t>(std::min(output.width, kSearchBatch));
    std::vector<Neighborhood> windows(threads * width);
    std::vector<int32_t> hints(threads * width);
    std::vector<WindowMatch> results(threads * width);

    // A row's cost depends on how soon the search can rule entries out,
    // which varies from row to row: rows go to whichever thread is free.
    // What a row finds does not depend on which thread searches it.
    ParallelFailure failure;
#pragma omp parallel for schedule(dynamic)
    for (int32_t y = 0; y < output.height; ++y) {
        if (failureHappened(failure))
            continue;
        const size_t slot = static_cast<size_t>(omp_get_thread_num()) * width;
        try {
            planeSearchRow(output, search, y, windows.data() + slot, hints.data() + slot, results.data() + slot,
                           progress);
        } catch (const std::bad_alloc&) {
            keepFailure(failure, std::current_exception());
        }
    }
    raiseKeptFailure(failure);

    finishProgress(progress);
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
