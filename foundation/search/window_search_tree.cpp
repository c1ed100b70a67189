// Tree of the bound pass: reads the entries' basis coordinates, orders the
// entries by recursive halving so that every block is compact, and writes
// the halving as a tree whose nodes bound their entries; at query time
// walks the tree for a batch of queries, skipping every subtree whose
// lower bound exceeds a query's upper bound, and runs the blocks of the
// leaves that are left.
//
// Why the bounds hold: a node's entries all have coordinate `dim` at most
// leftHigh (left subtree) or at least rightLow (right subtree), and
// residual norms within [residualLow, residualHigh]. So for a query q and
// any entry c below a node, |pq - pc|^2 is at least the sum over the
// basis directions of the largest gap of pq to a bound met on the way
// down, and |rq - rc| at least the gap of rq to the residual range. Their
// sum is at most the entry's ideal lower end |pq - pc|^2 + (rq - rc)^2,
// which boundExceeds relates to the exact-order distance. The few
// roundings of the sum in double are covered by shrinking it by 1e-12
// relative.
#include "window_search_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <numeric>

// The basis direction along which ids[0, n) spread most.
static int widestDirection(const std::vector<WindowCoords>& entries, const int32_t* ids, int32_t n)
{
    double mean[kBasisDims] = {};
    for (int32_t s = 0; s < n; ++s)
        for (int j = 0; j < kBasisDims; ++j)
            mean[j] += entries[ids[s]].coords[j];
    for (int j = 0; j < kBasisDims; ++j)
        mean[j] /= n;
    double spread[kBasisDims] = {};
    for (int32_t s = 0; s < n; ++s)
        for (int j = 0; j < kBasisDims; ++j) {
            const double d = entries[ids[s]].coords[j] - mean[j];
            spread[j] += d * d;
        }
    return static_cast<int>(std::max_element(spread, spread + kBasisDims) - spread);
}

// Splits ids[0, n) (n > kBlockLanes) at a multiple of a block near the
// middle along direction dim: ids[0, mid) lie at or below ids[mid, n)
// there. Returns mid.
static int32_t halveAlong(const std::vector<WindowCoords>& entries, int32_t* ids, int32_t n, int dim)
{
    const int32_t mid = std::clamp((n / 2 + kBlockLanes / 2) / kBlockLanes * kBlockLanes, kBlockLanes, n - 1);
    std::nth_element(ids, ids + mid, ids + n, [&](int32_t a, int32_t b) {
        const double ca = entries[a].coords[dim], cb = entries[b].coords[dim];
        return ca < cb || (ca == cb && a < b);
    });
    return mid;
}

// Orders the entries of a leaf the same way down to single blocks, without
// nodes: the walk still stops at the leaf, but each block holds entries
// that lie close together, so that a block's lanes tend to pass or fail
// the head test together and more blocks are dropped whole (on the solid
// benchmark's windows, a quarter fewer blocks passed an 8-direction head
// test).
static void orderLeaf(const std::vector<WindowCoords>& entries, int32_t* ids, int32_t n)
{
    if (n <= kBlockLanes)
        return;
    const int32_t mid = halveAlong(entries, ids, n, widestDirection(entries, ids, n));
    orderLeaf(entries, ids, mid);
    orderLeaf(entries, ids + mid, n - mid);
}

// Orders ids[0, n) (entry indices) by recursive halving along the basis
// direction of largest spread, cutting at multiples of a block, and
// appends the nodes of the halving in pre-order; returns the node's
// position. first is the slot of ids[0], a multiple of kBlockLanes.
static int32_t halveRange(const std::vector<WindowCoords>& entries, int32_t* ids, int32_t n, int32_t first,
                          int leafBlocks, std::vector<SearchNode>& nodes)
{
    const int32_t at = static_cast<int32_t>(nodes.size());
    nodes.push_back(SearchNode{});
    SearchNode node;
    node.blockBegin = first / kBlockLanes;
    node.blockEnd = (first + n + kBlockLanes - 1) / kBlockLanes;
    node.residualLow = node.residualHigh = entries[ids[0]].residual;
    for (int32_t s = 0; s < n; ++s) {
        node.residualLow = std::min(node.residualLow, entries[ids[s]].residual);
        node.residualHigh = std::max(node.residualHigh, entries[ids[s]].residual);
    }
    if (node.blockEnd - node.blockBegin <= leafBlocks) {
        orderLeaf(entries, ids, n);
        nodes[at] = node;
        return at;
    }
    const int dim = widestDirection(entries, ids, n);
    const int32_t mid = halveAlong(entries, ids, n, dim);
    node.dim = dim;
    node.leftHigh = entries[ids[0]].coords[dim];
    for (int32_t s = 0; s < mid; ++s)
        node.leftHigh = std::max(node.leftHigh, entries[ids[s]].coords[dim]);
    node.rightLow = entries[ids[mid]].coords[dim];
    halveRange(entries, ids, mid, first, leafBlocks, nodes);
    node.right = halveRange(entries, ids + mid, n - mid, first + mid, leafBlocks, nodes);
    nodes[at] = node;
    return at;
}

void buildSearchTree(const std::vector<WindowCoords>& entries, SearchIndex& index)
{
    index.slotEntry.assign(index.paddedCount, -1);
    std::iota(index.slotEntry.begin(), index.slotEntry.begin() + index.count, 0);
    index.nodes.clear();
    halveRange(entries, index.slotEntry.data(), index.count, 0, index.leafBlocks, index.nodes);
}

// Tried before the tree: flat groups of 4 blocks, each tested against a
// ball and a box over all 48 directions for every query; the tests cost
// more than the blocks they skipped. The walk's bound grows by one
// direction per level. A ball over the 16 leading directions and a range
// of rest norms per leaf, tested on arrival, skipped few more blocks and
// was no faster.

namespace {

// One walk of the tree for up to eight queries. gaps[i][j] is the largest
// gap of query i's coordinate j to a bound met on the way to the current
// node; lows[i] the sum of their squares.
struct TreeWalk {
    const SearchIndex& index;
    BoundQuery* const* queries;
    double gaps[8][kBasisDims];
};

double positivePart(double x) { return x > 0.0 ? x : 0.0; }

// Runs the blocks of leaf node for the queries of mask near.
void runLeaf(const SearchIndex& index, const SearchNode& node, BoundQuery* const* queries, int near)
{
    BoundQuery* run[8];
    int n = 0;
    for (int i = 0; i < 8; ++i)
        if (near & (1 << i))
            run[n++] = queries[i];
    boundBlocks(index, node.blockBegin, node.blockEnd, run, n);
    limitKept(index, run, n);
    for (int k = 0; k < n; ++k)
        run[k]->blocksVisited += node.blockEnd - node.blockBegin;
}

void visitNode(TreeWalk& walk, int32_t at, const double* lows, int mask)
{
    const SearchNode& node = walk.index.nodes[at];
    int near = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(mask & (1 << i)))
            continue;
        const BoundQuery& q = *walk.queries[i];
        const double gap = positivePart(std::max(node.residualLow - q.residual, q.residual - node.residualHigh));
        if (!boundExceeds((lows[i] + gap * gap) * (1.0 - 1e-12), q.bound))
            near |= 1 << i;
    }
    if (near == 0)
        return;
    if (node.dim < 0) {
        runLeaf(walk.index, node, walk.queries, near);
        return;
    }
    const int d = node.dim;
    double leftGaps[8], rightGaps[8], leftLows[8], rightLows[8];
    double leftFirst = 0.0;
    for (int i = 0; i < 8; ++i) {
        if (!(near & (1 << i)))
            continue;
        const double q = walk.queries[i]->exactCoords[d];
        const double old = walk.gaps[i][d];
        leftGaps[i] = std::max(old, positivePart(q - node.leftHigh));
        rightGaps[i] = std::max(old, positivePart(node.rightLow - q));
        leftLows[i] = lows[i] + (leftGaps[i] - old) * (leftGaps[i] + old);
        rightLows[i] = lows[i] + (rightGaps[i] - old) * (rightGaps[i] + old);
        leftFirst += leftLows[i] - rightLows[i];
    }
    // The side nearer to the batch first, so that the bounds are low when
    // the other side is tested.
    const int32_t children[2] = {at + 1, node.right};
    const double* childGaps[2] = {leftGaps, rightGaps};
    const double* childLows[2] = {leftLows, rightLows};
    const int order = leftFirst <= 0.0 ? 0 : 1;
    for (int c : {order, 1 - order}) {
        double saved[8];
        for (int i = 0; i < 8; ++i)
            if (near & (1 << i)) {
                saved[i] = walk.gaps[i][d];
                walk.gaps[i][d] = childGaps[c][i];
            }
        visitNode(walk, children[c], childLows[c], near);
        for (int i = 0; i < 8; ++i)
            if (near & (1 << i))
                walk.gaps[i][d] = saved[i];
    }
}

void boundTreePlain(const SearchIndex& index, BoundQuery* const* queries, int count)
{
    TreeWalk walk{index, queries, {}};
    const double lows[8] = {};
    visitNode(walk, 0, lows, (1 << count) - 1);
}

// The same walk with the eight queries in the lanes of one AVX-512 vector:
// what visitNode does query by query, each lane does with the same
// operations in the same order, so the same subtrees are visited in the
// same order (the sum that picks the nearer side stays scalar, in query
// order). The queries' residuals, bounds and coordinates are copied into
// lanes once per walk; a bound that a leaf lowered is copied back.
struct TreeLanes {
    const SearchIndex& index;
    BoundQuery* const* queries;
    alignas(64) double residual[8];
    alignas(64) double bound[8];
    alignas(64) double coords[kBasisDims][8];
    alignas(64) double gaps[kBasisDims][8];
};

// _mm512_max_pd with every lane kept: GCC 12 warns that the plain form's
// undefined pass-through value is used uninitialized.
__attribute__((target("avx512f"))) inline __m512d maxLanes(__m512d a, __m512d b)
{
    return _mm512_maskz_max_pd(static_cast<__mmask8>(0xFF), a, b);
}

__attribute__((target("avx512f"))) void visitNodeAvx512(TreeLanes& walk, int32_t at, const double* lows, __mmask8 mask)
{
    const SearchNode& node = walk.index.nodes[at];
    const __m512d residual = _mm512_load_pd(walk.residual);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d apart = maxLanes(_mm512_sub_pd(_mm512_set1_pd(node.residualLow), residual),
                                        _mm512_sub_pd(residual, _mm512_set1_pd(node.residualHigh)));
    const __m512d gap = maxLanes(apart, zero);
    const __m512d lowEnd = _mm512_mul_pd(_mm512_add_pd(_mm512_load_pd(lows), _mm512_mul_pd(gap, gap)),
                                         _mm512_set1_pd(1.0 - 1e-12));
    const __m512d scaled = _mm512_sub_pd(_mm512_mul_pd(lowEnd, _mm512_set1_pd(1.0 - 1e-9)), _mm512_set1_pd(1e-10));
    const __mmask8 near = static_cast<__mmask8>(mask & ~_mm512_cmp_pd_mask(scaled, _mm512_load_pd(walk.bound), _CMP_GT_OQ));
    if (near == 0)
        return;
    if (node.dim < 0) {
        runLeaf(walk.index, node, walk.queries, near);
        for (int i = 0; i < 8; ++i)
            if (near & (1 << i))
                walk.bound[i] = walk.queries[i]->bound;
        return;
    }
    const int d = node.dim;
    const __m512d q = _mm512_load_pd(walk.coords[d]);
    const __m512d old = _mm512_load_pd(walk.gaps[d]);
    const __m512d leftGaps = maxLanes(old, maxLanes(_mm512_sub_pd(q, _mm512_set1_pd(node.leftHigh)), zero));
    const __m512d rightGaps = maxLanes(old, maxLanes(_mm512_sub_pd(_mm512_set1_pd(node.rightLow), q), zero));
    const __m512d low = _mm512_load_pd(lows);
    alignas(64) double childLows[2][8];
    _mm512_store_pd(childLows[0], _mm512_add_pd(low, _mm512_mul_pd(_mm512_sub_pd(leftGaps, old), _mm512_add_pd(leftGaps, old))));
    _mm512_store_pd(childLows[1], _mm512_add_pd(low, _mm512_mul_pd(_mm512_sub_pd(rightGaps, old), _mm512_add_pd(rightGaps, old))));
    double leftFirst = 0.0;
    for (int i = 0; i < 8; ++i)
        if (near & (1 << i))
            leftFirst += childLows[0][i] - childLows[1][i];
    const int32_t children[2] = {at + 1, node.right};
    const __m512d childGaps[2] = {leftGaps, rightGaps};
    const int order = leftFirst <= 0.0 ? 0 : 1;
    for (int c : {order, 1 - order}) {
        _mm512_store_pd(walk.gaps[d], _mm512_mask_blend_pd(near, old, childGaps[c]));
        visitNodeAvx512(walk, children[c], childLows[c], near);
    }
    _mm512_store_pd(walk.gaps[d], old);
}

__attribute__((target("avx512f"))) void boundTreeAvx512(const SearchIndex& index, BoundQuery* const* queries,
                                                        int count)
{
    TreeLanes walk{index, queries, {}, {}, {}, {}};
    for (int i = 0; i < count; ++i) {
        walk.residual[i] = queries[i]->residual;
        walk.bound[i] = queries[i]->bound;
        for (int j = 0; j < kBasisDims; ++j)
            walk.coords[j][i] = queries[i]->exactCoords[j];
    }
    alignas(64) const double lows[8] = {};
    visitNodeAvx512(walk, 0, lows, static_cast<__mmask8>((1 << count) - 1));
}

}  // namespace

bool treeWalkKernelRuns(TreeWalkKernel kernel)
{
    return kernel == TreeWalkKernel::plain || __builtin_cpu_supports("avx512f");
}

void boundTreeWith(TreeWalkKernel kernel, const SearchIndex& index, BoundQuery* const* queries, int count)
{
    if (kernel == TreeWalkKernel::avx512)
        boundTreeAvx512(index, queries, count);
    else
        boundTreePlain(index, queries, count);
}

void boundTree(const SearchIndex& index, BoundQuery* const* queries, int count)
{
    static const TreeWalkKernel fastest =
        treeWalkKernelRuns(TreeWalkKernel::avx512) ? TreeWalkKernel::avx512 : TreeWalkKernel::plain;
    boundTreeWith(fastest, index, queries, count);
}
