// Nearest exemplar window: for a query window, the entry of a
// NeighborhoodSet with the smallest windowDistance, the lowest index among
// equal minima. A window whose distances are all NaN (or a set that is
// empty) has no match: index -1, distance 10000000.0; so has a window whose
// every distance is 10000000.0 or more.
//
// The straightforward scan defines the result. The fast search returns the
// same index and the same distance bits for every query; which one the
// programs use is chosen once, in SearchIndex::method.
//
// How the fast search gets there (window_search.cpp drives it):
//   1. every window is projected onto an orthonormal basis of the set's
//      leading principal directions (kBasisDims of them); what the basis
//      leaves unexplained is kept as one residual norm. For entry c and
//      query q, |pq - pc|^2 + (rq - rc)^2 <= |q - c|^2 <= |pq - pc|^2 +
//      (rq + rc)^2, and exemplar windows lie so close to their basis that
//      the two ends are near each other;
//   2. the caller's hint, if any, is evaluated exactly as a first upper
//      bound on the best distance;
//   3. a batched single-precision pass over the entries computes both ends,
//      with a proven rounding margin, lowers each query's upper bound to the
//      smallest upper end and keeps the entries whose lower end does not
//      exceed it (window_search_filter.cpp). The entries are stored in
//      the order of a tree of recursive halvings of the basis coordinates;
//      the pass walks it nearer side first and skips, with one test per
//      query, every subtree whose bounds put it beyond the query's upper
//      bound (window_search_tree.cpp). The first guess and the upper ends
//      met early make that bound low from the start;
//   4. the kept entries are evaluated in the exact order, nearest lower end
//      first, until the lower ends exceed the best distance, keeping the
//      lexicographic minimum of (distance, index); also part way through
//      the pass whenever a window holds more than keptLimit of them, which
//      lowers its bound to the best distance found.
// Windows with a non-finite or large colour, and sets holding one, take the
// straightforward scan.
#pragma once

#include "neighborhoods.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct WindowMatch {
    int32_t index = kNoMatchIndex;
    double distance = kNoMatchDistance;
};

enum class SearchMethod { reference, fast };

#ifdef WEAVE_REFERENCE
inline constexpr SearchMethod kDefaultSearchMethod = SearchMethod::reference;
#else
inline constexpr SearchMethod kDefaultSearchMethod = SearchMethod::fast;
#endif

// Scalar components of a window: 49 colours times r, g, b, element-major
// (component 3 * e + channel).
inline constexpr int kWindowComponents = 3 * kWindowSize;
// Dimension of the basis the bounds use.
inline constexpr int kBasisDims = 48;
// Leading basis directions of the earlier quick test.
inline constexpr int kHeadDims = 16;
// Entries per block of the single-precision coordinate layout.
inline constexpr int kBlockLanes = 8;
// Most blocks under a leaf of the search tree by default: smaller leaves
// skip more blocks but cost more in the walk than they save, larger ones
// were no faster (bench/RESULTS.md).
inline constexpr int kLeafBlocks = 32;
// Most entries a query of the bound pass keeps before they are evaluated:
// past it, the kept entries are settled at once, which lowers the query's
// bound, and the pass goes on. On an exemplar of noise, whose windows the
// bounds cannot tell apart, nearly every entry is kept; this holds the
// search's scratch to about half a MiB per thread, whatever the exemplar,
// without slowing the search on real ones.
inline constexpr int32_t kKeptLimit = 4096;

// A node of the search tree over the slots (see SearchIndex): it covers
// blocks [blockBegin, blockEnd) and the residual norms of its entries lie
// in [residualLow, residualHigh]. A leaf has dim -1. Otherwise its left
// subtree is the next node and holds the entries whose basis coordinate
// dim is at most leftHigh, its right subtree (node `right`) those whose
// coordinate is at least rightLow; both in double.
struct SearchNode {
    int32_t dim = -1;
    int32_t right = -1;
    int32_t blockBegin = 0;
    int32_t blockEnd = 0;
    double leftHigh = 0.0;
    double rightLow = 0.0;
    double residualLow = 0.0;
    double residualHigh = 0.0;
};

// What the search keeps about one set, built once per set before the level
// loop. Refers to the set, which must outlive it and not change. The tables
// are filled only when `accelerated` (fast method, non-empty set, every
// colour finite and within [-kSafeColorLimit, kSafeColorLimit]); otherwise
// the fast method falls back to the straightforward scan.
struct SearchIndex {
    const NeighborhoodSet* set = nullptr;
    SearchMethod method = kDefaultSearchMethod;
    bool accelerated = false;
    // Whether the AVX2 kernel runs; set from the CPU at build time, may be
    // cleared to exercise the portable kernel (same results either way).
    bool useAvx2 = false;
    // Whether the AVX-512 kernel (F, DQ, BW and VNNI) runs in place of the
    // AVX2 one (only while useAvx2 is set); set from the CPU at build time,
    // may be cleared to exercise the AVX2 kernel (same results either way).
    bool useAvx512 = false;
    // Whether the bound pass walks the search tree, skipping the subtrees
    // that cannot hold a query's nearest entry; may be cleared to run it
    // over every block (same results either way).
    bool walkTree = true;
    int leafBlocks = kLeafBlocks;  // most blocks under a leaf of the tree
    int32_t keptLimit = kKeptLimit;  // most entries a query keeps unsettled (>= 1)
    int32_t count = 0;        // entries of the set
    int32_t paddedCount = 0;  // count rounded up to a multiple of kBlockLanes

    // Mean window (147 components), basis rows (kBasisDims x 147,
    // orthonormal) and the same transposed (147 x kBasisDims).
    std::vector<double> mean;
    std::vector<double> basis;
    std::vector<double> basisTransposed;
    // The tables below are in slot order: slot s holds entry slotEntry[s]
    // (-1 for the padding after the last entry). The entries are ordered by
    // recursive halving of the basis coordinates (the search tree), so that
    // each block is compact there.
    std::vector<int32_t> slotEntry;
    // Per slot, its entry's basis coordinates as float in blocks of 8,
    // coords[(b * kBasisDims + j) * 8 + lane] for slot 8 * b + lane; the
    // squared length of its (double) coordinates; its residual norm.
    // Padding has zero coordinates and an infinite residual, so its bounds
    // never pass.
    std::vector<float> coords;
    std::vector<double> coordNorms;
    std::vector<double> residuals;
    // The last two as float, and their largest values over the entries, for
    // a quick single-precision test that skips blocks far from a query.
    std::vector<float> coordNormsFloat;
    std::vector<float> residualsFloat;
    // Per slot, as float, the squared length of its first kHeadDims
    // coordinates and the norm of the rest of its window (the other
    // coordinates and the residual): an earlier quick test, after the
    // first kHeadDims products, skips most far blocks at a third of the cost.
    std::vector<float> headNormsFloat;
    std::vector<float> restNormsFloat;
    // The first kHeadDims basis coordinates of each slot as integers for
    // the AVX-512 head test: code = round(coordinate / headScale), at most
    // kHeadCodeLimit in magnitude, in blocks of 8 with two directions per
    // 32-bit word, headCodes[((b * kHeadDims / 2 + j / 2) * 8 + lane) * 2 +
    // j % 2] for slot 8 * b + lane (padding 0); and the largest length of
    // the entries' first kHeadDims coordinates (see window_search_filter.cpp).
    std::vector<int16_t> headCodes;
    double headScale = 1.0;
    double largestHeadLength = 0.0;
    double largestCoordNorm = 0.0;
    double largestResidual = 0.0;
    // The search tree, root first, in pre-order.
    std::vector<SearchNode> nodes;
    // Where the exact distances read the entries' colours: the set's own
    // copies, or the exemplar level the set was built from once
    // readEntriesFromLevel has given it (the same values, fewer misses).
    SetTexels level;
};

// What a search did, for benchmarks: windows that took the fast path and
// blocks of 8 entries their bound pass ran over.
struct SearchCounts {
    int64_t queries = 0;
    int64_t blocks = 0;
};

// Colours beyond this magnitude (or non-finite) send a window to the
// straightforward scan: the rounding margins of the bounds are proven for
// colours up to it.
inline constexpr double kSafeColorLimit = 4.0;

// Builds the index of `set` for `method` (tables only for the fast method),
// with at most leafBlocks (>= 1) blocks under a leaf of the search tree;
// smaller leaves make deeper trees, which the tests use to reach every
// edge of the walk.
// The tables take about 260 bytes per entry.
SearchIndex buildSearchIndex(const NeighborhoodSet& set, SearchMethod method = kDefaultSearchMethod,
                             int leafBlocks = kLeafBlocks);

// Makes the fast search of index read its entries' colours from level, the
// exemplar level its set was built from (buildNeighborhoodSet), which must
// outlive the index and not change. Changes only the speed.
void readEntriesFromLevel(SearchIndex& index, const PlaneGrid<Color3>& level);

// The straightforward scan: every entry in index order, replacing the best
// only when the distance is strictly less.
WindowMatch findBestMatchReference(const NeighborhoodSet& set, const Neighborhood& window);

// Best matches of count windows (results[i] for windows[i]) by the index's
// method. Single-threaded; safe to call from many threads at once on one
// index. Larger batches share the pass over the entries among more windows.
void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, WindowMatch* results);

// Bytes the calling thread's search scratch holds for kept entries (their
// indices, lower ends and settling order), for tests and benchmarks: at
// most 8 queries' worth of keptLimit entries plus one run of blocks.
size_t searchScratchBytes();

// The same with a first guess per window: hints[i] is an index into the set
// (for instance the previous iteration's match) or -1 for none. Hints only
// change the speed, never the results.
// When counts is given, the work done is added to it.
void findBestMatches(const SearchIndex& index, const Neighborhood* windows, int32_t count, const int32_t* hints,
                     WindowMatch* results, SearchCounts* counts = nullptr);
