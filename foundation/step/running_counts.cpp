// Counts of the running histograms and the plan of the next sweep.
#include "running_counts.h"

#include <cassert>

// Adds, subtracts and compares running counts channel by channel, cuts an element range into
// chunks, and folds each chunk's added counts into the start of the next to find which chunks must
// run again.
RunningCounts addCounts(const RunningCounts& a, const RunningCounts& b)
{
    RunningCounts sum;
    for (int c = 0; c < 3; ++c) {
        for (int bin = 0; bin < kHistogramBins; ++bin)
            sum.channel[c].bins[bin] = a.channel[c].bins[bin] + b.channel[c].bins[bin];
        sum.channel[c].total = a.channel[c].total + b.channel[c].total;
    }
    return sum;
}

// runOrderedPass calls this with its final counts and its start, leaving just what that pass
// added.
RunningCounts subtractCounts(const RunningCounts& a, const RunningCounts& b)
{
    RunningCounts difference;
    for (int c = 0; c < 3; ++c) {
        for (int bin = 0; bin < kHistogramBins; ++bin)
            difference.channel[c].bins[bin] = a.channel[c].bins[bin] - b.channel[c].bins[bin];
        difference.channel[c].total = a.channel[c].total - b.channel[c].total;
    }
    return difference;
}

bool sameCounts(const RunningCounts& a, const RunningCounts& b)
{
    for (int c = 0; c < 3; ++c) {
        if (a.channel[c].total != b.channel[c].total)
            return false;
        // Equal totals can still hide different bins, so these decide.
        for (int bin = 0; bin < kHistogramBins; ++bin)
            if (a.channel[c].bins[bin] != b.channel[c].bins[bin])
                return false;
    }
    return true;
}

ElementRange chunkRange(int64_t total, int32_t chunks, int32_t i)
{
    assert(chunks > 0 && i >= 0 && i < chunks && "chunk i of chunks");
    // Each end uses the next chunk's first formula, so rounding leaves no gap or overlap: 10
    // elements in 3 chunks give 0-2, 3-5 and 6-9.
    const int64_t first = total * i / chunks;
    const int64_t end = total * (i + 1) / chunks;
    return ElementRange{first, end - first};
}

int32_t planNextSweep(const RunningCounts& before, const RunningCounts* ranFrom, const RunningCounts* added,
                      int32_t chunks, RunningCounts* next, bool* redo)
{
    RunningCounts sum = before;
    int32_t remaining = 0;
    for (int32_t i = 0; i < chunks; ++i) {
        next[i] = sum;
        redo[i] = !sameCounts(sum, ranFrom[i]);
        remaining += redo[i];
        // Added after next[i] is stored, so a chunk's start excludes its own counts: added totals
        // 3, 3, 4 from zero give starts 0, 3, 6.
        sum = addCounts(sum, added[i]);
    }
    return remaining;
}
