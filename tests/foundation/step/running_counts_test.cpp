/*
 * Checks the bookkeeping for running a long sequence of elements as chunks that start from assumed
 * counts. One test covers the split into ranges, one the adding and subtracting of counts, and the
 * last the plan for the next sweep. That plan is compared with starts built here as running sums
 * with addCounts, so a fault in addCounts would show in both of the last two tests.
 */
#include "running_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts holding `n` values in bin `bin` of every channel.
RunningCounts countsIn(int bin, int32_t n)
{
    // Bins left alone stay at zero, so the total is the sum of the bins.
    RunningCounts c;
    for (ColorHistogram& h : c.channel) {
        h.bins[bin] = n;
        h.total = n;
    }
    return c;
}

} // namespace

TEST(ChunkRange, CoversTheElementsInOrderWithSharesOneApart)
{
    const struct {
        // 100 in 7 gives two shares of 15 and five of 14, while 5 in 7 leaves two chunks empty.
        // The last product is 2146689000, formed in 64 bits.
        int64_t total;
        int32_t chunks;
    } cases[] = {{0, 3}, {1, 7}, {5, 7}, {64, 15}, {100, 7}, {262144, 15}, {int64_t{1290} * 1290 * 1290, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " in " + std::to_string(c.chunks));
        int64_t next = 0, smallest = c.total, largest = 0;
        for (int32_t i = 0; i < c.chunks; ++i) {
            const ElementRange r = chunkRange(c.total, c.chunks, i);
            EXPECT_EQ(r.first, next);
            EXPECT_GE(r.count, 0);
            next = r.first + r.count;
            smallest = std::min(smallest, r.count);
            largest = std::max(largest, r.count);
        }
        EXPECT_EQ(next, c.total);
        EXPECT_LE(largest - smallest, 1);
    }
}

TEST(AddCounts, AddsAndSubtractsCountByCount)
{
    RunningCounts a;
    // With 16 bins, 0.5 falls in bin 8 and 0.99 in bin 15; 1.0 and -1.0 are held to the end bins
    // 15 and 0.
    addColor(a, Color3{0.0, 0.5, 1.0});
    addColor(a, Color3{0.99, 0.5, -1.0});
    EXPECT_EQ(a.channel[0].bins[0], 1);
    EXPECT_EQ(a.channel[0].bins[15], 1);
    EXPECT_EQ(a.channel[1].bins[8], 2);
    EXPECT_EQ(a.channel[2].bins[15], 1);
    EXPECT_EQ(a.channel[2].bins[0], 1);
    for (const ColorHistogram& h : a.channel)
        EXPECT_EQ(h.total, 2);
    const RunningCounts b = countsIn(8, 3);
    const RunningCounts sum = addCounts(a, b);
    EXPECT_EQ(sum.channel[1].bins[8], 5);
    EXPECT_EQ(sum.channel[0].total, 5);
    EXPECT_TRUE(sameCounts(subtractCounts(sum, b), a));
    EXPECT_FALSE(sameCounts(sum, a));
}

TEST(PlanNextSweep, StartsEachChunkFromTheChunksBeforeItAndRedoesOnlyChangedStarts)
{
    // Chunk i added counts in bin i; each case says where the chunks last
    // started and which must run again.
    const RunningCounts before = countsIn(9, 2);
    // The exact starts have totals 2, 7, 11 and 14. Both wrong starts below keep the right total,
    // 11 and 7, so comparing totals alone would miss them.
    const RunningCounts added[4] = {countsIn(0, 5), countsIn(1, 4), countsIn(2, 3), countsIn(3, 2)};
    std::vector<RunningCounts> exact(4);
    exact[0] = before;
    for (int i = 1; i < 4; ++i)
        exact[i] = addCounts(exact[i - 1], added[i - 1]);

    const struct {
        const char* name;
        std::vector<RunningCounts> ranFrom;
        std::vector<bool> redo;
    } cases[] = {
        {"every start exact: the fixed point", exact, {false, false, false, false}},
        {"first sweep from zero counts", {RunningCounts{}, RunningCounts{}, RunningCounts{}, RunningCounts{}},
         {true, true, true, true}},
        {"one wrong start", {exact[0], exact[1], countsIn(2, 11), exact[3]}, {false, false, true, false}},
        {"right total, wrong bins", {exact[0], addCounts(before, countsIn(4, 5)), exact[2], exact[3]},
         {false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RunningCounts> next(4);
        // A bool array, because std::vector<bool> packs its values and has no bool pointer to
        // pass.
        std::unique_ptr<bool[]> redo = std::make_unique<bool[]>(4);
        const int32_t remaining = planNextSweep(before, c.ranFrom.data(), added, 4, next.data(), redo.get());
        int32_t expected = 0;
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(sameCounts(next[i], exact[i])) << i;
            EXPECT_EQ(redo[i], c.redo[i]) << i;
            expected += c.redo[i];
        }
        EXPECT_EQ(remaining, expected);
    }
}
