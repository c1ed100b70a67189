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
#include "neighborhoods.h"
#include "proposals.h"
#include "running_counts.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// One proposal as the ordered pass reads it: the proposed colour stays in
// its neighbourhood set (read only during the step), so that the blocks
// handed from thread to thread stay small.
struct GatheredProposal {
    double baseWeight;
    const Color3* color;
};

// Most proposals of one element: 49 in each of a voxel's three planes.
inline constexpr int32_t kMaxGatheredProposals = 3 * kWindowSize;

// One element's gathered proposals, in the step's proposal order; the
// unmatched proposers are left out.
struct GatheredElement {
    int32_t count = 0;  // proposals
    uint64_t bins = 0;  // binBits of all of them: the excess entries they read
    Color3 kept;        // the colour before the step, kept when nothing is proposed
    uint16_t binCodes[kMaxGatheredProposals];  // per proposal: red bin | green bin << 4 | blue bin << 8
};

// Adds a proposal to element, with room for it in proposals.
inline void addGathered(GatheredElement& element, GatheredProposal* proposals, double baseWeight, const Color3& c)
{
    const ProposalBins b = proposalBins(c);
    element.bins |= binBits(b);
    element.binCodes[element.count] = static_cast<uint16_t>(b.bin[0] | b.bin[1] << 4 | b.bin[2] << 8);
    proposals[element.count] = GatheredProposal{baseWeight, &c};
    ++element.count;
}

// The weighted mean of the gathered proposals with the running counts at
// the element's turn: W = baseWeight / (S * penaltyFactor + 1), S the
// excess sum of proposals.h, sums in proposal order, then times the
// reciprocal of the weight sum; `kept` when nothing is proposed. The same
// arithmetic, operation for operation, as weighing the proposals in place.
Color3 weighGathered(const GatheredElement& element, const GatheredProposal* proposals, const RunningCounts& now,
                     const ExemplarFrequencies& exemplar, double penaltyFactor);

// Elements per block of the ring, and blocks of the ring per gathering
// thread: deep enough that the pass does not run dry while a thread that
// was far ahead wakes from a short sleep.
inline constexpr int32_t kGatherBlock = 16;
inline constexpr int32_t kBlocksPerThread = 8;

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
    // Each counter on a cache line of its own: the gathering threads write
    // and poll them while the ordered pass reads them.
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    std::unique_ptr<Counter[]> filled;  // the last block written into each slot
    Counter consumed;                   // blocks the ordered pass has finished
    Counter nextBlock;                  // the next block to gather
};

// Waits until ready() holds: spinning briefly, then yielding, then in
// short sleeps, so that a gathering thread far ahead leaves its core to the
// ordered pass (or to other programs) on a busy machine.
template <typename Ready>
void waitUntil(Ready ready)
{
    for (int tries = 0; !ready(); ++tries) {
        if (tries < 64)
            continue;
        if (tries < 80)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Called by every thread of a parallel region. Computes the elements of
// range one after the other, with the running counts at `start` before the
// first, and sets added to the counts they added (read it after the
// region). gather(i, element, proposals) fills in element i's proposals
// (room for ring.maxProposals) from data the pass does not write;
// store(i, colour) writes its new colour. Thread 0 runs the ordered pass
// (weighs, stores, counts, reports to progress, which may be null); the
// others take the next block to gather in turn, at most a ring's length
// ahead of it. The ordered pass never waits for a block: an element whose
// block is not gathered yet it weighs in place, so a thread that the
// system has put aside delays nobody. In a team of one or two, and for a
// short range, thread 0 alone weighs every element in place.
template <typename Gather, typename WeighInPlace, typename Store>
void runOrderedPass(GatherRing& ring, ElementRange range, const RunningCounts& start,
                    const ExemplarFrequencies& exemplar, double penaltyFactor, ProgressTally* progress,
                    RunningCounts& added, Gather gather, WeighInPlace weighInPlace, Store store)
{
    const int32_t t = omp_get_thread_num();
    const int32_t team = omp_get_num_threads();
    const int64_t end = range.first + range.count;
    RunningCounts now = start;
    auto finish = [&](int64_t i, const Color3& c) {
        store(i, c);
        addColor(now, c);
        if (progress)
            progress->count();
    };
    BinExcess excess;
    auto finishInPlace = [&](int64_t i) {
        computeBinExcess(now, exemplar, excess);
        finish(i, weighInPlace(i, excess));
    };

    // One gathering thread cannot keep ahead of the pass (it gathers about
    // six times slower than the pass weighs), and a range of a few blocks
    // per gathering thread is not worth the hand-over: thread 0 does it
    // alone.
    if (team <= 2 || range.count < kGatherBlock * kSmallRangeBlocks * (team - 1)) {
        if (t != 0)
            return;
        for (int64_t i = range.first; i < end; ++i)
            finishInPlace(i);
        if (progress)
            progress->flush();
        added = subtractCounts(now, start);
        return;
    }

    const int64_t blocks = (range.count + kGatherBlock - 1) / kGatherBlock;
    const int64_t slots = ring.slots;
#pragma omp single
    {
        // Slot s is free for block s: as if block s - slots had been held.
        for (int64_t s = 0; s < slots; ++s)
            ring.filled[s].value.store(s - slots, std::memory_order_relaxed);
        ring.consumed.value.store(0, std::memory_order_relaxed);
        ring.nextBlock.value.store(0, std::memory_order_relaxed);
    }
    if (t == 0) {
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t slot = b % slots;
            const int64_t first = range.first + b * kGatherBlock;
            const int64_t last = std::min(end, first + kGatherBlock);
            bool ready = false;
            for (int64_t i = first; i < last; ++i) {
                ready = ready || ring.filled[slot].value.load(std::memory_order_acquire) == b;
                if (ready) {
                    const int64_t e = slot * kGatherBlock + (i - first);
                    finish(i, weighGathered(ring.elements[e], ring.proposals.data() + e * ring.maxProposals, now,
                                            exemplar, penaltyFactor));
                } else {
                    finishInPlace(i);
                }
            }
            ring.consumed.value.store(b + 1, std::memory_order_release);
        }
        if (progress)
            progress->flush();
        added = subtractCounts(now, start);
    } else {
        for (int64_t b = ring.nextBlock.value.fetch_add(1); b < blocks; b = ring.nextBlock.value.fetch_add(1)) {
            const int64_t slot = b % slots;
            // The slot's last block must be written and passed.
            waitUntil([&] {
                return ring.filled[slot].value.load(std::memory_order_acquire) == b - slots &&
                       ring.consumed.value.load(std::memory_order_acquire) > b - slots;
            });
            // A block the pass has already reached is left to it.
            if (ring.consumed.value.load(std::memory_order_acquire) <= b) {
                const int64_t first = range.first + b * kGatherBlock;
                const int64_t last = std::min(end, first + kGatherBlock);
                for (int64_t i = first; i < last; ++i) {
                    const int64_t e = slot * kGatherBlock + (i - first);
                    gather(i, ring.elements[e], ring.proposals.data() + e * ring.maxProposals);
                }
            }
            ring.filled[slot].value.store(b, std::memory_order_release);
        }
    }
}
