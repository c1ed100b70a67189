// The sharp mode's coherent search: it finds a known best match within its
// rounds, its fast evaluation equals the reference, its result does not
// depend on the thread count; and the pieces around it (carried indices,
// the sharp texel's shortcut, proposals read in the level).
#include "plane_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

PlaneGrid<Color3> colorsOf(const PlaneGrid<SynthTexel>& grid) { return exemplarColorGrid(grid); }

// Output (x, y) = exemplar (x + ox, y + oy): wherever its window does not
// wrap, that window is the exemplar's, at distance 0.
PlaneGrid<SynthTexel> cropOf(const PlaneGrid<SynthTexel>& exemplar, int width, int height, int ox, int oy)
{
    PlaneGrid<SynthTexel> out;
    initGrid(out, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            at(out, x, y).color = exemplar.texels[(x + ox) + exemplar.width * (y + oy)].color;
    return out;
}

// Runs `steps` coherent steps (default rounds) with a fixed stream per step.
void searchSteps(PlaneGrid<SynthTexel>& output, const CoherentLevel& level, int steps,
                 CoherentEvaluation evaluation = CoherentEvaluation::fast)
{
    CoutCapture quiet;
    for (int s = 0; s < steps; ++s) {
        CoherentLevel step = level;
        step.stream = coherentStream(11, 2, s);
        planeSearchStepCoherent(output, step, kCoherentRounds, evaluation);
    }
}

// A width x height grid whose texel (x, y) has colour(x, y).
template <typename Colour>
PlaneGrid<SynthTexel> patternGrid(int width, int height, Colour colour)
{
    PlaneGrid<SynthTexel> g;
    initGrid(g, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            at(g, x, y).color = colour(x, y);
    return g;
}

bool sameMatchBits(const PlaneGrid<SynthTexel>& a, const PlaneGrid<SynthTexel>& b)
{
    for (size_t i = 0; i < a.texels.size(); ++i)
        if (a.texels[i].index != b.texels[i].index ||
            std::memcmp(&a.texels[i].distance, &b.texels[i].distance, sizeof(double)) != 0)
            return false;
    return true;
}

} // namespace

// A 24 x 24 crop of a 40 x 40 exemplar of random colours (every window
// unique): the interior texels' best match is the window they were copied
// from. Started from one right match at the centre, propagation reaches the
// farthest interior texel, 9 texels away, in 9 rounds (5 steps); from
// wrong matches everywhere, the random windows find a few and propagation
// does the rest.
TEST(PlaneSearchCoherent, FindsTheCopiedWindowsWithinItsRounds)
{
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(40, 40, 3);
    const PlaneGrid<Color3> colors = colorsOf(exemplar);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    const int setWidth = 40 - 6, ox = 5, oy = 7;
    CoherentLevel level;
    level.exemplar = &colors;
    level.set = &set;
    struct Case {
        bool seededCentre;
        int steps;
    };
    for (const Case c : {Case{true, 5}, Case{false, 8}}) {
        PlaneGrid<SynthTexel> out = cropOf(exemplar, 24, 24, ox, oy);
        for (SynthTexel& t : out.texels)
            t.index = 0; // the window at the exemplar's corner: wrong for every texel
        if (c.seededCentre)
            at(out, 12, 12).index = (12 + oy - 3) * setWidth + (12 + ox - 3);
        searchSteps(out, level, c.steps);
        int found = 0;
        for (int y = 3; y <= 20; ++y)
            for (int x = 3; x <= 20; ++x)
                found += at(out, x, y).index == (y + oy - 3) * setWidth + (x + ox - 3) && at(out, x, y).distance == 0.0;
        EXPECT_EQ(found, 18 * 18) << "seeded centre " << c.seededCentre << ", " << c.steps << " steps";
    }
}

// The coherent search's distance is windowDistance summed in another
// order: the same value up to rounding on random windows, to the bit where
// every partial sum is exact (colours of a few bits), 147 from black to
// white, 0 for a window and itself, symmetric, NaN with a NaN colour; a
// difference in any one of the 147 doubles counts (none of the lanes is
// left out).
TEST(PlaneSearchCoherent, CoherentDistanceIsTheWindowDistanceReordered)
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        Neighborhood a, b, coarseA, coarseB;
        for (int e = 0; e < kWindowSize; ++e) {
            a.colors[e] = Color3{unit(rng), unit(rng), unit(rng)};
            b.colors[e] = Color3{unit(rng), unit(rng), unit(rng)};
            coarseA.colors[e] = Color3{(rng() % 5) / 4.0, (rng() % 5) / 4.0, (rng() % 5) / 4.0};
            coarseB.colors[e] = Color3{(rng() % 5) / 4.0, (rng() % 5) / 4.0, (rng() % 5) / 4.0};
        }
        EXPECT_NEAR(coherentWindowDistance(a, b), windowDistance(a, b), 1e-12 * windowDistance(a, b));
        EXPECT_EQ(coherentWindowDistance(a, b), coherentWindowDistance(b, a));
        EXPECT_EQ(coherentWindowDistance(a, a), 0.0);
        EXPECT_EQ(coherentWindowDistance(coarseA, coarseB), windowDistance(coarseA, coarseB));
    }
    Neighborhood black, white;
    for (Color3& c : white.colors)
        c = Color3{1.0, 1.0, 1.0};
    EXPECT_EQ(coherentWindowDistance(black, white), 147.0);
    for (int j = 0; j < 3 * kWindowSize; ++j) {
        Neighborhood one;
        (&one.colors[j / 3].r)[j % 3] = 0.5;
        EXPECT_EQ(coherentWindowDistance(black, one), 0.25) << "double " << j;
    }
    Neighborhood withNaN = white;
    withNaN.colors[40].b = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(coherentWindowDistance(black, withNaN)));
}

// From a start where nothing fits (matches set, colours random), every
// texel ends with the distance coherentWindowDistance gives for its match,
// and no worse than where it started.
TEST(PlaneSearchCoherent, MatchesCarryTheirExactDistanceAndNeverWorsen)
{
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(30, 26, 4);
    const PlaneGrid<Color3> colors = colorsOf(exemplar);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    PlaneGrid<SynthTexel> out = randomColorGrid(19, 13, 5);
    std::mt19937 rng(6);
    for (SynthTexel& t : out.texels)
        t.index = static_cast<int32_t>(rng() % set.size());
    std::vector<double> before(out.texels.size());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            before[x + out.width * y] = coherentWindowDistance(set[at(out, x, y).index], extractWindow(out, x, y));
    CoherentLevel level;
    level.exemplar = &colors;
    level.set = &set;
    searchSteps(out, level, 1);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const SynthTexel& t = at(out, x, y);
            ASSERT_GE(t.index, 0);
            EXPECT_EQ(t.distance, coherentWindowDistance(set[t.index], extractWindow(out, x, y)));
            EXPECT_LE(t.distance, before[x + out.width * y]);
        }
}

// The fast evaluation (in vector registers where the CPU has AVX-512, read
// in the level, stopped past the best) and the plain loops against
// coherentWindowDistance on every candidate, from the same start:
// random colours; an exemplar of three grey levels in blocks, so that many
// windows tie; flat colours, where all do; and a NaN texel, whose windows
// stay unmatched. Unmatched starts draw a random entry.
TEST(PlaneSearchCoherent, FastEvaluationEqualsTheReference)
{
    auto blocks = [](int w, int h) {
        return patternGrid(w, h, [](int x, int y) {
            const double v = ((x / 3) + 2 * (y / 4)) % 3 * 0.5;
            return Color3{v, v, v};
        });
    };
    auto flat = [](int w, int h) {
        PlaneGrid<SynthTexel> g;
        initGrid(g, w, h, SynthTexel{Color3{0.25, 0.5, 0.75}, kNoMatchIndex, kNoMatchDistance});
        return g;
    };
    struct Case {
        const char* name;
        PlaneGrid<SynthTexel> exemplar;
        PlaneGrid<SynthTexel> start;
    };
    PlaneGrid<SynthTexel> withNaN = randomColorGrid(17, 15, 9);
    at(withNaN, 8, 7).color.g = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"random", randomColorGrid(28, 31, 7), randomColorGrid(21, 18, 8)},
        {"tied blocks", blocks(32, 30), blocks(20, 22)},
        {"flat", flat(20, 20), flat(16, 9)},
        {"NaN texel", randomColorGrid(26, 26, 10), withNaN},
    };
    for (const Case& c : cases) {
        const PlaneGrid<Color3> colors = colorsOf(c.exemplar);
        const NeighborhoodSet set = buildNeighborhoodSet(c.exemplar);
        CoherentLevel level;
        level.exemplar = &colors;
        level.set = &set;
        PlaneGrid<SynthTexel> fast = c.start, reference = c.start;
        std::mt19937 rng(12);
        for (size_t i = 0; i < fast.texels.size(); ++i)
            fast.texels[i].index = reference.texels[i].index =
                rng() % 5 == 0 ? kNoMatchIndex : static_cast<int32_t>(rng() % set.size());
        PlaneGrid<SynthTexel> plain = fast;
        searchSteps(fast, level, 3, CoherentEvaluation::fast);
        searchSteps(plain, level, 3, CoherentEvaluation::plain);
        searchSteps(reference, level, 3, CoherentEvaluation::reference);
        EXPECT_TRUE(sameMatchBits(fast, reference)) << c.name;
        EXPECT_TRUE(sameMatchBits(plain, reference)) << c.name << ", plain loops";
        if (std::string(c.name) == "NaN texel") {
            EXPECT_EQ(at(fast, 8, 7).index, kNoMatchIndex);
        }
    }
}

// The same matches at 1, 2 and 3 threads, and a level without matches
// seeded by the exact search: what planeSearchStep finds.
TEST(PlaneSearchCoherent, SameMatchesAtAnyThreadCountAndExactSeed)
{
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(36, 33, 13);
    const PlaneGrid<Color3> colors = colorsOf(exemplar);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    const SearchIndex index = buildSearchIndex(set);
    CoherentLevel level;
    level.exemplar = &colors;
    level.set = &set;
    PlaneGrid<SynthTexel> start = randomColorGrid(37, 29, 14);
    for (SynthTexel& t : start.texels)
        t.index = 5;
    const int previous = omp_get_max_threads();
    PlaneGrid<SynthTexel> one = start;
    omp_set_num_threads(1);
    searchSteps(one, level, 2);
    for (int threads : {2, 3}) {
        PlaneGrid<SynthTexel> many = start;
        omp_set_num_threads(threads);
        searchSteps(many, level, 2);
        EXPECT_TRUE(sameMatchBits(one, many)) << threads << " threads";
    }
    omp_set_num_threads(previous);

    PlaneGrid<SynthTexel> seeded = start, exact = start;
    at(seeded, 4, 4).index = kNoMatchIndex;
    level.seedIndex = &index;
    CoutCapture quiet;
    planeSearchStepCoherent(seeded, level);
    planeSearchStep(exact, set, index);
    EXPECT_TRUE(sameMatchBits(seeded, exact));
}

// Each fine texel's carried index names the window centred on the colour
// upsampleMatches gave it (its parent's centre doubled plus its offset in
// the block), on even and odd sizes; under an unmatched parent, none.
TEST(PlaneSearchCoherent, CarriedIndicesNameTheCarriedColours)
{
    struct Case {
        int exemplarWidth, exemplarHeight, coarseWidth, coarseHeight;
    };
    for (const Case c : {Case{32, 28, 9, 6}, Case{33, 29, 5, 8}}) {
        const PlaneGrid<SynthTexel> fineExemplar = randomColorGrid(c.exemplarWidth, c.exemplarHeight, 15);
        PlaneGrid<SynthTexel> coarseExemplar;
        downsampleGrid(fineExemplar, coarseExemplar);
        const int coarseSet = (coarseExemplar.width - 6) * (coarseExemplar.height - 6);
        PlaneGrid<SynthTexel> coarse = randomColorGrid(c.coarseWidth, c.coarseHeight, 16);
        std::mt19937 rng(17);
        for (SynthTexel& t : coarse.texels)
            t.index = static_cast<int32_t>(rng() % coarseSet);
        at(coarse, 1, 1).index = kNoMatchIndex;
        PlaneGrid<SynthTexel> fine;
        initGrid(fine, 2 * c.coarseWidth, 2 * c.coarseHeight, defaultTexel);
        upsampleMatches(coarse, coarseExemplar.width, fineExemplar, fine);
        carryMatchIndices(coarse, coarseExemplar.width, fineExemplar.width, fineExemplar.height, fine);
        const int fineSetWidth = fineExemplar.width - 6;
        for (int y = 0; y < fine.height; ++y)
            for (int x = 0; x < fine.width; ++x) {
                const SynthTexel& t = at(fine, x, y);
                if (x / 2 == 1 && y / 2 == 1) {
                    EXPECT_EQ(t.index, kNoMatchIndex);
                    continue;
                }
                ASSERT_GE(t.index, 0);
                const int cx = 3 + t.index % fineSetWidth, cy = 3 + t.index / fineSetWidth;
                const Color3& centre = fineExemplar.texels[cx + fineExemplar.width * cy].color;
                EXPECT_EQ(std::memcmp(&centre, &t.color, sizeof(Color3)), 0) << x << ", " << y;
            }
    }
}

// The sharp texel with its shortcut and its proposals read in the level
// (their bins worked out, or looked up in levelBins with the proposers'
// corners) against the reference (the dominant mode everywhere, the set's
// copies), on matches drawn at random, a few proposers unmatched, over a
// checker exemplar (edges, where the agreed colour is copied), a smooth one
// and a nearly flat one (where the shortcut applies), with and without a
// penalty.
TEST(PlaneSearchCoherent, SharpTexelShortcutEqualsTheReference)
{
    auto checker = [](int w, int h) {
        return patternGrid(w, h, [](int x, int y) {
            const double v = ((x / 4) + (y / 5)) % 2 ? 0.9 : 0.1;
            return Color3{v, 0.5 * v, 1.0 - v};
        });
    };
    struct Case {
        const char* name;
        PlaneGrid<SynthTexel> exemplar;
        bool penalised;
    };
    PlaneGrid<SynthTexel> nearFlat = randomColorGrid(18, 18, 20);
    for (SynthTexel& t : nearFlat.texels)
        t.color = Color3{0.4 + 0.1 * t.color.r, 0.4 + 0.1 * t.color.g, 0.4 + 0.1 * t.color.b};
    const Case cases[] = {{"checker", checker(30, 30), false},
                          {"checker, penalised", checker(30, 30), true},
                          {"smooth", coordinateGrid(16, 16), false},
                          {"near flat", nearFlat, true}};
    for (const Case& c : cases) {
        const NeighborhoodSet set = buildNeighborhoodSet(c.exemplar);
        const PlaneGrid<Color3> colors = colorsOf(c.exemplar);
        const SetTexels texels = setTexels(set, &colors);
        const std::vector<uint8_t> bins = levelBins(colors);
        ColorHistogram red{}, green{}, blue{};
        buildHistograms(c.exemplar, red, green, blue);
        const int setWidth = c.exemplar.width - 6, setHeight = c.exemplar.height - 6;
        int insideCount = 0;
        for (const bool patches : {false, true}) {
            PlaneGrid<SynthTexel> out = randomColorGrid(20, 17, 18);
            std::mt19937 rng(19);
            std::vector<double> baseWeights(out.texels.size());
            // Patches: blocks of 8 x 8 texels, each continuing one window of
            // the exemplar, so that the texels inside a block have 49
            // proposers that propose one texel.
            int origin[3][3][2];
            for (auto& row : origin)
                for (auto& o : row)
                    o[0] = static_cast<int>(rng() % (setWidth - 7)), o[1] = static_cast<int>(rng() % (setHeight - 7));
            for (size_t i = 0; i < out.texels.size(); ++i) {
                const int x = static_cast<int>(i % out.width), y = static_cast<int>(i / out.width);
                const int* o = origin[y / 8][x / 8];
                // Otherwise neighbouring matches mostly continue one patch
                // along the row, so that many texels' proposals agree.
                out.texels[i].index = patches ? (o[0] + x % 8) + setWidth * (o[1] + y % 8)
                                              : static_cast<int32_t>((i % 20 + rng() % 3) % set.size());
                out.texels[i].distance = 0.5 + (rng() % 100) / 50.0;
                baseWeights[i] = baseWeight(out.texels[i].distance);
            }
            for (int i = 0; i < 5; ++i)
                out.texels[rng() % out.texels.size()].index = kNoMatchIndex; // proposers without a match
            std::vector<int32_t> corners(out.texels.size());
            for (size_t i = 0; i < out.texels.size(); ++i)
                corners[i] = out.texels[i].index < 0 ? kNoMatchIndex : texels.corner[out.texels[i].index];
            // Running counts of a part of a step, against exemplar
            // frequencies that some bins exceed (penalised) or none (every
            // running bin at or below its exemplar share); and a turn before any
            // texel was finished.
            const ColorHistogram* exemplarHistograms[3] = {&red, &green, &blue};
            const ExemplarFrequencies exemplar = exemplarFrequencies(exemplarHistograms);
            RunningCounts running;
            if (c.penalised)
                for (int i = 0; i < 40; ++i)
                    addColor(running, Color3{0.05 * (i % 7), 0.9 - 0.1 * (i % 5), 0.5});
            for (const bool empty : {false, true}) {
                const RunningCounts& turn = empty ? RunningCounts{} : running;
                for (const SharpColor color : {SharpColor::agreedProposal, SharpColor::weightedMean})
                    for (int y = 0; y < out.height; ++y)
                        for (int x = 0; x < out.width; ++x) {
                            const Color3 a =
                                planeSharpTexel(out, set, baseWeights.data(), turn, exemplar, x, y, color, &texels);
                            const Color3 b =
                                planeSharpTexelReference(out, set, baseWeights.data(), turn, exemplar, x, y, color);
                            ASSERT_EQ(std::memcmp(&a, &b, sizeof(Color3)), 0) << c.name << " at " << x << ", " << y;
                            const Color3 withBins = planeSharpTexel(out, set, baseWeights.data(), turn, exemplar, x, y,
                                                                    color, &texels, bins.data(), corners.data());
                            ASSERT_EQ(std::memcmp(&withBins, &b, sizeof(Color3)), 0)
                                << c.name << " at " << x << ", " << y << ", bins and corners looked up";
                            // Inside a block every proposer proposes the
                            // texel at its own match's centre.
                            bool inside = patches && x % 8 >= 3 && x % 8 <= 4 && x < 16 && y % 8 >= 3 && y % 8 <= 4;
                            for (int dy = -3; dy <= 3 && inside; ++dy)
                                for (int dx = -3; dx <= 3; ++dx)
                                    inside = inside && at(out, x + dx, y + dy).index >= 0;
                            if (inside) {
                                const Color3& centre = texels.texels[texels.corner[at(out, x, y).index] + 3 + 3 * texels.width];
                                EXPECT_EQ(std::memcmp(&withBins, &centre, sizeof(Color3)), 0) << c.name << " at " << x << ", " << y;
                                ++insideCount;
                            }
                        }
            }
        }
        EXPECT_GT(insideCount, 0) << c.name;
    }
}

// With an index to refine by, the texels the rounds left farther than
// kRefineAboveMean times the level's mean distance take the exact search's
// match; the others keep the rounds' own.
TEST(PlaneSearchCoherent, RefinesTheTexelsWorseThanTheMean)
{
    const PlaneGrid<SynthTexel> exemplar = randomColorGrid(30, 30, 21);
    const PlaneGrid<Color3> colors = colorsOf(exemplar);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    const SearchIndex index = buildSearchIndex(set);
    PlaneGrid<SynthTexel> start = cropOf(exemplar, 22, 18, 4, 6);
    for (int y = 0; y < 18; y += 2)
        for (int x = 0; x < 11; ++x)
            at(start, x, y).color = Color3{0.5, 0.5, 0.5}; // stripes no window matches well
    for (int y = 9; y < 12; ++y)
        for (int x = 15; x < 18; ++x)
            at(start, x, y).color = Color3{0.0, 1.0, 0.0}; // a green block, farther still
    // The matches start where the crop came from (the set's corner for the
    // texels whose window would leave the exemplar), a random one in every
    // third column: most windows match at once, the marked ones far.
    std::mt19937 rng(22);
    const int setWidth = 30 - 6;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 22; ++x)
            at(start, x, y).index = x % 3 == 0 ? static_cast<int32_t>(rng() % set.size())
                                               : std::clamp(y + 6 - 3, 0, setWidth - 1) * setWidth +
                                                     std::clamp(x + 4 - 3, 0, setWidth - 1);
    CoherentLevel level;
    level.exemplar = &colors;
    level.set = &set;
    level.stream = coherentStream(1, 0, 0);
    PlaneGrid<SynthTexel> rounds = start, refined = start, exact = start;
    CoutCapture quiet;
    planeSearchStepCoherent(rounds, level);
    level.refineIndex = &index;
    planeSearchStepCoherent(refined, level);
    planeSearchStep(exact, set, index);
    const double limit = kRefineAboveMean * meanMatchDistance(rounds);
    int refinedCount = 0, keptCount = 0;
    for (size_t i = 0; i < start.texels.size(); ++i) {
        const bool refine = rounds.texels[i].distance > limit;
        const SynthTexel& expected = refine ? exact.texels[i] : rounds.texels[i];
        refinedCount += refine;
        keptCount += !refine && exact.texels[i].index != rounds.texels[i].index;
        EXPECT_EQ(refined.texels[i].index, expected.index) << i;
        EXPECT_EQ(refined.texels[i].distance, expected.distance) << i;
    }
    EXPECT_GT(refinedCount, 0);
    EXPECT_GT(keptCount, 0) << "some texel short of the limit must keep a match the exact search would change";
}

// levelBins gives each texel the bins histogramBin gives its channels, at
// the bins' edges and outside [0, 1] too, in grid order.
TEST(PlaneSearchCoherent, LevelBinsAreTheHistogramBins)
{
    const double values[] = {0.0, 1.0 / 16, 0.5 - 1e-17, 0.5, 15.0 / 16, 1.0, 1.5, -0.25,
                             std::numeric_limits<double>::quiet_NaN()};
    const int count = static_cast<int>(std::size(values));
    PlaneGrid<Color3> level;
    initGrid(level, count, 2, Color3{});
    for (int i = 0; i < count; ++i) {
        level.texels[i] = Color3{values[i], values[(i + 1) % count], values[(i + 4) % count]};
        level.texels[count + i] = Color3{values[(i + 2) % count], values[i], 0.3};
    }
    const std::vector<uint8_t> bins = levelBins(level);
    ASSERT_EQ(bins.size(), 4 * level.texels.size());
    for (size_t i = 0; i < level.texels.size(); ++i) {
        const Color3& c = level.texels[i];
        EXPECT_EQ(bins[4 * i], histogramBin(c.r)) << i;
        EXPECT_EQ(bins[4 * i + 1], histogramBin(c.g)) << i;
        EXPECT_EQ(bins[4 * i + 2], histogramBin(c.b)) << i;
        EXPECT_EQ(bins[4 * i + 3], 0) << i;
    }
}
