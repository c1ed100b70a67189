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
#include "grids.h"
#include "neighborhoods.h"
#include "proposals.h"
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

// Most proposals of one element: 49 in each of a voxel's three planes.
inline constexpr int32_t kMaxGatheredProposals = 3 * kWindowSize;

// The colours an optimisation step's proposals can take, each stored once
// as (1, red, green, blue): a gathered proposal can name its colour by a
// 4-byte index here instead of carrying the colour's 24 bytes. The ordered
// pass reads every element from the cache of the core that gathered it,
// and those reads bound it; the palette (the texels of the exemplar levels
// the sets were built from, 0.4 to 1.5 MiB for a solid) stays in the
// caches near the pass. With the leading 1, a weight times a record is the
// four terms of the sums (the weight, and the weighted red, green and
// blue) in one product, as in the scalar form (W * 1 is W).
//
// The solid step names its colours so, a voxel's 147 proposals being too
// many to carry; the plane step carries its 49, which measured faster
// (bench/RESULTS.md).
struct alignas(32) PaletteColor {
    double one;
    double r, g, b;
};

// The bin triple of a colour, red | green << 4 | blue << 8, and back.
inline unsigned tripleCode(const ProposalBins& b)
{
    return static_cast<unsigned>(b.bin[0] | b.bin[1] << 4 | b.bin[2] << 8);
}
inline ProposalBins binsOfTriple(unsigned code)
{
    return ProposalBins{
        {static_cast<int>(code & 15), static_cast<int>((code >> 4) & 15), static_cast<int>(code >> 8)}};
}

struct ProposalPalette {
    std::vector<PaletteColor> colors;
    std::vector<uint16_t> codes;  // tripleCode of each colour's bins
};

// Where the colours of one set's windows lie in a palette: element
// (ex, ey) of entry m (the colour at offset (ex - 3, ey - 3) from its
// centre) is colour first + corner[m] + ex + width * ey.
struct PaletteSection {
    int32_t first = 0;
    int32_t width = 0;
    std::vector<int32_t> corner;
    int32_t colorOf(int32_t m, int ex, int ey) const { return first + corner[m] + ex + width * ey; }
};

// Appends a colour to palette.
inline void appendPaletteColor(ProposalPalette& palette, const Color3& c)
{
    palette.colors.push_back(PaletteColor{1.0, c.r, c.g, c.b});
    palette.codes.push_back(static_cast<uint16_t>(tripleCode(proposalBins(c))));
}

// Appends the texels of level to palette, where texels (setTexels of a
// set and this level) finds the set's windows: the same values as the
// windows' copies.
PaletteSection appendLevelPalette(ProposalPalette& palette, const SetTexels& texels, const PlaneGrid<Color3>& level);

// Appends every element of every window of set, 49 to an entry, to
// palette: for a set that comes with no level.
PaletteSection appendSetPalette(ProposalPalette& palette, const NeighborhoodSet& set);

// One element's gathered proposals, in the step's proposal order (the
// unmatched proposers left out), laid out for the ordered pass: what does
// not depend on the running counts is worked out by the gathering thread,
// so that the pass reads a few short arrays front to back. The arrays live
// in a GatherRing (or in the caller's storage) with room for the most
// proposals the step makes; the element only points at them.
//   baseWeights[k]                proposal k's base weight;
//   colors[k]                     the index of its colour in palette, when
//                                 the element has a palette; else
//   colorValues[3k], [3k + 1], [3k + 2]  its red, green, blue; colorValues[-1]
//                                 is readable (the pass loads four doubles
//                                 from colorValues + 3k - 1);
//   tripleOf[k]                   the entry of its bins in triples;
//   triples[t]                    the distinct bin triples of the element,
//                                 red | green << 4 | blue << 8, in the
//                                 order they first occur.
struct GatheredElement {
    int32_t count = 0;        // proposals
    int32_t tripleCount = 0;  // distinct bin triples among them
    uint64_t bins = 0;        // binBits of all of them: the excess entries they read
    Color3 kept;              // the colour before the step, kept when nothing is proposed
    const PaletteColor* palette = nullptr;  // null: the colours are carried in colorValues
    double* baseWeights = nullptr;
    int32_t* colors = nullptr;
    double* colorValues = nullptr;
    uint8_t* tripleOf = nullptr;
    uint16_t* triples = nullptr;
};
static_assert(kMaxGatheredProposals <= 256, "tripleOf holds a byte per proposal");

// The entry of each bin triple among the distinct triples of the element
// being gathered: scratch of one gathering thread (20 KiB). An entry is
// valid when its stamp is the element's.
struct TripleIndex {
    static constexpr int kTriples = kHistogramBins * kHistogramBins * kHistogramBins;
    uint32_t stamp[kTriples] = {};
    uint8_t entry[kTriples];
    uint32_t current = 0;
};

// Empties element for the gathering of an element whose colour is kept,
// with index as the thread's scratch; its proposals' colours will be named
// in palette, or carried when it is null.
inline void startGathered(GatheredElement& element, TripleIndex& index, const ProposalPalette* palette,
                          const Color3& kept)
{
    element.count = 0;
    element.tripleCount = 0;
    element.bins = 0;
    element.kept = kept;
    element.palette = palette ? palette->colors.data() : nullptr;
    if (!palette)
        element.colorValues[-1] = 0.0;
    if (++index.current == 0) {  // the stamps wrapped: forget them all
        std::fill(std::begin(index.stamp), std::end(index.stamp), 0u);
        index.current = 1;
    }
}

// Adds a proposal of base weight baseWeight in bin triple `code` to
// element, which has room for it; returns its number.
inline int32_t addGatheredTriple(GatheredElement& element, TripleIndex& index, double baseWeight, unsigned code)
{
    if (index.stamp[code] != index.current) {
        index.stamp[code] = index.current;
        index.entry[code] = static_cast<uint8_t>(element.tripleCount);
        element.triples[element.tripleCount++] = static_cast<uint16_t>(code);
        element.bins |= binBits(binsOfTriple(code));
    }
    const int32_t k = element.count++;
    element.tripleOf[k] = index.entry[code];
    element.baseWeights[k] = baseWeight;
    return k;
}

// Adds a proposal of base weight baseWeight and colour `color` of palette
// (the element's, started with it) to element.
inline void addGathered(GatheredElement& element, TripleIndex& index, const ProposalPalette& palette,
                        double baseWeight, int32_t color)
{
    const int32_t k = addGatheredTriple(element, index, baseWeight, palette.codes[static_cast<size_t>(color)]);
    element.colors[k] = color;
}

// Adds a proposal of base weight baseWeight and colour c to element, which
// carries its colours.
inline void addGathered(GatheredElement& element, TripleIndex& index, double baseWeight, const Color3& c)
{
    const int32_t k = addGatheredTriple(element, index, baseWeight, tripleCode(proposalBins(c)));
    element.colorValues[3 * k] = c.r;
    element.colorValues[3 * k + 1] = c.g;
    element.colorValues[3 * k + 2] = c.b;
}

// Asks for the cache lines of a written element's arrays ahead of its
// turn. The pass reads each element from the cache of the thread that
// gathered it, which costs more than reading its own (a voxel's 147
// proposals are 1.9 KiB); asking one element ahead hides part of that.
inline void prefetchGathered(const GatheredElement& element)
{
    auto lines = [](const void* from, size_t bytes) {
        const char* p = static_cast<const char*>(from);
        for (size_t o = 0; o < bytes; o += 64)
            __builtin_prefetch(p + o);
    };
    const size_t n = static_cast<size_t>(element.count);
    lines(element.baseWeights, n * sizeof(double));
    if (element.palette)
        lines(element.colors, n * sizeof(int32_t));
    else
        lines(element.colorValues - 1, (3 * n + 1) * sizeof(double));
    lines(element.tripleOf, n);
    lines(element.triples, static_cast<size_t>(element.tripleCount) * sizeof(uint16_t));
}

// The excess entries at the turn of the element after the current one,
// worked out before the current element's colour is known: the next turn
// has one count more in total, and in each channel one bin (the current
// colour's) one count more. For every bin b of channel c, the excess if
// the current colour does not fall into it, excess[c][0][b], and if it
// does, excess[c][1][b].
struct ExcessAhead {
    double excess[3][2][kHistogramBins];
};

// From the counts before the current element (totals below INT32_MAX).
void excessAhead(const RunningCounts& counts, const ExemplarFrequencies& exemplar, ExcessAhead& out);

// The excess table once an element of bins `bins` is added to the counts
// that `ahead` was made from: computeBinExcess of those counts, to the bit.
void excessAfter(const ExcessAhead& ahead, const ProposalBins& bins, BinExcess& out);

// The weighted mean of the gathered proposals with the running counts at
// the element's turn: W = baseWeight / (S * penaltyFactor + 1), S the
// excess sum of proposals.h, sums in proposal order, then times the
// reciprocal of the weight sum; `kept` when nothing is proposed. The same
// arithmetic, operation for operation, as weighing the proposals in place:
// one denominator per distinct bin triple (S summed in the same order gives
// the same bits), the divisions W several at a time, the four sums side by
// side in the lanes of a vector. The turn's excess entries are those of
// excessAfter(ahead, previous): the element before this one had bins
// `previous`, and ahead was made before it was finished, so no division of
// the excess waits for the previous colour. While the sums run it does
// excessAhead(now, exemplar, following) for the turn after this one: now
// holds the counts at this element's turn.
Color3 weighGathered(const GatheredElement& element, const ExcessAhead& ahead, const ProposalBins& previous,
                     double penaltyFactor, const RunningCounts& now, const ExemplarFrequencies& exemplar,
                     ExcessAhead& following);

// The same with the turn's excess table at hand (the first element of a
// pass, which has no element before it).
Color3 weighGathered(const GatheredElement& element, const BinExcess& excess, double penaltyFactor);

// The same from the counts at the element's turn, one proposal at a time
// with plain scalar arithmetic; kept to hold the fast forms to it.
Color3 weighGatheredPlain(const GatheredElement& element, const RunningCounts& now,
                          const ExemplarFrequencies& exemplar, double penaltyFactor);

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
