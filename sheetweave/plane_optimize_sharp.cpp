// Sharp optimisation step: reads the best matches of the output level and
// the exemplar set and histograms of the level; writes every texel's colour:
// across an edge, the exemplar colour that most of the weight of the 49
// proposals agrees on (their dominant mode), so that an edge most neighbours
// propose stays an edge; elsewhere the weighted mean.
//
// The histogram penalty is that of the standard step with one thread, taken
// band by band: the rows fall into kSharpBands fixed bands, each with its
// own running histograms of the texels it has finished, so the result is
// the same at any thread count. (A penalty from the histograms of the
// colours before the step, instead, overshot: the colours swung from one
// over-represented bin to another between steps.)
#include "sheetweave.h"

#include "console.h"
#include "dominant_mode.h"

#include <vector>

static double squaredColorDistance(const Color3& a, const Color3& b)
{
    const double dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return (dr * dr + dg * dg) + db * db;
}

// The square of kPlaneCopyContrast less a margin far above the rounding of
// the means (about 1e-16 here).
static constexpr double kWithinContrast2 = (kPlaneCopyContrast - 1e-9) * (kPlaneCopyContrast - 1e-9);

// Whether every proposal lies within kWithinContrast2 of mean.
static bool allNearMean(const WeightedProposal* proposals, int count, const Color3& mean)
{
    for (int i = 0; i < count; ++i)
        if (squaredColorDistance(proposals[i].color, mean) > kWithinContrast2)
            return false;
    return true;
}

// The colour of a texel with proposals[0 .. count) (count >= 1) whose
// weighted mean is mean. With skipNearMean, the dominant mode is not looked
// for where every proposal lies close to the mean: the mode's mean is a
// weighted mean of some of them, so it lies as close, and the texel takes
// the mean either way.
static Color3 agreedOrMean(const WeightedProposal* proposals, int count, const Color3& mean, bool skipNearMean)
{
    if (skipNearMean && allNearMean(proposals, count, mean))
        return mean;
    const DominantMode mode = dominantMode(proposals, count);
    const bool acrossEdge = squaredColorDistance(mode.mean, mean) > kPlaneCopyContrast * kPlaneCopyContrast;
    if (mode.share >= kAgreedShare && acrossEdge)
        return proposals[mode.representative].color;
    return mean;
}

// c wrapped into [0, size) when it lies at most kWindowRadius outside, as
// wrapCoordinate would, without its division on a level at least that wide.
static int32_t wrapNear(int32_t c, int32_t size)
{
    if (size < kWindowRadius)
        return wrapCoordinate(c, size);
    return c < 0 ? c + size : (c >= size ? c - size : c);
}

// The penalty sum of a proposed colour: its three bins' excess, red to
// blue.
static double binPenalty(const Color3& c, const BinExcess& excess)
{
    return ((0 + excess.excess[0][histogramBin(c.r)]) + excess.excess[1][histogramBin(c.g)]) +
           excess.excess[2][histogramBin(c.b)];
}

std::vector<uint8_t> levelBins(const PlaneGrid<Color3>& level)
{
    std::vector<uint8_t> bins(4 * level.texels.size(), 0);
    for (size_t i = 0; i < level.texels.size(); ++i) {
        bins[4 * i] = static_cast<uint8_t>(histogramBin(level.texels[i].r));
        bins[4 * i + 1] = static_cast<uint8_t>(histogramBin(level.texels[i].g));
        bins[4 * i + 2] = static_cast<uint8_t>(histogramBin(level.texels[i].b));
    }
    return bins;
}

static Color3 sharpTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const double* baseWeights,
                         const BinExcess& excess, int32_t x, int32_t y, SharpColor color, bool skipNearMean,
                         const SetTexels* texels, const uint8_t* texelBins, const int32_t* proposerCorners)
{
    WeightedProposal proposals[kWindowSize];
    // Each weight is penalizedWeight's w0 / (S * K + 1); the divisions wait
    // for one loop of their own, which the compiler runs two at a time.
    double weights[kWindowSize], divisors[kWindowSize];
    int count = 0;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t qy = wrapNear(y + dy, output.height);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            const int32_t qx = wrapNear(x + dx, output.width);
            const size_t q = qx + static_cast<size_t>(output.width) * qy;
            const int32_t match = proposerCorners ? proposerCorners[q] : output.texels[q].index;
            if (match < 0)
                continue; // an unmatched proposer has no neighbourhood to propose from
            // Offset (-dx, -dy) from the match's centre: what q's match
            // puts at this texel's position.
            double penalty;
            const Color3* c;
            if (texels) {
                const int32_t corner = proposerCorners ? match : texels->corner[match];
                const size_t at = corner + (kWindowRadius - dx) + texels->width * (kWindowRadius - dy);
                c = &texels->texels[at];
                if (texelBins) {
                    const uint8_t* b = texelBins + 4 * at;
                    penalty = ((0 + excess.excess[0][b[0]]) + excess.excess[1][b[1]]) + excess.excess[2][b[2]];
                } else {
                    penalty = binPenalty(*c, excess);
                }
            } else {
                c = &set[match].colors[(kWindowRadius - dy) * kWindowSide + (kWindowRadius - dx)];
                penalty = binPenalty(*c, excess);
            }
            divisors[count] = penalty * kSharpPlanePenaltyFactor + 1;
            weights[count] = baseWeights[q];
            proposals[count++].color = *c;
        }
    }
    for (int i = 0; i < count; ++i)
        weights[i] /= divisors[i];
    for (int i = 0; i < count; ++i)
        proposals[i].weight = weights[i];
    if (count == 0)
        return output.texels[x + static_cast<size_t>(output.width) * y].color;
    const Color3 mean = weightedMean(proposals, count);
    if (color == SharpColor::weightedMean)
        return mean;
    return agreedOrMean(proposals, count, mean, skipNearMean);
}

Color3 planeSharpTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const double* baseWeights,
                       const BinExcess& excess, int32_t x, int32_t y, SharpColor color, const SetTexels* texels,
                       const uint8_t* texelBins, const int32_t* proposerCorners)
{
    return sharpTexel(output, set, baseWeights, excess, x, y, color, true, texels, texelBins,
                      texels ? proposerCorners : nullptr);
}

Color3 planeSharpTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                const double* baseWeights, const BinExcess& excess, int32_t x, int32_t y,
                                SharpColor color, const SetTexels* texels)
{
    return sharpTexel(output, set, baseWeights, excess, x, y, color, false, texels, nullptr, nullptr);
}

void planeOptimizeStepSharp(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const ColorHistogram& red,
                            const ColorHistogram& green, const ColorHistogram& blue, SharpColor color,
                            const SetTexels* texels, const uint8_t* texelBins)
{
    const int32_t total = output.width * output.height;
    ProgressLine progress("optimizing...", total);
    const int64_t startMs = clockMilliseconds();
    const ColorHistogram* exemplarHistograms[3] = {&red, &green, &blue};
    const ExemplarFrequencies exemplar = exemplarFrequencies(exemplarHistograms);

    std::vector<double> baseWeights(output.texels.size());
    planeBaseWeights(output, ElementRange{0, static_cast<int64_t>(output.texels.size())}, baseWeights.data());
    // Where each proposer's match starts in the level, looked up once for
    // the 49 texels it proposes to.
    std::vector<int32_t> proposerCorners(texels ? output.texels.size() : 0);
    for (size_t q = 0; q < proposerCorners.size(); ++q) {
        const int32_t match = output.texels[q].index;
        proposerCorners[q] = match < 0 ? kNoMatchIndex : texels->corner[match];
    }

    // A texel's colour is read only by its own update (kept when it has no
    // matched proposer), so the new colours go straight into the output.
#pragma omp parallel for schedule(dynamic)
    for (int32_t band = 0; band < kSharpBands; ++band) {
        RunningCounts running;
        ProgressTally tally(progress);
        const int32_t first = static_cast<int32_t>(int64_t{output.height} * band / kSharpBands);
        const int32_t last = static_cast<int32_t>(int64_t{output.height} * (band + 1) / kSharpBands);
        for (int32_t y = first; y < last; ++y) {
            for (int32_t x = 0; x < output.width; ++x) {
                BinExcess excess;
                computeBinExcess(running, exemplar, excess);
                const Color3 c = planeSharpTexel(output, set, baseWeights.data(), excess, x, y, color, texels, texelBins,
                                                proposerCorners.data());
                output.texels[x + static_cast<size_t>(output.width) * y].color = c;
                addColor(running, c);
                tally.count();
            }
        }
        tally.flush();
    }
    finishProgress(progress);
    reportStepTime(startMs);
}
