// An element's gathered proposals: what a gathering thread writes for the
// ordered pass (ordered_proposals.h) ahead of the element's turn, the
// proposals' base weights, colours (or their indices in a palette) and bin
// triples, and the weighing of them with the running counts at that turn.
// The weighing gives the bits of the plain one-proposal-at-a-time form,
// which is kept beside it to hold it to them.
#pragma once

#include "grids.h"
#include "neighborhoods.h"
#include "proposals.h"
#include "running_counts.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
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
