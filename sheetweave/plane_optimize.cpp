// Optimisation step: reads the best matches of the output level, the
// exemplar neighbourhood set and the exemplar histograms of that level;
// writes every texel's colour as the weighted mean of the 49 colours that
// the matches of its window's texels put at its position.
#include "sheetweave.h"

#include "console.h"
#include "proposals.h"

#include <vector>

// The proposer at offset (dx, dy) from (x, y), wrapped as a window wraps.
static const SynthTexel& proposerAt(const PlaneGrid<SynthTexel>& output, int32_t x, int32_t y, int dx, int dy,
                                    size_t& position)
{
    const int32_t qx = wrapCoordinate(x + dx, output.width);
    const int32_t qy = wrapCoordinate(y + dy, output.height);
    position = qx + static_cast<size_t>(output.width) * qy;
    return output.texels[position];
}

// Running number k of proposal (dx, dy) is (dy + 3) * 7 + (dx + 3); the
// proposer's match holds the proposed colour at offset (-dx, -dy) from its
// centre, element 48 - k.
static int proposedElement(int dx, int dy) { return (kWindowSize - 1) - ((dy + 3) * kWindowSide + (dx + 3)); }

// Walks the 49 proposals of texel (x, y) in their fixed order (dy outer, dx
// inner) and returns the weighted mean of the proposed colours, each
// weighted by weight(position, c) for the proposer at grid position
// `position` and the proposed colour c; the texel's own colour when no
// proposer is matched.
template <typename Weight>
static Color3 weightedProposals(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, int32_t x,
                                int32_t y, Weight weight)
{
    Color3 sum;
    double weightSum = 0.0;
    int proposals = 0;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            size_t position = 0;
            const SynthTexel& q = proposerAt(output, x, y, dx, dy, position);
            if (q.index < 0)
                continue; // an unmatched proposer has no neighbourhood to propose from
            const Color3& c = set[q.index].colors[proposedElement(dx, dy)];
            const double w = weight(position, c);
            sum.r += w * c.r;
            sum.g += w * c.g;
            sum.b += w * c.b;
            weightSum += w;
            ++proposals;
        }
    }
    if (proposals == 0)
        return output.texels[x + static_cast<size_t>(output.width) * y].color;
    const double inv = 1 / weightSum;
    return Color3{sum.r * inv, sum.g * inv, sum.b * inv};
}

Color3 planeOptimizeTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                          const double* baseWeights, ColorHistogram* running[3],
                          const ColorHistogram* exemplar[3], int32_t x, int32_t y)
{
    BinExcess excess;
    snapshotBinExcess(running, exemplar, excess);
    return weightedProposals(output, set, x, y, [&](size_t position, const Color3& c) {
        return proposalWeight(baseWeights[position], c, excess, kPlanePenaltyFactor);
    });
}

static double channelExcess(ColorHistogram& running, const ColorHistogram& exemplar, double value)
{
    const int b = histogramBin(value);
    const double f = binFrequencyAtomic(running, b);
    const double e = binFrequency(exemplar, b);
    return f - e > 0 ? f - e : 0;
}

Color3 planeOptimizeTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                   ColorHistogram* running[3], const ColorHistogram* exemplar[3], int32_t x,
                                   int32_t y)
{
    return weightedProposals(output, set, x, y, [&](size_t position, const Color3& c) {
        const double w0 = baseWeight(output.texels[position].distance);
        const double s = ((0 + channelExcess(*running[0], *exemplar[0], c.r)) +
                          channelExcess(*running[1], *exemplar[1], c.g)) +
                         channelExcess(*running[2], *exemplar[2], c.b);
        return w0 / (s * kPlanePenaltyFactor + 1);
    });
}

// Every texel's base weight, computed once instead of at each of the 49
// proposals it makes. Shares its rows among the threads of the enclosing
// parallel region.
static void computeBaseWeights(const PlaneGrid<SynthTexel>& output, std::vector<double>& weights)
{
#pragma omp for schedule(static)
    for (int32_t y = 0; y < output.height; ++y)
        for (int32_t x = 0; x < output.width; ++x) {
            const size_t i = x + static_cast<size_t>(output.width) * y;
            weights[i] = baseWeight(output.texels[i].distance);
        }
}

void planeOptimizeStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const ColorHistogram& red,
                       const ColorHistogram& green, const ColorHistogram& blue, OptimizeMethod method)
{
    const int32_t total = output.width * output.height;
    std::atomic<int32_t> finished{0};
    ColorHistogram runningRed, runningGreen, runningBlue;
    ColorHistogram* running[3] = {&runningRed, &runningGreen, &runningBlue};
    const ColorHistogram* exemplar[3] = {&red, &green, &blue};
    const int64_t startMs = clockMilliseconds();

    const bool lean = method == OptimizeMethod::lean;
    std::vector<double> baseWeights(lean ? output.texels.size() : 0);

    // One parallel region: the base weights, then (after the barrier that
    // ends their loop) the texels.
#pragma omp parallel
    {
        if (lean)
            computeBaseWeights(output, baseWeights);
#pragma omp for schedule(static)
        for (int32_t y = 0; y < output.height; ++y) {
            for (int32_t x = 0; x < output.width; ++x) {
                const Color3 c = lean ? planeOptimizeTexel(output, set, baseWeights.data(), running, exemplar, x, y)
                                      : planeOptimizeTexelReference(output, set, running, exemplar, x, y);
                output.texels[x + static_cast<size_t>(output.width) * y].color = c;
                addValueAtomic(runningRed, c.r);
                addValueAtomic(runningGreen, c.g);
                addValueAtomic(runningBlue, c.b);
                reportProgress("optimizing...", finished, total);
            }
        }
    }

    reportStepTime(startMs);
}
