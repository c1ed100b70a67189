// Bound pass: reads the single-precision basis coordinates, coordinate
// norms and residual norms of every entry and of a batch of queries; for
// each query lowers its upper bound and keeps the entries that may still
// be the nearest.
//
// The basis part |pq - pc|^2 is taken as |pq|^2 + |pc|^2 - 2 pq.pc with the
// dot product in float: rounding both coordinate vectors to float and
// summing 48 products in order moves it by at most 1.5e-6 (|pq|^2 + |pc|^2)
// (from 48 * 2^-24 for the sum and 2 * 2^-24 for the inputs), so
// kDotMargin times that sum, doubled for the factor 2, bounds the error
// with room to spare. The residual part is in double.
#include "window_search_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

// Integer head coordinates (see SearchIndex::headCodes and the head test
// of boundBlocksAvx512): one scale for all entries and directions, set so
// that the largest coordinate maps to kHeadCodeLimit.
static void buildHeadCodes(const std::vector<WindowCoords>& entries, SearchIndex& index)
{
    double largest = 0.0;
    double longest = 0.0;
    for (int32_t s = 0; s < index.count; ++s) {
        const WindowCoords& entry = entries[index.slotEntry[s]];
        double head = 0.0;
        for (int j = 0; j < kHeadDims; ++j) {
            largest = std::max(largest, std::fabs(entry.coords[j]));
            head += entry.coords[j] * entry.coords[j];
        }
        longest = std::max(longest, head);
    }
    index.headScale = largest > 0.0 ? largest / kHeadCodeLimit : 1.0;
    index.largestHeadLength = std::sqrt(longest);
    index.headCodes.assign(static_cast<size_t>(index.paddedCount) * kHeadDims, 0);
    for (int32_t s = 0; s < index.count; ++s) {
        const WindowCoords& entry = entries[index.slotEntry[s]];
        const int32_t b = s / kBlockLanes, lane = s % kBlockLanes;
        for (int j = 0; j < kHeadDims; ++j) {
            const double code = std::clamp(std::nearbyint(entry.coords[j] / index.headScale),
                                           -static_cast<double>(kHeadCodeLimit), static_cast<double>(kHeadCodeLimit));
            index.headCodes[((static_cast<size_t>(b) * kHeadDims / 2 + j / 2) * kBlockLanes + lane) * 2 + j % 2] =
                static_cast<int16_t>(code);
        }
    }
}

void buildCoordinateTables(const std::vector<WindowCoords>& entries, SearchIndex& index)
{
    const int32_t blocks = index.paddedCount / kBlockLanes;
    index.coords.assign(static_cast<size_t>(blocks) * kBasisDims * kBlockLanes, 0.0f);
    index.coordNorms.assign(index.paddedCount, 0.0);
    index.residuals.assign(index.paddedCount, std::numeric_limits<double>::infinity());
    for (int32_t s = 0; s < index.count; ++s) {
        const WindowCoords& entry = entries[index.slotEntry[s]];
        float* block = &index.coords[static_cast<size_t>(s / kBlockLanes) * kBasisDims * kBlockLanes];
        for (int j = 0; j < kBasisDims; ++j)
            block[j * kBlockLanes + s % kBlockLanes] = static_cast<float>(entry.coords[j]);
        index.coordNorms[s] = entry.norm;
        index.residuals[s] = entry.residual;
    }
    // Padding: nothing at the head, an infinite rest, so that it never
    // passes the earlier test either.
    index.headNormsFloat.assign(index.paddedCount, 0.0f);
    index.restNormsFloat.assign(index.paddedCount, std::numeric_limits<float>::infinity());
    for (int32_t s = 0; s < index.count; ++s) {
        const WindowCoords& entry = entries[index.slotEntry[s]];
        double head = 0.0;
        for (int j = 0; j < kHeadDims; ++j)
            head += entry.coords[j] * entry.coords[j];
        index.headNormsFloat[s] = static_cast<float>(head);
        index.restNormsFloat[s] = static_cast<float>(restNormOf(entry, head));
    }
    buildHeadCodes(entries, index);
    index.coordNormsFloat.assign(index.coordNorms.begin(), index.coordNorms.end());
    index.residualsFloat.assign(index.residuals.begin(), index.residuals.end());
    index.largestCoordNorm = *std::max_element(index.coordNorms.begin(), index.coordNorms.begin() + index.count);
    index.largestResidual = *std::max_element(index.residuals.begin(), index.residuals.begin() + index.count);
}

// Margin of the quick test: float rounding moves its lower end by at most
// about 2e-6 times the terms below; the double lower end sits a further
// 8e-6 (|pq|^2 + |pc|^2) (the dot margin) and the prune rule's slack below
// it. Ten times the rounding plus those keeps every entry the double test
// would keep.
static double quickSlack(const SearchIndex& index, const BoundQuery& query)
{
    return 2e-5 * (query.norm + index.largestCoordNorm + query.residual * query.residual +
                   index.largestResidual * index.largestResidual) +
           1e-9;
}

// Both ends for entry k and the query's bookkeeping (padding, with its
// infinite residual, is never kept).
static void offerEnds(BoundQuery& query, int32_t k, double entryNorm, double entryResidual, double dot)
{
    const double sum = query.norm + entryNorm;
    const double approx = sum - 2.0 * dot;
    const double margin = sum * (2.0 * kDotMargin) + 1e-30;
    const double apart = query.residual - entryResidual;
    const double together = query.residual + entryResidual;
    const double low = (approx - margin) + apart * apart;
    query.bound = std::min(query.bound, widenUpperBound((approx + margin) + together * together));
    if (!boundExceeds(low, query.bound)) {
        query.kept.push_back(k);
        query.keptLows.push_back(low);
    }
}

static void boundBlocksPortable(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd,
                                BoundQuery* const* queries, int count)
{
    for (int32_t b = blockBegin; b < blockEnd; ++b) {
        const float* block = &index.coords[static_cast<size_t>(b) * kBasisDims * kBlockLanes];
        for (int i = 0; i < count; ++i) {
            BoundQuery& query = *queries[i];
            float dot[kBlockLanes] = {};
            for (int j = 0; j < kBasisDims; ++j)
                for (int lane = 0; lane < kBlockLanes; ++lane)
                    dot[lane] += block[j * kBlockLanes + lane] * query.coords[j];
            for (int lane = 0; lane < kBlockLanes; ++lane) {
                const int32_t slot = b * kBlockLanes + lane;
                offerEnds(query, index.slotEntry[slot], index.coordNorms[slot], index.residuals[slot], dot[lane]);
            }
        }
    }
}

// The two ends for four entries (one half of a block) in double.
struct EndsAvx2 {
    __m256d low;
    __m256d high;
};

__attribute__((target("avx2"))) static inline EndsAvx2 endsAvx2(__m256d queryNorm, __m256d queryResidual,
                                                               __m256d entryNorm, __m256d entryResidual, __m256d dot)
{
    const __m256d sum = _mm256_add_pd(queryNorm, entryNorm);
    const __m256d approx = _mm256_sub_pd(sum, _mm256_add_pd(dot, dot));
    const __m256d margin = _mm256_add_pd(_mm256_mul_pd(sum, _mm256_set1_pd(2.0 * kDotMargin)), _mm256_set1_pd(1e-30));
    const __m256d apart = _mm256_sub_pd(queryResidual, entryResidual);
    const __m256d together = _mm256_add_pd(queryResidual, entryResidual);
    EndsAvx2 ends;
    ends.low = _mm256_add_pd(_mm256_sub_pd(approx, margin), _mm256_mul_pd(apart, apart));
    const __m256d high = _mm256_add_pd(_mm256_add_pd(approx, margin), _mm256_mul_pd(together, together));
    ends.high = _mm256_add_pd(_mm256_mul_pd(high, _mm256_set1_pd(1.0 + 1e-9)), _mm256_set1_pd(1e-10));
    return ends;
}

// Lanes whose lower end passes boundExceeds against bound.
__attribute__((target("avx2"))) static inline int exceedsAvx2(__m256d low, __m256d bound)
{
    const __m256d scaled = _mm256_sub_pd(_mm256_mul_pd(low, _mm256_set1_pd(1.0 - 1e-9)), _mm256_set1_pd(1e-10));
    return _mm256_movemask_pd(_mm256_cmp_pd(scaled, bound, _CMP_GT_OQ));
}

// Eight entries per vector and NQ queries per pass over a block, so that
// each load of entry coordinates serves NQ products.
// Tried on a solid's finest-level windows, none faster: a first test on 8
// directions before the one on 16; the last 32
// products query by query, for the queries that passed the head test
// only; a box of each block's 16 head coordinates and range of rest norms,
// tested before any product; fused multiply-adds (within the noise, and
// not worth a second rounding rule); two sums per query for walks of four
// queries or fewer; each query alone through a leaf's blocks with tests
// after 8, 16 and 48 directions (faster on some axes, slower on others).
// Each query alone drops most of the blocks it reaches at the head test,
// but a block is skipped only when all eight of a walk fail, and they
// seldom all do.
template <int NQ>
__attribute__((target("avx2"))) static void boundBlocksAvx2(const SearchIndex& index, int32_t blockBegin,
                                                              int32_t blockEnd, BoundQuery* const* queries)
{
    const float* q[NQ];
    double bound[NQ];
    double slack[NQ];
    float quickLimit[NQ];  // bound + slack, rounded up to float
    for (int i = 0; i < NQ; ++i) {
        q[i] = queries[i]->coords;
        bound[i] = queries[i]->bound;
        slack[i] = quickSlack(index, *queries[i]);
        quickLimit[i] = std::nextafter(static_cast<float>(bound[i] + slack[i]), std::numeric_limits<float>::infinity());
    }
    for (int32_t b = blockBegin; b < blockEnd; ++b) {
        const float* block = &index.coords[static_cast<size_t>(b) * kBasisDims * kBlockLanes];
        __m256 acc[NQ];
        for (int i = 0; i < NQ; ++i)
            acc[i] = _mm256_setzero_ps();
        for (int j = 0; j < kHeadDims; ++j) {
            const __m256 v = _mm256_loadu_ps(block + j * kBlockLanes);
            for (int i = 0; i < NQ; ++i)
                acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(v, _mm256_broadcast_ss(q[i] + j)));
        }
        const int32_t first = b * kBlockLanes;
        // Earlier quick test on the head: |pq - pc|^2 over the first
        // kHeadDims directions plus the squared gap of the two rest norms
        // is also a lower bound on the distance, with the same rounding
        // room; when no lane of any query passes it, the block is done.
        {
            const __m256 headQuick = _mm256_loadu_ps(&index.headNormsFloat[first]);
            const __m256 restQuick = _mm256_loadu_ps(&index.restNormsFloat[first]);
            bool any = false;
            for (int i = 0; i < NQ && !any; ++i) {
                const __m256 apart = _mm256_sub_ps(_mm256_set1_ps(queries[i]->restNorm), restQuick);
                const __m256 low = _mm256_add_ps(
                    _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(queries[i]->headNorm), headQuick),
                                  _mm256_add_ps(acc[i], acc[i])),
                    _mm256_mul_ps(apart, apart));
                any = _mm256_movemask_ps(_mm256_cmp_ps(low, _mm256_set1_ps(quickLimit[i]), _CMP_GT_OQ)) != 0xFF;
            }
            if (!any)
                continue;
        }
        for (int j = kHeadDims; j < kBasisDims; ++j) {
            const __m256 v = _mm256_loadu_ps(block + j * kBlockLanes);
            for (int i = 0; i < NQ; ++i)
                acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(v, _mm256_broadcast_ss(q[i] + j)));
        }
        // Stored once, so that the accumulators stay in registers above
        // rather than being spilled on every step.
        alignas(32) float dots[NQ][kBlockLanes];
        for (int i = 0; i < NQ; ++i)
            _mm256_store_ps(dots[i], acc[i]);
        // Quick test: which queries have a lane that may be kept or lower
        // the bound. When none has, the block changes nothing.
        const __m256 normQuick = _mm256_loadu_ps(&index.coordNormsFloat[first]);
        const __m256 residualQuick = _mm256_loadu_ps(&index.residualsFloat[first]);
        int near = 0;
        for (int i = 0; i < NQ; ++i) {
            const __m256 dot = _mm256_load_ps(dots[i]);
            const __m256 apart = _mm256_sub_ps(_mm256_set1_ps(q[i][kBasisDims]), residualQuick);
            const __m256 low = _mm256_add_ps(
                _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(q[i][kBasisDims + 1]), normQuick), _mm256_add_ps(dot, dot)),
                _mm256_mul_ps(apart, apart));
            if (_mm256_movemask_ps(_mm256_cmp_ps(low, _mm256_set1_ps(quickLimit[i]), _CMP_GT_OQ)) != 0xFF)
                near |= 1 << i;
        }
        if (near == 0)
            continue;
        const __m256d normLow = _mm256_loadu_pd(&index.coordNorms[first]);
        const __m256d normHigh = _mm256_loadu_pd(&index.coordNorms[first + 4]);
        const __m256d residualLow = _mm256_loadu_pd(&index.residuals[first]);
        const __m256d residualHigh = _mm256_loadu_pd(&index.residuals[first + 4]);
        for (int i = 0; i < NQ; ++i) {
            if (!(near & (1 << i)))
                continue;
            const __m256d qn = _mm256_set1_pd(queries[i]->norm);
            const __m256d qr = _mm256_set1_pd(queries[i]->residual);
            const EndsAvx2 a = endsAvx2(qn, qr, normLow, residualLow, _mm256_cvtps_pd(_mm_load_ps(dots[i])));
            const EndsAvx2 c = endsAvx2(qn, qr, normHigh, residualHigh, _mm256_cvtps_pd(_mm_load_ps(dots[i] + 4)));
            const __m256d top = _mm256_min_pd(a.high, c.high);
            __m128d m = _mm_min_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
            m = _mm_min_sd(m, _mm_unpackhi_pd(m, m));
            if (_mm_cvtsd_f64(m) < bound[i]) {
                bound[i] = _mm_cvtsd_f64(m);
                quickLimit[i] =
                    std::nextafter(static_cast<float>(bound[i] + slack[i]), std::numeric_limits<float>::infinity());
            }
            const __m256d limit = _mm256_set1_pd(bound[i]);
            const int keep = ~(exceedsAvx2(a.low, limit) | (exceedsAvx2(c.low, limit) << 4)) & 0xFF;
            if (keep == 0)
                continue;
            alignas(32) double lows[kBlockLanes];
            _mm256_store_pd(lows, a.low);
            _mm256_store_pd(lows + 4, c.low);
            for (int lane = 0; lane < kBlockLanes; ++lane) {
                if (keep & (1 << lane)) {
                    queries[i]->kept.push_back(index.slotEntry[first + lane]);
                    queries[i]->keptLows.push_back(lows[lane]);
                }
            }
        }
    }
    for (int i = 0; i < NQ; ++i)
        queries[i]->bound = bound[i];
}

// The AVX-512 form of boundBlocksAvx2 (with VNNI): it keeps the same
// entries with the same lower ends and leaves the same bounds, since every
// lane of its float and double stages runs the same IEEE operations in the
// same order (multiply, then add, never fused), and a block or a query
// that its head test passes over (below) holds no entry that either kernel
// keeps or that lowers a bound. A 512-bit vector holds two
// queries times the block's 8 lanes: the block row is loaded once into
// both halves, and a per-call table holds each pair's coordinates spread
// out (8 copies of query 2p's coordinate j, then 8 of query 2p + 1's), so
// that a direction costs NQ / 2 multiply-add pairs instead of NQ. With an
// odd NQ the last pair's upper half is unused and masked out of every
// test. The head test runs on integer codes instead (below), at a quarter
// of the cost; the pairs that pass it take all 48 float products. The
// double-precision ends take the block's 8 lanes at once.
// Tried on the solid benchmark's windows, no faster: the float head test
// on pairs of queries with the products of two or more blocks interleaved
// (more independent sums in flight); a separate table of the head rows, so
// that the head test reads from the level-2 cache.

// GCC 12's AVX-512 intrinsics start some results from a self-initialised
// "undefined" vector, which -Wmaybe-uninitialized (or -Wuninitialized,
// where it can tell) reports at every use.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Spreads the coordinates of queries q[0, count) into pairs (see above);
// the half of a missing query is zero.
__attribute__((target("avx512f,avx512dq"))) static void spreadPairs(const float* const* q, int count,
                                                                      float (*pairs)[kBasisDims][16])
{
    for (int p = 0; 2 * p < count; ++p)
        for (int j = 0; j < kBasisDims; ++j) {
            const __m512 upper = 2 * p + 1 < count ? _mm512_set1_ps(q[2 * p + 1][j]) : _mm512_setzero_ps();
            _mm512_store_ps(pairs[p][j], _mm512_mask_mov_ps(_mm512_set1_ps(q[2 * p][j]), 0xFF00, upper));
        }
}

// Two per-query floats side by side: a in the lower 8 lanes, b in the upper.
__attribute__((target("avx512f,avx512dq"))) static inline __m512 pairOf(float a, float b)
{
    return _mm512_mask_mov_ps(_mm512_set1_ps(a), 0xFF00, _mm512_set1_ps(b));
}

// The two ends for a block's 8 entries in double (as endsAvx2).
struct EndsAvx512 {
    __m512d low;
    __m512d high;
};

__attribute__((target("avx512f,avx512dq"))) static inline EndsAvx512
endsAvx512(__m512d queryNorm, __m512d queryResidual, __m512d entryNorm, __m512d entryResidual, __m512d dot)
{
    const __m512d sum = _mm512_add_pd(queryNorm, entryNorm);
    const __m512d approx = _mm512_sub_pd(sum, _mm512_add_pd(dot, dot));
    const __m512d margin = _mm512_add_pd(_mm512_mul_pd(sum, _mm512_set1_pd(2.0 * kDotMargin)), _mm512_set1_pd(1e-30));
    const __m512d apart = _mm512_sub_pd(queryResidual, entryResidual);
    const __m512d together = _mm512_add_pd(queryResidual, entryResidual);
    EndsAvx512 ends;
    ends.low = _mm512_add_pd(_mm512_sub_pd(approx, margin), _mm512_mul_pd(apart, apart));
    const __m512d high = _mm512_add_pd(_mm512_add_pd(approx, margin), _mm512_mul_pd(together, together));
    ends.high = _mm512_add_pd(_mm512_mul_pd(high, _mm512_set1_pd(1.0 + 1e-9)), _mm512_set1_pd(1e-10));
    return ends;
}

// The head test on integers. Entry c's first kHeadDims coordinates are
// stored as codes C_j = round(c_j / s) (buildHeadCodes), a query's as
// Q_j = round(q_j / t) with its own scale t; VNNI sums the 16 products
// Q_j C_j exactly in 32 bits (at most 16 * 8191 * 16383 < 2^31), two
// directions per instruction, so the head's dot product costs a quarter
// of the float one. With c_j = s C_j + e_j, q_j = t Q_j + h_j, |e_j| <= s/2
// and |h_j| <= t/2,
//   q_j c_j - (t Q_j)(s C_j) = q_j e_j + h_j c_j - h_j e_j,
// so the head dot product moves by at most
//   (s/2) |q|_1 + (t/2) |c|_1 + 16 s t / 4 <= 2 s |q| + 2 t |c| + 4 s t
// (|x|_1 <= 4 |x| over 16 directions), |c| at most largestHeadLength,
// and the head's lower end by twice that, the query's headError: its limit
// for this test is its quick limit raised by headError. What is left is
// rounding: s t rounded to float, the exact sum converted to float and
// their product, three roundings, fewer than the float head test's 16
// products and sums, whose rounding the quick slack already covers. So
// this test, like the float one, skips a block only when the head's exact
// lower end is beyond what any entry of it kept by the exact stage could
// have, and the exact stage decides as before.

void prepareBoundQuery(const SearchIndex& index, BoundQuery& query)
{
    query.slack = quickSlack(index, query);
    double largest = 0.0, head = 0.0;
    for (int j = 0; j < kHeadDims; ++j) {
        largest = std::max(largest, std::fabs(query.exactCoords[j]));
        head += query.exactCoords[j] * query.exactCoords[j];
    }
    // A query (or a set) whose head coordinates are all zero has exact
    // codes: its rounding step, not the scale it divides by, enters the
    // error.
    const double step = largest / kQueryCodeLimit;
    const double t = step > 0.0 ? step : 1.0;
    int32_t code[kHeadDims];
    for (int j = 0; j < kHeadDims; ++j)
        code[j] = static_cast<int32_t>(std::clamp(std::nearbyint(query.exactCoords[j] / t),
                                                  -static_cast<double>(kQueryCodeLimit),
                                                  static_cast<double>(kQueryCodeLimit)));
    for (int k = 0; k < kHeadDims / 2; ++k)
        query.headWords[k] = static_cast<int32_t>((static_cast<uint32_t>(code[2 * k]) & 0xFFFFu) |
                                                  (static_cast<uint32_t>(code[2 * k + 1]) << 16));
    query.headScale = static_cast<float>(index.headScale * t);
    // Twice the dot product's error bound above, widened by a part in a
    // million for the rounding of this expression and for the error's own
    // share of the three roundings of the head test (2^-24 each).
    const double s = index.largestHeadLength > 0.0 ? index.headScale : 0.0;
    query.headError =
        2.0 * (2.0 * s * std::sqrt(head) + 2.0 * step * index.largestHeadLength + 4.0 * s * step) * (1.0 + 1e-6);
}

// x rounded to float, then up to the next float: std::nextafter towards
// infinity, without its call for the positive finite values it meets here.
static inline float floatAbove(double x)
{
    const float f = static_cast<float>(x);
    if (!(f > 0.0f) || f == std::numeric_limits<float>::infinity())
        return std::nextafter(f, std::numeric_limits<float>::infinity());
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1u);
}

// The 48 float products of a block's entries with the pairs of queries in
// Mask (bit p for pair p), in the order of boundBlocksAvx2, into acc[p];
// the other pairs' acc is left alone. The sums are local until the end:
// vector types may alias any memory, so sums kept in acc would go through
// memory at every step (a quarter slower on one thread).
template <int NP, unsigned Mask>
__attribute__((target("avx512f,avx512dq"))) static void pairProducts(const float* block,
                                                                   const float (*pairs)[kBasisDims][16], __m512* acc)
{
    __m512 sums[NP];
    for (int p = 0; p < NP; ++p)
        sums[p] = _mm512_setzero_ps();
    for (int j = 0; j < kBasisDims; ++j) {
        const __m512 v = _mm512_broadcast_f32x8(_mm256_loadu_ps(block + j * kBlockLanes));
        for (int p = 0; p < NP; ++p)
            if (Mask >> p & 1u)
                sums[p] = _mm512_add_ps(sums[p], _mm512_mul_ps(v, _mm512_load_ps(pairs[p][j])));
    }
    for (int p = 0; p < NP; ++p)
        if (Mask >> p & 1u)
            acc[p] = sums[p];
}

// pairProducts for every mask of NP pairs, indexed by the mask.
template <int NP>
using PairProducts = void (*)(const float*, const float (*)[kBasisDims][16], __m512*);

template <int NP, unsigned... Masks>
constexpr std::array<PairProducts<NP>, sizeof...(Masks)> pairProductsTable(std::integer_sequence<unsigned, Masks...>)
{
    return {pairProducts<NP, Masks>...};
}

template <int NP>
constexpr auto kPairProducts = pairProductsTable<NP>(std::make_integer_sequence<unsigned, 1u << NP>{});

// Blocks the AVX-512 kernel takes through its head test before it runs the
// full test on those that passed (a leaf of the default tree).
inline constexpr int32_t kHeadRunBlocks = 32;

template <int NQ>
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vnni"))) static void
boundBlocksAvx512(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd, BoundQuery* const* queries)
{
    constexpr int NP = (NQ + 1) / 2;
    const float* q[NQ];
    double bound[NQ];
    double slack[NQ];
    double headError[NQ];
    float quickLimit[NQ];  // bound + slack, rounded up to float
    float headLimit[NQ];   // the same plus the head codes' error
    // Pair tables: 8 copies of query 2p's value, then 8 of query 2p + 1's
    // (itself again for the last of an odd NQ, masked out).
    alignas(64) int32_t pairCodes[NP][kHeadDims / 2][16];
    __m512 pairScale[NP];
    for (int i = 0; i < NQ; ++i) {
        const BoundQuery& query = *queries[i];
        q[i] = query.coords;
        bound[i] = query.bound;
        slack[i] = query.slack;
        headError[i] = query.headError;
        quickLimit[i] = floatAbove(bound[i] + slack[i]);
        headLimit[i] = floatAbove(bound[i] + slack[i] + headError[i]);
    }
    for (int p = 0; p < NP; ++p) {
        const BoundQuery& a = *queries[2 * p];
        const BoundQuery& c = *queries[2 * p + 1 < NQ ? 2 * p + 1 : 2 * p];
        pairScale[p] = pairOf(a.headScale, c.headScale);
        for (int k = 0; k < kHeadDims / 2; ++k)
            _mm512_store_si512(pairCodes[p][k], _mm512_mask_mov_epi32(_mm512_set1_epi32(a.headWords[k]), 0xFF00,
                                                                      _mm512_set1_epi32(c.headWords[k])));
    }
    // Per pair: the lanes in use, and the per-query terms of the quick tests.
    __mmask16 valid[NP];
    __m512 pairLimit[NP], pairHeadLimit[NP], pairHead[NP], pairRest[NP], pairResidual[NP], pairNorm[NP];
    for (int p = 0; p < NP; ++p) {
        const int second = 2 * p + 1 < NQ ? 2 * p + 1 : 2 * p;
        valid[p] = 2 * p + 1 < NQ ? 0xFFFF : 0x00FF;
        pairLimit[p] = pairOf(quickLimit[2 * p], quickLimit[second]);
        pairHeadLimit[p] = pairOf(headLimit[2 * p], headLimit[second]);
        pairHead[p] = pairOf(queries[2 * p]->headNorm, queries[second]->headNorm);
        pairRest[p] = pairOf(queries[2 * p]->restNorm, queries[second]->restNorm);
        pairResidual[p] = pairOf(q[2 * p][kBasisDims], q[second][kBasisDims]);
        pairNorm[p] = pairOf(q[2 * p][kBasisDims + 1], q[second][kBasisDims + 1]);
    }
    // The spread float coordinates, only once a block passes the head test.
    alignas(64) float pairs[NP][kBasisDims][16];
    bool spread = false;
    // A run of blocks at a time: the head test of each, then the full test
    // of those that passed. A passing block's float coordinates (24 cache
    // lines, mostly from the level-3 cache) are asked for as soon as it
    // passes, so that the fetches of a run's passing blocks overlap; the
    // head tests of a run use the bounds from its start. Only the pairs
    // with a query that passed the head test take the full test: a query
    // that failed it can have no entry in the block that the exact stage
    // needs, as for a block that every query failed.
    int32_t passedBlocks[kHeadRunBlocks];
    unsigned passedPairs[kHeadRunBlocks];  // bit p: pair p has a query that passed
    for (int32_t runBegin = blockBegin; runBegin < blockEnd; runBegin += kHeadRunBlocks) {
        const int32_t runEnd = std::min(blockEnd, runBegin + kHeadRunBlocks);
        int passedCount = 0;
        for (int32_t b = runBegin; b < runEnd; ++b) {
            // The head test on integers (see above), two sums per pair so
            // that the additions overlap; integer sums do not depend on
            // the order.
            const int32_t first = b * kBlockLanes;
            const int16_t* codes = &index.headCodes[static_cast<size_t>(first) * kHeadDims];
            __m512i sumLow[NP], sumHigh[NP];
            for (int p = 0; p < NP; ++p)
                sumLow[p] = sumHigh[p] = _mm512_setzero_si512();
            for (int k = 0; k < kHeadDims / 4; ++k) {
                const __m512i low = _mm512_broadcast_i32x8(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k * 2 * kBlockLanes)));
                const __m512i high = _mm512_broadcast_i32x8(_mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(codes + (k + kHeadDims / 4) * 2 * kBlockLanes)));
                for (int p = 0; p < NP; ++p) {
                    sumLow[p] = _mm512_dpwssd_epi32(sumLow[p], low, _mm512_load_si512(pairCodes[p][k]));
                    sumHigh[p] =
                        _mm512_dpwssd_epi32(sumHigh[p], high, _mm512_load_si512(pairCodes[p][k + kHeadDims / 4]));
                }
            }
            const __m512 headQuick = _mm512_broadcast_f32x8(_mm256_loadu_ps(&index.headNormsFloat[first]));
            const __m512 restQuick = _mm512_broadcast_f32x8(_mm256_loadu_ps(&index.restNormsFloat[first]));
            unsigned passed = 0;
            for (int p = 0; p < NP; ++p) {
                const __m512 dot =
                    _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(sumLow[p], sumHigh[p])), pairScale[p]);
                const __m512 apart = _mm512_sub_ps(pairRest[p], restQuick);
                const __m512 low = _mm512_add_ps(
                    _mm512_sub_ps(_mm512_add_ps(pairHead[p], headQuick), _mm512_add_ps(dot, dot)),
                    _mm512_mul_ps(apart, apart));
                passed |= (_mm512_mask_cmp_ps_mask(valid[p], low, pairHeadLimit[p], _CMP_NGT_UQ) != 0) << p;
            }
            if (passed == 0)
                continue;
            const float* block = &index.coords[static_cast<size_t>(b) * kBasisDims * kBlockLanes];
            for (int line = 0; line < kBasisDims * kBlockLanes; line += 16)
                _mm_prefetch(reinterpret_cast<const char*>(block + line), _MM_HINT_T0);
            passedBlocks[passedCount] = b;
            passedPairs[passedCount++] = passed;
        }
        for (int k = 0; k < passedCount; ++k) {
            const int32_t first = passedBlocks[k] * kBlockLanes;
            const unsigned passed = passedPairs[k];
            if (!spread) {
                spreadPairs(q, NQ, pairs);
                spread = true;
            }
            __m512 acc[NP];
            kPairProducts<NP>[passed](&index.coords[static_cast<size_t>(first) * kBasisDims], pairs, acc);
            // dots[i] for query i: pair p's lower half is query 2p, its
            // upper half query 2p + 1.
            alignas(64) float dots[2 * NP][kBlockLanes];
            // The full quick test, as in boundBlocksAvx2.
            const __m512 normQuick = _mm512_broadcast_f32x8(_mm256_loadu_ps(&index.coordNormsFloat[first]));
            const __m512 residualQuick = _mm512_broadcast_f32x8(_mm256_loadu_ps(&index.residualsFloat[first]));
            int near = 0;
            for (int p = 0; p < NP; ++p) {
                if (!(passed >> p & 1u))
                    continue;
                _mm512_store_ps(dots[2 * p], acc[p]);
                const __m512 apart = _mm512_sub_ps(pairResidual[p], residualQuick);
                const __m512 low = _mm512_add_ps(
                    _mm512_sub_ps(_mm512_add_ps(pairNorm[p], normQuick), _mm512_add_ps(acc[p], acc[p])),
                    _mm512_mul_ps(apart, apart));
                const unsigned close = _mm512_mask_cmp_ps_mask(valid[p], low, pairLimit[p], _CMP_NGT_UQ);
                near |= ((close & 0xFF) != 0) << (2 * p);
                near |= ((close >> 8) != 0) << (2 * p + 1);
            }
            if (near == 0)
                continue;
            const __m512d entryNorm = _mm512_loadu_pd(&index.coordNorms[first]);
            const __m512d entryResidual = _mm512_loadu_pd(&index.residuals[first]);
            for (int i = 0; i < NQ; ++i) {
                if (!(near & (1 << i)))
                    continue;
                const EndsAvx512 ends =
                    endsAvx512(_mm512_set1_pd(queries[i]->norm), _mm512_set1_pd(queries[i]->residual), entryNorm,
                               entryResidual, _mm512_cvtps_pd(_mm256_load_ps(dots[i])));
                const double top = _mm512_reduce_min_pd(ends.high);
                if (top < bound[i]) {
                    bound[i] = top;
                    quickLimit[i] = floatAbove(bound[i] + slack[i]);
                    headLimit[i] = floatAbove(bound[i] + slack[i] + headError[i]);
                    const int p = i / 2;
                    const int second = 2 * p + 1 < NQ ? 2 * p + 1 : 2 * p;
                    pairLimit[p] = pairOf(quickLimit[2 * p], quickLimit[second]);
                    pairHeadLimit[p] = pairOf(headLimit[2 * p], headLimit[second]);
                }
                const __m512d scaled =
                    _mm512_sub_pd(_mm512_mul_pd(ends.low, _mm512_set1_pd(1.0 - 1e-9)), _mm512_set1_pd(1e-10));
                const unsigned keep = ~_mm512_cmp_pd_mask(scaled, _mm512_set1_pd(bound[i]), _CMP_GT_OQ) & 0xFFu;
                if (keep == 0)
                    continue;
                alignas(64) double lows[kBlockLanes];
                _mm512_store_pd(lows, ends.low);
                for (int lane = 0; lane < kBlockLanes; ++lane) {
                    if (keep & (1u << lane)) {
                        queries[i]->kept.push_back(index.slotEntry[first + lane]);
                        queries[i]->keptLows.push_back(lows[lane]);
                    }
                }
            }
        }
    }
    for (int i = 0; i < NQ; ++i)
        queries[i]->bound = bound[i];
}

#pragma GCC diagnostic pop

void boundBlocks(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd, BoundQuery* const* queries,
                 int count)
{
    if (!index.useAvx2) {
        boundBlocksPortable(index, blockBegin, blockEnd, queries, count);
        return;
    }
    if (index.useAvx512) {
        switch (count) {
        case 1: boundBlocksAvx512<1>(index, blockBegin, blockEnd, queries); break;
        case 2: boundBlocksAvx512<2>(index, blockBegin, blockEnd, queries); break;
        case 3: boundBlocksAvx512<3>(index, blockBegin, blockEnd, queries); break;
        case 4: boundBlocksAvx512<4>(index, blockBegin, blockEnd, queries); break;
        case 5: boundBlocksAvx512<5>(index, blockBegin, blockEnd, queries); break;
        case 6: boundBlocksAvx512<6>(index, blockBegin, blockEnd, queries); break;
        case 7: boundBlocksAvx512<7>(index, blockBegin, blockEnd, queries); break;
        default: boundBlocksAvx512<8>(index, blockBegin, blockEnd, queries); break;
        }
        return;
    }
    switch (count) {
    case 1: boundBlocksAvx2<1>(index, blockBegin, blockEnd, queries); break;
    case 2: boundBlocksAvx2<2>(index, blockBegin, blockEnd, queries); break;
    case 3: boundBlocksAvx2<3>(index, blockBegin, blockEnd, queries); break;
    case 4: boundBlocksAvx2<4>(index, blockBegin, blockEnd, queries); break;
    case 5: boundBlocksAvx2<5>(index, blockBegin, blockEnd, queries); break;
    case 6: boundBlocksAvx2<6>(index, blockBegin, blockEnd, queries); break;
    case 7: boundBlocksAvx2<7>(index, blockBegin, blockEnd, queries); break;
    default: boundBlocksAvx2<8>(index, blockBegin, blockEnd, queries); break;
    }
}
