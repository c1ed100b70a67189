// sheetweave: a plane texture grown from one exemplar image by texture
// optimisation over a three-level pyramid (0 the coarsest, 2 the finest).
// Records and the functions shared between this program's files, grouped by
// the file that defines them. Grid, window and histogram layouts are stated
// once in foundation/grids/grids.h, neighborhoods.h and histograms.h.
#pragma once

#include "console.h"
#include "grids.h"
#include "histograms.h"
#include "neighborhoods.h"
#include "ordered_proposals.h"
#include "png_file.h"
#include "step_watch.h"
#include "proposals.h"
#include "synthesis_mode.h"
#include "window_search.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

// ---- plane_driver.cpp ------------------------------------------------------

// The sharp changes sheetweave runs: all four that apply to a plane
// (bench/ABLATION.md). The copy of agreed colours keeps two-colour edges
// hard; the coarse passes lay the patches out where their seams cost
// least.
inline constexpr SharpParts kPlaneSharpParts{
    .carryMatches = true, .copyAgreed = true, .coarserLevels = true, .repeatCoarse = true};

// Search and step passes per iteration of the sharp mode at levels 0, 1, 2
// when repeatCoarse is on: the command line's counts keep their meaning
// (num_iter_L iterations at level L), and the coarse levels, 1/16 and 1/4 of
// the finest, settle their layout with more passes: more passes at level 0
// paid, and cost little there; at level 1 the second pass cost a seventh
// of a one-thread run for E 0.095 against 0.097 (bench/RESULTS.md), at
// level 2 they did not pay.
inline constexpr int32_t kPlaneSharpPasses[3] = {6, 1, 1};

// How the sharp mode finds its matches at levels 0 to 2 (the levels below
// the pyramid keep the exact search, on their small outputs and sets): the
// exact search of planeSearchStep, or the coherent search of
// plane_search_coherent.cpp, which needs no search index at level 2.
enum class SharpSearch { exact, coherent };

// Levels below this one (0 and 1, whose indices are small and built
// early) follow the coherent search before a level change with the exact
// search of the texels matched worse than kRefineAboveMean times the
// level's mean: the seams between patches, where the coherent candidates
// serve least, so that the finer level starts from the best layout. This
// brings the coherent search to about the quality of the exact one
// (docs/sharp-mode.md), and the finest level needs no index.
inline constexpr int kPlaneRefinedLevels = 2;

// Levels below this one (level 0) refine at the last pass of every
// iteration too; at level 1 that took a tenth of a one-thread run and
// changed E by less than 0.001.
inline constexpr int kPlaneRefinedEveryIteration = 1;

// The texels refined are those matched farther than this many times the
// level's mean distance: the seams proper. The exact search of the
// moderately worse ones cost more than it gave.
inline constexpr double kRefineAboveMean = 2.0;

// Everything one run owns, indexed by pyramid level. search[L] refers to
// set[L], so a PlaneSynthesis is built in place and never copied or moved.
// mode and sharp are set before the level loop and pick its steps.
struct PlaneSynthesis {
    SynthesisMode mode = SynthesisMode::standard;
    SharpParts sharp = kPlaneSharpParts;
    SharpSearch sharpSearch = SharpSearch::coherent;
    PlaneGrid<SynthTexel> exemplar[3];
    // The exemplar levels' colours alone, which the coherent search reads.
    PlaneGrid<Color3> exemplarColors[3];
    // The sharp mode's: where set[L]'s entries lie in exemplarColors[L].
    SetTexels setTexels[3];
    // The sharp mode's: the bins of exemplarColors[L] (levelBins).
    std::vector<uint8_t> exemplarBins[3];
    // The run's seed and the coherent searches made so far at each level:
    // together they name the random candidates of the next one.
    uint32_t seed = 0;
    int64_t coherentSteps[3] = {0, 0, 0};
    ColorHistogram red[3];
    ColorHistogram green[3];
    ColorHistogram blue[3];
    NeighborhoodSet set[3];
    SearchIndex search[3];
    PlaneGrid<SynthTexel> output[3];
    // Builds set[1], search[1], then set[2], search[2] while level 0 runs
    // (startPlaneSynthesis); awaitSearchIndex waits for a level. Joined
    // when the run goes.
    std::jthread indexBuild;
    // The levels indexed so far (0 to 2), with kIndexBuildFailed added
    // once memory ran out on that thread; indexFailure is then its
    // exception, to be read only after the thread has ended.
    std::atomic<int> levelsIndexed{0};
    std::exception_ptr indexFailure;
    // Called by runLevelLoop at the head of every pass and after every
    // iteration with the level's output; false ends the loop (status 0).
    LevelWatch<PlaneGrid<SynthTexel>> watch;
};

inline constexpr int kIndexBuildFailed = 4;

enum class PlaneSizeCheck { ok, outputNotPositive, outputTooLarge, outputTooLargeForPng, exemplarTooSmall };


// Sizes the program can work with, checked before any work: an output of
// at least 1x1 whose texel count fits a signed 32-bit integer and whose PNG
// the encoder can make (png_file.h), and an
// exemplar whose coarsest level is at least 7x7 in both dimensions (so
// every level has a non-empty neighbourhood set).
PlaneSizeCheck checkOutputSize(int32_t width, int32_t height);
PlaneSizeCheck checkExemplarSize(int32_t width, int32_t height);

// Fills the coarsest output level with colours of exemplar texels chosen by
// rand(): per output texel (rows outer, columns inner) first the row, then
// the column. Best-match fields are not touched.
void randomInitialize(const PlaneGrid<SynthTexel>& exemplar, PlaneGrid<SynthTexel>& output);

// Nearest-neighbour upsampling: fine (x, y) takes the colour of coarse
// (x / 2, y / 2). fine is at most twice the size of coarse in each
// dimension; its best-match fields are not touched.
void upsampleNearest(const PlaneGrid<SynthTexel>& coarse, PlaneGrid<SynthTexel>& fine);

// Start-up after the exemplar is in run.exemplar[2] and the sizes passed
// the size checks: exemplar pyramid, histograms, neighbourhood sets and
// search indices of every level, the output pyramid of width x height,
// srand(seed) and the random coarsest output level. The sets and indices
// of levels 1 and 2 are built on a thread of their own, one level after
// the other, while level 0 is indexed and runs (their parallel loops on
// that one thread: a team of its own would be made while the run holds
// its memory, and the OpenMP runtime ends the program when it cannot
// start a thread), except in a run on one OpenMP thread: call awaitSearchIndex before
// reading them. What they hold does not depend on where they are built.
void startPlaneSynthesis(PlaneSynthesis& run, int32_t width, int32_t height, uint32_t seed,
                         SearchMethod method = kDefaultSearchMethod);

// Waits until the set and search index of level (1 or 2; 0 is always
// there) are built; raises again the std::bad_alloc that ended the build,
// if one did.
void awaitSearchIndex(PlaneSynthesis& run, int level);
// The same for every level.
inline void awaitSearchIndices(PlaneSynthesis& run) { awaitSearchIndex(run, 2); }

// One iteration at level (0, 1 or 2) of run, in its mode: a search and an
// optimisation step, or for the sharp mode with repeatCoarse
// kPlaneSharpPasses[level] of them. Reads and writes run.output[level];
// the search index of level must be built (awaitSearchIndex).
void runPlaneIteration(PlaneSynthesis& run, int level);

// The level loop from level 0. iterations[L] is the count of level L; in
// interactive mode each answer overwrites the entry of the current level.
// outputPath may be null (nothing is written). Returns the exit status: 0,
// or 1 when a non-interactive run's last write failed. An interactive run
// ends with 0 when standard input ends.
int runLevelLoop(PlaneSynthesis& run, int32_t iterations[3], bool nonInteractive, const char* outputPath);

// One non-interactive synthesis without files: exemplar is the full-size
// image, width x height and the exemplar size pass the size checks, and
// iterations[0] is not 0. Returns the finest output level (as it stands
// when watch, the run's PlaneSynthesis::watch, ended the run).
PlaneGrid<SynthTexel> synthesizePlane(const PlaneGrid<SynthTexel>& exemplar, int32_t width, int32_t height,
                                      uint32_t seed, const int32_t iterations[3],
                                      SearchMethod method = kDefaultSearchMethod,
                                      SynthesisMode mode = SynthesisMode::standard,
                                      SharpParts sharp = kPlaneSharpParts,
                                      const LevelWatch<PlaneGrid<SynthTexel>>& watch = {});

// The whole program: argv as given to main. Returns the exit status.
int runSheetweave(int argc, char** argv);

// ---- plane_search.cpp ------------------------------------------------------

// Gives every texel of output the index and distance of the entry of set
// closest to its toroidal window (lowest index among equal distances; -1 and
// 10000000.0 when nothing matches). Reads colours, writes best-match fields.
// search was built for set. Writes progress and the step time.
void planeSearchStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const SearchIndex& search);

// Windows matched in one batch: a row, or a stretch of kSearchBatch texels
// of a longer row, so that a very wide output needs no more scratch than
// this per thread.
inline constexpr int32_t kSearchBatch = 1024;

// The search of row y, in batches of up to kSearchBatch texels from x = 0:
// a batch's windows go to windows[0 .. kSearchBatch), the texels' previous
// matches (first guesses) to hints, their new matches to results, all
// scratch of the calling thread. Each batch counts its texels on progress.
void planeSearchRow(PlaneGrid<SynthTexel>& output, const SearchIndex& search, int32_t y, Neighborhood* windows,
                    int32_t* hints, WindowMatch* results, ProgressLine& progress);

// The search of texels xBegin .. xEnd - 1 of row y (at most kSearchBatch),
// with scratch as planeSearchRow's; counts them on progress.
void planeSearchStretch(PlaneGrid<SynthTexel>& output, const SearchIndex& search, int32_t y, int32_t xBegin,
                        int32_t xEnd, Neighborhood* windows, int32_t* hints, WindowMatch* results,
                        ProgressLine& progress);

// Mean best-match distance of the texels in row order, the quality measure
// of a searched level (lower is closer to the exemplar). An unmatched texel
// counts with 10000000.0, so any such texel dominates. 0 for an empty grid.
double meanMatchDistance(const PlaneGrid<SynthTexel>& output);

// ---- plane_search_coherent.cpp ---------------------------------------------

// Rounds of a coherent search step: each offers a texel its neighbours'
// shifted matches and random windows around its best.
inline constexpr int32_t kCoherentRounds = 2;

// The rounds of the sharp mode's coherent searches at levels 0, 1, 2: the
// finest level's patches are laid out by then, and a second round there
// changed no figure of the quality table.
inline constexpr int32_t kPlaneCoherentRounds[3] = {kCoherentRounds, kCoherentRounds, 1};

// The random candidates of a coherent search lie in squares of this
// half-side around the best, halving down to 1. The layout comes from the
// coarser levels, so windows farther away seldom won and cost as much as
// the near ones.
inline constexpr int32_t kCoherentLargestRadius = 16;

// The largest radius of the sharp mode's coherent searches at levels 0, 1,
// 2; 0: no random candidates. At the finest level the patches come laid
// out from level 1, and its random candidates, a sixth of a one-thread
// run, changed E by less than 0.001.
inline constexpr int32_t kPlaneCoherentRadius[3] = {kCoherentLargestRadius, kCoherentLargestRadius, 0};

// What the coherent search of one level reads besides the output.
struct CoherentLevel {
    // The exemplar level (at least 7x7); its interior windows are the set's
    // entries, entry k centred at (3 + k % (W - 6), 3 + k / (W - 6)).
    const PlaneGrid<Color3>* exemplar = nullptr;
    // buildNeighborhoodSet(*exemplar): read by the reference evaluation.
    const NeighborhoodSet* set = nullptr;
    // The exact search that seeds a level with unmatched texels; null: such
    // a texel starts from a random entry.
    const SearchIndex* seedIndex = nullptr;
    // The exact search for the texels matched worse than kRefineAboveMean
    // times the level's mean after the rounds; null: none.
    const SearchIndex* refineIndex = nullptr;
    // Names the step's random candidates (coherentStream).
    uint64_t stream = 0;
    // The random candidates' largest radius (0: none).
    int32_t largestRadius = kCoherentLargestRadius;
};

// How candidates are measured: coherentWindowDistance against the set's
// entries (reference), or the same sums read in the exemplar level and
// stopped once past the best, by plain loops (plain) or, where the CPU has
// AVX-512, in its registers (fast; plain elsewhere). All find the same
// matches to the bit.
enum class CoherentEvaluation { fast, plain, reference };

// The distance of the coherent search: windowDistance's squared
// differences in the order of vectors of eight doubles. A window row's 21
// doubles (7 colours) fall into lanes j % 8 of three groups j / 8, each
// lane sums its squares row after row, then each lane adds its groups
// (first + second) + third, and the lanes pairwise by halves: l + (l + 4),
// then l + (l + 2), then the two.
double coherentWindowDistance(const Neighborhood& a, const Neighborhood& b);

// The random stream of a coherent step: a hash of the run's seed, the
// level and the number of the step at that level.
uint64_t coherentStream(uint32_t seed, int level, int64_t step);

// The colours of an exemplar level as a grid of Color3.
PlaneGrid<Color3> exemplarColorGrid(const PlaneGrid<SynthTexel>& exemplar);

// Improves every texel's match of output in `rounds` rounds, each reading
// the matches the one before left: the texel's own (re-measured on the
// current colours in the first round), the shifted matches of its eight
// neighbours and random windows in halving squares around its best; the
// lexicographic minimum of (distance, index) is kept. When some texel has
// no match and level.seedIndex is given, runs planeSearchStep instead;
// with level.refineIndex, ends with its exact search of the texels farther
// than kRefineAboveMean times the mean distance.
// Reads colours, writes best-match fields; the same bits at any thread
// count. Writes progress and the step time.
void planeSearchStepCoherent(PlaneGrid<SynthTexel>& output, const CoherentLevel& level,
                             int32_t rounds = kCoherentRounds,
                             CoherentEvaluation evaluation = CoherentEvaluation::fast);

// The match of texel (x, y) of a width x height output in one round:
// window is its window, previous the matches before the round (grid order);
// distancesHold says the colours have not changed since previous was
// measured. The candidates come in two groups: its own match and its eight
// neighbours' shifted matches, then one random window per halving radius
// (from level.largestRadius) around the best of the first group.
WindowMatch coherentTexelMatch(const CoherentLevel& level, const Neighborhood& window, const WindowMatch* previous,
                               int32_t width, int32_t height, int32_t x, int32_t y, int32_t round,
                               bool distancesHold, CoherentEvaluation evaluation);

// The search of the sharp mode at level (0 to 2) of run, by run.sharpSearch.
// refine: a coherent search at a level below kPlaneRefinedLevels ends with
// the exact search of its worst matches (the search before a level change
// asks for it, and an iteration's last pass below
// kPlaneRefinedEveryIteration).
void searchSharpLevel(PlaneSynthesis& run, int level, bool refine = true);

// ---- plane_optimize.cpp ----------------------------------------------------

inline constexpr double kPlanePenaltyFactor = 100.0;

// Recomputes every colour of output from the 49 proposals of its window,
// weighted by the proposers' match distances and the histogram penalty
// against red, green and blue (the exemplar histograms of the level). Reads
// best-match fields (index -1 proposes nothing), writes colours. Writes
// progress and the step time. The lean method writes the one-thread colours
// at every thread count (ordered_proposals.h); the reference method equals
// it with one thread.
void planeOptimizeStep(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const ColorHistogram& red,
                       const ColorHistogram& green, const ColorHistogram& blue,
                       OptimizeMethod method = kDefaultOptimizeMethod);

// Fills baseWeights[i] (baseWeight of texel i's distance) for the texels i
// of range (grid order).
void planeBaseWeights(const PlaneGrid<SynthTexel>& output, ElementRange range, double* baseWeights);

// The proposals of texel (x, y) in their order (dy outer, dx inner, the
// unmatched proposers left out), into element (room for 49), with
// baseWeights[q] (baseWeight of texel q's distance, grid order) as their
// base weights, and its current colour as the one kept without proposals;
// index is the calling thread's scratch.
void gatherTexelProposals(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                          const double* baseWeights, int32_t x, int32_t y, GatheredElement& element,
                          TripleIndex& index);

// New colour of texel (x, y) from the same proposals weighed in place: the
// weighted mean of its proposals, or its current colour when no proposer is
// matched; excess is the table of the running counts at its turn.
Color3 planeOptimizeTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                          const double* baseWeights, const BinExcess& excess, int32_t x, int32_t y);

// The same colour computed proposal by proposal, as the weighting is
// defined; kept to hold the lean form to it.
Color3 planeOptimizeTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                   ColorHistogram* running[3], const ColorHistogram* exemplar[3], int32_t x,
                                   int32_t y);

// ---- plane_iteration.cpp ---------------------------------------------------

// What planeSearchStep then planeOptimizeStep (the lean method) write,
// texts included, in one parallel region: the step's pass follows the
// search row by row, and threads that the pass leaves idle search
// meanwhile (search_beside_pass.h).
void planeSearchAndOptimize(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const SearchIndex& search,
                            const ColorHistogram& red, const ColorHistogram& green, const ColorHistogram& blue);

// ---- plane_optimize_sharp.cpp ----------------------------------------------

// The sharp step's histogram penalty factor. The bands' steering keeps the
// colour distribution close at under a third of the standard step's factor,
// and the weaker pull breaks fewer patches apart.
inline constexpr double kSharpPlanePenaltyFactor = 30.0;

// The agreed colour is copied only where the dominant mode's mean lies
// farther than this (Euclidean, RGB in [0, 1]) from the weighted mean: across
// an edge, whose two sides the mean would blend into a colour of neither.
// Where the proposals differ by less, the mean is the colour closest to all
// the proposers' windows, which the nearest-window distance rewards.
inline constexpr double kPlaneCopyContrast = 0.2;

// Recomputes every colour of output from its 49 proposals, weighted as in
// planeOptimizeStep but with kSharpPlanePenaltyFactor and running
// histograms per fixed band of rows (kSharpBands): with agreedProposal, the
// exemplar colour that at least kAgreedShare of the weight agrees on when
// that mode's mean lies more than kPlaneCopyContrast from the weighted mean;
// else the weighted mean; a texel whose proposals all have one colour takes
// it. Reads best-match fields, writes colours; the same bits at any thread
// count. Writes progress and the step time. With texels (the set's entries
// in the level it was built from) the proposals are read there: the same
// colours, from a level that stays in the cache; with texelBins too
// (levelBins of that level) their bins are looked up instead of worked out.
void planeOptimizeStepSharp(PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const ColorHistogram& red,
                            const ColorHistogram& green, const ColorHistogram& blue, SharpColor color,
                            const SetTexels* texels = nullptr, const uint8_t* texelBins = nullptr);

// The histogram bins of every texel of level in grid order, four bytes a
// texel: red, green, blue and 0.
std::vector<uint8_t> levelBins(const PlaneGrid<Color3>& level);

// New colour of texel (x, y) in that step, at the turn whose running counts
// are running: a texel without a matched proposer keeps its colour, one
// whose matched proposals all have one colour takes that colour, and the
// others weigh their proposals with the excess table max(0, bins[b] * (1 /
// total) - E) of that turn; the dominant mode is that of their distinct
// colours, each weighing the sum of its proposals' weights. baseWeights holds baseWeight of every texel's
// distance in grid order; proposerCorners, read with texels, texels->corner
// of every texel's match in grid order (-1 for none). Inside a patch it
// tells from the corners alone that all 49 proposers propose one texel, and
// where all its proposals lie close to their mean it does not look for
// their dominant mode, which could not be across an edge there.
Color3 planeSharpTexel(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set, const double* baseWeights,
                       const RunningCounts& running, const ExemplarFrequencies& exemplar, int32_t x, int32_t y,
                       SharpColor color, const SetTexels* texels = nullptr, const uint8_t* texelBins = nullptr,
                       const int32_t* proposerCorners = nullptr);

// The same colour with the proposals read in the set's copies and the
// dominant mode found for every texel of several colours, as the update is
// defined; kept to hold planeSharpTexel to it.
Color3 planeSharpTexelReference(const PlaneGrid<SynthTexel>& output, const NeighborhoodSet& set,
                                const double* baseWeights, const RunningCounts& running,
                                const ExemplarFrequencies& exemplar, int32_t x, int32_t y, SharpColor color,
                                const SetTexels* texels = nullptr);

// ---- plane_upsample_sharp.cpp ----------------------------------------------

// Fine texel (x, y) takes the colour of fineExemplar at 2 * c + (x % 2,
// y % 2), c being the centre of the match of coarse texel (x / 2, y / 2) in
// the set of an exemplar level coarseExemplarWidth wide; a coarse texel
// without a match passes on its colour. fine is at most twice coarse in
// each dimension, fineExemplar the exemplar level after the matched one;
// best-match fields are not touched.
void upsampleMatches(const PlaneGrid<SynthTexel>& coarse, int32_t coarseExemplarWidth,
                     const PlaneGrid<SynthTexel>& fineExemplar, PlaneGrid<SynthTexel>& fine);

// The coherent search's start on the finer level: fine texel (x, y) gets
// the index, in the set of the fine exemplar level (fineExemplarWidth x
// fineExemplarHeight), of the window centred where upsampleMatches read
// its colour, and distance 10000000.0 (not measured); -1 under a parent
// without a match. Colours are not touched.
void carryMatchIndices(const PlaneGrid<SynthTexel>& coarse, int32_t coarseExemplarWidth, int32_t fineExemplarWidth,
                       int32_t fineExemplarHeight, PlaneGrid<SynthTexel>& fine);

// ---- plane_coarser_levels_sharp.cpp ----------------------------------------

// Levels below level 0, each a halving, as long as the exemplar level stays
// at least kSmallestCoarserExemplar and the output level at least 7 on both
// sides, and at most kMostCoarserLevels of them.
inline constexpr int kMostCoarserLevels = 2;
inline constexpr int32_t kSmallestCoarserExemplar = 16;
// Iterations of each such level. They cost little (a 32 x 32 output for a
// 256 x 256 one), and E kept falling up to about this many.
inline constexpr int32_t kCoarserLevelIterations = 30;
int coarserLevelCount(int32_t exemplarWidth, int32_t exemplarHeight, int32_t outputWidth, int32_t outputHeight);

// Threads for a sharp step on a level of `rows` rows: one per
// kSharpRowsPerThread rows, at least one, at most omp_get_max_threads().
// Every sharp step gives the same bits at any thread count, and the small
// levels' many steps spent more time waking threads than working on a busy
// machine.
inline constexpr int32_t kSharpRowsPerThread = 16;
int sharpLevelThreads(int32_t rows);

// Synthesises those levels from a random start, `iterations` each
// (search, then the sharp step that copies agreed colours; the first search
// of a level exact, the later ones coherent), and carries the
// matches of the last into the colours of run.output[0]. Nothing happens
// when there are none. Uses rand(); run is past startPlaneSynthesis.
void synthesizeCoarserLevels(PlaneSynthesis& run, int32_t iterations);

// ---- plane_output.cpp ------------------------------------------------------

// Writes the colours of grid (at least 1x1) as an 8-bit RGB PNG, rows from
// row 0, each channel as colorByte (foundation/io/byte_conversion.h), replacing
// path as a whole. Returns false, leaving path as it was, when the image
// cannot be encoded or the file cannot be replaced. The Reporting form also
// says why (png_file.h).
// encoder picks the PNG encoder (png_file.h): the sharp mode's files are
// written by the quick one.
bool writePlanePng(const PlaneGrid<SynthTexel>& grid, const char* path);
PngWriteOutcome writePlanePngReporting(const PlaneGrid<SynthTexel>& grid, const char* path,
                                       PngEncoder encoder = PngEncoder::thorough);

// The same write running beside the synthesis: the colours become bytes on
// the calling thread (the next step changes them), the PNG is encoded and
// replaces the file on a thread of its own, and finishPlanePngWrite waits
// for it. The file's bytes and the order of its replacements are those of
// writePlanePngReporting; the encoder, which a run would otherwise wait
// for about four times per level, overlaps the next step instead. A run
// on one OpenMP thread writes on the calling thread.
struct PlanePngWrite {
    std::jthread thread;  // joined when the record goes, also while an exception passes
    std::vector<uint8_t> pixels;  // 3 bytes per texel, as writePlanePngReporting lays them out
    int32_t width = 0, height = 0;
    std::string path;
    PngEncoder encoder = PngEncoder::thorough;
    PngWriteOutcome outcome;
    std::exception_ptr failure;  // memory ran out on the writing thread
    bool inFlight = false;       // started and not yet finished
};

// Starts writing grid (at least 1x1) to path; write has none in flight.
void startPlanePngWrite(PlanePngWrite& write, const PlaneGrid<SynthTexel>& grid, const char* path,
                        PngEncoder encoder = PngEncoder::thorough);

// Waits for the write in flight and returns its outcome; with none in
// flight, an ok outcome. Raises again, on the calling thread, the
// std::bad_alloc that ended the write, if one did.
PngWriteOutcome finishPlanePngWrite(PlanePngWrite& write);
