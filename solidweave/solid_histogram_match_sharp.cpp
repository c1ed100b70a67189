// Colour distribution of the sharp mode: reads the colours of a volume level
// and the texels of the three exemplars of that level; rewrites the colours
// that lie outside the bin their rank calls for. The mean of three planes
// that disagree pulls colours towards grey and the running-histogram
// penalty alone does not bring them back, so after every sharp step each
// channel gets the exemplars' bin counts by the smallest moves that give
// them: a value whose rank falls in another bin goes to that bin's nearer
// end, and every other value stays as it is. Moving each value half way to
// its rank's exemplar value instead (the earlier match) moved every voxel,
// in-bin detail included, and cost more E for a worse distribution (seeds
// 1-3: E 0.584, hist L1 0.511 against 0.567, 0.433 with bins and the
// lower penalty).
#include "solidweave.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// The values nearest to bin b's lower and upper end that stay in b both
// as doubles and after the volume file's byte conversion (truncation of
// v * 255): inside the first and the last byte step that starts in the
// bin, the last one cut off at the bin's end.
double lowestInBin(int b)
{
    return (std::ceil(255.0 * b / kHistogramBins) + 0.5) / 255.0;
}

double highestInBin(int b)
{
    const double lastByte = std::ceil(255.0 * (b + 1) / kHistogramBins) - 1;
    const double end = std::min(static_cast<double>(b + 1) / kHistogramBins, (lastByte + 1) / 255.0);
    return (lastByte / 255.0 + end) / 2;
}

} // namespace

double valueIntoBin(double v, int bin)
{
    const int have = histogramBin(v);
    if (have == bin)
        return v;
    return have < bin ? lowestInBin(bin) : highestInBin(bin);
}

void matchVolumeBins(VolumeGrid& volume, const PlaneGrid<Color3>* exemplars[3])
{
    double Color3::* const channels[3] = {&Color3::r, &Color3::g, &Color3::b};
    const size_t count = volume.voxels.size();
    std::vector<double> target;
    std::vector<std::pair<double, size_t>> order(count);
    for (double Color3::* const channel : channels) {
        target.clear();
        for (int a = 0; a < 3; ++a)
            for (const Color3& c : exemplars[a]->texels)
                target.push_back(c.*channel);
        if (target.empty())
            return;
        std::sort(target.begin(), target.end());
        // Voxel index breaks ties, so the ranks do not depend on the sort.
        for (size_t i = 0; i < count; ++i)
            order[i] = {volume.voxels[i].color.*channel, i};
        std::sort(order.begin(), order.end());
        // Rank k belongs in the bin of the exemplar value at quantile
        // (k + 1/2) / count.
        for (size_t k = 0; k < count; ++k) {
            const size_t t = (2 * k + 1) * target.size() / (2 * count);
            double& v = volume.voxels[order[k].second].color.*channel;
            v = valueIntoBin(v, histogramBin(target[t]));
        }
    }
}
