// Shared by the step benchmark's files: where standard output goes while a
// step runs, the thread counts, and the registration of the plane cases
// (kept in their own file because the two programs' headers cannot be
// included together).
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// Where the steps' console text goes while a benchmark runs:
//   discard  std::cout writes into a buffer that drops everything, so the
//            text is formatted and inserted but never reaches stdio;
//   devnull  standard output is /dev/null;
//   file     standard output is a regular file (truncated per run);
//   pipe     standard output is a pipe read by `cat > /dev/null`, a
//            consumer like a terminal that has to keep up.
enum class ConsoleSink { discard, devnull, file, pipe };

const char* sinkName(ConsoleSink sink);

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

// Thread counts the scaling benchmarks run at: 1, 2, 4, 8 and all threads.
std::vector<int> scalingThreadCounts();

// Plane cases (step_bench_plane.cpp): loads brick_128, makes a 256 x 256
// output of random exemplar colours, runs one search step on it and
// registers the optimisation step (scaling and console sinks) and the search
// step. Returns false when the exemplar cannot be loaded.
bool registerPlaneBenchmarks();

// omp_set_num_threads for the steps, and back to all threads.
void setStepThreads(int threads);
void restoreStepThreads();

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
