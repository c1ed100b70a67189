// The running histograms of an optimisation step as plain counts, and the
// fixed point that lets several threads (or processes) reproduce, bit for
// bit, the colours one thread computes element after element.
//
// An element's new colour depends on the elements finished before it only
// through the running bin counts at its turn. Cut the step's elements (in
// the step's element order) into contiguous chunks: a chunk run one element
// after the other from the exact counts of all earlier elements gives the
// one-thread colours. Those counts are not known before the earlier chunks
// are done, so every chunk first runs from an estimate; after each sweep
// the start of chunk i becomes the counts added by chunks 0 .. i - 1 in
// that sweep, and the chunks whose start changed run again. Chunk 0 always
// starts exact, so after sweep k chunks 0 .. k - 1 are final, and the sweeps
// stop (at the latest after as many sweeps as chunks) once no start
// changes: every chunk then ran from the counts of the chunks before it.
#pragma once

#include "grids.h"
#include "histograms.h"

#include <cstdint>

// The three running histograms, red, green, blue. Every element adds one
// value to each, so the three totals are equal: the count of elements added.
struct RunningCounts {
    ColorHistogram channel[3];
};

inline void addColor(RunningCounts& counts, const Color3& c)
{
    const double values[3] = {c.r, c.g, c.b};
    for (int ch = 0; ch < 3; ++ch) {
        ++counts.channel[ch].bins[histogramBin(values[ch])];
        ++counts.channel[ch].total;
    }
}

// a + b and a - b, count by count.
RunningCounts addCounts(const RunningCounts& a, const RunningCounts& b);
RunningCounts subtractCounts(const RunningCounts& a, const RunningCounts& b);

bool sameCounts(const RunningCounts& a, const RunningCounts& b);

// Elements first .. first + count - 1 of a step's element order.
struct ElementRange {
    int64_t first = 0;
    int64_t count = 0;
};

// Chunk i of `chunks` near-equal contiguous chunks of `total` elements:
// from total * i / chunks to total * (i + 1) / chunks. 0 <= i < chunks;
// a chunk is empty when total < chunks.
ElementRange chunkRange(int64_t total, int32_t chunks, int32_t i);

// One step of the fixed point. Chunk i last ran from ranFrom[i] and added
// added[i]; `before` holds the counts of every element before chunk 0 (zero
// when the chunks cover the whole step). Writes to next[i] the exact start
// that chunk i has if every earlier chunk's colours are final, before +
// added[0] + ... + added[i - 1], and sets redo[i] when next[i] differs from
// ranFrom[i]. Returns the number of chunks to run again; 0 is the fixed
// point, where every chunk holds the colours one thread computes. Arrays
// have `chunks` entries; next may not alias ranFrom.
int32_t planNextSweep(const RunningCounts& before, const RunningCounts* ranFrom, const RunningCounts* added,
                      int32_t chunks, RunningCounts* next, bool* redo);
