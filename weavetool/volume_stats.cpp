// Per-channel mean and range of a volume's payload, for `info`.
#include "weavetool.h"

#include <cassert>

void computeChannelStats(const Volume& volume, ChannelStats stats[3])
{
    assert(!volume.rgb.empty() && "a checked volume has at least one voxel");
    const size_t voxels = volume.rgb.size() / 3;
    for (int c = 0; c < 3; ++c) {
        // Integer sums are exact, so the mean does not depend on the order.
        uint64_t sum = 0;
        int32_t lo = 255, hi = 0;
        for (size_t i = 0; i < voxels; ++i) {
            const int32_t v = volume.rgb[3 * i + c];
            sum += static_cast<uint64_t>(v);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        stats[c].mean = static_cast<double>(sum) / static_cast<double>(voxels);
        stats[c].minimum = lo;
        stats[c].maximum = hi;
    }
}
