// Search kernel benchmark: queries per second of the reference scan, of
// the fast search with its bound pass over every block ("flat", the pass
// before the tree) and of the fast search walking its tree ("tree"), on the
// bundled exemplars, for windows of a first iteration (an output of random
// exemplar colours, no first guesses) and of a converged one (an output
// pieced together from exemplar patches, each window's previous match as
// its first guess, as the programs pass it; the tree reads its entries
// from the exemplar level, as solidweave does). Rows of windows are matched in
// one batch each, shared among the threads like the programs' search steps.
// The solid cases ("solid-x" and so on) take their windows from a real
// synthesis instead: 64^3 from the 128 x 128 rockmoss, stone and brick
// exemplars (x, y, z), seed 1, at the finest level, 32 rows of 64 voxels
// spread over the volume (each its own y and z): first, the windows its first search step reads
// (no first guesses); converged, those of its third, with the second's
// matches as first guesses.
// Also the projection alone ("Project/solid-x/avx512/rows" and so on):
// each kernel the CPU runs projecting the converged windows of the solid
// cases onto their basis, one thread, one window per call ("single") or a
// row of 64 per call ("rows", as the search does it).
// Prints the speedups, their geometric means and the blocks of 8 entries
// the bound pass visits per query after the runs (also with the nearest
// entry as first guess); never fails on time, only when the methods
// disagree.
#include "solidweave.h"
#include "window_search.h"
#include "window_search_kernels.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kOutputWidth = 64;
constexpr int32_t kOutputHeight = 32;
// Side of the solid cases: a row of voxels is a row of windows.
constexpr int32_t kSolidSide = kOutputWidth;

struct BenchCase {
    std::string name;         // exemplar file stem
    PlaneGrid<Color3> level;  // the exemplar level of the set
    NeighborhoodSet set;
    SearchIndex reference;
    SearchIndex flat;
    SearchIndex fast;
    double buildSeconds = 0.0;
    std::vector<Neighborhood> firstWindows;      // row-major, kOutputWidth per row
    std::vector<Neighborhood> convergedWindows;
    std::vector<int32_t> convergedHints;  // the reference's matches
};

std::vector<Neighborhood> windowsOf(const PlaneGrid<Color3>& output)
{
    std::vector<Neighborhood> windows;
    for (int32_t y = 0; y < output.height; ++y)
        for (int32_t x = 0; x < output.width; ++x)
            windows.push_back(extractWindow(output, x, y));
    return windows;
}

// Every texel an independent random texel of the exemplar, as an output
// starts its first iteration at the finest level.
PlaneGrid<Color3> randomOutput(const PlaneGrid<Color3>& exemplar, std::mt19937& rng)
{
    PlaneGrid<Color3> output;
    initGrid(output, kOutputWidth, kOutputHeight, Color3{});
    std::uniform_int_distribution<size_t> pick(0, exemplar.texels.size() - 1);
    for (Color3& c : output.texels)
        c = exemplar.texels[pick(rng)];
    return output;
}

// Square patches of 12 to 24 texels copied from random exemplar positions:
// most windows equal an exemplar window, those across seams do not, like an
// output after a few iterations.
PlaneGrid<Color3> patchworkOutput(const PlaneGrid<Color3>& exemplar, std::mt19937& rng)
{
    PlaneGrid<Color3> output;
    initGrid(output, kOutputWidth, kOutputHeight, Color3{});
    std::uniform_int_distribution<int32_t> side(12, 24);
    for (int32_t y0 = 0; y0 < output.height;) {
        const int32_t h = side(rng);
        for (int32_t x0 = 0; x0 < output.width;) {
            const int32_t w = side(rng);
            std::uniform_int_distribution<int32_t> sx(0, exemplar.width - w), sy(0, exemplar.height - h);
            const int32_t ex = sx(rng), ey = sy(rng);
            for (int32_t y = y0; y < std::min(output.height, y0 + h); ++y)
                for (int32_t x = x0; x < std::min(output.width, x0 + w); ++x)
                    output.texels[x + static_cast<size_t>(output.width) * y] =
                        exemplar.texels[(ex + x - x0) + static_cast<size_t>(exemplar.width) * (ey + y - y0)];
            x0 += w;
        }
        y0 += h;
    }
    return output;
}

// Each case is allocated once and never moves: its indexes point at its set.
std::vector<std::unique_ptr<BenchCase>>& cases()
{
    static std::vector<std::unique_ptr<BenchCase>> all;
    return all;
}

// A new case of the exemplar's window set, with its indices for the plain
// scan, the tree walk (timed) and the pass over every block.
BenchCase& addCase(std::string name, const PlaneGrid<Color3>& exemplar)
{
    cases().push_back(std::make_unique<BenchCase>());
    BenchCase& c = *cases().back();
    c.name = std::move(name);
    c.level = exemplar;
    c.set = buildNeighborhoodSet(c.level);
    c.reference = buildSearchIndex(c.set, SearchMethod::reference);
    const auto start = std::chrono::steady_clock::now();
    c.fast = buildSearchIndex(c.set, SearchMethod::fast);
    c.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.flat = c.fast;
    c.flat.walkTree = false;
    // The tree's exact distances read the level, as solidweave's do.
    readEntriesFromLevel(c.fast, c.level);
    return c;
}

void loadCases()
{
    const char* names[] = {"brick_128", "grass_128", "rockmoss_128", "stone_128", "brick_64", "rockmoss_64", "stone_64"};
    std::mt19937 rng(7);
    for (const char* name : names) {
        PlaneGrid<Color3> exemplar;
        const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/" + name + ".png";
        if (loadExemplar(path.c_str(), exemplar) != 0) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            continue;
        }
        BenchCase& c = addCase(name, exemplar);
        c.firstWindows = windowsOf(randomOutput(exemplar, rng));
        c.convergedWindows = windowsOf(patchworkOutput(exemplar, rng));
        for (const Neighborhood& w : c.convergedWindows)
            c.convergedHints.push_back(findBestMatchReference(c.set, w).index);
    }
}

// The sampled rows' windows of axis a of a finest-level volume, and their
// current matches.
void sampleSolidRows(const VolumeGrid& volume, int axis, std::vector<Neighborhood>& windows,
                     std::vector<int32_t>& matches)
{
    const int32_t n = volume.side;
    for (int32_t row = 0; row < kOutputHeight; ++row) {
        const int32_t y = row * 23 % n, z = row * n / kOutputHeight;
        for (int32_t x = 0; x < n; ++x) {
            windows.push_back(axis == 0   ? extractSliceWindowX(volume, x, y, z)
                              : axis == 1 ? extractSliceWindowY(volume, x, y, z)
                                          : extractSliceWindowZ(volume, x, y, z));
            matches.push_back(volume.voxels[voxelIndex(n, x, y, z)].match[axis].index);
        }
    }
}

void loadSolidCases()
{
    const char* names[3] = {"rockmoss_128", "stone_128", "brick_128"};
    PlaneGrid<Color3> exemplars[3];
    for (int a = 0; a < 3; ++a) {
        const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/" + names[a] + ".png";
        if (loadExemplar(path.c_str(), exemplars[a]) != 0) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            return;
        }
    }
    // The synthesis's step lines go nowhere.
    std::ostringstream discard;
    std::streambuf* saved = std::cout.rdbuf(discard.rdbuf());
    const int32_t upsampled[3] = {3, 3, 0}, converged[3] = {3, 3, 2};
    const VolumeGrid first = synthesizeSolid(exemplars, kSolidSide, 1, upsampled);
    const VolumeGrid later = synthesizeSolid(exemplars, kSolidSide, 1, converged);
    std::cout.rdbuf(saved);
    const char* axes[3] = {"solid-x", "solid-y", "solid-z"};
    for (int a = 0; a < 3; ++a) {
        BenchCase& c = addCase(axes[a], exemplars[a]);
        std::vector<int32_t> none;
        sampleSolidRows(first, a, c.firstWindows, none);
        sampleSolidRows(later, a, c.convergedWindows, c.convergedHints);
    }
}

const char* const kMethods[] = {"reference", "flat", "tree"};

const SearchIndex& indexOf(const BenchCase& c, int method)
{
    return method == 0 ? c.reference : (method == 1 ? c.flat : c.fast);
}

// One search step over all rows of windows, with `threads` threads; hints
// may be null. Adds the search's work to counts when given.
void searchRows(const SearchIndex& index, const std::vector<Neighborhood>& windows, const int32_t* hints,
                std::vector<WindowMatch>& results, int threads, SearchCounts* counts = nullptr)
{
    const int32_t rows = static_cast<int32_t>(windows.size()) / kOutputWidth;
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (int32_t y = 0; y < rows; ++y) {
        const size_t begin = static_cast<size_t>(y) * kOutputWidth;
        SearchCounts rowCounts;
        findBestMatches(index, &windows[begin], kOutputWidth, hints ? hints + begin : nullptr, &results[begin],
                        &rowCounts);
        if (counts) {
#pragma omp critical
            {
                counts->queries += rowCounts.queries;
                counts->blocks += rowCounts.blocks;
            }
        }
    }
}

void runSearch(benchmark::State& state, const BenchCase* c, bool converged, int method, int threads)
{
    const std::vector<Neighborhood>& windows = converged ? c->convergedWindows : c->firstWindows;
    const int32_t* hints = converged ? c->convergedHints.data() : nullptr;
    std::vector<WindowMatch> results(windows.size());
    for (auto _ : state) {
        searchRows(indexOf(*c, method), windows, hints, results, threads);
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(windows.size()));
}

const char* const kProjectionKernels[] = {"plain", "avx2", "avx512"};

// One window at a time, or (batched) a row of windows in one call, as the
// search projects them.
void runProjection(benchmark::State& state, const BenchCase* c, ProjectionKernel kernel, bool batched)
{
    const std::vector<Neighborhood>& windows = c->convergedWindows;
    std::vector<WindowCoords> outs(windows.size());
    std::vector<const Neighborhood*> from(windows.size());
    std::vector<WindowCoords*> into(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        from[i] = &windows[i];
        into[i] = &outs[i];
    }
    for (auto _ : state) {
        if (batched) {
            for (size_t row = 0; row < windows.size(); row += kSolidSide)
                projectWindowsWith(kernel, c->fast, &from[row], kSolidSide, &into[row]);
        } else {
            for (size_t i = 0; i < windows.size(); ++i)
                projectWindowWith(kernel, c->fast, windows[i], outs[i]);
        }
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(windows.size()));
}

// Queries whose index or distance bits differ between the reference and
// either fast pass; the blocks per query each fast pass visited, and
// (blocksPerQuery[2]) the tree's with the nearest entry itself as first
// guess: the least any first guess could leave.
int64_t countMismatches(const BenchCase& c, bool converged, double blocksPerQuery[3])
{
    const std::vector<Neighborhood>& windows = converged ? c.convergedWindows : c.firstWindows;
    const int32_t* hints = converged ? c.convergedHints.data() : nullptr;
    std::vector<WindowMatch> a(windows.size()), b(windows.size());
    searchRows(c.reference, windows, nullptr, a, omp_get_max_threads());
    int64_t mismatches = 0;
    for (int method = 1; method <= 2; ++method) {
        SearchCounts counts;
        searchRows(indexOf(c, method), windows, hints, b, omp_get_max_threads(), &counts);
        blocksPerQuery[method - 1] = counts.queries ? static_cast<double>(counts.blocks) / counts.queries : 0.0;
        for (size_t i = 0; i < windows.size(); ++i)
            if (a[i].index != b[i].index || std::memcmp(&a[i].distance, &b[i].distance, sizeof(double)) != 0)
                ++mismatches;
    }
    std::vector<int32_t> nearest(windows.size());
    for (size_t i = 0; i < windows.size(); ++i)
        nearest[i] = a[i].index;
    SearchCounts counts;
    searchRows(c.fast, windows, nearest.data(), b, omp_get_max_threads(), &counts);
    blocksPerQuery[2] = counts.queries ? static_cast<double>(counts.blocks) / counts.queries : 0.0;
    for (size_t i = 0; i < windows.size(); ++i)
        if (a[i].index != b[i].index || std::memcmp(&a[i].distance, &b[i].distance, sizeof(double)) != 0)
            ++mismatches;
    return mismatches;
}

// Keeps each run's queries per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that logs stay plain text.
    SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/min_time"));
            if (it != run.counters.end())
                rate[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string runName(const BenchCase& c, const char* kind, const char* method, int threads)
{
    return std::string("Search/") + c.name + "/" + kind + "/" + method + "/threads:" + std::to_string(threads);
}

}  // namespace

int main(int argc, char** argv)
{
    loadCases();
    loadSolidCases();
    if (cases().empty()) {
        std::fprintf(stderr, "no exemplar could be loaded from %s: nothing to measure\n", WEAVE_EXAMPLES_DIR);
        return 1;
    }
    const int allThreads = omp_get_max_threads();
    const int threadCounts[] = {1, allThreads};
    const char* kinds[] = {"first", "converged"};
    for (const auto& owned : cases())
        for (int converged = 0; converged < 2; ++converged)
            for (int threads : threadCounts)
                for (int method = 0; method < 3; ++method)
                    benchmark::RegisterBenchmark(runName(*owned, kinds[converged], kMethods[method], threads).c_str(),
                                                 runSearch, owned.get(), converged != 0, method, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime()
                        ->MinTime(0.2);
    for (const auto& owned : cases()) {
        if (owned->name.rfind("solid-", 0) != 0)
            continue;
        for (int k = 0; k < 3; ++k) {
            const ProjectionKernel kernel = static_cast<ProjectionKernel>(k);
            if (!projectionKernelRuns(kernel))
                continue;
            for (bool batched : {false, true})
                benchmark::RegisterBenchmark(("Project/" + owned->name + "/" + kProjectionKernels[k] +
                                              (batched ? "/rows" : "/single"))
                                                 .c_str(),
                                             runProjection, owned.get(), kernel, batched)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.2);
        }
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Speedup of method over base for one case, kind and thread count, or
    // 0 when either was not run (a benchmark filter).
    auto speedup = [&](const BenchCase& c, int converged, int threads, int method, int base) {
        const auto a = reporter.rate.find(runName(c, kinds[converged], kMethods[method], threads));
        const auto b = reporter.rate.find(runName(c, kinds[converged], kMethods[base], threads));
        return a == reporter.rate.end() || b == reporter.rate.end() ? 0.0 : a->second / b->second;
    };
    int64_t totalMismatches = 0;
    std::printf("\n%-13s %7s %8s | %-31s | %-31s | %s\n", "", "", "", "tree / flat (speedup)",
                "tree / reference (speedup)", "blocks visited per query (first, conv)");
    std::printf("%-13s %7s %8s | %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s %6s %6s %6s\n", "exemplar",
                "entries", "build ms", "first/1", "first/N", "conv/1", "conv/N", "first/1", "first/N", "conv/1",
                "conv/N", "flat", "tree", "best", "flat", "tree", "best");
    std::map<std::string, double> logSum;
    std::map<std::string, int> logCount;
    for (const auto& owned : cases()) {
        const BenchCase& c = *owned;
        double blocks[2][3];
        const int64_t mismatches = countMismatches(c, false, blocks[0]) + countMismatches(c, true, blocks[1]);
        totalMismatches += mismatches;
        std::printf("%-13s %7zu %8.1f |", c.name.c_str(), c.set.size(), 1000.0 * c.buildSeconds);
        for (int base : {1, 0}) {
            for (int converged = 0; converged < 2; ++converged) {
                for (int threads : threadCounts) {
                    const double ratio = speedup(c, converged, threads, 2, base);
                    const std::string column = std::string(kMethods[base]) + kinds[converged] + (threads == 1 ? "/1" : "/N");
                    if (ratio == 0.0) {
                        std::printf(" %7s", "-");
                        continue;
                    }
                    logSum[column] += std::log(ratio);
                    ++logCount[column];
                    std::printf(" %6.1fx", ratio);
                }
            }
            std::printf(" |");
        }
        std::printf(" %6.0f %6.1f %6.1f %6.0f %6.1f %6.1f   mismatches %lld\n", blocks[0][0], blocks[0][1],
                    blocks[0][2], blocks[1][0], blocks[1][1], blocks[1][2], static_cast<long long>(mismatches));
    }
    std::printf("%-13s %7s %8s |", "geomean", "", "");
    for (const char* base : {"flat", "reference"}) {
        for (const char* kind : kinds)
            for (const char* t : {"/1", "/N"}) {
                const std::string column = std::string(base) + kind + t;
                if (logCount[column])
                    std::printf(" %6.1fx", std::exp(logSum[column] / logCount[column]));
                else
                    std::printf(" %7s", "-");
            }
        std::printf(" |");
    }
    std::printf("\n(speedup = queries per second of one method over another; /1 one thread, /N %d threads; "
                "%d x %d windows per step; first: no first guesses, conv: the previous matches as first guesses; "
                "best: the tree with the nearest entry as first guess)\n",
                allThreads, kOutputWidth, kOutputHeight);
    return totalMismatches == 0 ? 0 : 1;
}
