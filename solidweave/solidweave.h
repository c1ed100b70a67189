// solidweave: a cube of voxels grown from three exemplar images, one per
// axis, so that every slice perpendicular to an axis looks like that axis's
// exemplar. Records of the program and the functions its files share,
// grouped by file.
//
// Volume layout: voxel (x, y, z), each coordinate in 0 .. side - 1, is
// voxels[x + side * (y + side * z)]: x fastest, z slowest. Loops over a
// volume run z outer, then y, then x. Coordinates that leave the cube wrap
// toroidally (wrapCoordinate of neighborhoods.h).
// Axis numbers: 0 = x, 1 = y, 2 = z; the exemplar of axis a is the a-th
// input image, and match[a] of a voxel pairs its slice window
// perpendicular to axis a with that exemplar.
#pragma once

#include "atomic_file.h"
#include "command_line.h"
#include "console.h"
#include "grids.h"
#include "histograms.h"
#include "memory_estimate.h"
#include "neighborhoods.h"
#include "ordered_proposals.h"
#include "proposals.h"
#include "synthesis_mode.h"
#include "running_counts.h"
#include "step_watch.h"
#include "uninitialized_vector.h"
#include "volume_layout.h"
#include "window_search.h"

#include <cstdint>
#include <functional>
#include <vector>

// The best match of one voxel's slice window in one axis's exemplar set:
// index -1 and distance 10000000.0 mean "no match". Packed to 12 bytes
// (the distance 4-aligned), so that a voxel takes 64 bytes instead of 72:
// the voxel records are most of a large run's memory. Read and write the
// fields by name; a pointer to the distance would be misaligned.
struct __attribute__((packed, aligned(4))) SliceMatch {
    int32_t index = kNoMatchIndex;
    double distance = kNoMatchDistance;
};

struct SynthVoxel {
    Color3 color;
    SliceMatch match[3];
};
static_assert(sizeof(SynthVoxel) == 64, "a voxel record is 64 bytes: 24 of colour, 3 x 12 of matches, 4 of padding");

inline constexpr SynthVoxel defaultVoxel{};

// The steps compute planes zBegin .. zEnd - 1. A whole volume holds every
// plane (zBegin 0, zEnd side, halo 0). One rank's slab of a distributed run
// (solid_driver_mpi.cpp) holds its own planes and, before and after them,
// halo copies of the planes that its windows reach: voxels starts with
// plane zBegin - halo, unwrapped, so a slab near a face holds copies of
// planes from the far side.
struct VolumeGrid {
    UninitializedVector<SynthVoxel> voxels;  // initVolume fills new voxels on the team
    int32_t side = 0;
    int32_t zBegin = 0, zEnd = 0, halo = 0;
};

inline size_t voxelIndex(int32_t side, int32_t x, int32_t y, int32_t z)
{
    return static_cast<size_t>(x) + static_cast<size_t>(side) * (static_cast<size_t>(y) + static_cast<size_t>(side) * z);
}

// Where plane z + offset (z in zBegin .. zEnd - 1, |offset| <= halo, or
// any offset in a whole volume) lies in voxels: wrapped over the planes
// held, which in a slab never wraps and in a whole volume is the usual
// toroidal wrap.
inline int32_t heldPlane(const VolumeGrid& volume, int32_t z)
{
    return wrapCoordinate(z - volume.zBegin + volume.halo, volume.zEnd - volume.zBegin + 2 * volume.halo);
}

// The seven coordinates c - 3 .. c + 3 along one axis of a window through a
// voxel, worked out once per window rather than once per element (each wrap
// is a division): wrapped toroidally (wrappedSpan), or as the planes held
// (heldSpan, see heldPlane).
struct WindowSpan {
    int32_t at[kWindowSide];
};

inline WindowSpan wrappedSpan(int32_t c, int32_t side)
{
    WindowSpan span;
    for (int o = -kWindowRadius; o <= kWindowRadius; ++o)
        span.at[o + 3] = wrapCoordinate(c + o, side);
    return span;
}

inline WindowSpan heldSpan(const VolumeGrid& volume, int32_t z)
{
    WindowSpan span;
    for (int o = -kWindowRadius; o <= kWindowRadius; ++o)
        span.at[o + 3] = heldPlane(volume, z + o);
    return span;
}

// ---- volume.cpp: sizing, the pyramid filters and random initialisation ----

// Resizes voxels to side^3 (kept voxels unchanged, new ones defaultVoxel)
// and sets side. side >= 0.
void initVolume(VolumeGrid& volume, int32_t side);

// 2x2x2 box filter: destination gets side (s + 1) / 2 (sized here like
// initVolume), each colour the sum of the eight source voxels at
// (2x + i, 2y + j, 2z + k), i fastest then j then k, times 0.125. A block
// coordinate past the last voxel of an odd source is clamped to s - 1.
// Only colours are written.
void downsampleVolume(const VolumeGrid& source, VolumeGrid& destination);

// Nearest neighbour: fine voxel (x, y, z) takes the colour of coarse voxel
// (x / 2, y / 2, z / 2). fine keeps its size and its matches; coarse side
// >= (fine side + 1) / 2.
void upsampleVolume(const VolumeGrid& coarse, VolumeGrid& fine);

// Every voxel, in volume order, takes the colour of a random exemplar
// texel, with exactly three rand() calls: k = rand() % 3 picks the exemplar
// (x, y, z), then row = rand() % height, then col = rand() % width. Each
// exemplar has at least one texel. Only colours are written.
void randomInitializeVolume(VolumeGrid& volume, const PlaneGrid<Color3>& exemplarX,
                            const PlaneGrid<Color3>& exemplarY, const PlaneGrid<Color3>& exemplarZ);

// ---- volume_file.cpp: the "VOLU" file ----

// Writes volume in the layout of foundation/io/volume_layout.h: the name field
// holds the path (at most 255 bytes of it), each payload byte is colorByte
// (byte_conversion.h) of its channel. Replaces the file at path as a whole
// (temporary file + rename). Returns false when it cannot be written; the
// file at path is then unchanged. The Reporting form also says why.
bool writeVolumeFile(const char* path, const VolumeGrid& volume);
// headerName, when given, is the name the header stores instead of path:
// the output as the command line named it, where the run writes to the
// file it settled on (settledOutputPath).
ReplaceOutcome writeVolumeFileReporting(const char* path, const VolumeGrid& volume, const char* headerName = nullptr);

// The 4096 header bytes of a volume file of this side written to path.
std::vector<unsigned char> volumeFileHeader(const char* path, int32_t side);

// ---- slice_windows.cpp: the three 7x7 windows through a voxel ----
//
// Window element (dy + 3) * 7 + (dx + 3), as in neighborhoods.h, holds:
//   X: voxel (x, wrap(y + dx), wrap(z + dy))   columns along +y, rows along +z
//   Y: voxel (wrap(x + dy), y, wrap(z + dx))   columns along +z, rows along +x
//   Z: voxel (wrap(x + dx), wrap(y + dy), z)   columns along +x, rows along +y
// The centre (x, y, z) lies inside the volume; only colours are read.
Neighborhood extractSliceWindowX(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z);
Neighborhood extractSliceWindowY(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z);
Neighborhood extractSliceWindowZ(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z);

// ---- solid_search.cpp: the search step and its quality measure ----

// Overwrites match[0..2] of every voxel of planes zBegin .. zEnd - 1 with
// the best match of its X, Y and Z slice windows in setX, setY and setZ
// (lowest index among equal distances; an empty set leaves that entry at no
// match). Colours are not changed. searchA was built for setA. Prints the progress line and timing.
void solidSearchStep(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                     const NeighborhoodSet& setZ, const SearchIndex& searchX, const SearchIndex& searchY,
                     const SearchIndex& searchZ);

// A thread's buffers for the three windows of the voxels of a row (or of a
// piece of one), their first guesses and their matches, axis by axis.
struct RowBuffers {
    Neighborhood* windows[3];
    int32_t* hints[3];
    WindowMatch* results[3];
};

// The row buffers of a team of `threads`, with room for `voxels` voxels of
// a row each; rowBuffersOf gives thread t its share.
struct RowStorage {
    RowStorage(int32_t voxels, int threads);
    size_t rowLength;
    std::vector<Neighborhood> windows;
    std::vector<int32_t> hints;
    std::vector<WindowMatch> results;
};
RowBuffers rowBuffersOf(RowStorage& storage, size_t thread);

// The search step for voxels xBegin .. xEnd - 1 of row (y, z), z a plane
// of the volume's own: reads the colours of planes z - 3 .. z + 3 and the
// voxels' previous matches, writes their matches, counts them on progress.
void searchRowPiece(VolumeGrid& volume, const SearchIndex* const search[3], int32_t y, int32_t z, int32_t xBegin,
                    int32_t xEnd, const RowBuffers& row, ProgressLine& progress);

// Mean of match[axis].distance over the voxels that have a match on that
// axis, summed in volume order; 0.0 when none has. axis in 0 .. 2.
double meanMatchDistance(const VolumeGrid& volume, int axis);

// ---- solid_optimize.cpp: the optimisation step ----

// The histogram penalty of the solid step, ten times the plane's.
inline constexpr double kSolidPenaltyFactor = 1000.0;

// Recomputes every colour as the weighted mean of the 147 proposals of its
// three slice planes (axes x, y, z; dx outer, dy inner), weighted by
// baseWeight(proposer distance) over 1 + 1000 * the bin excess of the
// running histograms over red, green, blue (the exemplar histograms of the
// level). A proposer without a match on an axis proposes nothing there; a
// voxel without any proposal keeps its colour. Matches are read only; every
// match index names an entry of its axis's set or is -1. Prints the progress
// line and timing. The lean method writes the one-thread colours at every
// thread count (ordered_proposals.h); the reference method equals it with
// one thread.
// When levels is given, levels[a] is the exemplar level setX, setY or setZ
// was built from (buildNeighborhoodSet): the lean method then reads the
// proposed colours from the level's texels, the same values, instead of
// from the set's copies of them.
void solidOptimizeStep(VolumeGrid& volume, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                       const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                       const ColorHistogram& blue, OptimizeMethod method = kDefaultOptimizeMethod,
                       const PlaneGrid<Color3>* const levels[3] = nullptr);

// ---- solid_iteration.cpp: one iteration, search and step together ----

// What solidSearchStep then solidOptimizeStep (the lean method, with the
// exemplar levels) write, texts included, in one parallel region: the
// step's pass follows the search plane by plane, and threads that the pass
// leaves idle search meanwhile (search_beside_pass.h). A whole volume only
// (no slab); sets[a], search[a] (built for sets[a]), exemplar[a] (red,
// green, blue) and levels[a] as for those steps.
void solidSearchAndOptimize(VolumeGrid& volume, const NeighborhoodSet* const sets[3], const SearchIndex* const search[3],
                            const ColorHistogram* const exemplar[3], const PlaneGrid<Color3>* const levels[3]);

// ---- solid_triples_sharp.cpp: candidate triples that agree across the axes ----

// One window centre per axis, set entries of the x, y and z exemplar
// levels: a voxel's state in the sharp mode, held in its match[a].index.
struct CandidateTriple {
    int32_t entry[3] = {0, 0, 0};
};

// Triples kept per set entry, and the partners on each of the two other
// axes that are paired to make them.
inline constexpr int kTriplesPerEntry = 4;
inline constexpr int kLinePartners = 8;

// For axis a and entry p of its set, triples[a][p * kTriplesPerEntry + k],
// k = 0 .. kTriplesPerEntry - 1, best first: triples whose entry[a] is p
// and whose other two entries are, among the kLinePartners entries of each
// other set whose middle row or column agrees best with p's (squared
// colour distance, as floats), the pairs whose three shared lines agree
// best in sum (lower entry numbers first among equals). The middle column
// of axis a's window lies on the middle row of axis (a + 1) % 3's.
// column[a][m], row[a][m] and centre[a][m] are the window centre of entry m
// of axis a (entryColumn, entryRow) and its texel index in the level, kept
// so that the step shifts and reads entries without a division.
struct TripleTable {
    int32_t entries[3] = {0, 0, 0};
    std::vector<CandidateTriple> triples[3];
    std::vector<int32_t> column[3], row[3], centre[3];
};

// The table of one level from its three exemplar levels (each at least
// 7 x 7), x, y, z. Built on the team; the same at any thread count.
TripleTable buildTripleTable(const PlaneGrid<Color3>* const levels[3]);

// ---- solid_choose_sharp.cpp: the sharp mode's step ----

// The directions the sharp solid combines, each of which can be switched
// off on its own to measure what it brings (bench/quality_ablation.cpp,
// bench/ABLATION.md); solidweave runs all of them.
//   tableTriples: the voxel's own entries and (at the two coarse levels)
//                 a neighbour's shifted entry also propose the table's
//                 triples for them, which agree with them across the axes
//                 (without: only whole shifted triples, seeds and draws);
//   farReach:     voxels 2, 4 and 8 away along the axes propose their
//                 shifted triples too, so a fitting feature spreads fast;
//   exactSeeds:   each pass at the two coarse levels first runs the exact
//                 search, whose best entry of every axis proposes with its
//                 table triples (at the finest level the search would cost
//                 most of the run);
//   spreadUse:    an entry held by many voxels costs more, so features do
//                 not repeat and rare ones appear;
//   steerColors:  a colour whose histogram bins the volume already holds
//                 more often than the exemplars costs more;
//   avoidExtrusion: an axis's entry that a neighbour along that axis's
//                 normal holds already costs more, so that no slice repeats
//                 into the next (the axis-aligned dashes of copied entries);
//   sliceEntries: after the choice, each axis's entry may be replaced by
//                 one its neighbours within that axis's slice imply, so
//                 that every slice grows coherent copies of its exemplar.
//   shiftBorders: the finest level starts with half of the borders
//                 between its parents' copies moved by one voxel, so that
//                 level 1's 2 x 2 x 2 blocks do not show (BorderShift).
// farReach is off in the mode: sliceEntries reaches as far within the
// slices and costs less.
struct SolidSharpParts {
    bool tableTriples = true;
    bool farReach = false;
    bool exactSeeds = true;
    bool spreadUse = true;
    bool steerColors = true;
    bool avoidExtrusion = true;
    bool sliceEntries = true;
    bool shiftBorders = true;
};

// The weights of the two costs beside the window distances (a window
// distance is a sum over 147 squared colour differences): spreadUse adds
// kSolidUsePenalty times an entry's count over the mean count per axis,
// steerColors kSolidColorPenalty times the summed excess of the volume's
// bin shares over the exemplars' in the three channels, avoidExtrusion
// kSolidExtrusionPenalty for each of the two neighbours along an axis's
// normal holding the same entry of that axis.
inline constexpr double kSolidUsePenalty = 0.4;
inline constexpr double kSolidColorPenalty = 2.0;
inline constexpr double kSolidExtrusionPenalty = 1.0;
inline constexpr int32_t kSolidFarthestReach = 8;
// sliceEntries reads the neighbours 1, 2, ... kSliceFarthestReach away
// within each slice (farther ones cost time and bought no E).
inline constexpr int32_t kSliceFarthestReach = 4;
// The planes a voxel's choice reads on either side of its own with the
// mode's parts: its slice windows' and its farthest in-slice neighbours'
// (farReach, which would read kSolidFarthestReach, is off in the mode and
// runs in one process only).
inline constexpr int32_t kSharpSlabHalo = kSliceFarthestReach > kWindowRadius ? kSliceFarthestReach : kWindowRadius;

// What the sharp step reads at one level besides the volume.
struct SharpSolidLevel {
    const PlaneGrid<Color3>* exemplars[3];  // the level of each axis's exemplar
    const TripleTable* table;               // built from them
    const ColorHistogram* histograms[3];    // the level's pooled exemplar histograms, red, green, blue
    SolidSharpParts parts;
    bool neighbourTableTriples = true;      // the neighbours' shifted entries propose table triples too
};

// Window centre of set entry m of a level `width` texels wide, and back.
inline int32_t entryColumn(int32_t m, int32_t width) { return m % (width - 2 * kWindowRadius) + kWindowRadius; }
inline int32_t entryRow(int32_t m, int32_t width) { return m / (width - 2 * kWindowRadius) + kWindowRadius; }
inline int32_t entryAt(int32_t column, int32_t row, int32_t width)
{
    return (row - kWindowRadius) * (width - 2 * kWindowRadius) + (column - kWindowRadius);
}

// The triple a voxel holds in its matches.
CandidateTriple tripleOfVoxel(const SynthVoxel& voxel);

// The colour a triple gives its voxel: channel by channel, the median of
// its three window centres' values, so always one of the exemplars' own
// values, and where two centres agree, theirs.
Color3 tripleColor(const SharpSolidLevel& level, const CandidateTriple& triple);

// Where a pass of the step meets the other slabs of a cube cut into
// several (one per process of a distributed run); a whole volume leaves
// both empty.
//   sumCounts: replaces counts, element by element, by their sums over
//              every slab; called once the pass has counted the voxels of
//              its planes, and after each round's commit with the changes
//              that round made;
//   roundDone: after each round's commit and sumCounts, given the round's
//              parity class (bits 0, 1, 2: x & 1, y & 1, z & 1 of the voxels
//              it changed): the halo planes hold the voxels of the round
//              before until it is done.
struct SharpStepHook {
    std::function<void(std::vector<int32_t>& counts)> sumCounts;
    std::function<void(int parity)> roundDone;
};

// One pass of the step over the voxels of planes zBegin .. zEnd - 1 in
// eight rounds, one per parity class of (x, y, z): each voxel of a round
// takes, among its candidates, the triple of least cost (the sum over the
// axes of windowDistance between its slice window, from the colours the
// rounds before left, and the triple's exemplar window, plus the costs of
// SolidSharpParts)
// and that triple's colour; a round's voxels see each other's old state
// only, so the result does not depend on the thread count. Candidates (as
// level.parts allows): the voxel's own triple and the table's triples of
// its entries; its six face neighbours' triples shifted by their offset
// (each axis's entry moved across its slice), whole and (with
// neighbourTableTriples) as the table's triples of each moved entry; the
// triples of the voxels 2, 4, ... kSolidFarthestReach away along the
// axes, shifted whole; when seeds is given, the seeds of
// voxel i (seeds[3 * i + a], volume order from plane zBegin) together and
// as their table triples; and kRandomCandidates table triples drawn from a
// hash of key and the voxel's position; then, with sliceEntries, each
// axis's entry may give way to one its in-slice neighbours imply.
// match[a].index holds the voxel's triple on entry and exit,
// match[a].distance the window distance of axis a. The costs read counts of the planes computed (entry use, colour
// bins), made the whole cube's by hook; a slab's halo must reach
// kSharpSlabHalo planes. Prints the progress line and timing.
void solidChooseStepSharp(VolumeGrid& volume, const SharpSolidLevel& level, const int32_t* seeds, uint64_t key,
                          const SharpStepHook& hook = {});
inline constexpr int kRandomCandidates = 2;

// Every voxel of planes zBegin .. zEnd - 1 a triple drawn from the table by
// a hash of key and its position, and that triple's colour.
void randomTriples(VolumeGrid& volume, const SharpSolidLevel& level, uint64_t key);

// Where a finer level's copies of its parents start: with `on`, on a
// random half of the faces between two parents (one bit per face, drawn
// from key), the fine voxels at the even coordinate continue the parent
// before their own instead (coordinate c takes parent c / 2 - 1 and offset
// 2 along that axis), so that the borders between copies do not all lie
// on one 2-voxel grid.
struct BorderShift {
    bool on = false;
    uint64_t key = 0;
};

// Fine voxel (x, y, z) takes its parent's (x / 2, y / 2, z / 2; see
// BorderShift) triple, each entry's centre doubled and moved by the
// voxel's offset across that axis's slice (clamped to the finer set), and
// that triple's colour, for the planes fine computes: coarse holds their
// parents' planes (with shift.on also the plane before the first). fine
// keeps its size.
void upsampleTriples(const VolumeGrid& coarse, const SharpSolidLevel& coarseLevel, VolumeGrid& fine,
                     const SharpSolidLevel& fineLevel, BorderShift shift);

// The pieces of the lean step, for a driver that shares the voxels out in
// its own way (several processes, each a range of slabs). The step is:
// the base weights of every voxel, then optimizeVoxelRange over the whole
// volume from zero counts. Split into contiguous ranges (volume order), each
// range's start is the RunningCounts (running_counts.h) of all voxels
// before it; run every range from an estimate, then let planNextSweep
// (running_counts.h) say which ranges run again from which counts, until
// it says none: the colours are then those of one range over the whole
// volume. On the bundled exemplars that took about as many sweeps as
// ranges (ordered_proposals.h).

// Proposals of one voxel: 49 in each of its three slice planes.
inline constexpr int32_t kSolidProposals = 3 * kWindowSize;

// What the lean step of a level reads besides the volume.
struct SolidOptimizeInputs {
    const NeighborhoodSet* sets[3];   // the level's sets, axes x, y, z
    ExemplarFrequencies exemplar;     // of the level's pooled histograms, red, green, blue
    UninitializedVector<double> baseWeights;  // baseWeight(match[a].distance) of voxel i at 3 * i + a, every voxel
    SetTexels levels[3];                      // where the proposals of each axis are read (the sets when left empty)
    ProposalPalette palette;                  // the colours proposals take, for the gathering threads
    PaletteSection sections[3];               // where each axis's colours lie in it
};

// Sets up where the step reads its proposals: levels[a] is the exemplar
// level set a was built from, or levels is null (or levels[a] is) to read
// the sets themselves.
void readProposalsFrom(SolidOptimizeInputs& inputs, const PlaneGrid<Color3>* const levels[3]);

// Voxel i below is voxels[i]: in volume order, and in a slab the voxels it
// holds, halo planes included (a range of its own planes starts at
// halo * side * side).

// Fills baseWeights[3 * i + a] for the voxels i of range (volume order).
// A range's run reads the base weights of every voxel within 3 slabs of it.
void solidBaseWeights(const VolumeGrid& volume, ElementRange range, double* baseWeights);

// Recomputes the colours of the voxels of range (volume order) one after
// the other, as a single thread does, with the running histograms holding
// `start` before the first; returns the counts the range added. Reads the
// matches of every voxel within 3 of the range and inputs.baseWeights;
// writes only the range's colours. Runs its own parallel region (call it
// outside one); counts the range's voxels on progress when given.
RunningCounts optimizeVoxelRange(VolumeGrid& volume, const SolidOptimizeInputs& inputs, ElementRange range,
                                 const RunningCounts& start, ProgressLine* progress = nullptr);

// The new colour of voxel i from its proposals weighed in place, with the
// excess table of the running counts at its turn.
Color3 leanVoxelColor(const VolumeGrid& volume, const SolidOptimizeInputs& inputs, size_t i, const BinExcess& excess);

// The proposals of voxel i in their order (axes x, y, z; dx outer, dy
// inner; unmatched proposers left out) into element (room for
// kSolidProposals), its current colour as the one kept without
// proposals; index is the calling thread's scratch.
void gatherVoxelProposals(const VolumeGrid& volume, const SolidOptimizeInputs& inputs, size_t i,
                          GatheredElement& element, TripleIndex& index);

// ---- solid_driver.cpp: the whole run ----

// Everything a run keeps from start-up to the end, indexed [axis][level]
// or [level]; level 0 is the coarsest. search[a][L] refers to sets[a][L],
// so a SolidRun is never copied or moved.
struct SolidRun {
    SynthesisMode mode = SynthesisMode::standard;
    SolidSharpParts sharp;
    PlaneGrid<Color3> exemplars[3][3];
    ColorHistogram red[3], green[3], blue[3];
    NeighborhoodSet sets[3][3];
    SearchIndex search[3][3];
    VolumeGrid volume[3];
    // The sharp mode only: each level's triple table, the seed its random
    // draws hash, and the passes run so far (each draws afresh).
    TripleTable triples[3];
    uint32_t seed = 0;
    uint64_t sharpPasses = 0;
};

// Passes of the sharp step per requested iteration at levels 0, 1, 2 (the
// coarse ones cost 1/64 and 1/8 of the finest). A second pass at level 1
// bought nothing beside the moved borders and cost a tenth of a run
// (bench/ABLATION.md).
inline constexpr int kSolidSharpPasses[3] = {4, 1, 1};

// The sharp step's view of level `level` of a run.
SharpSolidLevel sharpSolidLevel(const SolidRun& run, int level);
// How upsampleTriples from level to level + 1 moves the borders: only at
// the step to the finest level. At the step to level 1 it cost the
// pattern solid of the tests a quarter of its consistent voxels and
// bought nothing at 128^3 (bench/ABLATION.md).
BorderShift borderShift(const SolidRun& run, int level);

// One iteration of the sharp mode at level: kSolidSharpPasses[level]
// passes of solidChooseStepSharp given hook, the first of them at the two
// coarse levels (with sharp.exactSeeds) after an exact search whose best
// entries seed its candidates. A slab's halo planes must hold their planes' colours and matches on entry; they
// do on exit when the hook refreshes them after every round.
void sharpIteration(SolidRun& run, int level, const SharpStepHook& hook);

// What main prints when memory runs out.
inline constexpr const char* kOutOfMemoryMessage =
    "out of memory: the volume or the exemplar data of this run do not fit; "
    "try a smaller output_dim or smaller exemplars";

// The program's name and positional arguments, for the command line.
extern const ProgramCommand kSolidweaveCommand;

// output_dim and the three iteration counts of the positional arguments
// argv[1 ..] (argv[4] and argv[6 .. 8]); prints the first refusal and
// returns false.
bool readSolidNumbers(char* const* argv, int32_t& side, int32_t iterations[3]);

// Reads the sizes the three exemplars at paths declare into sizes; stops
// at the first that cannot be read, printing why, and returns false.
bool solidExemplarsProbed(char* const* paths, ImageSize sizes[3]);

// memoryAffordable for a run that needs bytes, its refusal naming the
// exemplar sizes and the output side.
bool solidRunFits(int64_t bytes, const ImageSize sizes[3], int32_t side);

// Loads the exemplar of axis a from path into run.exemplars[a][2]; probed
// is the size solidExemplarsProbed read. On failure (unreadable, changed
// since the probe, or too small for three levels of windows) prints why
// and returns false.
bool loadAxisExemplar(SolidRun& run, int a, const char* path, ImageSize probed);

// A level the run has left is never read again (levels only go up), so
// its voxels are given back: a seventh of the finest level's size.
void releaseVolume(VolumeGrid& volume);

// From the loaded finest exemplars: levels 1 and 0 of every exemplar, the
// pooled histograms of each level, then every level's window sets and their
// search indices.
void prepareExemplars(SolidRun& run, SearchMethod method);

// The operations of one run that the level loop calls, at level L: write
// the level's file, run one iteration, move up to L + 1, ask the
// interactive questions (false at end of input), and whether the last
// write worked. The one-process and the distributed run each fill it in.
struct LevelLoopSteps {
    std::function<void(int)> writeLevel;
    std::function<void(int)> iterate;
    std::function<void(int)> moveUp;
    std::function<bool(int32_t&)> askIterationCount;
    std::function<bool(bool&)> askUpsample;
    std::function<bool()> lastWriteOk;
};

// Passes over the levels. Non-interactive: iterations[L] at level L, then
// "upsample!" (after the finest level too), and the run time at the end.
// Interactive: every pass asks for its count, levels 0 and 1 ask whether to
// move on, and the finest level repeats until input ends (status 0, the
// open question's line ended). Returns the exit status: 1 when the last
// volume write failed.
int runLevelLoop(const LevelLoopSteps& steps, int32_t iterations[3], bool nonInteractive);

// Largest output_dim whose voxel count fits a signed 32-bit integer.
inline constexpr int32_t kLargestOutputSide = 1290;

// The command line run: argv as given to main. Returns the exit status
// (0 done, 1 usage, load, size or last-write failure). May throw
// std::bad_alloc, which main reports.
int runSolidweave(int argc, char** argv);

// The synthesis without files or questions: exemplars x, y, z (each at
// least 25 x 25, the finest level of their pyramids), a positive side,
// srand(seed), iterations[L] at level L, search by the given method. Returns
// the finest volume after its last iteration. Prints the step lines.
// watch, when given, sees every level at the head of its pass and after
// each iteration; once it returns false the rest of the run does nothing,
// and the volume returned is not a result.
VolumeGrid synthesizeSolid(const PlaneGrid<Color3> exemplars[3], int32_t side, uint32_t seed,
                           const int32_t iterations[3], SearchMethod method = kDefaultSearchMethod,
                           SynthesisMode mode = SynthesisMode::standard, SolidSharpParts sharp = {},
                           const LevelWatch<VolumeGrid>& watch = {});

// ---- MPI builds (WEAVE_MPI) only: the run across the ranks of a job ----
//
// Every level is split into z-slabs, one per rank of MPI_COMM_WORLD in rank
// order (VolumeGrid's zBegin, zEnd and halo). The functions that move data
// are collective over MPI_COMM_WORLD; every rank passes its own slab.
#ifdef WEAVE_MPI
// volume_slabs_mpi.cpp: one level's slabs. Rank r owns planes begin[r] ..
// begin[r + 1] - 1 of a level of this side, begin[r] = r * side / ranks
// rounded up: slabs differ by at most one plane, and a level with fewer
// planes than ranks leaves the last ranks without any, never rank 0 (whose
// progress lines are the ones shown). Each slab holds `halo` more planes
// on either side: the standard steps' windows reach kWindowRadius, the
// sharp step's neighbours kSharpSlabHalo.
struct SlabSplit {
    int32_t side = 0;
    std::vector<int32_t> begin; // ranks + 1 entries, begin[ranks] = side
    int32_t halo = kWindowRadius;
};

SlabSplit splitPlanes(int32_t side, int ranks, int32_t halo = kWindowRadius);

// The rank that owns plane (0 <= plane < side).
int slabOwner(const SlabSplit& split, int32_t plane);

// Sizes volume as rank's slab of split: its own planes and split.halo
// halo planes on either side, all defaultVoxel (no voxels at all for an
// empty slab).
void initSlab(VolumeGrid& volume, const SlabSplit& split, int rank);

// Fill every rank's halo planes from the planes' owners: the colours
// (before a search step), the match records (before an optimisation
// step) or both (between the sharp step's rounds). Halos wrap from the
// last slab to the first; a slab thinner than its halo gets planes from
// several ranks, a thin cube from itself.
void exchangeColorHalos(const SlabSplit& split, VolumeGrid& slab);
void exchangeMatchHalos(const SlabSplit& split, VolumeGrid& slab);
void exchangeVoxelHalos(const SlabSplit& split, VolumeGrid& slab);
// After a round of the sharp step: the whole voxels of the round's parity
// class (x & 1, y & 1, z & 1 = the bits 0, 1, 2 of parity), the only ones
// it changed, into the halos; an eighth of exchangeVoxelHalos' bytes.
void exchangeRoundHalos(const SlabSplit& split, VolumeGrid& slab, int parity);

// randomInitializeVolume's rand() calls, three per voxel of the whole level
// in volume order, so every rank's generator stays in step; each rank keeps
// the colours of its own planes.
void randomInitializeSlab(VolumeGrid& slab, const PlaneGrid<Color3>& exemplarX, const PlaneGrid<Color3>& exemplarY,
                          const PlaneGrid<Color3>& exemplarZ);

// upsampleVolume for slabs: every rank fetches the coarse planes z / 2 of
// its own fine planes from their owners. Colours only.
void upsampleSlab(const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SlabSplit& fineSplit,
                  VolumeGrid& fine);

// upsampleTriples for slabs, the parents' planes fetched likewise (their
// match records). Leaves fine's halo planes as they were.
void upsampleTriplesSlab(const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SharpSolidLevel& coarseLevel,
                         const SlabSplit& fineSplit, VolumeGrid& fine, const SharpSolidLevel& fineLevel,
                         BorderShift shift);

// solid_choose_sharp_mpi.cpp: the hook that lets solidChooseStepSharp run
// on one rank's slab of split (halo kSharpSlabHalo): the counts summed
// over the ranks, the halo voxels refreshed after every round. slab must
// outlive the hook.
SharpStepHook sharpSlabHook(const SlabSplit& split, VolumeGrid& slab);

// solid_driver_mpi.cpp: the command line run under mpirun, MPI_Init to MPI_Finalize: the one-
// process run's console (from rank 0, which also reads the answers) and
// file; with --seed N the file of a one-thread run seeded with N. A rank
// that runs out of memory ends the whole job with status 1.
int runSolidweaveMpi(int argc, char** argv);

// volume_file_mpi.cpp: writeVolumeFile's file, each rank writing its own
// planes with MPI-IO into one temporary file that rank 0 renames over path.
// Every rank returns whether the file was replaced; the Reporting form
// also says why not (the reason of the lowest rank that failed).
bool writeVolumeFileMpi(const char* path, const VolumeGrid& slab);
ReplaceOutcome writeVolumeFileMpiReporting(const char* path, const VolumeGrid& slab,
                                           const char* headerName = nullptr);

// solid_optimize_mpi.cpp: solidOptimizeStep over the slabs, giving every
// voxel the colour the one-thread step gives it: each rank's own planes
// are one range of the step's fixed point (optimizeVoxelRange and
// planNextSweep), the ranks' counts shared after every sweep. The halos
// hold the match records of their planes. Progress and timing are rank
// 0's; sweeps, when given, receives the number of sweeps run; levels as
// in solidOptimizeStep.
void solidOptimizeStepMpi(VolumeGrid& slab, const NeighborhoodSet& setX, const NeighborhoodSet& setY,
                          const NeighborhoodSet& setZ, const ColorHistogram& red, const ColorHistogram& green,
                          const ColorHistogram& blue, int32_t* sweeps = nullptr,
                          const PlaneGrid<Color3>* const levels[3] = nullptr);
#endif

