// Coherent search step of the sharp mode: reads the colours and the
// previous matches of the output level and the exemplar level; writes every
// texel's best-match index and distance. Instead of comparing each window
// with every exemplar window, a texel tries a few candidates: its own match,
// its neighbours' matches shifted by their offset (a patch of the exemplar
// laid out in the output continues), and random windows at shrinking
// distances around its best so far. Matches persist from step to step and
// level to level, so a few rounds per step keep them close to the nearest.
//
// Each round reads the matches the previous round left (a copy taken
// before it) and writes new ones, so no texel sees another's result of the
// same round: the outcome is the same whatever thread works on which row.
// The random candidates come from a hash of (seed, level, step, round,
// texel), not from rand(), so --seed reproduces a run at any thread count.
#include "sheetweave.h"

#include "console.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cassert>
#include <vector>

static uint64_t mixBits(uint64_t z)
{
    // The finaliser of splitmix64: every input bit reaches every output bit.
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t coherentStream(uint32_t seed, int level, int64_t step)
{
    return mixBits(mixBits(mixBits(seed) ^ static_cast<uint64_t>(level)) ^ static_cast<uint64_t>(step));
}

PlaneGrid<Color3> exemplarColorGrid(const PlaneGrid<SynthTexel>& exemplar)
{
    PlaneGrid<Color3> grid;
    initGrid(grid, exemplar.width, exemplar.height, Color3{});
    for (size_t i = 0; i < exemplar.texels.size(); ++i)
        grid.texels[i] = exemplar.texels[i].color;
    return grid;
}

namespace {

// The interior windows of the exemplar level by their centres: entry k is
// centred at (3 + k % width, 3 + k / width) of the level.
struct SetGeometry {
    int32_t width;
    int32_t height;
    double reciprocal; // 1.0 / width
};

SetGeometry setGeometry(const PlaneGrid<Color3>& exemplar)
{
    const int32_t width = exemplar.width - 2 * kWindowRadius;
    return SetGeometry{width, exemplar.height - 2 * kWindowRadius, 1.0 / width};
}

// k % width and k / width (k >= 0) without a division: the rounded
// quotient is off by at most one for any 32-bit k, and the remainder's
// range tells which way.
struct EntryCentre {
    int32_t x, y;
};

EntryCentre centreOf(const SetGeometry& g, int32_t k)
{
    int32_t y = static_cast<int32_t>(static_cast<double>(k) * g.reciprocal);
    int32_t x = k - y * g.width;
    if (x < 0) {
        --y;
        x += g.width;
    } else if (x >= g.width) {
        ++y;
        x -= g.width;
    }
    return EntryCentre{x, y};
}

int32_t entryAt(const SetGeometry& g, int32_t cx, int32_t cy)
{
    return std::clamp(cx, 0, g.width - 1) + g.width * std::clamp(cy, 0, g.height - 1);
}

// Most candidates of one group: the texel's own match and its eight
// neighbours' (propagation), or one per radius of the random search (at
// most 31 halvings of a 32-bit side).
constexpr int kMostCandidates = 32;

struct Candidates {
    int32_t entry[kMostCandidates];
    int count = 0;
};

// Adds k unless the group or best already holds it.
void addCandidate(Candidates& c, int32_t k, const WindowMatch& best)
{
    if (k == best.index)
        return;
    for (int i = 0; i < c.count; ++i)
        if (c.entry[i] == k)
            return;
    c.entry[c.count++] = k;
}

// Keeps the lexicographic minimum of (distance, index), as the exact search
// does among equal distances.
void keepBetter(int32_t k, double d, WindowMatch& best)
{
    if (d < best.distance || (d == best.distance && k < best.index)) {
        best.distance = d;
        best.index = k;
    }
}

// Where entry k's window starts in the exemplar level: its corner texel.
const Color3* entryCorner(const PlaneGrid<Color3>& exemplar, const SetGeometry& g, int32_t k)
{
    const EntryCentre c = centreOf(g, k);
    return exemplar.texels.data() + c.x + static_cast<size_t>(exemplar.width) * c.y;
}

// The eight lane sums of a window's squares: lane l of group k holds the
// squares of the doubles 8 * k + l of each window row, summed row by row.
struct LaneSums {
    double lane[3][8];
};

// Lane l's three groups, then the eight lanes pairwise: the reduction a
// vector of eight doubles takes by halves.
double reduceLanes(const double s[8])
{
    const double t[4] = {s[0] + s[4], s[1] + s[5], s[2] + s[6], s[3] + s[7]};
    const double u[2] = {t[0] + t[2], t[1] + t[3]};
    return u[0] + u[1];
}

double totalOf(const LaneSums& sums)
{
    double s[8];
    for (int l = 0; l < 8; ++l)
        s[l] = (sums.lane[0][l] + sums.lane[1][l]) + sums.lane[2][l];
    return reduceLanes(s);
}

// One window row (kRowDoubles doubles of a and b) added to the lanes. A
// row of 7 colours lies in 21 consecutive doubles, in a window and in a
// level alike.
constexpr int kRowDoubles = 3 * kWindowSide;
static_assert(sizeof(Color3) == 3 * sizeof(double), "a row of colours is a row of doubles");

void addRow(const double* a, const double* b, LaneSums& sums)
{
    for (int j = 0; j < kRowDoubles; ++j) {
        const double d = a[j] - b[j];
        sums.lane[j / 8][j % 8] += d * d;
    }
}

// The distance of the entry whose window starts at corner (rows stride
// colours apart) to query, stopped once the sum of the rows so far is above
// limit (the sums only grow, so the whole would be too): exact when it is
// at most limit, above limit otherwise.
double boundedDistancePlain(const Color3* corner, ptrdiff_t stride, const Neighborhood& query, double limit)
{
    LaneSums sums{};
    for (int row = 0; row < kWindowSide; ++row) {
        addRow(&corner[row * stride].r, &query.colors[row * kWindowSide].r, sums);
        const double sum = totalOf(sums);
        if (sum > limit)
            return sum;
    }
    return totalOf(sums);
}

// GCC 12's AVX-512 intrinsics start some results from a self-initialised
// "undefined" vector, which -Wmaybe-uninitialized (or -Wuninitialized)
// reports at every use.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// totalOf for the lanes in three registers.
__attribute__((target("avx512f"))) inline double laneTotalAvx512(__m512d s0, __m512d s1, __m512d s2)
{
    const __m512d s = _mm512_add_pd(_mm512_add_pd(s0, s1), s2);
    const __m256d t = _mm256_add_pd(_mm512_castpd512_pd256(s), _mm512_extractf64x4_pd(s, 1));
    const __m128d u = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    return _mm_cvtsd_f64(_mm_add_sd(u, _mm_unpackhi_pd(u, u)));
}

// The same with a row in three registers of eight doubles (the last five
// wide); the sum is looked at after every other row.
__attribute__((target("avx512f"))) double boundedDistanceAvx512(const Color3* corner, ptrdiff_t stride,
                                                                const Neighborhood& query, double limit)
{
    const __mmask8 tail = 0x1f;
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd(), s2 = _mm512_setzero_pd();
    for (int row = 0; row < kWindowSide; ++row) {
        const double* a = &corner[row * stride].r;
        const double* b = &query.colors[row * kWindowSide].r;
        const __m512d d0 = _mm512_sub_pd(_mm512_loadu_pd(a), _mm512_loadu_pd(b));
        const __m512d d1 = _mm512_sub_pd(_mm512_loadu_pd(a + 8), _mm512_loadu_pd(b + 8));
        const __m512d d2 = _mm512_sub_pd(_mm512_maskz_loadu_pd(tail, a + 16), _mm512_maskz_loadu_pd(tail, b + 16));
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(d0, d0));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(d1, d1));
        s2 = _mm512_add_pd(s2, _mm512_mul_pd(d2, d2));
        if (row % 2 == 1) {
            const double sum = laneTotalAvx512(s0, s1, s2);
            if (sum > limit)
                return sum;
        }
    }
    return laneTotalAvx512(s0, s1, s2);
}

// The same for two entries side by side, against one limit, so that the
// two chains of additions overlap; stops once both sums are above limit.
__attribute__((target("avx512f"))) void boundedDistancePairAvx512(const Color3* const corner[2], ptrdiff_t stride,
                                                                  const Neighborhood& query, double limit,
                                                                  double out[2])
{
    const __mmask8 tail = 0x1f;
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd();
    __m512d b0 = _mm512_setzero_pd(), b1 = _mm512_setzero_pd(), b2 = _mm512_setzero_pd();
    for (int row = 0; row < kWindowSide; ++row) {
        const double* q = &query.colors[row * kWindowSide].r;
        const __m512d q0 = _mm512_loadu_pd(q), q1 = _mm512_loadu_pd(q + 8), q2 = _mm512_maskz_loadu_pd(tail, q + 16);
        const double* ea = &corner[0][row * stride].r;
        const double* eb = &corner[1][row * stride].r;
        const __m512d da0 = _mm512_sub_pd(_mm512_loadu_pd(ea), q0);
        const __m512d da1 = _mm512_sub_pd(_mm512_loadu_pd(ea + 8), q1);
        const __m512d da2 = _mm512_sub_pd(_mm512_maskz_loadu_pd(tail, ea + 16), q2);
        const __m512d db0 = _mm512_sub_pd(_mm512_loadu_pd(eb), q0);
        const __m512d db1 = _mm512_sub_pd(_mm512_loadu_pd(eb + 8), q1);
        const __m512d db2 = _mm512_sub_pd(_mm512_maskz_loadu_pd(tail, eb + 16), q2);
        a0 = _mm512_add_pd(a0, _mm512_mul_pd(da0, da0));
        a1 = _mm512_add_pd(a1, _mm512_mul_pd(da1, da1));
        a2 = _mm512_add_pd(a2, _mm512_mul_pd(da2, da2));
        b0 = _mm512_add_pd(b0, _mm512_mul_pd(db0, db0));
        b1 = _mm512_add_pd(b1, _mm512_mul_pd(db1, db1));
        b2 = _mm512_add_pd(b2, _mm512_mul_pd(db2, db2));
        if (row % 2 == 1) {
            out[0] = laneTotalAvx512(a0, a1, a2);
            out[1] = laneTotalAvx512(b0, b1, b2);
            if (out[0] > limit && out[1] > limit)
                return;
        }
    }
    out[0] = laneTotalAvx512(a0, a1, a2);
    out[1] = laneTotalAvx512(b0, b1, b2);
}

#pragma GCC diagnostic pop

bool avx512Runs()
{
    static const bool runs = __builtin_cpu_supports("avx512f");
    return runs;
}

// Offers the group's candidates to best in their order, each measured
// against the best before it, or in vector registers two at a time against
// the best before both (a candidate above such a bound is above every
// later best too, so stopping early changes nothing).
void offerCandidates(const CoherentLevel& level, CoherentEvaluation evaluation, const Neighborhood& window,
                     const Candidates& c, WindowMatch& best)
{
    if (evaluation == CoherentEvaluation::reference) {
        for (int i = 0; i < c.count; ++i)
            keepBetter(c.entry[i], coherentWindowDistance((*level.set)[c.entry[i]], window), best);
        return;
    }
    const PlaneGrid<Color3>& exemplar = *level.exemplar;
    const SetGeometry g = setGeometry(exemplar);
    const bool vector = evaluation == CoherentEvaluation::fast && avx512Runs();
    int i = 0;
    // Two at a time in vector registers, both against the best before them.
    for (; vector && i + 1 < c.count; i += 2) {
        const Color3* corners[2] = {entryCorner(exemplar, g, c.entry[i]), entryCorner(exemplar, g, c.entry[i + 1])};
        double d[2];
        boundedDistancePairAvx512(corners, exemplar.width, window, best.distance, d);
        keepBetter(c.entry[i], d[0], best);
        keepBetter(c.entry[i + 1], d[1], best);
    }
    for (; i < c.count; ++i) {
        const Color3* corner = entryCorner(exemplar, g, c.entry[i]);
        const double d = vector ? boundedDistanceAvx512(corner, exemplar.width, window, best.distance)
                                : boundedDistancePlain(corner, exemplar.width, window, best.distance);
        keepBetter(c.entry[i], d, best);
    }
}

// c wrapped into [0, size) when it lies at most one size outside.
int32_t wrapStep(int32_t c, int32_t size) { return c < 0 ? c + size : (c >= size ? c - size : c); }

// The window of texel (x, y) as extractWindow gives it, with the wrap
// worked out once per row and column instead of once per element.
void gatherWindow(const PlaneGrid<SynthTexel>& grid, const size_t rowStart[kWindowSide], int32_t x, Neighborhood& w)
{
    int32_t columns[kWindowSide];
    for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
        columns[dx + kWindowRadius] = wrapCoordinate(x + dx, grid.width);
    for (int row = 0; row < kWindowSide; ++row)
        for (int e = 0; e < kWindowSide; ++e)
            w.colors[row * kWindowSide + e] = grid.texels[rowStart[row] + columns[e]].color;
}

// The eight neighbours that propose their shifted matches.
constexpr int32_t kNeighbours[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// Whether any of the eight neighbours of (x, y) has moved set.
bool neighbourMoved(const uint8_t* moved, int32_t width, int32_t height, int32_t x, int32_t y)
{
    for (const auto& o : kNeighbours)
        if (moved[wrapStep(x + o[0], width) + static_cast<size_t>(width) * wrapStep(y + o[1], height)])
            return true;
    return false;
}

} // namespace

double coherentWindowDistance(const Neighborhood& a, const Neighborhood& b)
{
    LaneSums sums{};
    for (int row = 0; row < kWindowSide; ++row)
        addRow(&a.colors[row * kWindowSide].r, &b.colors[row * kWindowSide].r, sums);
    return totalOf(sums);
}

WindowMatch coherentTexelMatch(const CoherentLevel& level, const Neighborhood& window, const WindowMatch* previous,
                               int32_t width, int32_t height, int32_t x, int32_t y, int32_t round,
                               bool distancesHold, CoherentEvaluation evaluation)
{
    const SetGeometry g = setGeometry(*level.exemplar);
    const int32_t entries = g.width * g.height;
    const size_t p = x + static_cast<size_t>(width) * y;
    const uint64_t texelStream = mixBits(level.stream ^ mixBits((static_cast<uint64_t>(round) << 40) ^ p));
    int32_t draw = 0; // numbers the random draws of this texel and round

    WindowMatch best;
    Candidates group;
    int32_t own = previous[p].index;
    if (own >= 0 && distancesHold) {
        best = previous[p]; // measured on the same colours
    } else {
        if (own < 0)
            own = static_cast<int32_t>(((mixBits(texelStream + draw++) >> 32) * static_cast<uint64_t>(entries)) >> 32);
        group.entry[group.count++] = own;
    }
    // A neighbour at offset o whose match is centred at c suggests the
    // window centred at c - o: the same patch of the exemplar, continued.
    for (const auto& o : kNeighbours) {
        const int32_t qx = wrapStep(x + o[0], width), qy = wrapStep(y + o[1], height);
        const int32_t m = previous[qx + static_cast<size_t>(width) * qy].index;
        // A neighbour in the texel's own patch suggests the texel's own
        // match, which is offered already (and an entry that equals it only
        // by crossing the border is not offered either): nothing to add,
        // told without working out the centre.
        if (m < 0 || m - o[0] - g.width * o[1] == own)
            continue;
        const EntryCentre mc = centreOf(g, m);
        const int32_t cx = mc.x - o[0], cy = mc.y - o[1];
        if (cx < 0 || cx >= g.width || cy < 0 || cy >= g.height)
            continue; // the patch ends at the exemplar's border
        addCandidate(group, cx + g.width * cy, best);
    }
    offerCandidates(level, evaluation, window, group, best);
    if (best.index < 0)
        return best; // no finite distance (a window with a NaN colour)
    if (round > 0)
        return best; // the later rounds carry what the first found

    // Random windows around that best, within squares that halve from
    // level.largestRadius (or the whole exemplar, if smaller) down to the
    // adjacent windows.
    const EntryCentre bc = centreOf(g, best.index);
    const int32_t bx = bc.x, by = bc.y;
    Candidates random;
    for (int32_t radius = std::min(level.largestRadius, std::max(g.width, g.height)); radius >= 1; radius /= 2) {
        const uint64_t r = mixBits(texelStream + draw++);
        // Each half of r scaled to [0, span): multiplying and shifting
        // costs less than a division.
        const uint64_t span = 2 * static_cast<uint64_t>(radius) + 1;
        const int32_t ox = static_cast<int32_t>(((r & 0xffffffffu) * span) >> 32) - radius;
        const int32_t oy = static_cast<int32_t>(((r >> 32) * span) >> 32) - radius;
        addCandidate(random, entryAt(g, bx + ox, by + oy), best);
    }
    offerCandidates(level, evaluation, window, random, best);
    return best;
}

// The exact search for every texel whose match is farther than
// kRefineAboveMean times the mean distance of the level: the seams between
// patches, where the coherent candidates serve least.
static void refineWorstMatches(PlaneGrid<SynthTexel>& output, const SearchIndex& index)
{
    const int32_t width = output.width, height = output.height;
    const double limit = kRefineAboveMean * meanMatchDistance(output);
#pragma omp parallel
    {
        std::vector<Neighborhood> windows;
        std::vector<int32_t> hints, texels;
        std::vector<WindowMatch> results;
#pragma omp for schedule(dynamic)
        for (int32_t y = 0; y < height; ++y) {
            windows.clear();
            hints.clear();
            texels.clear();
            for (int32_t x = 0; x < width; ++x) {
                const SynthTexel& t = output.texels[x + static_cast<size_t>(width) * y];
                if (t.distance > limit) {
                    windows.push_back(extractWindow(output, x, y));
                    hints.push_back(t.index);
                    texels.push_back(x);
                }
            }
            if (windows.empty())
                continue;
            results.resize(windows.size());
            findBestMatches(index, windows.data(), static_cast<int32_t>(windows.size()), hints.data(), results.data());
            for (size_t i = 0; i < texels.size(); ++i) {
                SynthTexel& t = output.texels[texels[i] + static_cast<size_t>(width) * y];
                t.index = results[i].index;
                t.distance = results[i].distance;
            }
        }
    }
}

void planeSearchStepCoherent(PlaneGrid<SynthTexel>& output, const CoherentLevel& level, int32_t rounds,
                             CoherentEvaluation evaluation)
{
    assert(level.exemplar && level.exemplar->width >= kWindowSide && level.exemplar->height >= kWindowSide &&
           "the exemplar level must hold a window");
    assert((evaluation == CoherentEvaluation::fast || level.set) && "the reference form reads the set");
    assert(rounds >= 1 && "a coherent search runs at least one round");
    // A level that starts from random colours has no matches to build on:
    // the exact search seeds it, where the level has an index (level 0).
    // (On the calling thread: a parallel loop for so little work cost more
    // than it saved whenever other work held some of the cores.)
    const bool unmatched = std::any_of(output.texels.begin(), output.texels.end(),
                                       [](const SynthTexel& t) { return t.index < 0; });
    if (unmatched && level.seedIndex) {
        planeSearchStep(output, *level.seedIndex->set, *level.seedIndex);
        return;
    }

    const int32_t width = output.width, height = output.height;
    ProgressLine progress("searching...", width * height);
    const int64_t startMs = clockMilliseconds();
    // The rounds read one buffer and write the other, the last writes the
    // output; one region for them all, each loop ending at a barrier, so a
    // round starts from the one before, complete.
    std::vector<WindowMatch> buffers[2] = {std::vector<WindowMatch>(output.texels.size()),
                                           std::vector<WindowMatch>(rounds > 1 ? output.texels.size() : 0)};
    // A later round offers a texel only its neighbours' shifted matches,
    // against its own best: when no neighbour's match moved in the round
    // before, those candidates were all offered then, on the same colours,
    // and the texel keeps its match. moved[r % 2] says which matches round
    // r changed. (The reference evaluation measures every texel, so that
    // it holds this shortcut to the rounds as defined.)
    const bool skipSettled = evaluation == CoherentEvaluation::fast;
    std::vector<uint8_t> moved[2] = {std::vector<uint8_t>(skipSettled && rounds > 1 ? output.texels.size() : 0),
                                     std::vector<uint8_t>(skipSettled && rounds > 2 ? output.texels.size() : 0)};
#pragma omp parallel
    {
#pragma omp for schedule(static)
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const size_t i = x + static_cast<size_t>(width) * y;
                buffers[0][i] = WindowMatch{output.texels[i].index, output.texels[i].distance};
            }
        for (int32_t round = 0; round < rounds; ++round) {
            const WindowMatch* previous = buffers[round % 2].data();
            WindowMatch* next = buffers[(round + 1) % 2].data();
            const bool last = round == rounds - 1;
            const uint8_t* movedBefore = round > 0 && skipSettled ? moved[(round + 1) % 2].data() : nullptr;
            uint8_t* movedNow = !last && skipSettled ? moved[round % 2].data() : nullptr;
            // A texel's result depends only on the buffer it reads, so any
            // thread may take any row: rows go to whichever is free.
#pragma omp for schedule(dynamic)
            for (int32_t y = 0; y < height; ++y) {
                ProgressTally tally(progress);
                size_t rowStart[kWindowSide];
                for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy)
                    rowStart[dy + kWindowRadius] = static_cast<size_t>(width) * wrapCoordinate(y + dy, height);
                Neighborhood window;
                for (int32_t x = 0; x < width; ++x) {
                    const size_t i = x + static_cast<size_t>(width) * y;
                    WindowMatch m;
                    if (movedBefore && !neighbourMoved(movedBefore, width, height, x, y)) {
                        m = previous[i];
                    } else {
                        gatherWindow(output, rowStart, x, window);
                        m = coherentTexelMatch(level, window, previous, width, height, x, y, round, round > 0,
                                               evaluation);
                    }
                    if (movedNow)
                        movedNow[i] = m.index != previous[i].index;
                    if (last) {
                        output.texels[i].index = m.index;
                        output.texels[i].distance = m.distance;
                        tally.count();
                    } else {
                        next[i] = m;
                    }
                }
                tally.flush();
            }
        }
    }
    if (level.refineIndex)
        refineWorstMatches(output, *level.refineIndex);
    finishProgress(progress);
    reportStepTime(startMs);
}

void searchSharpLevel(PlaneSynthesis& run, int level, bool refine)
{
    if (run.sharpSearch == SharpSearch::exact) {
        planeSearchStep(run.output[level], run.set[level], run.search[level]);
        return;
    }
    CoherentLevel coherent;
    coherent.exemplar = &run.exemplarColors[level];
    coherent.set = &run.set[level];
    coherent.seedIndex = run.search[level].set ? &run.search[level] : nullptr;
    coherent.stream = coherentStream(run.seed, level, run.coherentSteps[level]++);
    if (level < kPlaneRefinedLevels && refine)
        coherent.refineIndex = &run.search[level];
    coherent.largestRadius = kPlaneCoherentRadius[level];
    planeSearchStepCoherent(run.output[level], coherent, kPlaneCoherentRounds[level]);
}
