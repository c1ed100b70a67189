// Weighing gathered proposals, and the palettes their colours are named in.
#include "gathered_proposals.h"

#include <cstring>

Color3 weighGatheredPlain(const GatheredElement& element, const RunningCounts& now,
                          const ExemplarFrequencies& exemplar, double penaltyFactor)
{
    // Bins from the colours themselves and the whole excess table, so that
    // neither the shared triples nor the bin bits of the gathering are
    // taken on trust.
    BinExcess excess;
    computeBinExcess(now, exemplar, excess);
    ProposalSums sums;
    for (int32_t k = 0; k < element.count; ++k) {
        Color3 color;
        if (element.palette) {
            const PaletteColor& c = element.palette[element.colors[k]];
            color = Color3{c.r, c.g, c.b};
        } else {
            const double* c = element.colorValues + 3 * k;
            color = Color3{c[0], c[1], c[2]};
        }
        addProposal(sums, penalizedWeight(element.baseWeights[k], color, excess, penaltyFactor), color);
    }
    return meanOrKept(sums, element.kept);
}

// Four doubles side by side: the weight sum and the red, green and blue
// sums in lanes 0 to 3. The compiler lowers the element-wise products and
// sums to whatever vectors the target has (two SSE2 halves, or one AVX2
// register); each lane is one IEEE operation, as in the scalar form.
typedef double Lanes4 __attribute__((vector_size(32)));

// Both excess values of every bin at the next turn, each as computeBinExcess
// computes it: 96 independent divisions, which the vector divider does
// several at a time.
typedef double Lanes8 __attribute__((vector_size(64)));
typedef int32_t Counts8 __attribute__((vector_size(32)));

static inline __attribute__((always_inline)) void excessAheadBody(const RunningCounts& counts,
                                                                 const ExemplarFrequencies& exemplar,
                                                                 ExcessAhead& out)
{
    const Lanes8 zero = {};
    for (int c = 0; c < 3; ++c) {
        const ColorHistogram& h = counts.channel[c];
        const double t = static_cast<double>(h.total + 1);
        const Lanes8 total = {t, t, t, t, t, t, t, t};
        for (int half = 0; half < 2; ++half) {
            Counts8 n;
            std::memcpy(&n, h.bins + 8 * half, sizeof n);
            Lanes8 e;
            std::memcpy(&e, exemplar.frequency[c] + 8 * half, sizeof e);
            const Lanes8 count = __builtin_convertvector(n, Lanes8);
            const Lanes8 without = count / total - e;
            const Lanes8 with = (count + 1) / total - e;
            const Lanes8 keptWithout = without > 0 ? without : zero;
            const Lanes8 keptWith = with > 0 ? with : zero;
            std::memcpy(out.excess[c][0] + 8 * half, &keptWithout, sizeof keptWithout);
            std::memcpy(out.excess[c][1] + 8 * half, &keptWith, sizeof keptWith);
        }
    }
}

// Built for AVX-512, AVX2 and any x86-64 and picked by the CPU when the
// program starts, as are the sums below: wider dividers do more of the
// independent divisions per step. Kept to this file behind plain functions
// (see projectWindow for why).
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
static void
excessAheadClones(const RunningCounts& counts, const ExemplarFrequencies& exemplar, ExcessAhead& out)
{
    excessAheadBody(counts, exemplar, out);
}

void excessAhead(const RunningCounts& counts, const ExemplarFrequencies& exemplar, ExcessAhead& out)
{
    excessAheadClones(counts, exemplar, out);
}

void excessAfter(const ExcessAhead& ahead, const ProposalBins& bins, BinExcess& out)
{
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < kHistogramBins; ++b)
            out.excess[c][b] = ahead.excess[c][b == bins.bin[c]][b];
}

// What the next turn needs worked out while an element's sums run.
struct LookAhead {
    const RunningCounts* counts;
    const ExemplarFrequencies* exemplar;
    ExcessAhead* out;
};

// The element's weighted sums in lanes (weight, red, green, blue). The
// divisions of the weights are independent, while the sums are one chain
// of dependent additions per lane whatever the vector width; the weights
// are divided four at a time one block ahead of the chain, so that the
// processor overlaps the divisions with the additions instead of running
// them all first (eight at a time in AVX-512 made the pass slower). The
// look-ahead's divisions follow the chain and fill the divider while its
// last additions run. Weighing two elements side by side, and quotients
// from reciprocals corrected to the division's bits, were both slower
// (bench/RESULTS.md): the pass waits on the chain of additions, not on the divider,
// and even the reciprocals and their look-ups alone, times the base
// weights without the corrections, cost more than the divisions.
//
// named: the element names its colours in its palette; else it carries
// them.
template <bool named>
static inline __attribute__((always_inline)) void weighedSumsBody(const GatheredElement& element,
                                                                 const double* denominators, const LookAhead* ahead,
                                                                 double out[4])
{
    const int32_t count = element.count;
    const int32_t full = count & ~3;
    const double* base = element.baseWeights;
    const uint8_t* of = element.tripleOf;
    auto blockWeights = [&](int32_t k, Lanes4& w) {
        Lanes4 b;
        std::memcpy(&b, base + k, sizeof b);
        const Lanes4 d = {denominators[of[k]], denominators[of[k + 1]], denominators[of[k + 2]],
                          denominators[of[k + 3]]};
        w = b / d;
    };
    auto add = [&](Lanes4& sums, int32_t k, double w) {
        // (1, red, green, blue): W * 1 is W, so lane 0 adds W to the weight
        // sum as the scalar form does. A carried colour is loaded from
        // colorValues[3k - 1 .. 3k + 2], lane 0 then set to 1.
        Lanes4 c;
        if constexpr (named) {
            std::memcpy(&c, &element.palette[element.colors[k]], sizeof c);
        } else {
            std::memcpy(&c, element.colorValues + 3 * k - 1, sizeof c);
            c[0] = 1.0;
        }
        sums = sums + Lanes4{w, w, w, w} * c;
    };
    Lanes4 sums = {0.0, 0.0, 0.0, 0.0};
    Lanes4 weights = {};
    if (full > 0)
        blockWeights(0, weights);
    for (int32_t k = 0; k < full; k += 4) {
        const Lanes4 current = weights;
        if (k + 4 < full)
            blockWeights(k + 4, weights);
        for (int j = 0; j < 4; ++j)
            add(sums, k + j, current[j]);
    }
    for (int32_t k = full; k < count; ++k)
        add(sums, k, base[k] / denominators[of[k]]);
    if (ahead)
        excessAheadBody(*ahead->counts, *ahead->exemplar, *ahead->out);
    std::memcpy(out, &sums, sizeof sums);
}

#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
static void
weighedSums(const GatheredElement& element, const double* denominators, const LookAhead* ahead, double out[4])
{
    if (element.palette)
        weighedSumsBody<true>(element, denominators, ahead, out);
    else
        weighedSumsBody<false>(element, denominators, ahead, out);
}

// excess(c, b): the turn's excess of bin b of channel c.
template <typename Excess>
static Color3 weighWith(const GatheredElement& element, Excess excess, double penaltyFactor, const LookAhead* ahead)
{
    if (element.count == 0) {
        if (ahead)
            excessAhead(*ahead->counts, *ahead->exemplar, *ahead->out);
        return element.kept;
    }
    double denominators[kMaxGatheredProposals];
    for (int32_t t = 0; t < element.tripleCount; ++t) {
        const unsigned code = element.triples[t];
        const double s = ((0 + excess(0, code & 15)) + excess(1, (code >> 4) & 15)) + excess(2, code >> 8);
        denominators[t] = s * penaltyFactor + 1;
    }
    double sums[4];
    weighedSums(element, denominators, ahead, sums);
    const double inv = 1 / sums[0];
    return Color3{sums[1] * inv, sums[2] * inv, sums[3] * inv};
}

Color3 weighGathered(const GatheredElement& element, const ExcessAhead& ahead, const ProposalBins& previous,
                     double penaltyFactor, const RunningCounts& now, const ExemplarFrequencies& exemplar,
                     ExcessAhead& following)
{
    const LookAhead next{&now, &exemplar, &following};
    return weighWith(
        element,
        [&](int c, unsigned b) { return ahead.excess[c][static_cast<int>(b) == previous.bin[c]][b]; },
        penaltyFactor, &next);
}

Color3 weighGathered(const GatheredElement& element, const BinExcess& excess, double penaltyFactor)
{
    return weighWith(element, [&](int c, unsigned b) { return excess.excess[c][b]; }, penaltyFactor, nullptr);
}

PaletteSection appendLevelPalette(ProposalPalette& palette, const SetTexels& texels, const PlaneGrid<Color3>& level)
{
    assert(texels.texels == level.texels.data() && "the texels were not found in this level");
    PaletteSection section;
    section.first = static_cast<int32_t>(palette.colors.size());
    section.width = texels.width;
    section.corner = texels.corner;
    for (const Color3& c : level.texels)
        appendPaletteColor(palette, c);
    return section;
}

PaletteSection appendSetPalette(ProposalPalette& palette, const NeighborhoodSet& set)
{
    PaletteSection section;
    section.first = static_cast<int32_t>(palette.colors.size());
    section.width = kWindowSide;
    section.corner.resize(set.size());
    for (size_t m = 0; m < set.size(); ++m) {
        section.corner[m] = static_cast<int32_t>(m * kWindowSize);
        for (const Color3& c : set[m].colors)
            appendPaletteColor(palette, c);
    }
    return section;
}
