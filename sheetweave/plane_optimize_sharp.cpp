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

#include <cstdint>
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

// The colour of a texel whose distinct proposed colours are colors[0 ..
// count) (count >= 1, each weighing the sum of its proposals' weights) and
// whose weighted mean is mean.
static Color3 agreedOrMean(const WeightedProposal* colors, int count, const Color3& mean)
{
    const DominantMode mode = dominantMode(colors, count);
    const bool acrossEdge = squaredColorDistance(mode.mean, mean) > kPlaneCopyContrast * kPlaneCopyContrast;
    if (mode.share >= kAgreedShare && acrossEdge)
        return colors[mode.representative].color;
    return mean;
}

static bool sameColor(const Color3& a, const Color3& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// c wrapped into [0, size) when it lies at most kWindowRadius outside, as
// wrapCoordinate would, without its division on a level at least that wide.
static int32_t wrapNear(int32_t c, int32_t size)
{
    if (size < kWindowRadius)
        return wrapCoordinate(c, size);
    return c < 0 ? c + size : (c >= size ? c - size : c);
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

namespace {

// Whether the 49 proposers of texel (x, y) are all matched and propose one
// texel of the level, the one returned in at (their corners in
// proposerCorners): inside a patch, most texels' case, told without
// reading a colour.
bool oneProposedTexel(const PlaneGrid<SynthTexel>& output, const SetTexels& texels, const int32_t* proposerCorners,
                      int32_t x, int32_t y, int64_t& at)
{
    int32_t columns[kWindowSide];
    for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
        columns[dx + kWindowRadius] = wrapNear(x + dx, output.width);
    const int32_t* top = proposerCorners + static_cast<size_t>(output.width) * wrapNear(y - kWindowRadius, output.height);
    // The proposer at (-3, -3) proposes element 48 of its match.
    at = top[columns[0]] + 2 * kWindowRadius + int64_t{texels.width} * (2 * kWindowRadius);
    if (top[columns[0]] < 0)
        return false;
    // Row by row: across a seam the first rows mostly tell.
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const int32_t* row = proposerCorners + static_cast<size_t>(output.width) * wrapNear(y + dy, output.height);
        bool differ = false;
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            const int64_t proposed = row[columns[dx + kWindowRadius]] + (kWindowRadius - dx) +
                                     int64_t{texels.width} * (kWindowRadius - dy);
            differ |= proposed != at;
        }
        if (differ)
            return false;
    }
    return true;
}

// The excess table of the turn whose running counts are running: max(0,
// bins[b] * (1 / total) - E), 0 for an empty histogram; one division per
// channel instead of one per bin.
void sharpBinExcess(const RunningCounts& running, const ExemplarFrequencies& exemplar, BinExcess& out)
{
    for (int ch = 0; ch < 3; ++ch) {
        const ColorHistogram& h = running.channel[ch];
        const double reciprocal = h.total == 0 ? 0.0 : 1.0 / static_cast<double>(h.total);
        for (int b = 0; b < kHistogramBins; ++b) {
            const double over = static_cast<double>(h.bins[b]) * reciprocal - exemplar.frequency[ch][b];
            out.excess[ch][b] = h.total != 0 && over > 0 ? over : 0;
        }
    }
}

// Room for one texel's proposals and their distinct colours, made once per
// band of the step: arrays of WeightedProposal start zeroed, which took a
// tenth of the step's time where they were made at each texel.
struct SharpScratch {
    WeightedProposal proposals[kWindowSize];
    WeightedProposal colors[kWindowSize];
};

// The new colour of texel (x, y); fast takes the shortcuts (one proposed
// texel told from the corners, no mode search near the mean), which change
// no bit.
Color3 sharpTexel(SharpScratch& scratch, const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                  const double* baseWeights, const RunningCounts& running, const ExemplarFrequencies& exemplar, int32_t x, int32_t y,
                  SharpColor color, bool fast, const SetTexels* texels, const uint8_t* texelBins,
                  const int32_t* proposerCorners)
{
    // The bins and the corners are those of the level's texels: without
    // texels there are none to read.
    if (!texels) {
        texelBins = nullptr;
        proposerCorners = nullptr;
    }
    int64_t one;
    if (fast && proposerCorners && oneProposedTexel(output, *texels, proposerCorners, x, y, one))
        return texels->texels[one];
    WeightedProposal* proposals = scratch.proposals;
    // A run of proposals of one colour, one after the other (dy outer, dx
    // inner: a row of proposers in one patch proposes one texel), counts
    // once, with its proposers' base weights summed in order: each weight
    // is then penalizedWeight's w0 / (S * K + 1) of the run's sum. The fast
    // form tells a run's next proposal by its texel before its colour.
    double weights[kWindowSize], divisors[kWindowSize];
    uint8_t bins[kWindowSize][3];
    int count = 0;
    size_t lastAt = SIZE_MAX;
    double runWeight = 0.0;
    int32_t columns[kWindowSide];
    for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
        columns[dx + kWindowRadius] = wrapNear(x + dx, output.width);
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
        const size_t row = static_cast<size_t>(output.width) * wrapNear(y + dy, output.height);
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            const size_t q = columns[dx + kWindowRadius] + row;
            const int32_t match = proposerCorners ? proposerCorners[q] : output.texels[q].index;
            if (match < 0)
                continue; // an unmatched proposer has no neighbourhood to propose from
            // Offset (-dx, -dy) from the match's centre: what q's match
            // puts at this texel's position.
            const Color3* c;
            size_t at = SIZE_MAX;
            if (texels) {
                const int32_t corner = proposerCorners ? match : texels->corner[match];
                at = corner + (kWindowRadius - dx) + texels->width * (kWindowRadius - dy);
                c = &texels->texels[at];
            } else {
                c = &set[match].colors[(kWindowRadius - dy) * kWindowSide + (kWindowRadius - dx)];
            }
            if (count > 0 && ((fast && texels && at == lastAt) || sameColor(proposals[count - 1].color, *c))) {
                runWeight += baseWeights[q];
                continue;
            }
            if (count > 0)
                weights[count - 1] = runWeight;
            runWeight = baseWeights[q];
            lastAt = at;
            if (texelBins) {
                const uint8_t* b = texelBins + 4 * at;
                bins[count][0] = b[0], bins[count][1] = b[1], bins[count][2] = b[2];
            } else {
                bins[count][0] = static_cast<uint8_t>(histogramBin(c->r));
                bins[count][1] = static_cast<uint8_t>(histogramBin(c->g));
                bins[count][2] = static_cast<uint8_t>(histogramBin(c->b));
            }
            proposals[count++].color = *c;
        }
    }
    if (count > 0)
        weights[count - 1] = runWeight; // the run's sum kept in a register until it ends
    if (count == 0)
        return output.texels[x + static_cast<size_t>(output.width) * y].color;
    if (count == 1)
        return proposals[0].color; // what every proposer agrees on, without a mean's rounding
    BinExcess excess;
    sharpBinExcess(running, exemplar, excess);
    for (int i = 0; i < count; ++i) {
        const double penalty =
            ((0 + excess.excess[0][bins[i][0]]) + excess.excess[1][bins[i][1]]) + excess.excess[2][bins[i][2]];
        divisors[i] = penalty * kSharpPlanePenaltyFactor + 1;
    }
    for (int i = 0; i < count; ++i)
        weights[i] /= divisors[i];
    for (int i = 0; i < count; ++i)
        proposals[i].weight = weights[i];
    const Color3 mean = weightedMean(proposals, count);
    if (color == SharpColor::weightedMean)
        return mean;
    // Where every proposal lies close to the mean the mode is not looked
    // for: its mean is a weighted mean of some of them, so it lies as close,
    // and the texel takes the mean either way.
    if (fast && allNearMean(proposals, count, mean))
        return mean;
    // The mode is looked for among the distinct colours, each with the sum
    // of its proposals' weights in proposal order: a few instead of 49 to
    // sort. The fast form first tries the colour of the proposal before,
    // which the next one mostly continues: the same colours in the same
    // order, found with fewer comparisons.
    WeightedProposal* colors = scratch.colors;
    int distinct = 0, last = -1;
    for (int i = 0; i < count; ++i) {
        const Color3& c = proposals[i].color;
        int g = last;
        if (!fast || g < 0 || !sameColor(colors[g].color, c)) {
            g = 0;
            while (g < distinct && !sameColor(colors[g].color, c))
                ++g;
            if (g == distinct)
                colors[distinct++] = WeightedProposal{c, 0.0};
        }
        colors[g].weight += proposals[i].weight;
        last = g;
    }
    return agreedOrMean(colors, distinct, mean);
}

} // namespace

Color3 planeSharpTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const double* baseWeights,
                       const RunningCounts& running, const ExemplarFrequencies& exemplar, int32_t x, int32_t y,
                       SharpColor color, const SetTexels* texels, const uint8_t* texelBins,
                       const int32_t* proposerCorners)
{
    SharpScratch scratch;
    return sharpTexel(scratch, output, set, baseWeights, running, exemplar, x, y, color, true, texels,
                      texelBins, proposerCorners);
}

Color3 planeSharpTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                const double* baseWeights, const RunningCounts& running,
                                const ExemplarFrequencies& exemplar, int32_t x, int32_t y, SharpColor color,
                                const SetTexels* texels)
{
    SharpScratch scratch;
    return sharpTexel(scratch, output, set, baseWeights, running, exemplar, x, y, color, false, texels, nullptr,
                      nullptr);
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
        SharpScratch scratch;
        ProgressTally tally(progress);
        const int32_t first = static_cast<int32_t>(int64_t{output.height} * band / kSharpBands);
        const int32_t last = static_cast<int32_t>(int64_t{output.height} * (band + 1) / kSharpBands);
        for (int32_t y = first; y < last; ++y) {
            for (int32_t x = 0; x < output.width; ++x) {
                const Color3 c = sharpTexel(scratch, output, set, baseWeights.data(), running, exemplar, x, y,
                                            color, true, texels, texelBins, proposerCorners.data());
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
