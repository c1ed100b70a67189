// The ordered pass of an optimisation step, shared by both programs.
//
// An element's new colour depends on the elements finished before it only
// through the running bin counts at its turn. The lean step therefore
// computes the colours in the one-thread element order and writes the
// one-thread bytes at any thread count. What does not depend on the counts,
// most of the work (finding the proposers, their matched colours, base
// weights and bins), is gathered ahead, block by block, by the other
// threads of the team; the thread of the ordered pass only weighs each
// element's gathered proposals with the counts at its turn.
//
// Tried first: one contiguous chunk per thread, each run from estimated
// start counts and run again until no chunk's start changed
// (running_counts.h). On the bundled exemplars that took about as many
// sweeps as chunks: one count more or less moves colours across bin borders
// further on, so every later chunk's start changes again, and the step got
// slower with threads instead of faster.
#pragma once

#include "console.h"
#include "grids.h"
#include "proposals.h"
#include "running_counts.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// One proposal as the ordered pass reads it.
struct GatheredProposal {
    double baseWeight;
    Color3 color;
    uint8_t bins[3];  // histogramBin of red, green, blue
};

// One element's gathered proposals, in the step's proposal order; the
// unmatched proposers are left out.
struct GatheredElement {
    int32_t count = 0;  // proposals
    uint64_t bins = 0;  // binBits of all of them: the excess entries they read
    Color3 kept;        // the colour before the step, kept when nothing is proposed
};

// The weighted mean of the gathered proposals with the running counts at
// the element's turn: W = baseWeight / (S * penaltyFactor + 1), S the
// excess sum of proposals.h, sums in proposal order, then times the
// reciprocal of the weight sum; `kept` when nothing is proposed. The same
// arithmetic, operation for operation, as weighing the proposals in place.
Color3 weighGathered(const GatheredElement& element, const GatheredProposal* proposals, const RunningCounts& now,
                     const ExemplarFrequencies& exemplar, double penaltyFactor);

// Elements per block of the ring.
inline constexpr int32_t kGatherBlock = 16;

// Ranges shorter than this many blocks per gathering thread run on one.
inline constexpr int32_t kSmallRangeBlocks = 4;

// The blocks in flight between the gathering threads and the ordered pass,
// made before the step's parallel region: a few blocks per thread, each
// with room for kGatherBlock elements of up to maxProposals proposals.
struct GatherRing {
    GatherRing(int32_t maxProposals, int32_t threads);
    int32_t maxProposals;
    int64_t slots;
    std::vector<GatheredElement> elements;          // slot s: [s * kGatherBlock, +kGatherBlock)
    std::vector<GatheredProposal> proposals;        // element e of the ring: [e * maxProposals, +maxProposals)
    std::unique_ptr<std::atomic<int64_t>[]> filled; // the block a slot holds, -1 for none
    std::atomic<int64_t> consumed{0};               // blocks the ordered pass has finished
};

// Waits, spinning briefly and then yielding, until ready() holds.
template <typename Ready>
void waitUntil(Ready ready)
{
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 64)
            continue;
        std::this_thread::yield();
    }
}

// Called by every thread of a parallel region. Computes the elements of
// range one after the other, with the running counts at `start` before the
// first, and sets added to the counts they added (read it after the
// region). gather(i, element, proposals)
// fills in element i's proposals (room for ring.maxProposals) from data
// the pass does not write; store(i, colour) writes its new colour. Thread
// 0 runs the ordered pass (weighs, stores, counts, reports to progress,
// which may be null); the others gather the blocks in turn, each at most a
// few blocks ahead. A team of one, or thread 0 alone for a short range,
// gathers and weighs element by element.
template <typename Gather, typename Store>
void runOrderedPass(GatherRing& ring, ElementRange range, const RunningCounts& start,
                    const ExemplarFrequencies& exemplar, double penaltyFactor, ProgressTally* progress,
                    RunningCounts& added, Gather gather, Store store)
{
    const int32_t t = omp_get_thread_num();
    const int32_t team = omp_get_num_threads();
    RunningCounts now = start;
    const int64_t end = range.first + range.count;

    // A range of a few blocks per gathering thread is not worth the
    // hand-over: thread 0 does it alone.
    if (team == 1 || range.count < kGatherBlock * kSmallRangeBlocks * (team - 1)) {
        if (t != 0)
            return;
        GatheredElement& element = ring.elements[0];
        GatheredProposal* proposals = ring.proposals.data();
        for (int64_t i = range.first; i < end; ++i) {
            gather(i, element, proposals);
            const Color3 c = weighGathered(element, proposals, now, exemplar, penaltyFactor);
            store(i, c);
            addColor(now, c);
            if (progress)
                progress->count();
        }
        if (progress)
            progress->flush();
        added = subtractCounts(now, start);
        return;
    }

    const int64_t blocks = (range.count + kGatherBlock - 1) / kGatherBlock;
#pragma omp single
    {
        for (int64_t s = 0; s < ring.slots; ++s)
            ring.filled[s].store(-1, std::memory_order_relaxed);
        ring.consumed.store(0, std::memory_order_relaxed);
    }
    if (t == 0) {
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t slot = b % ring.slots;
            waitUntil([&] { return ring.filled[slot].load(std::memory_order_acquire) == b; });
            const int64_t first = range.first + b * kGatherBlock;
            const int64_t last = std::min(end, first + kGatherBlock);
            for (int64_t i = first; i < last; ++i) {
                const int64_t e = slot * kGatherBlock + (i - first);
                const Color3 c = weighGathered(ring.elements[e], ring.proposals.data() + e * ring.maxProposals, now,
                                               exemplar, penaltyFactor);
                store(i, c);
                addColor(now, c);
                if (progress)
                    progress->count();
            }
            ring.consumed.store(b + 1, std::memory_order_release);
        }
        if (progress)
            progress->flush();
        added = subtractCounts(now, start);
    } else {
        for (int64_t b = t - 1; b < blocks; b += team - 1) {
            const int64_t slot = b % ring.slots;
            waitUntil([&] { return ring.consumed.load(std::memory_order_acquire) > b - ring.slots; });
            const int64_t first = range.first + b * kGatherBlock;
            const int64_t last = std::min(end, first + kGatherBlock);
            for (int64_t i = first; i < last; ++i) {
                const int64_t e = slot * kGatherBlock + (i - first);
                gather(i, ring.elements[e], ring.proposals.data() + e * ring.maxProposals);
            }
            ring.filled[slot].store(b, std::memory_order_release);
        }
    }
}
