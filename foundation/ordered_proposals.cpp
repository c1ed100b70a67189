// Weighing gathered proposals, and the ring that carries them.
#include "ordered_proposals.h"

#include <bit>

// Finishes on the ordered pass what gathering threads prepared: the stored bins select which
// excesses to compute from the current counts, and the ring's buffers are sized once for reuse.
Color3 weighGathered(const GatheredElement& element, const GatheredProposal* proposals, const RunningCounts& now,
                     const ExemplarFrequencies& exemplar, double penaltyFactor)
{
    // Only the excess entries the proposals read.
    BinExcess excess;
    // Each round clears the lowest set bit. Entries outside the mask stay uninitialised, so it
    // must cover every bin code weighed below.
    for (uint64_t bits = element.bins; bits != 0; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        const int c = bit / kHistogramBins, b = bit % kHistogramBins;
        excess.excess[c][b] = binExcess(now.channel[c], exemplar.frequency[c][b], b);
    }
    ProposalSums sums;
    for (int32_t k = 0; k < element.count; ++k) {
        const unsigned code = element.binCodes[k];
        // Code 0x5A3 unpacks to red bin 3, green bin 10, blue bin 5.
        const double w = penalizedWeight(proposals[k].baseWeight, code & 15, (code >> 4) & 15, code >> 8, excess,
                                         penaltyFactor);
        addProposal(sums, w, *proposals[k].color);
    }
    return meanOrKept(sums, element.kept);
}

// Members initialise in declaration order, each size using the one before: 4 threads give 24
// slots, so 384 elements.
GatherRing::GatherRing(int32_t proposalsPerElement, int32_t threads)
    : maxProposals(proposalsPerElement),
      slots(threads > 1 ? kBlocksPerThread * static_cast<int64_t>(threads - 1) : 1),
      elements(static_cast<size_t>(slots) * kGatherBlock),
      proposals(elements.size() * static_cast<size_t>(proposalsPerElement)),
      filled(std::make_unique<Counter[]>(static_cast<size_t>(slots)))
{
}
