// The sharp mode's step: reads every voxel's triple of window centres (its
// match[a].index) and the colours around it, and the level's exemplars and
// triple table; writes every voxel's triple, window distances and colour.
// A voxel does not blend what its neighbours' windows propose: it chooses
// one triple among those its neighbours' triples imply, shifted to its
// place, and takes that triple's colour. Neighbouring voxels whose triples
// are shifts of one another copy whole exemplar features together, and a
// triple from the table agrees with itself along the lines its three
// slices share, so where such triples hold, the colour a voxel takes is one
// the three exemplars agree on; where its three centres differ, the median
// takes the middle of their colours, channel by channel.
#include "solidweave.h"

#include "console.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace {

uint64_t mix(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The k-th random number of voxel (x, y, z) under key.
uint64_t voxelRandom(uint64_t key, int32_t x, int32_t y, int32_t z, int k)
{
    const uint64_t position = (static_cast<uint64_t>(static_cast<uint32_t>(z)) << 42) ^
                              (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 21) ^
                              static_cast<uint64_t>(static_cast<uint32_t>(x));
    return mix(mix(key ^ position) + static_cast<uint64_t>(k));
}

CandidateTriple randomTriple(const TripleTable& table, uint64_t key, int32_t x, int32_t y, int32_t z, int k)
{
    const uint64_t r = voxelRandom(key, x, y, z, k);
    const int a = static_cast<int>(r % 3);
    const uint64_t entry = (r >> 8) % static_cast<uint64_t>(table.entries[a]);
    return table.triples[a][entry * kTriplesPerEntry + (r >> 56) % kTriplesPerEntry];
}

// How a step of one voxel along each volume axis moves the centre of each
// axis's window: across its columns and rows (axis 0: columns along y,
// rows along z; axis 1: columns z, rows x; axis 2: columns x, rows y).
struct SliceShift {
    int32_t column, row;
};
SliceShift sliceShift(int a, const int32_t delta[3])
{
    return SliceShift{delta[(a + 1) % 3], delta[(a + 2) % 3]};
}

// Entry m of axis a's set moved by (-shift): the centre that a neighbour at
// +delta implies for this voxel; -1 when it leaves the set.
int32_t shiftedEntry(const SharpSolidLevel& level, int a, int32_t m, SliceShift shift)
{
    const PlaneGrid<Color3>& exemplar = *level.exemplars[a];
    const int32_t column = level.table->column[a][static_cast<size_t>(m)] - shift.column;
    const int32_t row = level.table->row[a][static_cast<size_t>(m)] - shift.row;
    if (column < kWindowRadius || column >= exemplar.width - kWindowRadius || row < kWindowRadius ||
        row >= exemplar.height - kWindowRadius)
        return -1;
    return m - shift.row * (exemplar.width - 2 * kWindowRadius) - shift.column;
}

// windowDistance of a slice window against the exemplar window centred on
// entry m of axis a, read from the level; infinity as soon as the running
// sum reaches bound (after any row).
double exemplarWindowDistance(const Neighborhood& window, const SharpSolidLevel& level, int a, int32_t m,
                              double bound)
{
    const PlaneGrid<Color3>& exemplar = *level.exemplars[a];
    const Color3* corner = &exemplar.texels[static_cast<size_t>(level.table->centre[a][static_cast<size_t>(m)]) -
                                            static_cast<size_t>(kWindowRadius) * exemplar.width - kWindowRadius];
    double sum = 0.0;
    for (int dy = 0; dy < kWindowSide; ++dy) {
        const Color3* row = corner + static_cast<size_t>(dy) * exemplar.width;
        const Color3* w = &window.colors[dy * kWindowSide];
        for (int dx = 0; dx < kWindowSide; ++dx) {
            const double dr = w[dx].r - row[dx].r, dg = w[dx].g - row[dx].g, db = w[dx].b - row[dx].b;
            sum += (dr * dr + dg * dg) + db * db;
        }
        if (sum >= bound)
            return std::numeric_limits<double>::infinity();
    }
    return sum;
}

void sliceWindows(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z, Neighborhood windows[3])
{
    const int32_t n = volume.side;
    const WindowSpan sx = wrappedSpan(x, n), sy = wrappedSpan(y, n), sz = heldSpan(volume, z);
    const int32_t zc = heldPlane(volume, z);
    for (int dy = 0; dy < kWindowSide; ++dy) {
        for (int dx = 0; dx < kWindowSide; ++dx) {
            const int e = dy * kWindowSide + dx;
            windows[0].colors[e] = volume.voxels[voxelIndex(n, x, sy.at[dx], sz.at[dy])].color;
            windows[1].colors[e] = volume.voxels[voxelIndex(n, sx.at[dy], y, sz.at[dx])].color;
            windows[2].colors[e] = volume.voxels[voxelIndex(n, sx.at[dx], sy.at[dy], zc)].color;
        }
    }
}

// Table triples taken for each face neighbour's shifted entry (the seeds
// give all kTriplesPerEntry): four instead of two made a pass half again as
// slow for the same figures.
constexpr int kFaceTriples = 2;

// The own triple, the six face neighbours' and the seeds', each whole and
// with three axes' table triples; per farther neighbour the whole triple.
constexpr int kFarNeighbours = 6 * 3;
constexpr int kMaxCandidates = 1 + 8 * (1 + 3 * kTriplesPerEntry) + kFarNeighbours + kRandomCandidates;

// A voxel's candidates in the order they were first proposed, each once:
// a small open-addressed table (slot = candidate number + 1) finds repeats.
constexpr int kCandidateSlots = 256;
static_assert(kMaxCandidates < kCandidateSlots / 2 && kMaxCandidates < 255, "room for every candidate");

struct CandidateList {
    CandidateTriple at[kMaxCandidates];
    int count = 0;
    uint8_t slot[kCandidateSlots] = {};
    void add(const CandidateTriple& t)
    {
        const uint32_t hash = static_cast<uint32_t>(t.entry[0]) * 0x9e3779b1u ^
                              static_cast<uint32_t>(t.entry[1]) * 0x85ebca77u ^
                              static_cast<uint32_t>(t.entry[2]) * 0xc2b2ae3du;
        for (uint32_t s = hash >> 24;; s = (s + 1) % kCandidateSlots) {
            if (slot[s] == 0) {
                assert(count < kMaxCandidates && "more candidates than room");
                at[count] = t;
                slot[s] = static_cast<uint8_t>(++count);
                return;
            }
            const CandidateTriple& held = at[slot[s] - 1];
            if (held.entry[0] == t.entry[0] && held.entry[1] == t.entry[1] && held.entry[2] == t.entry[2])
                return;
        }
    }
    // The first `taken` table triples of entry (at most kTriplesPerEntry).
    void addTableTriples(const SharpSolidLevel& level, int a, int32_t entry, int taken)
    {
        if (!level.parts.tableTriples)
            return;
        const TripleTable& table = *level.table;
        const CandidateTriple* t = &table.triples[a][static_cast<size_t>(entry) * kTriplesPerEntry];
        for (int k = 0; k < taken; ++k)
            add(t[k]);
    }
    void addWhole(const SharpSolidLevel& level, const CandidateTriple& from, const int32_t delta[3])
    {
        CandidateTriple whole;
        for (int a = 0; a < 3; ++a) {
            whole.entry[a] = shiftedEntry(level, a, from.entry[a], sliceShift(a, delta));
            if (whole.entry[a] < 0)
                return;
        }
        add(whole);
    }
    // The triple moved by -delta on every axis (whole, when every entry
    // stays in its set) and, axis by axis, the table's triples of each
    // moved entry.
    void addShifted(const SharpSolidLevel& level, const CandidateTriple& from, const int32_t delta[3])
    {
        CandidateTriple whole;
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            whole.entry[a] = shiftedEntry(level, a, from.entry[a], sliceShift(a, delta));
            inside = inside && whole.entry[a] >= 0;
        }
        if (inside)
            add(whole);
        for (int a = 0; a < 3 && level.neighbourTableTriples; ++a)
            if (whole.entry[a] >= 0)
                addTableTriples(level, a, whole.entry[a], kFaceTriples);
    }
};

// How many voxels hold each entry of each axis's set, and what one more
// voxel holding an entry costs.
struct EntryUse {
    std::vector<int32_t> count[3];
    double usePerCount[3] = {0.0, 0.0, 0.0};  // kSolidUsePenalty over the mean count
    // The volume's colours, channels red, green, blue, in histogram bins,
    // and the exemplars' share of each bin.
    int32_t bins[3][kHistogramBins] = {};
    double perVoxel = 0.0;  // 1 / the voxels counted
    double exemplar[3][kHistogramBins] = {};
};

void addColorUse(EntryUse& use, const Color3& c, int32_t n)
{
    const double v[3] = {c.r, c.g, c.b};
    for (int k = 0; k < 3; ++k)
        std::atomic_ref<int32_t>(use.bins[k][histogramBin(v[k])]).fetch_add(n, std::memory_order_relaxed);
}

// How far the bins of colour c are over-full: the sum over channels of
// the volume's share of c's bin above the exemplars' share.
double colorExcess(const EntryUse& use, const Color3& c)
{
    const double v[3] = {c.r, c.g, c.b};
    double excess = 0.0;
    for (int k = 0; k < 3; ++k) {
        const int b = histogramBin(v[k]);
        const double over = use.bins[k][b] * use.perVoxel - use.exemplar[k][b];
        excess += over > 0.0 ? over : 0.0;
    }
    return excess;
}

void addUse(EntryUse& use, int a, int32_t entry, int32_t n)
{
    std::atomic_ref<int32_t>(use.count[a][static_cast<size_t>(entry)]).fetch_add(n, std::memory_order_relaxed);
}

// The counts of use in one array, for SharpStepHook::sumCounts: the entry
// counts of axes x, y, z, then the bins of red, green, blue.
std::vector<int32_t> flatCounts(const EntryUse& use)
{
    std::vector<int32_t> flat;
    for (int a = 0; a < 3; ++a)
        flat.insert(flat.end(), use.count[a].begin(), use.count[a].end());
    for (int k = 0; k < 3; ++k)
        flat.insert(flat.end(), use.bins[k], use.bins[k] + kHistogramBins);
    return flat;
}

void setFlatCounts(EntryUse& use, const std::vector<int32_t>& flat)
{
    auto from = flat.begin();
    for (int a = 0; a < 3; ++a) {
        std::copy(from, from + static_cast<std::ptrdiff_t>(use.count[a].size()), use.count[a].begin());
        from += static_cast<std::ptrdiff_t>(use.count[a].size());
    }
    for (int k = 0; k < 3; ++k) {
        std::copy(from, from + kHistogramBins, use.bins[k]);
        from += kHistogramBins;
    }
}

// Makes the counts of a slab's pass those of the whole cube, through the
// hook: `shared` holds the whole cube's counts the last call left, empty
// at the start of the pass, when use holds only this slab's voxels; after
// a round use holds shared plus this slab's changes, and only the changes
// are summed.
void shareCounts(EntryUse& use, const SharpStepHook& hook, std::vector<int32_t>& shared)
{
    if (!hook.sumCounts)
        return;
    std::vector<int32_t> flat = flatCounts(use);
    for (size_t i = 0; i < shared.size(); ++i)
        flat[i] -= shared[i];
    hook.sumCounts(flat);
    for (size_t i = 0; i < shared.size(); ++i)
        flat[i] += shared[i];
    setFlatCounts(use, flat);
    shared = std::move(flat);
}

// What one voxel of a round ends with.
struct VoxelChoice {
    CandidateTriple triple;
    double distance[3];
    Color3 color;
};

// The costs of holding `entry` on axis a beside the window distance, for a
// voxel that holds `own` now and whose two neighbours along a's normal
// hold alongNormal: entries held by many voxels cost more, so that the
// exemplar's features spread instead of one patch filling the volume (the
// voxel's own use not counted), and an entry a normal neighbour holds
// costs more, so that no slice repeats into the next.
double entryCost(const SharpSolidLevel& level, const EntryUse& use, int32_t entry, int a, int32_t own,
                 const int32_t alongNormal[2])
{
    double cost = 0.0;
    if (level.parts.spreadUse)
        cost += (use.count[a][static_cast<size_t>(entry)] - (entry == own ? 1 : 0)) * use.usePerCount[a];
    if (level.parts.avoidExtrusion)
        cost += kSolidExtrusionPenalty * ((entry == alongNormal[0]) + (entry == alongNormal[1]));
    return cost;
}

// The reaches 1, 2, 4, ... kSliceFarthestReach; within a slice, 4
// neighbours at each.
constexpr int kSliceReaches = std::bit_width(static_cast<uint32_t>(kSliceFarthestReach));
constexpr int kSliceNeighbours = 4 * kSliceReaches;

// Where the voxels 1, 2, 4, ... kSliceFarthestReach away from a voxel lie
// along each volume axis d (reach 2^k), forward (side 0) and back (side 1):
// reach 1 are its face neighbours, and each lies in the slices of the two
// axes other than d, so it is looked up once for both.
struct AxisNeighbours {
    size_t at[3][kSliceReaches][2];
};

AxisNeighbours axisNeighbours(const VolumeGrid& volume, int32_t x, int32_t y, int32_t z)
{
    const int32_t n = volume.side;
    AxisNeighbours around;
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < kSliceReaches; ++k)
            for (int side = 0; side < 2; ++side) {
                int32_t delta[3] = {0, 0, 0};
                delta[d] = side == 0 ? 1 << k : -(1 << k);
                around.at[d][k][side] = voxelIndex(n, wrapCoordinate(x + delta[0], n), wrapCoordinate(y + delta[1], n),
                                                   heldPlane(volume, z + delta[2]));
            }
    return around;
}

// Axis by axis, the entries that the voxel's neighbours within its slice
// imply, their entries of that axis shifted by their offset (1, 2, 4, ...
// kSliceFarthestReach voxels away on either side along the slice's two
// directions): the one of least cost for that axis, if it costs less than
// the chosen triple's entry, replaces it. A shifted whole triple keeps
// every axis's entry along that axis's normal, which avoidExtrusion
// forbids, so whole triples alone leave each slice's entries incoherent;
// one axis at a time, a slice grows a coherent copy of its exemplar while
// its entry may change from one slice to the next.

void refineSliceEntries(const VolumeGrid& volume, const SharpSolidLevel& level, const EntryUse& use,
                        const Neighborhood windows[3], const CandidateTriple& current,
                        const int32_t alongNormal[3][2], const AxisNeighbours& around, VoxelChoice& best)
{
    for (int a = 0; a < 3; ++a) {
        // The costs of t beside axis a's window distance.
        const auto besideDistance = [&](const CandidateTriple& t) {
            double cost = entryCost(level, use, t.entry[a], a, current.entry[a], alongNormal[a]);
            if (level.parts.steerColors)
                cost += kSolidColorPenalty * colorExcess(use, tripleColor(level, t));
            return cost;
        };
        // The chosen triple's distance on axis a is exact already: the
        // choice measured it in full, and the entries refined so far lie on
        // other axes.
        double bestAxis = besideDistance(best.triple) + best.distance[a];
        // Neighbours in one coherent patch imply the same entry: each is
        // weighed once (a repeat would cost the same and lose again).
        int32_t tried[kSliceNeighbours];
        int triedCount = 0;
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        for (int k = 0; k < kSliceReaches; ++k)
            for (int side = 0; side < 4; ++side) {
                const int d = side < 2 ? b : c;
                int32_t delta[3] = {0, 0, 0};
                delta[d] = side % 2 == 0 ? 1 << k : -(1 << k);
                const size_t u = around.at[d][k][side % 2];
                CandidateTriple t = best.triple;
                t.entry[a] = shiftedEntry(level, a, volume.voxels[u].match[a].index, sliceShift(a, delta));
                if (t.entry[a] < 0 || t.entry[a] == best.triple.entry[a] ||
                    std::find(tried, tried + triedCount, t.entry[a]) != tried + triedCount)
                    continue;
                tried[triedCount++] = t.entry[a];
                const double beside = besideDistance(t);
                const double distance = exemplarWindowDistance(windows[a], level, a, t.entry[a], bestAxis - beside);
                const double cost = beside + distance;
                if (cost < bestAxis) {
                    bestAxis = cost;
                    best.triple = t;
                    best.distance[a] = distance;
                }
            }
    }
}

VoxelChoice chooseVoxel(const VolumeGrid& volume, const SharpSolidLevel& level, const EntryUse& use,
                        const int32_t* seeds, uint64_t key, int32_t x, int32_t y, int32_t z)
{
    const int32_t n = volume.side;
    const size_t own = voxelIndex(n, x, y, heldPlane(volume, z));
    CandidateList candidates;
    const CandidateTriple current = tripleOfVoxel(volume.voxels[own]);
    candidates.add(current);
    for (int a = 0; a < 3; ++a)
        candidates.addTableTriples(level, a, current.entry[a], kTriplesPerEntry);
    const AxisNeighbours around = axisNeighbours(volume, x, y, z);
    // Face f lies along axis f / 2, forward for an even f.
    static constexpr int32_t kFaces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int f = 0; f < 6; ++f)
        candidates.addShifted(level, tripleOfVoxel(volume.voxels[around.at[f / 2][0][f % 2]]), kFaces[f]);
    // Farther voxels along the axes, their triples shifted whole: a
    // feature that fits spreads several voxels a pass, not one.
    for (int32_t reach = 2; level.parts.farReach && reach <= kSolidFarthestReach; reach *= 2)
        for (const auto& face : kFaces) {
            const int32_t delta[3] = {reach * face[0], reach * face[1], reach * face[2]};
            const size_t u = voxelIndex(n, wrapCoordinate(x + delta[0], n), wrapCoordinate(y + delta[1], n),
                                       heldPlane(volume, z + delta[2]));
            candidates.addWhole(level, tripleOfVoxel(volume.voxels[u]), delta);
        }
    if (seeds) {
        const size_t i = voxelIndex(n, x, y, z - volume.zBegin);
        const CandidateTriple seeded{{seeds[3 * i], seeds[3 * i + 1], seeds[3 * i + 2]}};
        candidates.add(seeded);
        for (int a = 0; a < 3; ++a)
            if (seeded.entry[a] >= 0)
                candidates.addTableTriples(level, a, seeded.entry[a], kTriplesPerEntry);
    }
    for (int k = 0; k < kRandomCandidates; ++k)
        candidates.add(randomTriple(*level.table, key, x, y, z, k));

    // The entry of axis a that v's two neighbours along axis a hold: the
    // same entry again would repeat that slice's content along its normal.
    int32_t alongNormal[3][2];
    for (int a = 0; a < 3; ++a)
        for (int side = 0; side < 2; ++side)
            alongNormal[a][side] = volume.voxels[around.at[a][0][side]].match[a].index;
    Neighborhood windows[3];
    sliceWindows(volume, x, y, z, windows);
    VoxelChoice best{};
    double bestCost = 0.0;
    for (int c = 0; c < candidates.count; ++c) {
        const CandidateTriple& t = candidates.at[c];
        double cost = 0.0;
        for (int a = 0; a < 3; ++a)
            cost += entryCost(level, use, t.entry[a], a, current.entry[a], alongNormal[a]);
        if (level.parts.steerColors)
            cost += kSolidColorPenalty * colorExcess(use, tripleColor(level, t));
        if (c > 0 && cost >= bestCost)
            continue;
        double distance[3];
        bool beaten = false;
        for (int a = 0; a < 3 && !beaten; ++a) {
            const double bound = c == 0 ? kNoMatchDistance : bestCost - cost;
            distance[a] = exemplarWindowDistance(windows[a], level, a, t.entry[a], bound);
            cost += distance[a];
            beaten = c > 0 && cost >= bestCost;
        }
        if (beaten)
            continue;
        best.triple = t;
        std::copy(distance, distance + 3, best.distance);
        bestCost = cost;
    }
    if (level.parts.sliceEntries)
        refineSliceEntries(volume, level, use, windows, current, alongNormal, around, best);
    best.color = tripleColor(level, best.triple);
    return best;
}

double medianOfThree(double a, double b, double c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

} // namespace

CandidateTriple tripleOfVoxel(const SynthVoxel& v)
{
    return CandidateTriple{{v.match[0].index, v.match[1].index, v.match[2].index}};
}

Color3 tripleColor(const SharpSolidLevel& level, const CandidateTriple& triple)
{
    Color3 c[3];
    for (int a = 0; a < 3; ++a) {
        const PlaneGrid<Color3>& exemplar = *level.exemplars[a];
        c[a] = exemplar.texels[static_cast<size_t>(level.table->centre[a][static_cast<size_t>(triple.entry[a])])];
    }
    return Color3{medianOfThree(c[0].r, c[1].r, c[2].r), medianOfThree(c[0].g, c[1].g, c[2].g),
                  medianOfThree(c[0].b, c[1].b, c[2].b)};
}

void solidChooseStepSharp(VolumeGrid& volume, const SharpSolidLevel& level, const int32_t* seeds, uint64_t key,
                          const SharpStepHook& hook)
{
    const int32_t n = volume.side;
    const int32_t planes = volume.zEnd - volume.zBegin;
    ProgressLine progress("optimizing...", static_cast<int32_t>(int64_t{n} * n * planes));
    const int64_t start = clockMilliseconds();
    EntryUse use;
    for (int a = 0; a < 3; ++a)
        use.count[a].assign(static_cast<size_t>(level.table->entries[a]), 0);
#pragma omp parallel for schedule(static)
    for (int32_t z = volume.zBegin; z < volume.zEnd; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x)
            {
                const SynthVoxel& v = volume.voxels[voxelIndex(n, x, y, heldPlane(volume, z))];
                for (int a = 0; a < 3; ++a)
                    addUse(use, a, v.match[a].index, 1);
                addColorUse(use, v.color, 1);
            }
    std::vector<int32_t> shared;
    shareCounts(use, hook, shared);
    // Every voxel counted lies in one red bin: their sum is the cube's
    // voxel count when the counts are the whole cube's.
    int64_t voxels = 0;
    for (int b = 0; b < kHistogramBins; ++b)
        voxels += use.bins[0][b];
    use.perVoxel = 1.0 / static_cast<double>(voxels);
    for (int a = 0; a < 3; ++a)
        use.usePerCount[a] = kSolidUsePenalty * level.table->entries[a] / static_cast<double>(voxels);
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < kHistogramBins; ++b)
            use.exemplar[k][b] = binFrequency(*level.histograms[k], b);
    std::vector<VoxelChoice> round;
    for (int parity = 0; parity < 8; ++parity) {
        const int32_t px = parity & 1, py = (parity >> 1) & 1, pz = parity >> 2;
        const int32_t firstZ = volume.zBegin + ((volume.zBegin & 1) != pz ? 1 : 0);
        const int32_t nx = (n - px + 1) / 2, ny = (n - py + 1) / 2;
        const int32_t nz = firstZ < volume.zEnd ? (volume.zEnd - firstZ + 1) / 2 : 0;
        const int64_t rows = int64_t{ny} * nz;
        round.resize(static_cast<size_t>(rows * nx));
        const uint64_t roundKey = mix(key + static_cast<uint64_t>(parity));
#pragma omp parallel
        {
            ProgressTally tally(progress);
#pragma omp for schedule(static)
            for (int64_t r = 0; r < rows; ++r) {
                const int32_t z = firstZ + 2 * static_cast<int32_t>(r / ny);
                const int32_t y = py + 2 * static_cast<int32_t>(r % ny);
                for (int32_t i = 0; i < nx; ++i)
                    round[static_cast<size_t>(r * nx + i)] =
                        chooseVoxel(volume, level, use, seeds, roundKey, px + 2 * i, y, z);
                tally.count(nx);
            }
            tally.flush();
        }
#pragma omp parallel for schedule(static)
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t z = firstZ + 2 * static_cast<int32_t>(r / ny);
            const int32_t y = py + 2 * static_cast<int32_t>(r % ny);
            for (int32_t i = 0; i < nx; ++i) {
                const VoxelChoice& choice = round[static_cast<size_t>(r * nx + i)];
                SynthVoxel& v = volume.voxels[voxelIndex(n, px + 2 * i, y, heldPlane(volume, z))];
                addColorUse(use, v.color, -1);
                addColorUse(use, choice.color, 1);
                v.color = choice.color;
                for (int a = 0; a < 3; ++a) {
                    if (v.match[a].index != choice.triple.entry[a]) {
                        addUse(use, a, v.match[a].index, -1);
                        addUse(use, a, choice.triple.entry[a], 1);
                    }
                    v.match[a] = SliceMatch{choice.triple.entry[a], choice.distance[a]};
                }
            }
        }
        shareCounts(use, hook, shared);
        if (hook.roundDone)
            hook.roundDone(parity);
    }
    finishProgress(progress);
    reportStepTime(start);
}

void randomTriples(VolumeGrid& volume, const SharpSolidLevel& level, uint64_t key)
{
    const int32_t n = volume.side;
#pragma omp parallel for schedule(static)
    for (int32_t z = volume.zBegin; z < volume.zEnd; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const CandidateTriple t = randomTriple(*level.table, key, x, y, z, 0);
                SynthVoxel& v = volume.voxels[voxelIndex(n, x, y, heldPlane(volume, z))];
                v.color = tripleColor(level, t);
                for (int a = 0; a < 3; ++a)
                    v.match[a] = SliceMatch{t.entry[a], kNoMatchDistance};
            }
}

// Whether the fine voxels at an even coordinate along axis d, under the
// parent `parent` along d and the parent cells `across` along the other
// two axes, continue the parent before theirs (parent - 1, two voxels on)
// instead of their own: one random bit per face between two parents.
bool continuesEarlierParent(uint64_t key, int d, int32_t parent, const int32_t across[2])
{
    const uint64_t face = (static_cast<uint64_t>(static_cast<uint32_t>(parent)) << 42) ^
                          (static_cast<uint64_t>(static_cast<uint32_t>(across[0])) << 21) ^
                          static_cast<uint64_t>(static_cast<uint32_t>(across[1]));
    return (mix(mix(key + static_cast<uint64_t>(d)) ^ face) & 1) != 0;
}

void upsampleTriples(const VolumeGrid& coarse, const SharpSolidLevel& coarseLevel, VolumeGrid& fine,
                     const SharpSolidLevel& fineLevel, BorderShift shift)
{
    const int32_t m = fine.side;
#pragma omp parallel for schedule(static)
    for (int32_t z = fine.zBegin; z < fine.zEnd; ++z)
        for (int32_t y = 0; y < m; ++y)
            for (int32_t x = 0; x < m; ++x) {
                // Along each axis, the parent and the voxel's offset from
                // its first child: 0 or 1, or 2 where the voxel continues
                // the parent before its own.
                const int32_t at[3] = {x, y, z};
                int32_t parentAt[3], offset[3];
                for (int d = 0; d < 3; ++d) {
                    parentAt[d] = at[d] / 2;
                    offset[d] = at[d] & 1;
                }
                for (int d = 0; d < 3 && shift.on; ++d) {
                    const int32_t across[2] = {at[(d + 1) % 3] / 2, at[(d + 2) % 3] / 2};
                    if (offset[d] == 0 && continuesEarlierParent(shift.key, d, parentAt[d], across)) {
                        parentAt[d] -= 1;
                        offset[d] = 2;
                    }
                }
                const SynthVoxel& parent =
                    coarse.voxels[voxelIndex(coarse.side, wrapCoordinate(parentAt[0], coarse.side),
                                             wrapCoordinate(parentAt[1], coarse.side), heldPlane(coarse, parentAt[2]))];
                CandidateTriple t;
                for (int a = 0; a < 3; ++a) {
                    const PlaneGrid<Color3>& from = *coarseLevel.exemplars[a];
                    const PlaneGrid<Color3>& to = *fineLevel.exemplars[a];
                    const SliceShift s = sliceShift(a, offset);
                    const int32_t column = std::clamp(2 * entryColumn(parent.match[a].index, from.width) + s.column,
                                                      kWindowRadius, to.width - kWindowRadius - 1);
                    const int32_t row = std::clamp(2 * entryRow(parent.match[a].index, from.width) + s.row,
                                                   kWindowRadius, to.height - kWindowRadius - 1);
                    t.entry[a] = entryAt(column, row, to.width);
                }
                SynthVoxel& v = fine.voxels[voxelIndex(m, x, y, heldPlane(fine, z))];
                v.color = tripleColor(fineLevel, t);
                for (int a = 0; a < 3; ++a)
                    v.match[a] = SliceMatch{t.entry[a], kNoMatchDistance};
            }
}
