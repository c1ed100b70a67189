// Step benchmark: time per optimisation step of both programs at 1, 2, 4, 8
// and all threads, what the console text costs per step with standard
// output discarded early, on /dev/null, on a file and on a pipe, the
// straightforward step at one and all threads, and the search steps of the
// same cases for comparison. Prints a summary after the runs; never fails on
// time.
//
// Cases: the plane (step_bench_plane.cpp); a 64^3 solid from the 64 x 64
// brick, rockmoss and stone exemplars (x, y, z) with the matches of one
// search step over random exemplar colours; a 128^3 solid from the 128 x 128
// ones whose matches are pieced together from exemplar patches instead,
// since one search of it takes longer than every other run here together.
#include "solidweave.h"
#include "step_bench.h"

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <streambuf>
#include <string>

// ---- console sinks and threads -------------------------------------------

namespace {

// A stream buffer that accepts and drops everything.
class DiscardBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

DiscardBuffer discardBuffer;

std::string sinkFilePath() { return "/tmp/weave_step_bench_" + std::to_string(getpid()) + ".txt"; }

} // namespace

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

static int allThreads = 1;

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

// ---- solid cases ----------------------------------------------------------

namespace {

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

void optimizeSolid(benchmark::State& state, SolidCase* c, int threads, ConsoleSink sink, OptimizeMethod method)
{
    timeStep(state, threads, sink, static_cast<long long>(c->volume.voxels.size()), [c, method] {
        solidOptimizeStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->red, c->green, c->blue, method);
    });
}

void searchSolid(benchmark::State& state, SolidCase* c, int threads)
{
    timeStep(state, threads, ConsoleSink::devnull, static_cast<long long>(c->volume.voxels.size()), [c] {
        solidSearchStep(c->volume, c->sets[0], c->sets[1], c->sets[2], c->search[0], c->search[1], c->search[2]);
    });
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

std::string threadsSuffix(int threads) { return "/threads:" + std::to_string(threads); }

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

    std::printf("\nlean step against the straightforward one, ms per step (speedup)\n");
    for (const std::string& name : names)
        for (int t : {1, allThreads}) {
            const double lean = r.find("Optimize/" + name + threadsSuffix(t));
            const double reference = r.find("Reference/" + name + threadsSuffix(t));
            if (lean >= 0 && reference >= 0)
                std::printf("%-10s %2d threads %10.1f %10.1f (%4.1fx)\n", name.c_str(), t, lean, reference,
                            reference / lean);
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
        const bool big = c->volume.side > 64;
        for (int threads : scalingThreadCounts()) {
            auto* b = benchmark::RegisterBenchmark(("Optimize/" + c->name + threadsSuffix(threads)).c_str(),
                                                   optimizeSolid, c, threads, ConsoleSink::devnull,
                                                   OptimizeMethod::lean);
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (big)
                b->Iterations(threads < 4 ? 1 : 3);
            else
                b->MinTime(2.0);
        }
        for (int threads : {1, allThreads})
            for (ConsoleSink sink : {ConsoleSink::discard, ConsoleSink::file, ConsoleSink::pipe}) {
                auto* b = benchmark::RegisterBenchmark(
                    ("Console/" + c->name + "/" + sinkName(sink) + threadsSuffix(threads)).c_str(), optimizeSolid, c,
                    threads, sink, OptimizeMethod::lean);
                b->Unit(benchmark::kMillisecond)->UseRealTime();
                if (big)
                    b->Iterations(threads < 4 ? 1 : 3);
                else
                    b->MinTime(2.0);
            }
        if (!big)
            for (int threads : {1, allThreads})
                benchmark::RegisterBenchmark(("Reference/" + c->name + threadsSuffix(threads)).c_str(), optimizeSolid,
                                             c, threads, ConsoleSink::devnull, OptimizeMethod::reference)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MinTime(2.0);
        if (!big)
            for (int threads : {1, allThreads})
                benchmark::RegisterBenchmark(("Search/" + c->name + threadsSuffix(threads)).c_str(), searchSolid, c,
                                             threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Iterations(1);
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
