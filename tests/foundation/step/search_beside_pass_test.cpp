#include "ordered_proposals.h"
#include "search_beside_pass.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int64_t kPieces = 3;         // pieces per layer
constexpr int64_t kLayerElements = 20;  // elements per layer

// Layers searched so far, piece by piece, and what the pass did with
// elements whose layers were not all searched yet.
struct Record {
    explicit Record(int32_t layerCount) : layers(layerCount), searched(new std::atomic<int>[layerCount]()) {}
    int32_t layers;
    std::unique_ptr<std::atomic<int>[]> searched;  // pieces of each layer searched
    std::atomic<int> early{0};                     // elements read or written too early
    // Whether the layers within 3 of element i's (wrapped) are all searched.
    bool neighboursSearched(int64_t i) const
    {
        const int32_t k = static_cast<int32_t>(i / kLayerElements);
        for (int d = -3; d <= 3; ++d)
            if (searched[wrapCoordinate(k + d, layers)].load() != kPieces)
                return false;
        return true;
    }
    void check(int64_t i)
    {
        if (!neighboursSearched(i))
            early.fetch_add(1);
    }
};

// Runs a pass over every element beside a search of `layers` layers, on a
// team of `team`; the search's pieces take a little time each, and the
// piece numbered `failAt` in the order they are taken throws bad_alloc.
// Returns the console text; stored[i] counts the stores of element i.
std::string runBeside(Record& record, int team, int64_t failAt, ParallelFailure& failure, std::vector<int>& stored)
{
    const int64_t elements = kLayerElements * record.layers;
    stored.assign(static_cast<size_t>(elements), 0);
    std::atomic<int64_t> taken{0};
    return consoleTextOf(team, [&] {
        ProgressLine searchLine("searching...", static_cast<int32_t>(elements));
        ProgressLine stepLine("optimizing...", static_cast<int32_t>(elements));
        SearchBesidePass beside(record.layers, kPieces, kLayerElements, searchLine, stepLine, failure,
                                [&](int32_t layer, int64_t) {
                                    if (taken.fetch_add(1) == failAt)
                                        throw std::bad_alloc();
                                    const auto until =
                                        std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                                    while (std::chrono::steady_clock::now() < until) {
                                    }
                                    record.searched[layer].fetch_add(1);
                                    reportProgress(searchLine, static_cast<int32_t>(kLayerElements / kPieces));
                                });
        const ExemplarFrequencies exemplar{};
        GatherRing ring(4, team);
        RunningCounts added;
#pragma omp parallel num_threads(team)
        {
            ProgressTally tally(stepLine);
            runOrderedPass(
                ring, ElementRange{0, elements}, RunningCounts{}, exemplar, 1.0, &tally, added,
                [&](int64_t i, GatheredElement& element, TripleIndex& index) {
                    record.check(i);
                    startGathered(element, index, nullptr, Color3{0.25, 0.5, 0.75});
                },
                [&](int64_t i, const BinExcess&) {
                    record.check(i);
                    return Color3{0.25, 0.5, 0.75};
                },
                [&](int64_t i, const Color3&) {
                    record.check(i);
                    ++stored[static_cast<size_t>(i)];
                },
                beside);
        }
        if (!failureHappened(failure)) {
            finishProgress(stepLine);
            reportStepTime(beside.stepStart());
        }
    });
}

} // namespace

TEST(SearchBesidePass, ThePassTouchesALayerOnlyOnceTheLayersAroundItAreSearched)
{
    // Fewer layers than the seven a layer's neighbourhood spans, exactly
    // seven, and more; teams of one (the pass and the search take turns),
    // two and more.
    for (int32_t layers : {1, 3, 7, 8, 23}) {
        for (int team : {1, 2, 4, 7}) {
            SCOPED_TRACE(std::to_string(layers) + " layers, " + std::to_string(team) + " threads");
            Record record(layers);
            ParallelFailure failure;
            std::vector<int> stored;
            const std::string text = runBeside(record, team, -1, failure, stored);
            EXPECT_FALSE(failureHappened(failure));
            EXPECT_EQ(record.early.load(), 0);
            for (int32_t k = 0; k < layers; ++k)
                EXPECT_EQ(record.searched[k].load(), kPieces) << "layer " << k;
            EXPECT_EQ(std::count(stored.begin(), stored.end(), 1), static_cast<long>(stored.size()));
            expectSearchThenStepLines(text);
        }
    }
}

TEST(SearchBesidePass, AFailedPieceEndsTheSearchAndThePassOnEveryThread)
{
    // The piece that fails comes before the pass can start, or after it has
    // started; every thread returns (the test would hang otherwise), the
    // failure is kept to be raised, and the step's line never shows.
    for (int64_t failAt : {int64_t{2}, int64_t{40}}) {
        for (int team : {1, 4, 7}) {
            SCOPED_TRACE("piece " + std::to_string(failAt) + ", " + std::to_string(team) + " threads");
            Record record(23);
            ParallelFailure failure;
            std::vector<int> stored;
            const std::string text = runBeside(record, team, failAt, failure, stored);
            ASSERT_TRUE(failureHappened(failure));
            EXPECT_THROW(raiseKeptFailure(failure), std::bad_alloc);
            EXPECT_EQ(record.early.load(), 0);
            EXPECT_EQ(text.find("optimizing"), std::string::npos) << text;
            EXPECT_EQ(text.find("done!"), std::string::npos) << text;
        }
    }
}
