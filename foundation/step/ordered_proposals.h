// The ordered pass of an optimisation step, shared by both programs.
//
// An element's new colour depends on the elements finished before it only
// through the running bin counts at its turn. The lean step therefore
// computes the colours in the one-thread element order and writes the
// one-thread bytes at any thread count. What does not depend on the counts,
// most of the work (finding the proposers, their matched colours, base
// weights and bins), is gathered ahead, block by block, by the other
// threads of the team; the thread of the ordered pass only weighs each
// element's gathered proposals with the counts at its turn. With more than
// one thread the programs run the pass beside the search that feeds it
// (search_beside_pass.h), and the threads it leaves idle search.
//
// Two earlier designs (chunks per thread run to a fixed point, and the pass
// handed from thread to thread) are described, with their timings, in
// bench/RESULTS.md.
#pragma once

#include "console.h"
#include "gathered_proposals.h"
#include "grids.h"
#include "running_counts.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// The counts of the ordered pass and what it has worked out ahead for the
// next element's turn.
struct PassCounts {
    RunningCounts now;       // every element finished so far added
    ExcessAhead ahead[2];    // ahead[next]: made from the counts before the last element finished
    int next = 0;
    ProposalBins last{};     // bins of the last element finished
    bool started = false;    // an element has finished in this pass
};

// Adds an element's bins to counts.
inline void addBins(RunningCounts& counts, const ProposalBins& bins)
{
    for (int ch = 0; ch < 3; ++ch) {
        ++counts.channel[ch].bins[bins.bin[ch]];
        ++counts.channel[ch].total;
    }
}

// Elements per block of the ring, and blocks of the ring per gathering
// thread: deep enough that the pass does not run dry while a thread that
// was far ahead wakes from a short sleep.
inline constexpr int32_t kGatherBlock = 16;
inline constexpr int32_t kBlocksPerThread = 8;

// Ranges shorter than this many blocks per gathering thread run on one.
inline constexpr int32_t kSmallRangeBlocks = 4;

// How many elements ahead the ordered pass asks for an element's lines
// (2 and 3 measured no different at 15 threads).
inline constexpr int32_t kPrefetchAhead = 1;

// Room for the gathered proposals of `elements` elements of up to
// maxProposals proposals each, and the elements pointing into it: element
// e's arrays are the e-th stretch of each array below.
struct GatheredStore {
    GatheredStore(int32_t elements, int32_t maxProposals);
    std::vector<GatheredElement> elements;
    std::unique_ptr<double[]> baseWeights;
    std::unique_ptr<int32_t[]> colors;
    std::unique_ptr<double[]> colorValues;  // 3 * maxProposals + 1 per element, the first one before colorValues[0]
    std::unique_ptr<uint8_t[]> tripleOf;
    std::unique_ptr<uint16_t[]> triples;
};

// The blocks in flight between the gathering threads and the ordered pass,
// made before the step's parallel region for one pass: a few blocks per
// thread, each with room for kGatherBlock elements of up to maxProposals
// proposals.
//   written[s]  how far slot s is written, in elements: block b with its
//               first n elements written reads b * kGatherBlock + n, and a
//               block finished (or left once the pass was past it) reads
//               (b + 1) * kGatherBlock;
//   consumed    blocks the ordered pass has finished;
//   nextBlock   the next block for a gathering thread to take.
// A gathering thread takes block b only once its slot is free: the pass has
// finished block b - slots and that block's writer is done with it. So a
// thread that sleeps or is put aside holds no block that others could be
// gathering, and the next block goes to whichever thread is awake first.
struct GatherRing {
    GatherRing(int32_t maxProposals, int32_t threads);
    int32_t maxProposals;
    int64_t slots;
    GatheredStore store;  // slot s: elements [s * kGatherBlock, +kGatherBlock)
    // Each counter on a cache line of its own: the gathering threads write
    // and poll them while the ordered pass reads them.
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    std::unique_ptr<Counter[]> written;  // slot s as if block s - slots were finished in it
    Counter consumed;
    Counter nextBlock;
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

// Waits while progress() keeps changing and ready() does not hold; gives up
// once progress() has stood still for kStallMicroseconds. True when ready()
// holds. The ordered pass waits so for an element that a gathering thread
// is writing: a thread at work writes it within one element's gathering (a
// few microseconds), one that stands still has lost its core.
inline constexpr int kStallMicroseconds = 50;

template <typename Ready, typename Progress>
bool waitWhileProgressing(Ready ready, Progress progress)
{
    using Clock = std::chrono::steady_clock;
    auto seen = progress();
    Clock::time_point since = Clock::now();
    for (int tries = 1;; ++tries) {
        if (ready())
            return true;
        if (tries % 32 != 0)
            continue;
        const auto now = progress();
        const Clock::time_point at = Clock::now();
        if (now != seen) {
            seen = now;
            since = at;
        } else if (at - since > std::chrono::microseconds(kStallMicroseconds)) {
            return ready();
        }
    }
}

// What a pass may read while it runs, and what else its threads may do: for
// a step that runs beside the search that feeds it. available() is how many
// elements of the range, from its first, the pass and its gathering threads
// may read and write now; it never decreases, and a negative value ends the
// pass at once, the colours left unfinished (the caller then raises the
// failure that caused it). sideWork() does one piece of the other work and
// is true, or is false once none is left to take. A plain step has every
// element available and nothing beside it.
struct WholeRangeSupply {
    int64_t elements;
    int64_t available() const { return elements; }
    bool sideWork() const { return false; }
};

// Called by every thread of a parallel region, once per ring. Computes the
// elements of range one after the other, with the running counts at
// `start` before the first, and sets added to the counts they added (read
// it after the region). gather(i, element, index) fills in element i's
// proposals (room for ring.maxProposals) from data the pass does not write,
// with index as the calling thread's scratch; store(i, colour) writes its
// new colour. Thread 0 runs the ordered pass (weighs, stores, counts,
// reports to progress, which may be null); the others take the next free
// block to gather, at most a ring's length ahead of it, and publish each
// element as it is written. The ordered pass waits for an element only
// while a thread is writing its block and making progress: an element of a
// block nobody has taken yet, or whose writer has stood still for
// kStallMicroseconds, it weighs in place, so a thread that the system has
// put aside delays the pass by at most that. In a team of one or two, and
// for a short range, thread 0 alone weighs every element in place.
// With a supply (see WholeRangeSupply), an element is read only once it is
// available; a thread that has nothing to gather or weigh, or whose next
// element is not available yet, does the side work instead of waiting, and
// every thread does what is left of it before it returns.
template <typename Gather, typename WeighInPlace, typename Store, typename Supply>
void runOrderedPass(GatherRing& ring, ElementRange range, const RunningCounts& start,
                    const ExemplarFrequencies& exemplar, double penaltyFactor, ProgressTally* progress,
                    RunningCounts& added, Gather gather, WeighInPlace weighInPlace, Store store, Supply& supply)
{
    const int32_t t = omp_get_thread_num();
    const int32_t team = omp_get_num_threads();
    const int64_t end = range.first + range.count;
    // Waits, doing side work while there is any, until the first `count`
    // elements are available; false when the pass is to end.
    int64_t known = 0;  // elements known to be available
    auto reach = [&](int64_t count) {
        if (count <= known)
            return true;
        for (;;) {
            known = supply.available();
            if (known < 0)
                return false;
            if (known >= count)
                return true;
            if (!supply.sideWork())
                break;
        }
        waitUntil([&] {
            known = supply.available();
            return known < 0 || known >= count;
        });
        return known >= 0;
    };
    // What is left of the side work, done before a thread returns.
    auto finishSideWork = [&] {
        while (supply.sideWork()) {
        }
    };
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
        if (t != 0) {
            finishSideWork();
            return;
        }
        for (int64_t i = range.first; i < end; ++i) {
            if (!reach(i - range.first + 1))
                return;
            finishInPlace(i);
        }
        if (progress)
            progress->flush();
        added = subtractCounts(now, start);
        finishSideWork();
        return;
    }

    const int64_t blocks = (range.count + kGatherBlock - 1) / kGatherBlock;
    const int64_t slots = ring.slots;
    if (t == 0) {
        assert(ring.consumed.value.load(std::memory_order_relaxed) == 0 && "a ring serves one pass");
        // The excess of the next turn is worked out while the current
        // element is weighed (ordered_proposals.cpp): only the choice
        // between its two values per bin waits for the current colour.
        PassCounts pass;
        pass.now = start;
        auto finishElement = [&](int64_t i, const GatheredElement* element) {
            ExcessAhead& following = pass.ahead[1 - pass.next];
            Color3 c;
            if (element && pass.started) {
                c = weighGathered(*element, pass.ahead[pass.next], pass.last, penaltyFactor, pass.now, exemplar,
                                  following);
            } else {
                excessAhead(pass.now, exemplar, following);
                if (pass.started)
                    excessAfter(pass.ahead[pass.next], pass.last, excess);
                else
                    computeBinExcess(pass.now, exemplar, excess);
                c = element ? weighGathered(*element, excess, penaltyFactor) : weighInPlace(i, excess);
            }
            store(i, c);
            pass.last = proposalBins(c);
            addBins(pass.now, pass.last);
            pass.next = 1 - pass.next;
            pass.started = true;
            if (progress)
                progress->count();
        };
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t slot = b % slots;
            const int64_t first = range.first + b * kGatherBlock;
            const int64_t last = std::min(end, first + kGatherBlock);
            const int64_t started = b * kGatherBlock;  // written[slot] once a thread has taken block b
            auto written = [&] { return ring.written[slot].value.load(std::memory_order_acquire); };
            bool stalled = false;  // its writer stood still: weigh in place what is not written
            for (int64_t i = first; i < last; ++i) {
                if (!reach(i - range.first + 1))
                    return;
                const int64_t need = started + (i - first) + 1;  // written[slot] once element i is
                bool ready = written() >= need;
                if (!ready && !stalled && written() >= started) {
                    ready = waitWhileProgressing([&] { return written() >= need; }, written);
                    stalled = !ready;
                }
                // The lines of the element kPrefetchAhead on while this one
                // is weighed, if it is written (not while a thread is still
                // writing them).
                if (i + kPrefetchAhead < end) {
                    const int64_t ahead = i + kPrefetchAhead - range.first;
                    const int64_t aheadBlock = ahead / kGatherBlock;
                    const int64_t aheadSlot = aheadBlock % slots;
                    if (ring.written[aheadSlot].value.load(std::memory_order_acquire) >= ahead + 1)
                        prefetchGathered(ring.store.elements[aheadSlot * kGatherBlock + ahead % kGatherBlock]);
                }
                const int64_t e = slot * kGatherBlock + (i - first);
                finishElement(i, ready ? &ring.store.elements[e] : nullptr);
            }
            ring.consumed.value.store(b + 1, std::memory_order_release);
        }
        if (progress)
            progress->flush();
        added = subtractCounts(pass.now, start);
        finishSideWork();
    } else {
        TripleIndex index;
        for (;;) {
            int64_t b = ring.nextBlock.value.load(std::memory_order_acquire);
            if (b >= blocks)
                break;
            const int64_t slot = b % slots;
            // Free for block b: the pass has left the slot's last block
            // and its writer has finished it.
            auto freeFor = [&](int64_t block) {
                return ring.consumed.value.load(std::memory_order_acquire) > block - slots &&
                       ring.written[slot].value.load(std::memory_order_acquire) == (block - slots + 1) * kGatherBlock;
            };
            // Every element of block b available to read.
            const int64_t blockEnd = std::min(range.count, (b + 1) * kGatherBlock);
            auto availableFor = [&] {
                known = supply.available();
                return known < 0 || known >= blockEnd;
            };
            const bool open = availableFor();
            if (known < 0)
                return;
            if (!open || !freeFor(b)) {
                if (!supply.sideWork())
                    waitUntil([&] {
                        const bool nowOpen = availableFor();
                        return known < 0 || ring.nextBlock.value.load(std::memory_order_acquire) != b ||
                               (nowOpen && freeFor(b));
                    });
                continue;
            }
            if (!ring.nextBlock.value.compare_exchange_strong(b, b + 1, std::memory_order_acq_rel))
                continue;
            ring.written[slot].value.store(b * kGatherBlock, std::memory_order_release);
            const int64_t first = range.first + b * kGatherBlock;
            const int64_t last = std::min(end, first + kGatherBlock);
            int64_t done = 0;
            for (int64_t i = first; i < last; ++i) {
                // Once the pass is past the block, nothing more of it is read.
                if (ring.consumed.value.load(std::memory_order_acquire) > b)
                    break;
                gather(i, ring.store.elements[slot * kGatherBlock + (i - first)], index);
                ring.written[slot].value.store(b * kGatherBlock + ++done, std::memory_order_release);
            }
            // The store that frees the slot is this thread's last to it: the
            // last element's store when all kGatherBlock were written, as a
            // store after it could land once another thread has taken the
            // slot (and hold up every thread waiting for it after that).
            if (done < kGatherBlock)
                ring.written[slot].value.store((b + 1) * kGatherBlock, std::memory_order_release);
        }
        finishSideWork();
    }
}

// The pass of a step with every element available and nothing beside it.
template <typename Gather, typename WeighInPlace, typename Store>
void runOrderedPass(GatherRing& ring, ElementRange range, const RunningCounts& start,
                    const ExemplarFrequencies& exemplar, double penaltyFactor, ProgressTally* progress,
                    RunningCounts& added, Gather gather, WeighInPlace weighInPlace, Store store)
{
    WholeRangeSupply whole{range.count};
    runOrderedPass(ring, range, start, exemplar, penaltyFactor, progress, added, gather, weighInPlace, store, whole);
}
