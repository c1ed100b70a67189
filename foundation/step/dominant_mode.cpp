// Weighted median start and mean-shift steps with a flat kernel; see
// dominant_mode.h.
#include "dominant_mode.h"

#include <algorithm>
#include <cassert>

namespace {

double squaredDistance(const Color3& a, const Color3& b)
{
    const double dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return (dr * dr + dg * dg) + db * db;
}

// The value at which the cumulative weight, in increasing order of value,
// first reaches half the total. Equal values are interchangeable, so the
// order among them does not change the result.
double weightedMedian(const WeightedProposal* proposals, int count, double Color3::*channel, double total)
{
    struct Entry {
        double value;
        double weight;
    };
    Entry entries[kMaxProposals];
    for (int i = 0; i < count; ++i)
        entries[i] = Entry{proposals[i].color.*channel, proposals[i].weight};
    std::sort(entries, entries + count, [](const Entry& a, const Entry& b) { return a.value < b.value; });
    double cumulative = 0.0;
    for (int i = 0; i < count; ++i) {
        cumulative += entries[i].weight;
        if (cumulative >= 0.5 * total)
            return entries[i].value;
    }
    return entries[count - 1].value;
}

struct Cluster {
    Color3 mean;
    double weight = 0.0;
};

Cluster clusterAround(const WeightedProposal* proposals, int count, const Color3& centre, double radius2)
{
    Cluster c;
    Color3 sum;
    for (int i = 0; i < count; ++i) {
        if (squaredDistance(proposals[i].color, centre) > radius2)
            continue;
        const double w = proposals[i].weight;
        sum.r += w * proposals[i].color.r;
        sum.g += w * proposals[i].color.g;
        sum.b += w * proposals[i].color.b;
        c.weight += w;
    }
    if (c.weight > 0) {
        const double inv = 1 / c.weight;
        c.mean = Color3{sum.r * inv, sum.g * inv, sum.b * inv};
    }
    return c;
}

int nearestProposal(const WeightedProposal* proposals, int count, const Color3& to)
{
    int best = 0;
    double bestDistance = squaredDistance(proposals[0].color, to);
    for (int i = 1; i < count; ++i) {
        const double d = squaredDistance(proposals[i].color, to);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Mean-shift steps: enough for the estimate to settle on the proposals'
// colours, which come from a few exemplar texels.
constexpr int kShiftSteps = 4;

} // namespace

DominantMode dominantMode(const WeightedProposal* proposals, int count, double radius)
{
    assert(count >= 1 && count <= kMaxProposals && "proposal count outside 1 .. kMaxProposals");
    double total = 0.0;
    for (int i = 0; i < count; ++i)
        total += proposals[i].weight;
    const double radius2 = radius * radius;

    Color3 centre{weightedMedian(proposals, count, &Color3::r, total),
                  weightedMedian(proposals, count, &Color3::g, total),
                  weightedMedian(proposals, count, &Color3::b, total)};
    Cluster cluster;
    for (int step = 0; step < kShiftSteps; ++step) {
        cluster = clusterAround(proposals, count, centre, radius2);
        if (cluster.weight == 0) {
            // The channel medians can name a colour nobody proposed, far
            // from all of them: restart from the proposal nearest to it.
            centre = proposals[nearestProposal(proposals, count, centre)].color;
            continue;
        }
        const bool settled = cluster.mean.r == centre.r && cluster.mean.g == centre.g && cluster.mean.b == centre.b;
        centre = cluster.mean;
        if (settled)
            break;
    }
    cluster = clusterAround(proposals, count, centre, radius2);
    if (cluster.weight == 0) {
        // Only when the last step still moved away from every proposal.
        const int nearest = nearestProposal(proposals, count, centre);
        cluster = clusterAround(proposals, count, proposals[nearest].color, radius2);
    }

    DominantMode mode;
    mode.mean = cluster.mean;
    mode.share = cluster.weight / total;
    mode.representative = nearestProposal(proposals, count, cluster.mean);
    return mode;
}

Color3 weightedMean(const WeightedProposal* proposals, int count)
{
    Color3 sum;
    double weightSum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double w = proposals[i].weight;
        sum.r += w * proposals[i].color.r;
        sum.g += w * proposals[i].color.g;
        sum.b += w * proposals[i].color.b;
        weightSum += w;
    }
    const double inv = 1 / weightSum;
    return Color3{sum.r * inv, sum.g * inv, sum.b * inv};
}
