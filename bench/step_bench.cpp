// Step benchmark: time per optimisation step of both programs at 1, 2, 4, 8
// and all threads, what the console text costs per step with standard
// output discarded early, on /dev/null, on a file and on a pipe, the
// straightforward step at one and all threads, the search steps of the
// same cases for comparison, and a whole iteration (search and step) with
// the two apart and together in one region, as the programs run them with
// more than one thread. Prints a summary after the runs; never fails on
// time.
//
// Cases: a 256 x 256 plane from the 128 x 128 brick exemplar with the
// matches of one search step over random exemplar colours; a 64^3 solid from the 64 x 64
// brick, rockmoss and stone exemplars (x, y, z) with the matches of one
// search step over random exemplar colours; a 128^3 solid from the 128 x 128
// ones whose matches are pieced together from exemplar patches instead,
// since one search of it takes longer than every other run here together.
#include "sheetweave.h"
#include "solidweave.h"

#include <benchmark/benchmark.h>

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <streambuf>
#include <thread>
#include <string>
#include <vector>

// ---- console sinks and threads -------------------------------------------

namespace {

// Where the steps' console text goes while a benchmark runs:
//   discard  std::cout writes into a buffer that drops everything, so the
//            text is formatted and inserted but never reaches stdio;
//   devnull  standard output is /dev/null;
//   file     standard output is a regular file (truncated per run);
//   pipe     standard output is a pipe read by `cat > /dev/null`, a
//            consumer like a terminal that has to keep up.
enum class ConsoleSink { discard, devnull, file, pipe };

// Redirects standard output (stdio and std::cout) for its lifetime and
// restores it afterwards; the benchmark's own report is written later, to
// the real standard output.
class StdoutRedirect {
public:
    explicit StdoutRedirect(ConsoleSink sink);
    ~StdoutRedirect();
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    ConsoleSink sink_;
    int savedFd_ = -1;
    void* pipe_ = nullptr;  // FILE* of the cat process
    void* savedBuf_ = nullptr;  // std::streambuf* of std::cout
};

// A stream buffer that accepts and drops everything.
class DiscardBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

DiscardBuffer discardBuffer;

std::string sinkFilePath() { return "/tmp/weave_step_bench_" + std::to_string(getpid()) + ".txt"; }

const char* sinkName(ConsoleSink sink)
{
    switch (sink) {
    case ConsoleSink::discard: return "discard";
    case ConsoleSink::devnull: return "devnull";
    case ConsoleSink::file: return "file";
    case ConsoleSink::pipe: return "pipe";
    }
    return "?";
}

StdoutRedirect::StdoutRedirect(ConsoleSink sink) : sink_(sink)
{
    std::cout.flush();
    std::fflush(stdout);
    if (sink == ConsoleSink::discard) {
        savedBuf_ = std::cout.rdbuf(&discardBuffer);
        return;
    }
    int fd = -1;
    if (sink == ConsoleSink::devnull)
        fd = open("/dev/null", O_WRONLY);
    else if (sink == ConsoleSink::file)
        fd = open(sinkFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else {
        FILE* p = popen("cat > /dev/null", "w");
        pipe_ = p;
        fd = p ? dup(fileno(p)) : -1;
    }
    if (fd < 0) {
        std::fprintf(stderr, "cannot open the %s sink\n", sinkName(sink));
        std::exit(2);
    }
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutRedirect::~StdoutRedirect()
{
    std::cout.flush();
    std::fflush(stdout);
    if (sink_ == ConsoleSink::discard) {
        std::cout.rdbuf(static_cast<std::streambuf*>(savedBuf_));
        return;
    }
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    if (pipe_)
        pclose(static_cast<FILE*>(pipe_));
    if (sink_ == ConsoleSink::file)
        unlink(sinkFilePath().c_str());
}

int allThreads = 1;

std::vector<int> scalingThreadCounts()
{
    std::vector<int> counts;
    for (int t : {1, 2, 4, 8})
        if (t < allThreads)
            counts.push_back(t);
    counts.push_back(allThreads);
    return counts;
}

void setStepThreads(int threads) { omp_set_num_threads(threads); }
void restoreStepThreads() { omp_set_num_threads(allThreads); }

// Runs one step `body` per benchmark iteration with `threads` OpenMP threads
// and standard output on `sink`; counts `elements` items per step.
template <typename Body>
void timeStep(benchmark::State& state, int threads, ConsoleSink sink, long long elements, Body body)
{
    setStepThreads(threads);
    {
        StdoutRedirect redirect(sink);
        for (auto _ : state)
            body();
    }
    restoreStepThreads();
    state.SetItemsProcessed(state.iterations() * elements);
}

// How the runs of a case are timed: for at least minSeconds each, or, with
// minSeconds 0 (steps of seconds), a fixed count of iterations, fewer at
// low thread counts. Search steps of solids are timed once.
struct CaseTiming {
    double minSeconds;
    bool searchOnce;
};

benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b, CaseTiming timing, int threads)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (timing.minSeconds > 0)
        b->MinTime(timing.minSeconds);
    else
        b->Iterations(threads < 4 ? 1 : 3);
    return b;
}

std::string threadsSuffix(int threads) { return "/threads:" + std::to_string(threads); }

// Registers the runs of one case under `name`: the optimisation step at
// every scaling thread count, with each console sink and the
// straightforward method at one and all threads, and (when withSearch) the
// search step at one and all threads. optimizeStep and searchStep are
// overloaded for every kind of case.
template <typename Case>
void registerCase(const std::string& name, Case* c, CaseTiming timing, bool withSearch)
{
    auto optimize = [c](int threads, ConsoleSink sink, OptimizeMethod method) {
        return [c, threads, sink, method](benchmark::State& state) { optimizeStep(state, c, threads, sink, method); };
    };
    for (int threads : scalingThreadCounts())
        timed(benchmark::RegisterBenchmark(("Optimize/" + name + threadsSuffix(threads)).c_str(),
                                           optimize(threads, ConsoleSink::devnull, OptimizeMethod::lean)),
              timing, threads);
    for (int threads : {1, allThreads})
        for (ConsoleSink sink : {ConsoleSink::discard, ConsoleSink::file, ConsoleSink::pipe})
            timed(benchmark::RegisterBenchmark(
                      ("Console/" + name + "/" + sinkName(sink) + threadsSuffix(threads)).c_str(),
                      optimize(threads, sink, OptimizeMethod::lean)),
                  timing, threads);
    if (!withSearch)
        return;
    for (int threads : {1, allThreads})
        timed(benchmark::RegisterBenchmark(("Reference/" + name + threadsSuffix(threads)).c_str(),
                                           optimize(threads, ConsoleSink::devnull, OptimizeMethod::reference)),
              timing, threads);
    for (int threads : {1, allThreads})
        for (bool together : {false, true}) {
            auto* b = benchmark::RegisterBenchmark(
                ("Iteration/" + name + (together ? "/together" : "/apart") + threadsSuffix(threads)).c_str(),
                [c, threads, together](benchmark::State& state) { iterationStep(state, c, threads, together); });
            if (timing.searchOnce)
                b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(threads < 4 ? 1 : 3);
            else
                timed(b, timing, threads);
        }
    for (int threads : {1, allThreads}) {
        auto* b = benchmark::RegisterBenchmark(("Search/" + name + threadsSuffix(threads)).c_str(),
                                               [c, threads](benchmark::State& state) { searchStep(state, c, threads); });
        if (timing.searchOnce)
            b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        else
            timed(b, timing, threads);
    }
}

// ---- the ordered pass on its own -------------------------------------------

// What bounds the lean step at many threads: one thread weighs every
// element in order (Pass), while the others gather the proposals (Gather).
// Both are timed on one thread over kPassElements elements from the middle
// of a case, the pass over proposals gathered beforehand, so that the two
// figures per element show which side limits the step.
constexpr int32_t kPassElements = 4096;

std::vector<std::string> passNames;

// Elements gathered by another thread at a time in the PassFresh runs.
constexpr int32_t kFreshElements = 128;

// The ordered pass (ordered_proposals.h) over elements [from, from + count)
// of store, from empty counts, asking for each next element's lines ahead
// when prefetch is set; returns the counts it ends with.
RunningCounts passOver(const GatheredStore& store, int32_t from, int32_t count, const ExemplarFrequencies& frequencies,
                       double penaltyFactor, bool prefetch)
{
    PassCounts pass;
    BinExcess excess;
    computeBinExcess(pass.now, frequencies, excess);
    for (int32_t e = from; e < from + count; ++e) {
        if (prefetch && e + 1 < from + count)
            prefetchGathered(store.elements[e + 1]);
        ExcessAhead& following = pass.ahead[1 - pass.next];
        if (e == from)
            excessAhead(pass.now, frequencies, following);
        const Color3 c = e == from ? weighGathered(store.elements[e], excess, penaltyFactor)
                                   : weighGathered(store.elements[e], pass.ahead[pass.next], pass.last, penaltyFactor,
                                                   pass.now, frequencies, following);
        pass.last = proposalBins(c);
        addBins(pass.now, pass.last);
        pass.next = 1 - pass.next;
    }
    return pass.now;
}

template <typename Gather>
void registerPassCase(const std::string& name, int64_t total, int32_t maxProposals, double penaltyFactor,
                      const ExemplarFrequencies* frequencies, Gather gather)
{
    passNames.push_back(name);
    const int64_t first = std::max<int64_t>(0, total / 2 - kPassElements / 2);
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kPassElements, total - first));
    auto store = std::make_shared<GatheredStore>(count, maxProposals);
    auto index = std::make_shared<TripleIndex>();
    benchmark::RegisterBenchmark(("Gather/" + name).c_str(), [=](benchmark::State& state) {
        for (auto _ : state)
            for (int32_t e = 0; e < count; ++e)
                gather(first + e, store->elements[e], *index);
        state.SetItemsProcessed(state.iterations() * count);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3);
    benchmark::RegisterBenchmark(("Pass/" + name).c_str(), [=](benchmark::State& state) {
        for (int32_t e = 0; e < count; ++e)
            gather(first + e, store->elements[e], *index);
        for (auto _ : state)
            benchmark::DoNotOptimize(passOver(*store, 0, count, *frequencies, penaltyFactor, true));
        state.SetItemsProcessed(state.iterations() * count);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3);
    // As in the step: the elements come from another core's cache, 128 at a
    // time (a gathering thread's share of the ring), with and without the
    // pass asking for the next element's lines ahead.
    for (bool prefetch : {false, true}) {
        auto fresh = std::make_shared<GatheredStore>(kFreshElements, maxProposals);
        benchmark::RegisterBenchmark(
            ("PassFresh/" + name + (prefetch ? "/prefetch" : "/plain")).c_str(), [=](benchmark::State& state) {
                for (auto _ : state) {
                    double seconds = 0;
                    for (int32_t r = 0; r + kFreshElements <= count; r += kFreshElements) {
                        const int cpu = sched_getcpu();
                        std::thread gathering([&] {
                            cpu_set_t others;
                            CPU_ZERO(&others);
                            for (int c = 0; c < CPU_SETSIZE && c < 1024; ++c)
                                if (c != cpu)
                                    CPU_SET(c, &others);
                            pthread_setaffinity_np(pthread_self(), sizeof others, &others);
                            TripleIndex own;
                            for (int32_t e = 0; e < kFreshElements; ++e)
                                gather(first + r + e, fresh->elements[e], own);
                        });
                        gathering.join();
                        const auto t0 = std::chrono::steady_clock::now();
                        benchmark::DoNotOptimize(
                            passOver(*fresh, 0, kFreshElements, *frequencies, penaltyFactor, prefetch));
                        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    }
                    state.SetIterationTime(seconds);
                }
                state.SetItemsProcessed(state.iterations() * (count / kFreshElements * kFreshElements));
            })->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.3);
    }
    benchmark::RegisterBenchmark(("PassPlain/" + name).c_str(), [=](benchmark::State& state) {
        for (int32_t e = 0; e < count; ++e)
            gather(first + e, store->elements[e], *index);
        for (auto _ : state) {
            RunningCounts now;
            for (int32_t e = 0; e < count; ++e) {
                const Color3 c = weighGatheredPlain(store->elements[e], now, *frequencies, penaltyFactor);
                addColor(now, c);
            }
            benchmark::DoNotOptimize(now);
        }
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3);
}

// ---- plane cases -----------------------------------------------------------

struct PlaneCase {
    PlaneGrid<SynthTexel> exemplar;
    NeighborhoodSet set;
    SearchIndex search;
    ColorHistogram red, green, blue;
    PlaneGrid<SynthTexel> output;
};

constexpr int32_t kPlaneSide = 256;

// The step reads matches and writes colours only, so every run of it does
// the same work on the same matches.
void optimizeStep(benchmark::State& state, PlaneCase* c, int threads, ConsoleSink sink, OptimizeMethod method)
{
    timeStep(state, threads, sink, static_cast<long long>(c->output.texels.size()),
             [c, method] { planeOptimizeStep(c->output, c->set, c->red, c->green, c->blue, method); });
}

// Searching rewrites the matches from unchanged colours: the same work again.
void searchStep(benchmark::State& state, PlaneCase* c, int threads)
{
    timeStep(state, threads, ConsoleSink::devnull, static_cast<long long>(c->output.texels.size()),
             [c] { planeSearchStep(c->output, c->set, c->search); });
}

// A search step and an optimisation step, one after the other or in one
// region (the programs' iteration with more than one thread), each run from
// the same matches and colours (restored outside the timing).
void iterationStep(benchmark::State& state, PlaneCase* c, int threads, bool together)
{
    const PlaneGrid<SynthTexel> start = c->output;
    setStepThreads(threads);
    {
        StdoutRedirect redirect(ConsoleSink::devnull);
        for (auto _ : state) {
            if (together) {
                planeSearchAndOptimize(c->output, c->set, c->search, c->red, c->green, c->blue);
            } else {
                planeSearchStep(c->output, c->set, c->search);
                planeOptimizeStep(c->output, c->set, c->red, c->green, c->blue);
            }
            state.PauseTiming();
            c->output = start;
            state.ResumeTiming();
        }
    }
    restoreStepThreads();
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(c->output.texels.size()));
}

// Loads brick_128, makes a 256 x 256 output of random exemplar colours, runs
// one search step on it and registers the plane's runs. Returns false when
// the exemplar cannot be loaded.
bool registerPlaneBenchmarks()
{
    static std::unique_ptr<PlaneCase> c = std::make_unique<PlaneCase>();
    const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/brick_128.png";
    if (loadExemplar(path.c_str(), c->exemplar) != 0)
        return false;
    c->set = buildNeighborhoodSet(c->exemplar);
    c->search = buildSearchIndex(c->set, SearchMethod::fast);
    buildHistograms(c->exemplar, c->red, c->green, c->blue);
    initGrid(c->output, kPlaneSide, kPlaneSide, defaultTexel);
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> pick(0, c->exemplar.texels.size() - 1);
    for (SynthTexel& t : c->output.texels)
        t.color = c->exemplar.texels[pick(rng)].color;
    {
        StdoutRedirect quiet(ConsoleSink::devnull);
        planeSearchStep(c->output, c->set, c->search);
    }

    registerCase("plane256", c.get(), CaseTiming{0.3, false}, true);

    static std::vector<double> baseWeights;
    static ExemplarFrequencies frequencies;
    for (const SynthTexel& t : c->output.texels)
        baseWeights.push_back(baseWeight(t.distance));
    const ColorHistogram* exemplar[3] = {&c->red, &c->green, &c->blue};
    frequencies = exemplarFrequencies(exemplar);
    PlaneCase* p = c.get();
    registerPassCase("plane256", static_cast<int64_t>(p->output.texels.size()), kWindowSize, kPlanePenaltyFactor,
                     &frequencies, [p](int64_t i, GatheredElement& element, TripleIndex& index) {
                         gatherTexelProposals(p->output, p->set, baseWeights.data(),
                                              static_cast<int32_t>(i % p->output.width),
                                              static_cast<int32_t>(i / p->output.width), element, index);
                     });
    return true;
}

// ---- solid cases ----------------------------------------------------------

struct SolidCase {
    std::string name;
    PlaneGrid<Color3> exemplars[3];
    NeighborhoodSet sets[3];
    SearchIndex search[3];
    ColorHistogram red, green, blue;
    VolumeGrid volume;
};

// Matches as a few iterations leave them: the volume is cut into 16^3
// blocks, and in each block every slice window of axis a matches the
// exemplar window at its slice coordinates shifted by the block's offset,
// so neighbouring voxels propose from neighbouring entries. Distances are
// spread over [0.2, 4).
void patchworkMatches(SolidCase& c, std::mt19937& rng)
{
    const int32_t n = c.volume.side;
    std::uniform_real_distribution<double> distance(0.2, 4.0);
    std::uniform_int_distribution<int32_t> shift(0, 1 << 20);
    const int32_t blocks = (n + 15) / 16;
    std::vector<int32_t> offsets(static_cast<size_t>(blocks) * blocks * blocks * 6);
    for (int32_t& o : offsets)
        o = shift(rng);
    for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const size_t block = (x / 16) + blocks * ((y / 16) + static_cast<size_t>(blocks) * (z / 16));
                // Slice coordinates (column, row) of each axis, as the
                // slice windows lie.
                const int32_t column[3] = {y, z, x};
                const int32_t row[3] = {z, x, y};
                SynthVoxel& v = c.volume.voxels[voxelIndex(n, x, y, z)];
                for (int a = 0; a < 3; ++a) {
                    const int32_t w = c.exemplars[a].width - 6, h = c.exemplars[a].height - 6;
                    const int32_t ex = (column[a] + offsets[6 * block + 2 * a]) % w;
                    const int32_t ey = (row[a] + offsets[6 * block + 2 * a + 1]) % h;
                    v.match[a].index = ey * w + ex;
                    v.match[a].distance = distance(rng);
                }
            }
}

std::unique_ptr<SolidCase> loadSolidCase(const char* name, int32_t side, const char* suffix, bool search)
{
    auto c = std::make_unique<SolidCase>();
    c->name = name;
    const char* stems[3] = {"brick_", "rockmoss_", "stone_"};
    for (int a = 0; a < 3; ++a) {
        const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/" + stems[a] + suffix + ".png";
        if (loadExemplar(path.c_str(), c->exemplars[a]) != 0) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            return nullptr;
        }
        c->sets[a] = buildNeighborhoodSet(c->exemplars[a]);
        buildHistograms(c->exemplars[a], c->red, c->green, c->blue);
    }
    initVolume(c->volume, side);
    std::srand(5);
    randomInitializeVolume(c->volume, c->exemplars[0], c->exemplars[1], c->exemplars[2]);
    if (search) {
        for (int a = 0; a < 3; ++a)
            c->search[a] = buildSearchIndex(c->sets[a], SearchMethod::fast);
        StdoutRedirect quiet(ConsoleSink::devnull);
        solidSearchStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->search[0], c->search[1], c->search[2]);
    } else {
        std::mt19937 rng(3);
        patchworkMatches(*c, rng);
    }
    return c;
}

void optimizeStep(benchmark::State& state, SolidCase* c, int threads, ConsoleSink sink, OptimizeMethod method)
{
    timeStep(state, threads, sink, static_cast<long long>(c->volume.voxels.size()), [c, method] {
        // The exemplar levels as the program passes them.
        const PlaneGrid<Color3>* levels[3] = {&c->exemplars[0], &c->exemplars[1], &c->exemplars[2]};
        solidOptimizeStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->red, c->green, c->blue, method, levels);
    });
}

void searchStep(benchmark::State& state, SolidCase* c, int threads)
{
    timeStep(state, threads, ConsoleSink::devnull, static_cast<long long>(c->volume.voxels.size()), [c] {
        solidSearchStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->search[0], c->search[1], c->search[2]);
    });
}

void iterationStep(benchmark::State& state, SolidCase* c, int threads, bool together)
{
    const VolumeGrid start = c->volume;
    const PlaneGrid<Color3>* levels[3] = {&c->exemplars[0], &c->exemplars[1], &c->exemplars[2]};
    const NeighborhoodSet* sets[3] = {&c->sets[0], &c->sets[1], &c->sets[2]};
    const SearchIndex* search[3] = {&c->search[0], &c->search[1], &c->search[2]};
    const ColorHistogram* exemplar[3] = {&c->red, &c->green, &c->blue};
    setStepThreads(threads);
    {
        StdoutRedirect redirect(ConsoleSink::devnull);
        for (auto _ : state) {
            if (together) {
                solidSearchAndOptimize(c->volume, sets, search, exemplar, levels);
            } else {
                solidSearchStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->search[0], c->search[1],
                                c->search[2]);
                solidOptimizeStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->red, c->green, c->blue,
                                  kDefaultOptimizeMethod, levels);
            }
            state.PauseTiming();
            c->volume = start;
            state.ResumeTiming();
        }
    }
    restoreStepThreads();
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(c->volume.voxels.size()));
}

// ---- summary --------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}
    std::map<std::string, double> ms;  // real time per step
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/min_time"));
            name = name.substr(0, name.find("/iterations"));
            name = name.substr(0, name.find("/real_time"));
            name = name.substr(0, name.find("/manual_time"));
            ms[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double find(const std::string& name) const
    {
        const auto it = ms.find(name);
        return it == ms.end() ? -1.0 : it->second;
    }
};

void printSummary(const SummaryReporter& r, const std::vector<std::string>& names)
{
    const std::vector<int> counts = scalingThreadCounts();
    std::printf("\noptimisation step, ms per step (speedup over one thread)\n%-10s", "case");
    for (int t : counts)
        std::printf(" %17d", t);
    std::printf("\n");
    for (const std::string& name : names) {
        const double one = r.find("Optimize/" + name + threadsSuffix(1));
        std::printf("%-10s", name.c_str());
        for (int t : counts) {
            const double v = r.find("Optimize/" + name + threadsSuffix(t));
            if (v < 0)
                std::printf(" %17s", "-");
            else
                std::printf(" %9.1f (%4.1fx)", v, one / v);
        }
        std::printf("\n");
    }

    std::printf("\nconsole text, ms per optimisation step and its extra cost over discarding it early\n");
    std::printf("%-10s %-8s %20s %20s\n", "case", "output", "1 thread", (std::to_string(allThreads) + " threads").c_str());
    for (const std::string& name : names) {
        for (ConsoleSink sink : {ConsoleSink::discard, ConsoleSink::devnull, ConsoleSink::file, ConsoleSink::pipe}) {
            std::printf("%-10s %-8s", name.c_str(), sinkName(sink));
            for (int t : {1, allThreads}) {
                const std::string prefix = sink == ConsoleSink::devnull ? "Optimize/" + name
                                                                        : "Console/" + name + "/" + sinkName(sink);
                const double v = r.find(prefix + threadsSuffix(t));
                const double base = r.find("Console/" + name + "/discard" + threadsSuffix(t));
                if (v < 0)
                    std::printf(" %20s", "-");
                else if (sink == ConsoleSink::discard || base < 0)
                    std::printf(" %9.1f %10s", v, "");
                else
                    std::printf(" %9.1f (%+7.1f)", v, v - base);
            }
            std::printf("\n");
        }
    }

    std::printf("\nan iteration, ms: the search step, then the optimisation step after it (apart) or in one\n"
                "region with it (together), and what the step adds to the search either way\n");
    std::printf("%-10s %8s %10s %10s %10s %12s %12s\n", "case", "threads", "search", "apart", "together",
                "step apart", "step beside");
    for (const std::string& name : names)
        for (int t : {1, allThreads}) {
            const double search = r.find("Search/" + name + threadsSuffix(t));
            const double apart = r.find("Iteration/" + name + "/apart" + threadsSuffix(t));
            const double together = r.find("Iteration/" + name + "/together" + threadsSuffix(t));
            if (search >= 0 && apart >= 0 && together >= 0)
                std::printf("%-10s %8d %10.1f %10.1f %10.1f %12.1f %12.1f\n", name.c_str(), t, search, apart,
                            together, apart - search, together - search);
        }

    std::printf("\nlean step against the straightforward one, ms per step (speedup)\n");
    for (const std::string& name : names)
        for (int t : {1, allThreads}) {
            const double lean = r.find("Optimize/" + name + threadsSuffix(t));
            const double reference = r.find("Reference/" + name + threadsSuffix(t));
            if (lean >= 0 && reference >= 0)
                std::printf("%-10s %2d threads %10.1f %10.1f (%4.1fx)\n", name.c_str(), t, lean, reference,
                            reference / lean);
        }

    std::printf("\nordered pass (fast and plain weighing; fast over elements another core has just gathered,\n"
                "without and with the next element's lines asked for ahead) and gathering on one thread,\n"
                "ns per element\n%-10s %10s %10s %10s %10s %10s\n", "case", "pass", "plain", "fresh", "prefetch",
                "gather");
    const double freshElements = kPassElements / kFreshElements * kFreshElements;
    for (const std::string& name : passNames) {
        const double pass = r.find("Pass/" + name), plain = r.find("PassPlain/" + name);
        const double fresh = r.find("PassFresh/" + name + "/plain");
        const double prefetched = r.find("PassFresh/" + name + "/prefetch");
        const double gather = r.find("Gather/" + name);
        if (pass >= 0 && plain >= 0 && gather >= 0 && fresh >= 0 && prefetched >= 0)
            std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %10.1f\n", name.c_str(), pass * 1e3 / kPassElements,
                        plain * 1e3 / kPassElements, fresh * 1e3 / freshElements, prefetched * 1e3 / freshElements,
                        gather * 1e3 / kPassElements);
    }

    std::printf("\nsearch step for comparison, ms per step\n");
    for (const std::string& name : names)
        for (int t : {1, allThreads}) {
            const double v = r.find("Search/" + name + threadsSuffix(t));
            if (v >= 0)
                std::printf("%-10s %2d threads %10.1f\n", name.c_str(), t, v);
        }
}

} // namespace

int main(int argc, char** argv)
{
    allThreads = omp_get_max_threads();
    std::vector<std::string> names;
    if (registerPlaneBenchmarks())
        names.push_back("plane256");
    else
        std::fprintf(stderr, "cannot load brick_128.png: no plane cases\n");

    static std::unique_ptr<SolidCase> solid64 = loadSolidCase("solid64", 64, "64", true);
    static std::unique_ptr<SolidCase> solid128 = loadSolidCase("solid128", 128, "128", false);
    for (SolidCase* c : {solid64.get(), solid128.get()}) {
        if (!c)
            continue;
        names.push_back(c->name);
        // The 128^3 solid's steps take seconds, and it has no search matches.
        const bool big = c->volume.side > 64;
        registerCase(c->name, c, CaseTiming{big ? 0.0 : 2.0, true}, !big);
        auto inputs = std::make_shared<SolidOptimizeInputs>();
        const ColorHistogram* exemplar[3] = {&c->red, &c->green, &c->blue};
        *inputs = SolidOptimizeInputs{
            {&c->sets[0], &c->sets[1], &c->sets[2]}, exemplarFrequencies(exemplar), {}, {}, {}, {}};
        const PlaneGrid<Color3>* levels[3] = {&c->exemplars[0], &c->exemplars[1], &c->exemplars[2]};
        readProposalsFrom(*inputs, levels);
        inputs->baseWeights.resize(3 * c->volume.voxels.size());
        solidBaseWeights(c->volume, ElementRange{0, static_cast<int64_t>(c->volume.voxels.size())},
                         inputs->baseWeights.data());
        registerPassCase(c->name, static_cast<int64_t>(c->volume.voxels.size()), kSolidProposals, kSolidPenaltyFactor,
                         &inputs->exemplar, [c, inputs](int64_t i, GatheredElement& element, TripleIndex& index) {
                             gatherVoxelProposals(c->volume, *inputs, static_cast<size_t>(i), element, index);
                         });
    }

    if (names.empty()) {
        std::fprintf(stderr, "no case could be loaded from %s: nothing to measure\n", WEAVE_EXAMPLES_DIR);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter, names);
    return 0;
}
