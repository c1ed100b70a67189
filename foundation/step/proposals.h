// The weight of one proposed colour in an optimisation step, shared by the
// plane and the solid step:
//   W = d^-1.2 / (K * S + 1),  S = ((0 + excess_r) + excess_g) + excess_b
// where d is the proposer's match distance and excess_c = max(0, F - E) for
// the running (F) and exemplar (E) frequency of the colour's bin in channel
// c. K is 100 for the plane and 1000 for the solid.
#pragma once

#include "histograms.h"
#include "running_counts.h"

#include <cmath>
#include <cstdint>

// How an optimisation step computes its weights.
//   lean:      one base weight per proposer (and axis), the excess entries
//              an element reads once per element, the colours computed in
//              one-thread order while other threads gather the proposals
//              ahead (ordered_proposals.h): the same bits at every thread
//              count;
//   reference: pow and the atomic histogram reads at every proposal, as the
//              weighting is defined; with several threads the colours
//              depend on the order in which elements finish.
// With one thread both give the same bits. Comparison builds
// (WEAVE_REFERENCE) run the reference.
enum class OptimizeMethod { lean, reference };

#ifdef WEAVE_REFERENCE
inline constexpr OptimizeMethod kDefaultOptimizeMethod = OptimizeMethod::reference;
#else
inline constexpr OptimizeMethod kDefaultOptimizeMethod = OptimizeMethod::lean;
#endif

// A match distance of 0 (or one so small that its power overflows) would
// give an infinite weight and a NaN average. Such a proposer weighs as if
// its distance were this floor: finite, and far above any real match.
inline constexpr double kDistanceFloor = 1e-200;

inline double baseWeight(double distance)
{
    return std::pow(distance < kDistanceFloor ? kDistanceFloor : distance, -1.2);
}

// The exemplar frequency of every bin, channel by channel: fixed for a
// step, so computed once instead of at every element.
struct ExemplarFrequencies {
    double frequency[3][kHistogramBins];
};

inline ExemplarFrequencies exemplarFrequencies(const ColorHistogram* const exemplar[3])
{
    ExemplarFrequencies e;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < kHistogramBins; ++b)
            e.frequency[c][b] = binFrequency(*exemplar[c], b);
    return e;
}

// Per-bin excess of the running histograms over the exemplar histograms,
// channel by channel, at one element's turn.
struct BinExcess {
    double excess[3][kHistogramBins];
};

// max(0, F - E) of every bin, for running frequency F (binFrequency: 0 in
// an empty histogram) and exemplar frequency E, with each channel's
// empty-histogram test taken once: the 16 quotients of a channel then run
// in one loop without branches, which the compiler does two at a time (an element's turn needs
// all 48 afresh, since every finished element changes the totals).
inline void computeBinExcess(const RunningCounts& running, const ExemplarFrequencies& exemplar, BinExcess& out)
{
    for (int c = 0; c < 3; ++c) {
        const ColorHistogram& h = running.channel[c];
        if (h.total == 0) {
            for (int b = 0; b < kHistogramBins; ++b)
                out.excess[c][b] = 0.0;
            continue;
        }
        const double total = static_cast<double>(h.total);
        for (int b = 0; b < kHistogramBins; ++b) {
            const double over = static_cast<double>(h.bins[b]) / total - exemplar.frequency[c][b];
            out.excess[c][b] = over > 0 ? over : 0;
        }
    }
}

// The weight of a proposal with base weight w0 whose colour falls in bins
// (red, green, blue) b0, b1, b2.
inline double penalizedWeight(double w0, int b0, int b1, int b2, const BinExcess& ex, double penaltyFactor)
{
    const double s = ((0 + ex.excess[0][b0]) + ex.excess[1][b1]) + ex.excess[2][b2];
    return w0 / (s * penaltyFactor + 1);
}

// The same for a colour whose bins are not known yet.
inline double penalizedWeight(double w0, const Color3& c, const BinExcess& ex, double penaltyFactor)
{
    return penalizedWeight(w0, histogramBin(c.r), histogramBin(c.g), histogramBin(c.b), ex, penaltyFactor);
}

// The running sums of one element's weighted proposals, in proposal order.
struct ProposalSums {
    Color3 sum;
    double weightSum = 0.0;
    int32_t count = 0;
};

inline void addProposal(ProposalSums& p, double w, const Color3& c)
{
    p.sum.r += w * c.r;
    p.sum.g += w * c.g;
    p.sum.b += w * c.b;
    p.weightSum += w;
    ++p.count;
}

// The weighted mean: the sums times the reciprocal of the weight sum, or
// kept when nothing was proposed.
inline Color3 meanOrKept(const ProposalSums& p, const Color3& kept)
{
    if (p.count == 0)
        return kept;
    const double inv = 1 / p.weightSum;
    return Color3{p.sum.r * inv, p.sum.g * inv, p.sum.b * inv};
}

// The bins of a proposed colour, red, green, blue.
struct ProposalBins {
    int bin[3];
};

inline ProposalBins proposalBins(const Color3& c) { return ProposalBins{{histogramBin(c.r), histogramBin(c.g), histogramBin(c.b)}}; }

// The bins an element's proposals read, as one bit per channel and bin: bit
// 16 * channel + bin.
inline uint64_t binBits(const ProposalBins& bins)
{
    return (uint64_t{1} << bins.bin[0]) | (uint64_t{1} << (kHistogramBins + bins.bin[1])) |
           (uint64_t{1} << (2 * kHistogramBins + bins.bin[2]));
}
