// The weight of one proposed colour in an optimisation step, shared by the
// plane and the solid step:
//   W = d^-1.2 / (K * S + 1),  S = ((0 + excess_r) + excess_g) + excess_b
// where d is the proposer's match distance and excess_c = max(0, F - E) for
// the running (F) and exemplar (E) frequency of the colour's bin in channel
// c. K is 100 for the plane and 1000 for the solid.
#pragma once

#include "histograms.h"

#include <cmath>

// How an optimisation step computes its weights.
//   lean:      one base weight per proposer (and axis) and one histogram
//              snapshot per element;
//   reference: pow and the atomic histogram reads at every proposal, as the
//              weighting is defined.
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

// Per-bin excess of the running histograms over the exemplar histograms,
// channel by channel, from one atomic snapshot of the running counts. Nothing
// is added to the running histograms by a thread while it computes one
// element, so one snapshot per element is what a single thread would read at
// every proposal.
struct BinExcess {
    double excess[3][kHistogramBins];
};

inline void snapshotBinExcess(ColorHistogram* running[3], const ColorHistogram* exemplar[3], BinExcess& out)
{
    for (int c = 0; c < 3; ++c) {
        for (int b = 0; b < kHistogramBins; ++b) {
            const double f = binFrequencyAtomic(*running[c], b);
            const double e = binFrequency(*exemplar[c], b);
            out.excess[c][b] = f - e > 0 ? f - e : 0;
        }
    }
}

inline double proposalWeight(double w0, const Color3& c, const BinExcess& ex, double penaltyFactor)
{
    const double s = ((0 + ex.excess[0][histogramBin(c.r)]) + ex.excess[1][histogramBin(c.g)]) +
                     ex.excess[2][histogramBin(c.b)];
    return w0 / (s * penaltyFactor + 1);
}
