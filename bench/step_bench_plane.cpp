// Plane cases of the step benchmark: a 256 x 256 output grown from the
// 128 x 128 brick exemplar, with the matches of one search step over
// random exemplar colours (a first iteration at the finest level).
#include "sheetweave.h"
#include "step_bench.h"

#include <memory>
#include <random>
#include <string>

namespace {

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
void optimizePlane(benchmark::State& state, PlaneCase* c, int threads, ConsoleSink sink, OptimizeMethod method)
{
    timeStep(state, threads, sink, static_cast<long long>(c->output.texels.size()),
             [c, method] { planeOptimizeStep(c->output, c->set, c->red, c->green, c->blue, method); });
}

// Searching rewrites the matches from unchanged colours: the same work again.
void searchPlane(benchmark::State& state, PlaneCase* c, int threads)
{
    timeStep(state, threads, ConsoleSink::devnull, static_cast<long long>(c->output.texels.size()),
             [c] { planeSearchStep(c->output, c->set, c->search); });
}

} // namespace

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

    for (int threads : scalingThreadCounts())
        benchmark::RegisterBenchmark(("Optimize/plane256/threads:" + std::to_string(threads)).c_str(), optimizePlane,
                                     c.get(), threads, ConsoleSink::devnull, OptimizeMethod::lean)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.3);
    for (int threads : {1, scalingThreadCounts().back()})
        for (ConsoleSink sink : {ConsoleSink::discard, ConsoleSink::file, ConsoleSink::pipe})
            benchmark::RegisterBenchmark(
                ("Console/plane256/" + std::string(sinkName(sink)) + "/threads:" + std::to_string(threads)).c_str(),
                optimizePlane, c.get(), threads, sink, OptimizeMethod::lean)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(0.3);
    for (int threads : {1, scalingThreadCounts().back()})
        benchmark::RegisterBenchmark(("Reference/plane256/threads:" + std::to_string(threads)).c_str(),
                                     optimizePlane, c.get(), threads, ConsoleSink::devnull, OptimizeMethod::reference)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.3);
    for (int threads : {1, scalingThreadCounts().back()})
        benchmark::RegisterBenchmark(("Search/plane256/threads:" + std::to_string(threads)).c_str(), searchPlane,
                                     c.get(), threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.3);
    return true;
}
