// Pieces of the fast window search shared between its files: the exact
// candidate evaluation, the basis and its projection, and the batched bound
// pass. Only window_search*.cpp and their tests include this.
#pragma once

#include "window_search.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Component c (0 <= c < 147) of a window: colour c / 3, channel c % 3.
inline double windowComponent(const Neighborhood& w, int c)
{
    const Color3& color = w.colors[c / 3];
    const int channel = c % 3;
    return channel == 0 ? color.r : (channel == 1 ? color.g : color.b);
}

// True when every colour of w is finite and within kSafeColorLimit.
bool isSafeWindow(const Neighborhood& w);

// --- window_search.cpp ---

// windowDistance(entry, query) in its exact order, stopping early once the
// partial sum is strictly greater than limit: the result is the exact
// distance whenever that is <= limit, and some value > limit otherwise.
// The entry's window row r is the 7 colours from entry + r * stride (7 for
// a window, the level's width for an entry read in its level).
double windowDistanceBounded(const Color3* entry, ptrdiff_t stride, const Neighborhood& query, double limit);

// The distance of entry k of the index's set, bounded by limit as above,
// its colours read where index.level says.
inline double entryDistanceBounded(const SearchIndex& index, int32_t k, const Neighborhood& query, double limit)
{
    if (index.level.texels)
        return windowDistanceBounded(index.level.texels + index.level.corner[k], index.level.width, query, limit);
    return windowDistanceBounded((*index.set)[k].colors, kWindowSide, query, limit);
}

// Evaluates entry k exactly and keeps the lexicographic minimum of
// (distance, index) in best. Entries may be offered in any order.
inline void offerCandidate(const SearchIndex& index, const Neighborhood& query, int32_t k, WindowMatch& best)
{
    const double d = entryDistanceBounded(index, k, query, best.distance);
    if (d < best.distance || (d == best.distance && k < best.index)) {
        best.distance = d;
        best.index = k;
    }
}

// The prune rule: an entry whose lower bound lb passes this test has a true
// (and exact-order) distance strictly greater than best. The relative term
// absorbs the rounding of the projection and of the exact sum, the
// absolute term that of bounds near zero (exact duplicates).
inline bool boundExceeds(double lb, double best) { return lb * (1.0 - 1e-9) - 1e-10 > best; }

// The matching widening of an upper bound hi (on the true distance) into
// one on the exact-order distance as computed.
inline double widenUpperBound(double hi) { return hi * (1.0 + 1e-9) + 1e-10; }

// --- window_search_basis.cpp ---

// Fills index.mean, index.basis and index.basisTransposed: kBasisDims
// orthonormal rows, the leading principal directions of the set's windows,
// strongest first. The set is not empty.
void buildWindowBasis(const NeighborhoodSet& set, SearchIndex& index);

// The same basis, to the bit, computed one sum after the other as the
// method reads; kept to hold the fast form to it.
void buildWindowBasisPlain(const NeighborhoodSet& set, SearchIndex& index);

// The one projection routine, for entries and queries alike: the basis
// coordinates of w - mean, their squared length, and the norm of the
// residual w - mean - basis^T coords.
struct WindowCoords {
    double coords[kBasisDims];
    double norm;
    double residual;
};
void projectWindow(const SearchIndex& index, const Neighborhood& w, WindowCoords& out);

// The projection's kernels, all with the same bits: plain loops for any
// x86-64, the same loops built for AVX2, and AVX-512 with the window in
// registers. projectWindow runs the fastest one the CPU has; tests run each.
enum class ProjectionKernel { plain, avx2, avx512 };
bool projectionKernelRuns(ProjectionKernel kernel);
ProjectionKernel fastestProjectionKernel();
// projectWindow by the given kernel, which must run on this CPU.
void projectWindowWith(ProjectionKernel kernel, const SearchIndex& index, const Neighborhood& w, WindowCoords& out);

// projectWindow of count windows, *windows[i] into *outs[i]: the same bits,
// two at a time where the kernel can share its loads between them.
void projectWindows(const SearchIndex& index, const Neighborhood* const* windows, int32_t count,
                    WindowCoords* const* outs);
void projectWindowsWith(ProjectionKernel kernel, const SearchIndex& index, const Neighborhood* const* windows,
                        int32_t count, WindowCoords* const* outs);

// The norm of what the first kHeadDims coordinates (squared length head)
// leave of a projected window: sqrt(norm - head + residual^2).
inline double restNormOf(const WindowCoords& w, double head)
{
    const double rest = (w.norm - head) + w.residual * w.residual;
    return rest > 0.0 ? std::sqrt(rest) : 0.0;
}

// --- window_search_tree.cpp ---

// Fills index.slotEntry (paddedCount slots) and index.nodes from the
// entries' projections (entries[k] for entry k of the set).
void buildSearchTree(const std::vector<WindowCoords>& entries, SearchIndex& index);

// --- window_search_filter.cpp ---

// Fills index.coords, index.coordNorms and index.residuals in slot order
// from the entries' projections; needs index.slotEntry.
void buildCoordinateTables(const std::vector<WindowCoords>& entries, SearchIndex& index);

// One query of a bound pass: its coordinates as float, their squared
// length and its residual in double, the running upper bound on its best
// distance (lowered by the pass), and the entries kept with their lower
// bounds. When window and best are set (findBestMatches), limitKept
// settles the kept entries into best once there are too many.
struct BoundQuery {
    // The coordinates, then the residual and the squared length as float.
    float coords[kBasisDims + 2];
    // The coordinates in double, for the tree bounds.
    double exactCoords[kBasisDims];
    // The squared length of the first kHeadDims coordinates and the norm
    // of the rest of the window, as float (see SearchIndex).
    float headNorm = 0.0f;
    float restNorm = 0.0f;
    double norm = 0.0;
    double residual = 0.0;
    double bound = 0.0;
    std::vector<int32_t> kept;  // entry indices, not slots
    std::vector<double> keptLows;
    const Neighborhood* window = nullptr;
    WindowMatch* best = nullptr;
    int64_t blocksVisited = 0;  // blocks the pass ran for this query
    // Worked out once per query by prepareBoundQuery for the AVX-512
    // kernel: the quick tests' slack, and the first kHeadDims coordinates
    // as integer codes, two per word (direction 2k in the low half), with
    // the scale that turns their products with the entries' codes into dot
    // products and the bound on the error that puts on the head's lower end.
    double slack = 0.0;
    double headError = 0.0;
    float headScale = 0.0f;
    int32_t headWords[kHeadDims / 2] = {};
};

// Largest magnitude of an entry's integer head coordinate, and of a
// query's (see boundBlocksAvx512): 16 products of the two stay below 2^31.
inline constexpr int kHeadCodeLimit = 8191;
inline constexpr int kQueryCodeLimit = 16383;

// Bound on the rounding of the single-precision dot product pq.pc, as a
// fraction of |pq|^2 + |pc|^2 (the proven bound is 1.5e-6).
inline constexpr double kDotMargin = 4e-6;

// Fills the fields of query that prepareBoundQuery owns (see BoundQuery);
// needs its exactCoords, norm and residual.
void prepareBoundQuery(const SearchIndex& index, BoundQuery& query);

// Runs entry blocks [blockBegin, blockEnd) for count (1..8) queries: for
// each, lowers bound to the smallest widened upper end and appends every
// entry whose lower end does not exceed the bound at that time.
void boundBlocks(const SearchIndex& index, int32_t blockBegin, int32_t blockEnd, BoundQuery* const* queries,
                 int count);

// --- window_search_tree.cpp ---

// The bound pass of count (1..8) queries by the search tree: runs the
// blocks of every leaf (boundBlocks) for the queries whose bounds on the
// way there do not exceed their upper bound at that time. Same effect as
// running every block for every query, except for entries that cannot be
// the nearest.
void boundTree(const SearchIndex& index, BoundQuery* const* queries, int count);

// The walk's kernels, with the same visits in the same order: query by
// query in scalar double, and the eight queries side by side in AVX-512.
// boundTree runs the fastest one the CPU has; tests run each.
enum class TreeWalkKernel { plain, avx512 };
bool treeWalkKernelRuns(TreeWalkKernel kernel);
// boundTree by the given kernel, which must run on this CPU.
void boundTreeWith(TreeWalkKernel kernel, const SearchIndex& index, BoundQuery* const* queries, int count);

// --- window_search.cpp ---

// Fills a bound query from a window and the first guess's distance: its
// projection, the float tables of the pass, bound = guess, nothing kept.
void startBoundQuery(const SearchIndex& index, const Neighborhood& window, double guess, BoundQuery& query);

// Evaluates the entries query kept, nearest lower end first, into
// *query.best until the lower ends exceed the best distance; then forgets
// them and lowers the bound to the best distance. The best found does not
// depend on when this runs: it is the lexicographic minimum of (distance,
// index) over the entries evaluated, and an entry passed over cannot beat
// it.
void settleKept(const SearchIndex& index, BoundQuery& query);

// After a run of blocks: settles the kept entries of each of the count
// queries that has a best and more than index.keptLimit of them.
void limitKept(const SearchIndex& index, BoundQuery* const* queries, int count);
