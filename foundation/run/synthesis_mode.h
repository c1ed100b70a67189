// Which synthesis a run performs. Both programs share the choice; each
// driver holds it in its run record and picks its steps by it in one place.
//   standard: the weighted-mean optimisation and nearest-neighbour
//             upsampling, unchanged;
//   sharp:    planes: matches carried across levels, a thread-independent
//             histogram steering, an update that copies the exemplar colour
//             the proposals agree on, more coarse passes, and, for a large
//             enough exemplar, levels below the pyramid; solids: one triple
//             of exemplar windows chosen per voxel among candidates that
//             agree across the axes (the *_sharp.cpp files of each program).
#pragma once

enum class SynthesisMode { standard, sharp };

// The changes that make up the plane's sharp mode, each of which can be
// switched off on its own to measure what it brings
// (bench/quality_ablation.cpp). sheetweave runs those that paid
// (kPlaneSharpParts in sheetweave.h, bench/ABLATION.md); the solid has
// parts of its own (SolidSharpParts in solidweave.h).
//   carryMatches: a finer level starts from the exemplar's finer colours
//                 at each parent's match, not from copies of the parent's
//                 colour;
//   copyAgreed:   every iteration gives an element the exemplar colour its
//                 proposals agree on, not their weighted mean;
//   coarserLevels: levels below the pyramid's coarsest, when the exemplar
//                 is large enough, lay out its largest structures first;
//   repeatCoarse: several search and step passes per iteration at the
//                 coarse levels.
// Taking the dominant mode's mean instead of the weighted mean in every
// iteration posterises the texture into a few flat colours
// (docs/sharp-mode.md).
struct SharpParts {
    bool carryMatches = false;
    bool copyAgreed = false;
    bool coarserLevels = false;
    bool repeatCoarse = false;
};

// What a sharp optimisation step gives an element: the weighted mean of
// its proposals, or the exemplar colour of the proposal nearest the mean of
// their dominant mode when at least kAgreedShare of the weight agrees on
// that mode (the weighted mean otherwise).
enum class SharpColor { weightedMean, agreedProposal };
inline constexpr double kAgreedShare = 0.3;

// Fixed bands of rows of a sharp plane step, each
// steered by its own running histograms: the work is shared out by band,
// so the thread count cannot change the result.
inline constexpr int kSharpBands = 16;
