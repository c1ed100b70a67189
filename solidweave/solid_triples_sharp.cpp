// Candidate triples of the sharp mode: reads the three exemplar levels of
// one pyramid level; writes, for every window centre of every axis's
// exemplar, the few triples of centres (one per axis) whose windows agree
// along the three lines that the slices through one voxel share.
//
// The slices through voxel v perpendicular to x and to y share the line
// along z through v: in the x exemplar it is the window's middle column,
// in the y exemplar its middle row, both running towards +z. In general
// the middle column of axis a's window and the middle row of axis
// (a + 1) % 3's window lie on one volume line, element by element. A
// triple whose three line pairs agree gives a voxel three windows that can
// all hold at once, and one colour at its centre.
#include "solidweave.h"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace {

constexpr int kLineValues = 3 * kWindowSide;

// The middle rows and middle columns of every window of one exemplar
// level, in set order, value by value: row[v * count + m] is value v of
// entry m's middle row (element t of the line is colour t / 3, channel
// t % 3). Floats, laid out so that the distances from one line to all the
// lines of a set run as independent lanes.
struct SetLines {
    int32_t count = 0;
    std::vector<float> row, column;
};

SetLines setLines(const PlaneGrid<Color3>& level)
{
    SetLines lines;
    const int32_t inner = level.width - 2 * kWindowRadius;
    lines.count = inner * (level.height - 2 * kWindowRadius);
    lines.row.resize(static_cast<size_t>(kLineValues) * lines.count);
    lines.column.resize(static_cast<size_t>(kLineValues) * lines.count);
    for (int32_t m = 0; m < lines.count; ++m) {
        const int32_t cx = m % inner + kWindowRadius, cy = m / inner + kWindowRadius;
        for (int t = 0; t < kWindowSide; ++t) {
            const Color3& r = level.texels[static_cast<size_t>(cy) * level.width + (cx + t - kWindowRadius)];
            const Color3& c = level.texels[static_cast<size_t>(cy + t - kWindowRadius) * level.width + cx];
            const float rv[3] = {static_cast<float>(r.r), static_cast<float>(r.g), static_cast<float>(r.b)};
            const float cv[3] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)};
            for (int k = 0; k < 3; ++k) {
                lines.row[static_cast<size_t>(3 * t + k) * lines.count + m] = rv[k];
                lines.column[static_cast<size_t>(3 * t + k) * lines.count + m] = cv[k];
            }
        }
    }
    return lines;
}

// The line of entry m gathered into one array.
void lineOf(const std::vector<float>& lines, int32_t count, int32_t m, float out[kLineValues])
{
    for (int v = 0; v < kLineValues; ++v)
        out[v] = lines[static_cast<size_t>(v) * count + m];
}

// Squared distances from `line` to every line of `lines` into distances.
void distancesToAll(const float line[kLineValues], const std::vector<float>& lines, int32_t count, float* distances)
{
    std::fill(distances, distances + count, 0.0f);
    for (int v = 0; v < kLineValues; ++v) {
        const float* values = &lines[static_cast<size_t>(v) * count];
        const float target = line[v];
        for (int32_t m = 0; m < count; ++m) {
            const float d = values[m] - target;
            distances[m] += d * d;
        }
    }
}

// The `keep` entries of smallest distance in increasing order (the lower
// index first among equals) into nearest, their distances into cost;
// returns how many there are (fewer when the set is smaller).
int nearestEntries(const float* distances, int32_t count, int keep, int32_t* nearest, float* cost)
{
    int held = 0;
    for (int32_t m = 0; m < count; ++m) {
        const float d = distances[m];
        if (held == keep && !(d < cost[held - 1]))
            continue;
        int at = held < keep ? held++ : held - 1;
        while (at > 0 && d < cost[at - 1]) {
            cost[at] = cost[at - 1];
            nearest[at] = nearest[at - 1];
            --at;
        }
        cost[at] = d;
        nearest[at] = m;
    }
    return held;
}

float lineDistance(const std::vector<float>& a, int32_t countA, int32_t ma, const std::vector<float>& b,
                   int32_t countB, int32_t mb)
{
    float sum = 0.0f;
    for (int v = 0; v < kLineValues; ++v) {
        const float d = a[static_cast<size_t>(v) * countA + ma] - b[static_cast<size_t>(v) * countB + mb];
        sum += d * d;
    }
    return sum;
}

} // namespace

TripleTable buildTripleTable(const PlaneGrid<Color3>* const levels[3])
{
    TripleTable table;
    SetLines lines[3];
    for (int a = 0; a < 3; ++a) {
        assert(levels[a]->width >= kWindowSide && levels[a]->height >= kWindowSide && "a level without windows");
        lines[a] = setLines(*levels[a]);
        table.entries[a] = lines[a].count;
        table.triples[a].assign(static_cast<size_t>(lines[a].count) * kTriplesPerEntry, CandidateTriple{});
        for (int32_t m = 0; m < lines[a].count; ++m) {
            const int32_t column = entryColumn(m, levels[a]->width), row = entryRow(m, levels[a]->width);
            table.column[a].push_back(column);
            table.row[a].push_back(row);
            table.centre[a].push_back(row * levels[a]->width + column);
        }
    }
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        const SetLines &la = lines[a], &lb = lines[b], &lc = lines[c];
        // Each entry's triples depend on that entry alone: any schedule
        // gives the same table.
#pragma omp parallel
        {
            std::vector<float> toB(static_cast<size_t>(lb.count)), toC(static_cast<size_t>(lc.count));
#pragma omp for schedule(dynamic, 16)
            for (int32_t p = 0; p < la.count; ++p) {
                float line[kLineValues];
                // p's middle column meets b's middle rows; p's middle row
                // meets c's middle columns (a's row axis is c's column one).
                lineOf(la.column, la.count, p, line);
                distancesToAll(line, lb.row, lb.count, toB.data());
                lineOf(la.row, la.count, p, line);
                distancesToAll(line, lc.column, lc.count, toC.data());
                int32_t nearB[kLinePartners], nearC[kLinePartners];
                float costB[kLinePartners], costC[kLinePartners];
                const int heldB = nearestEntries(toB.data(), lb.count, kLinePartners, nearB, costB);
                const int heldC = nearestEntries(toC.data(), lc.count, kLinePartners, nearC, costC);
                // Every pairing, scored with the third line pair too: b's
                // middle column against c's middle row.
                float bestCost[kTriplesPerEntry];
                int32_t bestPair[kTriplesPerEntry];
                float pairCost[kLinePartners * kLinePartners];
                for (int i = 0; i < heldB; ++i)
                    for (int j = 0; j < heldC; ++j)
                        pairCost[i * heldC + j] =
                            (costB[i] + costC[j]) + lineDistance(lb.column, lb.count, nearB[i], lc.row, lc.count, nearC[j]);
                const int held = nearestEntries(pairCost, heldB * heldC, kTriplesPerEntry, bestPair, bestCost);
                CandidateTriple* out = &table.triples[a][static_cast<size_t>(p) * kTriplesPerEntry];
                for (int k = 0; k < kTriplesPerEntry; ++k) {
                    // A set too small for the table repeats its best triple.
                    const int32_t pair = bestPair[k < held ? k : 0];
                    CandidateTriple& t = out[k];
                    t.entry[a] = p;
                    t.entry[b] = nearB[pair / heldC];
                    t.entry[c] = nearC[pair % heldC];
                }
            }
        }
    }
    return table;
}
