// The storage that carries gathered proposals from the gathering threads
// to the ordered pass.
#include "ordered_proposals.h"

GatheredStore::GatheredStore(int32_t count, int32_t maxProposals)
    : elements(static_cast<size_t>(count)),
      baseWeights(new double[static_cast<size_t>(count) * maxProposals]),
      colors(new int32_t[static_cast<size_t>(count) * maxProposals]),
      colorValues(new double[static_cast<size_t>(count) * (3 * maxProposals + 1)]),
      tripleOf(new uint8_t[static_cast<size_t>(count) * maxProposals]),
      triples(new uint16_t[static_cast<size_t>(count) * maxProposals])
{
    // Left uninitialised: the step's threads touch the pages first, each its
    // own, instead of this thread all of them.
    for (size_t e = 0; e < elements.size(); ++e) {
        GatheredElement& element = elements[e];
        const size_t first = e * static_cast<size_t>(maxProposals);
        element.baseWeights = baseWeights.get() + first;
        element.colors = colors.get() + first;
        element.colorValues = colorValues.get() + e * (3 * static_cast<size_t>(maxProposals) + 1) + 1;
        element.tripleOf = tripleOf.get() + first;
        element.triples = triples.get() + first;
    }
}

GatherRing::GatherRing(int32_t proposalsPerElement, int32_t threads)
    : maxProposals(proposalsPerElement),
      slots(threads > 1 ? kBlocksPerThread * static_cast<int64_t>(threads - 1) : 1),
      store(static_cast<int32_t>(slots * kGatherBlock), proposalsPerElement),
      written(std::make_unique<Counter[]>(static_cast<size_t>(slots)))
{
    // Slot s is free for block s: as if block s - slots had been finished
    // in it and passed.
    for (int64_t s = 0; s < slots; ++s)
        written[s].value.store((s - slots + 1) * kGatherBlock, std::memory_order_relaxed);
}
