// The sharp mode of sheetweave: its invariants (thread count, size, range,
// toroidal wrap) and a fixture per change showing what the change does.
#include "plane_fixtures.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>

namespace {

// A black and white checker of 5 x 7 blocks: every edge is a hard one.
PlaneGrid<SynthTexel> checker(int width, int height)
{
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double v = ((x / 5) + (y / 7)) % 2 == 0 ? 0.0 : 1.0;
            at(grid, x, y).color = Color3{v, v, v};
        }
    return grid;
}

PlaneGrid<SynthTexel> loadBrick(const char* file)
{
    PlaneGrid<SynthTexel> exemplar;
    EXPECT_EQ(loadExemplar((std::string(WEAVE_EXAMPLES_DIR) + file).c_str(), exemplar), 0);
    return exemplar;
}

PlaneGrid<SynthTexel> synthesize(const PlaneGrid<SynthTexel>& exemplar, int width, int height, SynthesisMode mode,
                                 int threads, SharpParts parts = kPlaneSharpParts)
{
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    const int32_t iterations[3] = {2, 2, 2};
    CoutCapture quiet;
    PlaneGrid<SynthTexel> out =
        synthesizePlane(exemplar, width, height, 5, iterations, kDefaultSearchMethod, mode, parts);
    omp_set_num_threads(previous);
    return out;
}

bool sameColorBits(const PlaneGrid<SynthTexel>& a, const PlaneGrid<SynthTexel>& b)
{
    if (a.texels.size() != b.texels.size())
        return false;
    for (size_t i = 0; i < a.texels.size(); ++i)
        if (std::memcmp(&a.texels[i].color, &b.texels[i].color, sizeof(Color3)) != 0)
            return false;
    return true;
}

// Texels whose grey value is neither close to black nor to white.
int midTones(const PlaneGrid<SynthTexel>& grid)
{
    int count = 0;
    for (const SynthTexel& t : grid.texels)
        if (t.color.r > 0.1 && t.color.r < 0.9)
            ++count;
    return count;
}

} // namespace

// The whole run at 1 and 4 threads (its finest level of 48 rows runs on 3 of
// them, sharpLevelThreads), and the step alone at 1 and 5 threads on 64
// rows of varied matches.
TEST(PlaneSharp, SameBytesAtAnyThreadCount)
{
    const PlaneGrid<SynthTexel> exemplar = loadBrick("/brick_64.png");
    const PlaneGrid<SynthTexel> one = synthesize(exemplar, 40, 48, SynthesisMode::sharp, 1);
    EXPECT_TRUE(sameColorBits(one, synthesize(exemplar, 40, 48, SynthesisMode::sharp, 4)));

    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    ColorHistogram red, green, blue;
    buildHistograms(exemplar, red, green, blue);
    PlaneGrid<SynthTexel> state = exemplar; // colours to keep where nothing is proposed
    for (size_t i = 0; i < state.texels.size(); ++i) {
        state.texels[i].index = i % 11 == 0 ? -1 : static_cast<int32_t>((i * 37 + i / 64) % set.size());
        state.texels[i].distance = 0.01 * static_cast<double>(i % 13);
    }
    auto stepAt = [&](int threads, SharpColor color) {
        const int previous = omp_get_max_threads();
        omp_set_num_threads(threads);
        PlaneGrid<SynthTexel> out = state;
        CoutCapture quiet;
        planeOptimizeStepSharp(out, set, red, green, blue, color);
        omp_set_num_threads(previous);
        return out;
    };
    for (SharpColor color : {SharpColor::weightedMean, SharpColor::agreedProposal})
        EXPECT_TRUE(sameColorBits(stepAt(1, color), stepAt(5, color)));
}

// The levels below the pyramid of a 128 x 128 exemplar leave level 0 made
// of exemplar colours carried from their matches, the same at any thread
// count.
TEST(PlaneSharp, CoarserLevelsCarryExemplarColoursIntoLevelZero)
{
    const PlaneGrid<SynthTexel> exemplar = loadBrick("/brick_128.png");
    auto levelZero = [&](int threads) {
        const int previous = omp_get_max_threads();
        omp_set_num_threads(threads);
        PlaneSynthesis run;
        run.mode = SynthesisMode::sharp;
        run.exemplar[2] = exemplar;
        CoutCapture quiet;
        startPlaneSynthesis(run, 256, 224, 9); // a level below of 32 x 28, on 2 threads of 4
        EXPECT_EQ(coarserLevelCount(run.exemplar[0].width, run.exemplar[0].height, 64, 56), 1);
        const PlaneGrid<SynthTexel> random = run.output[0];
        synthesizeCoarserLevels(run, 2);
        EXPECT_FALSE(sameColorBits(random, run.output[0]));
        omp_set_num_threads(previous);
        return std::pair{run.output[0], run.exemplar[0]};
    };
    const auto [one, exemplar0] = levelZero(1);
    EXPECT_TRUE(sameColorBits(one, levelZero(4).first));
    for (const SynthTexel& t : one.texels) {
        bool found = false;
        for (const SynthTexel& e : exemplar0.texels)
            found = found || std::memcmp(&t.color, &e.color, sizeof(Color3)) == 0;
        ASSERT_TRUE(found) << "a level-0 colour that is no exemplar texel";
    }
}

// Levels below the pyramid only while the exemplar level keeps 16 and the
// output level 7 texels on each side, at most two.
TEST(PlaneSharp, CoarserLevelsOnlyForLargeEnoughExemplars)
{
    struct Case {
        int32_t exemplarWidth, exemplarHeight, outputWidth, outputHeight, levels;
    };
    for (const Case& c : {Case{32, 32, 64, 64, 1}, Case{16, 16, 64, 64, 0}, Case{32, 30, 64, 64, 0},
                          Case{64, 64, 64, 64, 2}, Case{256, 256, 512, 512, 2}, Case{32, 32, 12, 64, 0},
                          Case{32, 32, 14, 14, 1}})
        EXPECT_EQ(coarserLevelCount(c.exemplarWidth, c.exemplarHeight, c.outputWidth, c.outputHeight), c.levels)
            << c.exemplarWidth << "x" << c.exemplarHeight << " -> " << c.outputWidth << "x" << c.outputHeight;
}

TEST(PlaneSharp, OutputHasTheRequestedSizeAndColoursInRange)
{
    const PlaneGrid<SynthTexel> exemplar = loadBrick("/brick_64.png");
    for (auto [width, height] : {std::pair{36, 28}, std::pair{28, 32}}) {
        const PlaneGrid<SynthTexel> out = synthesize(exemplar, width, height, SynthesisMode::sharp, 4);
        ASSERT_EQ(out.width, width);
        ASSERT_EQ(out.height, height);
        ASSERT_EQ(out.texels.size(), static_cast<size_t>(width) * height);
        for (const SynthTexel& t : out.texels)
            for (double v : {t.color.r, t.color.g, t.color.b})
                ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
    }
}

// Shifting the whole state around the torus shifts the step's result by the
// same amount: proposers across the border are found by wrapping, exactly
// as those inside.
TEST(PlaneSharp, StepCommutesWithToroidalShift)
{
    PlaneGrid<SynthTexel> exemplar = coordinateGrid(14, 12);
    const NeighborhoodSet set = buildNeighborhoodSet(exemplar);
    PlaneGrid<SynthTexel> state = coordinateGrid(11, 9);
    for (size_t i = 0; i < state.texels.size(); ++i) {
        state.texels[i].index = static_cast<int32_t>((i * 7 + 3) % set.size());
        state.texels[i].distance = 0.5 + static_cast<double>(i % 5);
    }
    const int sx = 4, sy = 7;
    PlaneGrid<SynthTexel> shifted = state;
    for (int y = 0; y < state.height; ++y)
        for (int x = 0; x < state.width; ++x)
            at(shifted, (x + sx) % state.width, (y + sy) % state.height) = at(state, x, y);
    const ColorHistogram none = unpenalisedHistogram();
    for (SharpColor color : {SharpColor::weightedMean, SharpColor::agreedProposal}) {
        PlaneGrid<SynthTexel> a = state, b = shifted;
        CoutCapture quiet;
        planeOptimizeStepSharp(a, set, none, none, none, color);
        planeOptimizeStepSharp(b, set, none, none, none, color);
        for (int y = 0; y < state.height; ++y)
            for (int x = 0; x < state.width; ++x)
                ASSERT_EQ(std::memcmp(&at(a, x, y).color, &at(b, (x + sx) % state.width, (y + sy) % state.height).color,
                                      sizeof(Color3)),
                          0)
                    << "texel " << x << ", " << y;
    }
}

// A fine texel starts from the finer exemplar texel under its parent's
// match: 2 * centre + its offset in the 2 x 2 block, so the four texels of
// a block differ as the exemplar does.
TEST(PlaneSharp, CarriedMatchesStartFromTheFinerExemplar)
{
    const PlaneGrid<SynthTexel> fineExemplar = coordinateGrid(16, 16);
    const int32_t coarseWidth = 8; // its set has 2 x 2 entries, centres (3..4, 3..4)
    PlaneGrid<SynthTexel> coarse;
    initGrid(coarse, 2, 2, defaultTexel);
    at(coarse, 0, 0).index = 0; // centre (3, 3)
    at(coarse, 1, 0).index = 3; // centre (4, 4)
    at(coarse, 0, 1).index = 2; // centre (3, 4)
    at(coarse, 1, 1).color = Color3{0.25, 0.5, 0.75}; // unmatched: passes its colour on
    PlaneGrid<SynthTexel> fine;
    initGrid(fine, 4, 4, defaultTexel);
    upsampleMatches(coarse, coarseWidth, fineExemplar, fine);

    struct Case {
        int x, y, ex, ey;
    };
    for (const Case& c : {Case{0, 0, 6, 6}, Case{1, 0, 7, 6}, Case{0, 1, 6, 7}, Case{1, 1, 7, 7}, Case{2, 0, 8, 8},
                          Case{3, 1, 9, 9}, Case{0, 2, 6, 8}, Case{1, 3, 7, 9}})
        expectSameColor(at(fine, c.x, c.y).color, coordinateColor(c.ex, c.ey), 0.0);
    for (auto [x, y] : {std::pair{2, 2}, std::pair{3, 2}, std::pair{2, 3}, std::pair{3, 3}})
        expectSameColor(at(fine, x, y).color, Color3{0.25, 0.5, 0.75}, 0.0);
}

// The sharp update copies the colour that at least kAgreedShare of the
// weight agrees on where the weighted mean would blend the sides of an edge
// into a colour of neither; it keeps the weighted mean where no mode holds
// that share, or where the agreed mode lies close to the mean (white and a
// near-white are two modes, but their blend is no edge).
TEST(PlaneSharp, UpdateCopiesTheAgreedColourOnlyAcrossAContrast)
{
    const Color3 colors[5] = {{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {0.2, 0.6, 0.9}, {0.9, 0.2, 0.1}, {0.9, 0.9, 0.9}};
    NeighborhoodSet set(5);
    for (int k = 0; k < 5; ++k)
        for (Color3& e : set[k].colors)
            e = colors[k];
    const ColorHistogram none = unpenalisedHistogram();
    struct Case {
        int proposers[5]; // how many of the 49 proposers match each entry
        bool copies;      // whether the step copies entry 0, white
    };
    for (const Case& c : {Case{{30, 19, 0, 0, 0}, true}, Case{{25, 24, 0, 0, 0}, true},
                          Case{{13, 12, 12, 12, 0}, false}, Case{{30, 0, 0, 0, 19}, false},
                          Case{{20, 0, 0, 0, 29}, false}}) {
        PlaneGrid<SynthTexel> grid;
        initGrid(grid, 7, 7, defaultTexel); // 7 x 7 on a torus: the window is the whole grid
        int next = 0;
        for (int k = 0; k < 5; ++k)
            for (int i = 0; i < c.proposers[k]; ++i) {
                grid.texels[next].index = k;
                grid.texels[next++].distance = 1.0;
            }
        PlaneGrid<SynthTexel> mean = grid, copied = grid;
        CoutCapture quiet;
        planeOptimizeStepSharp(mean, set, none, none, none, SharpColor::weightedMean);
        planeOptimizeStepSharp(copied, set, none, none, none, SharpColor::agreedProposal);
        double blended = 0.0;
        for (int k = 0; k < 5; ++k)
            blended += c.proposers[k] * colors[k].r;
        blended /= kWindowSize;
        EXPECT_NEAR(at(mean, 3, 3).color.r, blended, 1e-12) << c.proposers[0] << " white";
        if (c.copies)
            expectSameColor(at(copied, 3, 3).color, colors[0], 0.0);
        else
            EXPECT_NEAR(at(copied, 3, 3).color.r, blended, 1e-12) << c.proposers[0] << " white";
    }
}

// An iteration at a level of several search and step passes
// (kPlaneSharpPasses) brings the windows closer to the exemplar than one
// pass does; at a level of one pass per iteration the two are the same.
TEST(PlaneSharp, CoarsePassesBringTheCoarseLevelCloser)
{
    PlaneSynthesis run;
    run.mode = SynthesisMode::sharp;
    run.exemplar[2] = loadBrick("/brick_64.png");
    CoutCapture quiet;
    startPlaneSynthesis(run, 36, 32, 3);
    awaitSearchIndices(run);
    // The finest level has no index of its own (the coherent search needs
    // none): the closeness is measured with the exact search.
    SearchIndex measure[3];
    for (int level = 0; level < 3; ++level)
        measure[level] = buildSearchIndex(run.set[level]);
    // One iteration from the same start (and the same random candidates)
    // with and without the passes; the level then moves on from that
    // start, as a run would after level - 1.
    auto oneIteration = [&](int level, bool repeatCoarse) {
        const PlaneGrid<SynthTexel> start = run.output[level];
        const int64_t steps = run.coherentSteps[level];
        run.sharp.repeatCoarse = repeatCoarse;
        runPlaneIteration(run, level);
        planeSearchStep(run.output[level], run.set[level], measure[level]);
        PlaneGrid<SynthTexel> after = run.output[level];
        run.output[level] = start;
        run.coherentSteps[level] = steps;
        return after;
    };
    for (int level : {0, 1, 2}) {
        const PlaneGrid<SynthTexel> passes = oneIteration(level, true), single = oneIteration(level, false);
        if (kPlaneSharpPasses[level] > 1)
            EXPECT_LT(meanMatchDistance(passes), meanMatchDistance(single)) << "level " << level;
        else
            EXPECT_TRUE(sameColorBits(passes, single)) << "level " << level;
        if (level < 2) {
            planeSearchStep(run.output[level], run.set[level], measure[level]);
            upsampleMatches(run.output[level], run.exemplar[level].width, run.exemplar[level + 1],
                            run.output[level + 1]);
            carryMatchIndices(run.output[level], run.exemplar[level].width, run.exemplar[level + 1].width,
                              run.exemplar[level + 1].height, run.output[level + 1]);
        }
    }
}

// End to end on a two-colour exemplar: the sharp mode keeps its edges hard
// where the standard mode blurs them into grey; without the copy of agreed
// colours grey texels remain.
TEST(PlaneSharp, TwoColourEdgesStayHard)
{
    const PlaneGrid<SynthTexel> exemplar = checker(48, 48);
    const PlaneGrid<SynthTexel> standard = synthesize(exemplar, 48, 48, SynthesisMode::standard, 1);
    const PlaneGrid<SynthTexel> sharp = synthesize(exemplar, 48, 48, SynthesisMode::sharp, 1);
    const int texels = 48 * 48;
    EXPECT_GT(midTones(standard), texels / 20);
    EXPECT_LT(midTones(sharp), texels / 100);
    EXPECT_LT(midTones(sharp) * 10, midTones(standard));
    SharpParts noCopy = kPlaneSharpParts;
    noCopy.copyAgreed = false;
    EXPECT_GT(midTones(synthesize(exemplar, 48, 48, SynthesisMode::sharp, 1, noCopy)), midTones(sharp) + texels / 100);
}
