// Weighing gathered proposals, and the ring that carries them.
#include "ordered_proposals.h"

#include <bit>

Color3 weighGathered(const GatheredElement& element, const GatheredProposal* proposals, const RunningCounts& now,
                     const ExemplarFrequencies& exemplar, double penaltyFactor)
{
    if (element.count == 0)
        return element.kept;
    // Only the excess entries the proposals read.
    BinExcess excess;
    for (uint64_t bits = element.bins; bits != 0; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        const int c = bit / kHistogramBins, b = bit % kHistogramBins;
        excess.excess[c][b] = binExcess(now.channel[c], exemplar.frequency[c][b], b);
    }
    Color3 sum;
    double weightSum = 0.0;
    for (int32_t k = 0; k < element.count; ++k) {
        const GatheredProposal& p = proposals[k];
        const double s = ((0 + excess.excess[0][p.bins[0]]) + excess.excess[1][p.bins[1]]) + excess.excess[2][p.bins[2]];
        const double w = p.baseWeight / (s * penaltyFactor + 1);
        sum.r += w * p.color.r;
        sum.g += w * p.color.g;
        sum.b += w * p.color.b;
        weightSum += w;
    }
    const double inv = 1 / weightSum;
    return Color3{sum.r * inv, sum.g * inv, sum.b * inv};
}

GatherRing::GatherRing(int32_t proposalsPerElement, int32_t threads)
    : maxProposals(proposalsPerElement),
      slots(threads > 1 ? 3 * static_cast<int64_t>(threads - 1) : 1),
      elements(static_cast<size_t>(slots) * kGatherBlock),
      proposals(elements.size() * static_cast<size_t>(proposalsPerElement)),
      filled(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(slots)))
{
}
