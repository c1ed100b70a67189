// Which synthesis a run performs. Both programs share the choice; each
// driver holds it in its run record and picks its steps by it in one place.
//   standard: the weighted-mean optimisation and nearest-neighbour
//             upsampling, unchanged;
//   sharp:    the dominant-mode optimisation, matches carried across levels
//             and a closing pass that copies agreed exemplar colours
//             (the *_sharp.cpp files of each program).
#pragma once

enum class SynthesisMode { standard, sharp };

// The changes that make up the sharp mode, each of which can be switched
// off on its own to measure what it brings (bench/quality_ablation.cpp);
// the programs always run all of them.
//   dominantMode: an element takes the dominant mode of its proposals
//                 (dominant_mode.h) instead of their weighted mean;
//   carryMatches: a finer level starts from the exemplar's finer colours
//                 at each parent's match, not from copies of the parent's
//                 colour;
//   copyAgreed:   the last iteration of the finest level gives an element
//                 the exemplar colour its proposals agree on, not the
//                 mode's mean.
struct SharpParts {
    bool dominantMode = true;
    bool carryMatches = true;
    bool copyAgreed = true;
};

// What a sharp optimisation step gives an element: the weighted mean of
// its proposals, the mean of their dominant mode, or (the last iteration of
// a run) the exemplar colour of the proposal nearest that mode's mean when
// at least kAgreedShare of the weight agrees on it.
enum class SharpColor { weightedMean, dominantMean, agreedProposal };
inline constexpr double kAgreedShare = 0.5;

// Fixed bands of rows (planes) or slabs (solids) of a sharp step, each
// steered by its own running histograms: the work is shared out by band,
// so the thread count cannot change the result.
inline constexpr int kSharpBands = 16;
