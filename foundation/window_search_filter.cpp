// Single-precision filter: reads the float copies and norms of every entry
// and of a batch of queries; for each query keeps the entries that may
// still be the nearest. The approximate distance |q|^2 + |c|^2 - 2 q.c has
// its dot product in float, whose rounding (conversion of both windows to
// float and 147 products summed in any order) stays below
// 8.9e-6 * (|q|^2 + |c|^2) for finite colours; kFilterMargin covers that and
// the rounding of the exact-order sum. Every entry whose lower end lies
// above some entry's upper end is certainly farther than that entry.
#include "window_search_kernels.h"

#include <immintrin.h>

#include <algorithm>

// Stores the set's windows as floats in blocks of eight and, for a batch of queries, narrows the
// entries down to those that may be nearest. Each approximate distance becomes an interval: its
// upper end may lower the query's bound, and its lower end decides whether the entry is kept.
// filterBlocks picks the scalar or AVX2 kernel, and both append to the survivor lists held in the
// queries. Bounds and lists carry over between calls, so a set can be filtered in successive block
// ranges. The tables need count and paddedCount to be set first.
void buildFilterTables(const NeighborhoodSet& set, SearchIndex& index)
{
    const int32_t blocks = index.paddedCount / kFilterLanes;
    // Zero components give padding a dot product of 0, so its approximate distance is governed by
    // its huge norm.
    index.packed.assign(static_cast<size_t>(blocks) * kWindowComponents * kFilterLanes, 0.0f);
    index.norms.assign(index.paddedCount, 1e30);
#pragma omp parallel for schedule(static)
    for (int32_t k = 0; k < index.count; ++k) {
        float* block = &index.packed[static_cast<size_t>(k / kFilterLanes) * kWindowComponents * kFilterLanes];
        double norm = 0.0;
        for (int c = 0; c < kWindowComponents; ++c) {
            const double v = windowComponent(set[k], c);
            // Entry 13 is lane 5 of block 1, so its component c lands at 8 * c + 5 within that
            // block.
            block[c * kFilterLanes + k % kFilterLanes] = static_cast<float>(v);
            norm += v * v;
        }
        index.norms[k] = norm;
    }
}

// The ends of one entry's interval, and the bookkeeping of one query.
static void offerInterval(FilterQuery& query, int32_t k, double sumOfNorms, double dot)
{
    const double approx = sumOfNorms - 2.0 * dot;
    // The constant keeps the margin above zero when both norms are zero. For a norm sum of 2.0 and
    // a dot product of 0.9, the distance is about 0.2 and the margin 3e-5, giving the interval
    // 0.19997 to 0.20003.
    const double margin = sumOfNorms * kFilterMargin + 1e-30;
    const double low = approx - margin;
    // Lowering the bound before the test cannot drop the entry that sets it, since its lower end
    // is below its own upper end.
    query.bound = std::min(query.bound, approx + margin);
    if (low <= query.bound) {
        query.survivors.push_back(k);
        // Kept parallel to survivors. Entries accepted earlier are not removed when the bound
        // falls later, and their stored lower ends allow a test against the final bound.
        query.survivorLows.push_back(low);
    }
}

static void filterBlocksPortable(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd,
                                 FilterQuery* const* queries, int count)
{
    for (int32_t b = blockBegin; b < blockEnd; ++b) {
        const float* block = &index.packed[static_cast<size_t>(b) * kWindowComponents * kFilterLanes];
        for (int i = 0; i < count; ++i) {
            FilterQuery& query = *queries[i];
            float dot[kFilterLanes] = {};
            for (int c = 0; c < kWindowComponents; ++c)
                for (int lane = 0; lane < kFilterLanes; ++lane)
                    dot[lane] += block[c * kFilterLanes + lane] * query.components[c];
            // Padding lanes are offered too, but they only follow real entries of the same block,
            // whose upper ends have already brought the bound far below 1e30.
            for (int lane = 0; lane < kFilterLanes; ++lane) {
                const int32_t k = b * kFilterLanes + lane;
                offerInterval(query, k, query.norm + index.norms[k], dot[lane]);
            }
        }
    }
}

// Eight entries per vector and NQ queries per pass over a block, so that
// each load of an entry's components serves NQ products.
template <int NQ>
__attribute__((target("avx2"))) static void filterBlocksAvx2(const SearchIndex& index, int32_t blockBegin,
                                                               int32_t blockEnd, FilterQuery* const* queries)
{
    const float* q[NQ];
    double bound[NQ];
    // The bounds live in a local array during the pass, whereas survivors go straight into the
    // queries.
    for (int i = 0; i < NQ; ++i) {
        q[i] = queries[i]->components;
        bound[i] = queries[i]->bound;
    }
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d marginScale = _mm256_set1_pd(kFilterMargin);
    const __m256d marginFloor = _mm256_set1_pd(1e-30);
    for (int32_t b = blockBegin; b < blockEnd; ++b) {
        const float* block = &index.packed[static_cast<size_t>(b) * kWindowComponents * kFilterLanes];
        __m256 acc[NQ];
        for (int i = 0; i < NQ; ++i)
            acc[i] = _mm256_setzero_ps();
        for (int c = 0; c < kWindowComponents; ++c) {
            const __m256 v = _mm256_loadu_ps(block + c * kFilterLanes);
            for (int i = 0; i < NQ; ++i)
                acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(v, _mm256_broadcast_ss(q[i] + c)));
        }
        const __m256d normLow = _mm256_loadu_pd(&index.norms[b * kFilterLanes]);
        const __m256d normHigh = _mm256_loadu_pd(&index.norms[b * kFilterLanes + 4]);
        for (int i = 0; i < NQ; ++i) {
            const __m256d qn = _mm256_set1_pd(queries[i]->norm);
            const __m256d sumLow = _mm256_add_pd(qn, normLow), sumHigh = _mm256_add_pd(qn, normHigh);
            // The sums are widened before the subtraction because for similar windows the norms
            // and twice the dot product nearly cancel, and that step should not add float
            // rounding.
            const __m256d dotLow = _mm256_cvtps_pd(_mm256_castps256_ps128(acc[i]));
            const __m256d dotHigh = _mm256_cvtps_pd(_mm256_extractf128_ps(acc[i], 1));
            const __m256d approxLow = _mm256_sub_pd(sumLow, _mm256_mul_pd(two, dotLow));
            const __m256d approxHigh = _mm256_sub_pd(sumHigh, _mm256_mul_pd(two, dotHigh));
            const __m256d marginLow = _mm256_add_pd(_mm256_mul_pd(sumLow, marginScale), marginFloor);
            const __m256d marginHigh = _mm256_add_pd(_mm256_mul_pd(sumHigh, marginScale), marginFloor);
            const __m256d low0 = _mm256_sub_pd(approxLow, marginLow), low1 = _mm256_sub_pd(approxHigh, marginHigh);
            const __m256d top = _mm256_min_pd(_mm256_add_pd(approxLow, marginLow), _mm256_add_pd(approxHigh, marginHigh));
            // Reduces the upper ends to one minimum: 5, 3, 4, 6 becomes 4, 3 and then 3.
            __m128d m = _mm_min_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
            m = _mm_min_sd(m, _mm_unpackhi_pd(m, m));
            bound[i] = std::min(bound[i], _mm_cvtsd_f64(m));
            // All eight upper ends count before any lane is tested, so this kernel may keep fewer
            // entries than the scalar one, which lowers the bound lane by lane. The nearest entry
            // survives in both.
            const __m256d limit = _mm256_set1_pd(bound[i]);
            // Bits 0 to 3 come from the low half and bits 4 to 7 from the high half, so bit 5 in
            // block 1 stands for entry 13.
            const int keep = _mm256_movemask_pd(_mm256_cmp_pd(low0, limit, _CMP_LE_OQ)) |
                             (_mm256_movemask_pd(_mm256_cmp_pd(low1, limit, _CMP_LE_OQ)) << 4);
            if (keep == 0)
                continue;
            // The aligned stores below require 32-byte alignment.
            alignas(32) double lows[kFilterLanes];
            _mm256_store_pd(lows, low0);
            _mm256_store_pd(lows + 4, low1);
            for (int lane = 0; lane < kFilterLanes; ++lane) {
                if (keep & (1 << lane)) {
                    queries[i]->survivors.push_back(b * kFilterLanes + lane);
                    queries[i]->survivorLows.push_back(lows[lane]);
                }
            }
        }
    }
    // Without this write-back the next block range would start from the older, looser bound.
    for (int i = 0; i < NQ; ++i)
        queries[i]->bound = bound[i];
}

void filterBlocks(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd, FilterQuery* const* queries,
                  int count)
{
    if (!index.useAvx2) {
        filterBlocksPortable(index, blockBegin, blockEnd, queries, count);
        return;
    }
    // The batch size is a template argument, so each count needs its own instance. The default
    // reads eight query pointers and is meant for a count of 8.
    switch (count) {
    case 1: filterBlocksAvx2<1>(index, blockBegin, blockEnd, queries); break;
    case 2: filterBlocksAvx2<2>(index, blockBegin, blockEnd, queries); break;
    case 3: filterBlocksAvx2<3>(index, blockBegin, blockEnd, queries); break;
    case 4: filterBlocksAvx2<4>(index, blockBegin, blockEnd, queries); break;
    case 5: filterBlocksAvx2<5>(index, blockBegin, blockEnd, queries); break;
    case 6: filterBlocksAvx2<6>(index, blockBegin, blockEnd, queries); break;
    case 7: filterBlocksAvx2<7>(index, blockBegin, blockEnd, queries); break;
    default: filterBlocksAvx2<8>(index, blockBegin, blockEnd, queries); break;
    }
}
