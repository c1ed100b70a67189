// Which synthesis a run performs. Both programs share the choice; each
// driver holds it in its run record and picks its steps by it in one place.
//   standard: the weighted-mean optimisation and nearest-neighbour
//             upsampling, unchanged;
//   sharp:    matches carried across levels, a thread-independent
//             histogram steering, an update that copies the exemplar colour
//             the proposals agree on, more coarse passes, and (planes, for a
//             large enough exemplar) levels below the pyramid, (solids) three
//             planes weighed alike and histogram matching (the *_sharp.cpp
//             files of each program).
#pragma once

enum class SynthesisMode { standard, sharp };

// The changes that make up the sharp mode, each of which can be switched
// off on its own to measure what it brings (bench/quality_ablation.cpp).
// Each program runs those that paid on its own exemplars (kPlaneSharpParts
// in sheetweave.h, kSolidSharpParts in solidweave.h; bench/ABLATION.md).
//   carryMatches: a finer level starts from the exemplar's finer colours
//                 at each parent's match, not from copies of the parent's
//                 colour;
//   copyAgreed:   every iteration gives an element the exemplar colour its
//                 proposals agree on, not their weighted mean;
//   coarserLevels: levels below the pyramid's coarsest, when the exemplar
//                 is large enough, lay out its largest structures first
//                 (planes only);
//   balanceAxes:  a voxel takes the plain mean of its three planes' robust
//                 means, so no plane outweighs the others (solids only);
//   matchHistograms: every step is followed by a match of each channel's
//                 histogram bins to the exemplars' (solids only);
//   repeatCoarse: several search and step passes per iteration at the
//                 coarse levels;
//   pullToMedoid: at the finest level the balanced colour moves part of
//                 the way to the exemplar colour the three planes agree
//                 on most (solids only).
// Taking the dominant mode's mean instead of the weighted mean in every
// iteration was tried and dropped: it posterised the texture into a few
// flat colours (hist L1 2.4 against 0.56).
struct SharpParts {
    bool carryMatches = false;
    bool copyAgreed = false;
    bool coarserLevels = false;
    bool balanceAxes = false;
    bool matchHistograms = false;
    bool repeatCoarse = false;
    bool pullToMedoid = false;
};

// What a sharp optimisation step gives an element: the weighted mean of
// its proposals, or the exemplar colour of the proposal nearest the mean of
// their dominant mode when at least kAgreedShare of the weight agrees on
// that mode (the weighted mean otherwise). kAgreedShare is the plane's;
// the solid step has its own (solidweave.h).
enum class SharpColor { weightedMean, agreedProposal };
inline constexpr double kAgreedShare = 0.3;

// Fixed bands of rows (planes) or slabs (solids) of a sharp step, each
// steered by its own running histograms: the work is shared out by band,
// so the thread count cannot change the result.
inline constexpr int kSharpBands = 16;
