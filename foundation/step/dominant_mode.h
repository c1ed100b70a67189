// The dominant mode of a set of weighted colour proposals: the colour most
// of the weight agrees on, instead of the mean of everything proposed. Where
// the proposals of an element straddle an edge, the mean lands between the
// two sides; the dominant mode stays on the heavier one.
#pragma once

#include "grids.h"

#include <cstdint>

// One proposed colour with its weight (finite, > 0).
struct WeightedProposal {
    Color3 color;
    double weight = 0.0;
};

// Most proposals one element gathers: 49 per window, three windows a voxel.
inline constexpr int kMaxProposals = 147;

// Colours closer than this (Euclidean, RGB in [0, 1]) count as the same
// mode.
inline constexpr double kModeRadius = 0.1;

struct DominantMode {
    Color3 mean;                // weighted mean of the proposals within the radius of the mode
    int32_t representative = 0; // the proposal of that cluster nearest its mean (lowest position among equals)
    double share = 0.0;         // the cluster's weight over the total weight, in (0, 1]
};

// proposals[0 .. count), 1 <= count <= kMaxProposals. Starts from the
// per-channel weighted median (robust to the minority side of an edge),
// then moves to the weighted mean of the proposals within `radius` of the
// current estimate until it settles (at most a few steps). Pure and
// deterministic: the same proposals in the same order give the same bits.
DominantMode dominantMode(const WeightedProposal* proposals, int count, double radius = kModeRadius);

// The weighted mean of proposals[0 .. count), count >= 1: sums in order,
// times the reciprocal of the weight sum.
Color3 weightedMean(const WeightedProposal* proposals, int count);
