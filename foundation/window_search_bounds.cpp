// Bound scan: reads the basis coordinates and residual norms of every entry
// and of one query; evaluates exactly only the entries whose lower bound
// does not exceed the running best. For basis coordinates p and residual
// norms r (after the same directions), |q - c|^2 >= |pq - pc|^2 + (rq - rc)^2,
// first with kProbeDims coordinates, then with all kBasisDims.
#include "window_search_kernels.h"

#include <immintrin.h>

#include <limits>

// Turns the basis projections of the set's windows into two tables, laid out four entries to a
// block, and uses them to rule entries out without an exact distance. The build step projects each
// entry once; a scan then compares a query's own projection with the probe table, goes on to the
// rest table only where the probe bound does not exceed the best, and hands what is left to
// offerCandidate. The best match is shared by these stages and tightens during the scan, so a good
// first guess saves work. The scalar and AVX2 scans apply the same prune rule.
static constexpr int kRestDims = kBasisDims - kProbeDims;
static constexpr int kProbeRows = kProbeDims + 1;
static constexpr int kRestRows = kRestDims + 1;

// Needs count, paddedCount and the mean and basis rows in place beforehand, since projectWindow
// works from the index.
void buildBoundTables(const NeighborhoodSet& set, SearchIndex& index)
{
    const int32_t blocks = index.paddedCount / kBoundLanes;
    const double infinity = std::numeric_limits<double>::infinity();
    // Both tables get their full size before the parallel loop, so no thread can move the storage
    // and each iteration writes only its own lane. Lanes past count keep the infinity.
    index.probeTable.assign(static_cast<size_t>(blocks) * kProbeRows * kBoundLanes, infinity);
    index.restTable.assign(static_cast<size_t>(blocks) * kRestRows * kBoundLanes, infinity);
#pragma omp parallel for schedule(static)
    for (int32_t k = 0; k < index.count; ++k) {
        WindowCoords entry;
        projectWindow(index, set[k], entry);
        // Entry 13 lies in block 3, lane 1, so its first probe value is at 3 * 9 * 4 + 1 = 109 and
        // the following ones are 4 apart. In the rest table, with 41 rows, it starts at 3 * 41 * 4
        // + 1 = 493.
        double* probe = &index.probeTable[static_cast<size_t>(k / kBoundLanes) * kProbeRows * kBoundLanes + k % kBoundLanes];
        double* rest = &index.restTable[static_cast<size_t>(k / kBoundLanes) * kRestRows * kBoundLanes + k % kBoundLanes];
        for (int j = 0; j < kProbeDims; ++j)
            probe[j * kBoundLanes] = entry.coords[j];
        probe[kProbeDims * kBoundLanes] = entry.probeResidual;
        for (int j = 0; j < kRestDims; ++j)
            rest[j * kBoundLanes] = entry.coords[kProbeDims + j];
        rest[kRestDims * kBoundLanes] = entry.basisResidual;
    }
}

// Probe bound of entry k; the partial sum of squares is left in acc.
static double probeBound(const SearchIndex& index, const WindowCoords& query, int32_t k, double& acc)
{
    const double* c = &index.probeTable[static_cast<size_t>(k / kBoundLanes) * kProbeRows * kBoundLanes + k % kBoundLanes];
    // The sum is handed back without the residual term so that fullBound can continue from it.
    acc = 0.0;
    for (int j = 0; j < kProbeDims; ++j) {
        const double d = query.coords[j] - c[j * kBoundLanes];
        acc += d * d;
    }
    // Two leftover vectors of lengths rq and rc are at least |rq - rc| apart, whatever their
    // directions. With 0.5 from the coordinates and residuals 0.9 and 0.4, the bound is 0.5 + 0.25
    // = 0.75.
    const double dr = query.probeResidual - c[kProbeDims * kBoundLanes];
    // The residual term must stay out of acc: the remaining coordinates describe the same leftover
    // part, and counting it twice could lift the bound above the true distance and drop the
    // winner.
    return acc + dr * dr;
}

// Full bound of entry k, continuing from the probe's partial sum.
static double fullBound(const SearchIndex& index, const WindowCoords& query, int32_t k, double acc)
{
    const double* c = &index.restTable[static_cast<size_t>(k / kBoundLanes) * kRestRows * kBoundLanes + k % kBoundLanes];
    for (int j = 0; j < kRestDims; ++j) {
        const double d = query.coords[kProbeDims + j] - c[j * kBoundLanes];
        acc += d * d;
    }
    const double dr = query.basisResidual - c[kRestDims * kBoundLanes];
    return acc + dr * dr;
}

int32_t countProbePasses(const SearchIndex& index, const WindowCoords& query, double best, int32_t stride)
{
    int32_t passes = 0;
    const int32_t blocks = index.paddedCount / kBoundLanes;
    // The stride must be at least 1 or the loop does not advance. With 10 blocks and a stride of 4
    // it samples blocks 0, 4 and 8, at most 12 entries.
    for (int32_t b = 0; b < blocks; b += stride) {
        for (int lane = 0; lane < kBoundLanes; ++lane) {
            const int32_t k = b * kBoundLanes + lane;
            double acc;
            // The count test comes first so that padding lanes are not evaluated.
            if (k < index.count && !boundExceeds(probeBound(index, query, k, acc), best))
                ++passes;
        }
    }
    return passes;
}

static void scanBoundsPortable(const SearchIndex& index, const Neighborhood& window, const WindowCoords& query,
                               WindowMatch& best)
{
    for (int32_t k = 0; k < index.count; ++k) {
        double acc;
        if (boundExceeds(probeBound(index, query, k, acc), best.distance))
            continue;
        // Reads 41 more values per entry, so it runs only after the cheaper probe has failed to
        // prune.
        if (boundExceeds(fullBound(index, query, k, acc), best.distance))
            continue;
        offerCandidate(*index.set, window, k, best);
    }
}

// Four entries per vector, each lane its own bound.
__attribute__((target("avx2"))) static void scanBoundsAvx2(const SearchIndex& index, const Neighborhood& window,
                                                             const WindowCoords& query, WindowMatch& best)
{
    // These two constants repeat boundExceeds and must change together with it, or the two scans
    // would prune by different rules. A bound equal to the best is not pruned, which lets ties
    // reach offerCandidate, where the lower index wins.
    const __m256d keep = _mm256_set1_pd(1.0 - 1e-9);
    const __m256d slack = _mm256_set1_pd(1e-10);
    __m256d probe[kProbeRows];
    for (int j = 0; j < kProbeDims; ++j)
        probe[j] = _mm256_set1_pd(query.coords[j]);
    probe[kProbeDims] = _mm256_set1_pd(query.probeResidual);
    const int32_t blocks = index.paddedCount / kBoundLanes;
    const double* probeTable = index.probeTable.data();
    for (int32_t b = 0; b < blocks; ++b) {
        const double* c = probeTable + static_cast<size_t>(b) * kProbeRows * kBoundLanes;
        __m256d acc = _mm256_setzero_pd();
        for (int j = 0; j < kProbeDims; ++j) {
            const __m256d d = _mm256_sub_pd(probe[j], _mm256_loadu_pd(c + j * kBoundLanes));
            acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
        }
        __m256d dr = _mm256_sub_pd(probe[kProbeDims], _mm256_loadu_pd(c + kProbeDims * kBoundLanes));
        __m256d lb = _mm256_add_pd(acc, _mm256_mul_pd(dr, dr));
        const __m256d bestV = _mm256_set1_pd(best.distance);
        // A set bit means the lane is pruned. The ordered comparison is false for NaN, like the
        // scalar one, so such a lane would be kept.
        int pruned = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(_mm256_mul_pd(lb, keep), slack), bestV, _CMP_GT_OQ));
        // One surviving lane is enough to compute the full bound for all four.
        if (pruned == 0xF)
            continue;
        const double* r = index.restTable.data() + static_cast<size_t>(b) * kRestRows * kBoundLanes;
        for (int j = 0; j < kRestDims; ++j) {
            const __m256d d = _mm256_sub_pd(_mm256_set1_pd(query.coords[kProbeDims + j]), _mm256_loadu_pd(r + j * kBoundLanes));
            acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
        }
        dr = _mm256_sub_pd(_mm256_set1_pd(query.basisResidual), _mm256_loadu_pd(r + kRestDims * kBoundLanes));
        lb = _mm256_add_pd(acc, _mm256_mul_pd(dr, dr));
        // A lane pruned by either bound stays pruned: masks 0101 and 0110 combine to 0111, leaving
        // only lane 3.
        pruned |= _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(_mm256_mul_pd(lb, keep), slack), bestV, _CMP_GT_OQ));
        // bestV dates from the start of the block, while an earlier lane may have improved best
        // since. That costs at most an extra evaluation, because offerCandidate compares with the
        // current best.
        for (int lane = 0; lane < kBoundLanes; ++lane)
            if (!(pruned & (1 << lane)) && b * kBoundLanes + lane < index.count)
                offerCandidate(*index.set, window, b * kBoundLanes + lane, best);
    }
}

void scanBounds(const SearchIndex& index, const Neighborhood& window, const WindowCoords& query, WindowMatch& best)
{
    if (index.useAvx2)
        scanBoundsAvx2(index, window, query, best);
    else
        scanBoundsPortable(index, window, query, best);
}
