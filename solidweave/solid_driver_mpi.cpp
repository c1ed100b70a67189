// The solidweave run across the ranks of an MPI job (built with WEAVE_MPI).
// Every rank reads the command line and the exemplars; every level of the
// volume pyramid is split into z-slabs (volume_slabs_mpi.cpp), each rank
// holding only its own slab with halos; an iteration exchanges halos before
// each step and writes the volume file collectively. Rank 0 speaks and
// reads the answers. The file is the one-thread run's, byte for byte.
#include "solidweave.h"

#include "command_line.h"
#include "console.h"
#include "memory_estimate.h"
#include "run_checks.h"

#include <mpi.h>

#include <cassert>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Ranks {
    int rank = 0;
    int size = 1;
};

// ---- the console: rank 0 speaks and listens --------------------------------

// Swallows what the other ranks would print: the steps' progress and
// timing lines come from rank 0 alone.
class DiscardBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool askIterationCountEverywhere(const Ranks& mpi, int32_t& count)
{
    int answer[2] = {0, count};
    if (mpi.rank == 0)
        answer[0] = askIterationCount(answer[1]);
    MPI_Bcast(answer, 2, MPI_INT, 0, MPI_COMM_WORLD);
    count = answer[1];
    return answer[0] != 0;
}

bool askUpsampleEverywhere(const Ranks& mpi, bool& yes)
{
    int answer[2] = {0, 0};
    if (mpi.rank == 0) {
        bool y = false;
        answer[0] = askUpsample(y);
        answer[1] = y;
    }
    MPI_Bcast(answer, 2, MPI_INT, 0, MPI_COMM_WORLD);
    yes = answer[1] != 0;
    return answer[0] != 0;
}

// ---- the run ---------------------------------------------------------------

struct DistributedRun {
    Ranks mpi;
    SolidRun run;
    SlabSplit split[3];
    std::string path; // settledOutputPath of rank 0's output
    const char* name = nullptr; // the output as the command line names it
    bool lastWriteOk = true;
};

void writeLevel(DistributedRun& d, int level)
{
    const ReplaceOutcome written = writeVolumeFileMpiReporting(d.path.c_str(), d.run.volume[level], d.name);
    d.lastWriteOk = written.ok;
    if (!d.lastWriteOk)
        std::cerr << "warning: could not write the volume file " << d.path << ": " << written.reason << std::endl;
}

void runIteration(DistributedRun& d, int level)
{
    SolidRun& run = d.run;
    VolumeGrid& slab = run.volume[level];
    if (run.mode == SynthesisMode::sharp) {
        sharpIteration(run, level, sharpSlabHook(d.split[level], slab));
        return;
    }
    exchangeColorHalos(d.split[level], slab);
    solidSearchStep(slab, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.search[0][level],
                    run.search[1][level], run.search[2][level]);
    exchangeMatchHalos(d.split[level], slab);
    const PlaneGrid<Color3>* levels[3] = {&run.exemplars[0][level], &run.exemplars[1][level],
                                          &run.exemplars[2][level]};
    solidOptimizeStepMpi(slab, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.red[level],
                         run.green[level], run.blue[level], nullptr, levels);
}

void upsample(DistributedRun& d, int level)
{
    if (d.run.mode == SynthesisMode::sharp) {
        upsampleTriplesSlab(d.split[level], d.run.volume[level], sharpSolidLevel(d.run, level), d.split[level + 1],
                            d.run.volume[level + 1], sharpSolidLevel(d.run, level + 1), borderShift(d.run, level));
        exchangeVoxelHalos(d.split[level + 1], d.run.volume[level + 1]);
    } else {
        upsampleSlab(d.split[level], d.run.volume[level], d.split[level + 1], d.run.volume[level + 1]);
    }
    releaseVolume(d.run.volume[level]);
}

// The level loop of the one-process driver, with the distributed steps and
// the answers of rank 0.
int runLevels(DistributedRun& d, int32_t iterations[3], bool nonInteractive)
{
    const LevelLoopSteps steps{
        [&](int level) { writeLevel(d, level); },
        [&](int level) { runIteration(d, level); },
        [&](int level) { upsample(d, level); },
        [&](int32_t& count) { return askIterationCountEverywhere(d.mpi, count); },
        [&](bool& yes) { return askUpsampleEverywhere(d.mpi, yes); },
        [&] { return d.lastWriteOk; },
    };
    return runLevelLoop(steps, iterations, nonInteractive);
}

// The streams of this process, before the other ranks' are discarded.
struct Console {
    std::streambuf* out;
    std::streambuf* err;
};

// Catches what is written to both streams while it lives.
struct CaughtConsole {
    std::ostringstream out, err;
    std::streambuf* outBefore = std::cout.rdbuf(out.rdbuf());
    std::streambuf* errBefore = std::cerr.rdbuf(err.rdbuf());
    ~CaughtConsole()
    {
        std::cout.rdbuf(outBefore);
        std::cerr.rdbuf(errBefore);
    }
};

// Whether check passed on every rank. Each rank runs it with its console
// caught: a check may pass on one rank and fail on another (an environment
// or a file system of its own), and a rank that went on alone would wait
// for the others forever. What the lowest failing rank said is printed,
// once, each text on its own stream; every rank returns false when any
// failed.
template <typename Check>
bool passesEverywhere(const Ranks& mpi, const Console& console, Check check)
{
    std::string said, warned;
    bool ok = false;
    {
        CaughtConsole caught;
        ok = check();
        said = caught.out.str();
        warned = caught.err.str();
    }
    int failing = ok ? mpi.size : mpi.rank, firstFailing = 0;
    MPI_Allreduce(&failing, &firstFailing, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (firstFailing == mpi.size)
        return true;
    if (mpi.rank == firstFailing) {
        std::ostream(console.out) << said << std::flush;
        std::ostream(console.err) << warned << std::flush;
    }
    return false;
}

// The memory this rank holds at its peak: the exemplars' pyramids whole
// (every rank searches all of them) and, of each volume level, its slab
// with the halos.
int64_t slabRunBytes(const ImageSize sizes[3], const SlabSplit split[3], int rank)
{
    int64_t held[3];
    for (int level = 0; level < 3; ++level) {
        const int64_t planes = split[level].begin[rank + 1] - split[level].begin[rank];
        const int64_t halo = planes > 0 ? split[level].halo : 0;
        held[level] = int64_t{split[level].side} * split[level].side * (planes + 2 * halo);
    }
    return solidHeldBytes(sizes, held);
}

// Status 1, with the message for an option a job of several processes
// cannot run.
int refuseInDistributedRun(const char* option)
{
    std::cerr << option << " is not available in a distributed run (mpirun); run solidweave as one process for it"
              << std::endl;
    return 1;
}

int runDistributed(DistributedRun& d, int argc, char** argv, const Console& console)
{
    // Every rank reads the same command line, so every rank finds the same
    // action and returns the same status; rank 0's words are the ones seen.
    // The progress of the run follows the steps of one process: a job of
    // one process runs it as the one-process program does, a larger job
    // leaves it out of the help and refuses it.
    ProgramCommand command = kSolidweaveCommand;
    command.offersProgress = d.mpi.size == 1;
    const CommandLine line = parseCommandLine(argc, argv, command);
    if (line.action != CommandLineAction::run)
        return finishCommandLine(line, command, argv[0]);
    if (line.options.progress)
        return d.mpi.size == 1 ? runSolidweave(argc, argv) : refuseInDistributedRun("--progress");
    d.run.mode = line.options.sharp ? SynthesisMode::sharp : SynthesisMode::standard;
    argv += line.firstPositional - 1; // from here on argv[1] is input_x.png, as without options
    int32_t side = 0, iterations[3];
    // The thread count is each rank's own: its OMP_NUM_THREADS may differ.
    if (!passesEverywhere(d.mpi, console, [&] {
            return readSolidNumbers(argv, side, iterations) && applyThreadCount(line.options);
        }))
        return 1;
    const bool nonInteractive = iterations[0] != 0;

    // The level sides of the one-process pyramid, each split into slabs.
    assert(!d.run.sharp.farReach && "a slab's halo holds the neighbours of the mode's parts only");
    const int32_t halo = d.run.mode == SynthesisMode::sharp ? kSharpSlabHalo : kWindowRadius;
    d.split[2] = splitPlanes(side, d.mpi.size, halo);
    d.split[1] = splitPlanes((side + 1) / 2, d.mpi.size, halo);
    d.split[0] = splitPlanes((d.split[1].side + 1) / 2, d.mpi.size, halo);

    // Every rank checks the paths and loads the three exemplars itself (a
    // cluster's nodes may see different files), and estimates what its
    // own slabs need.
    ImageSize sizes[3];
    if (!passesEverywhere(d.mpi, console, [&] {
            return outputAccepted(argv[5], &argv[1], 3, d.path) && solidExemplarsProbed(&argv[1], sizes) &&
                   solidRunFits(slabRunBytes(sizes, d.split, d.mpi.rank), sizes, side);
        }))
        return 1;
    if (!passesEverywhere(d.mpi, console, [&] {
            for (int a = 0; a < 3; ++a)
                if (!loadAxisExemplar(d.run, a, argv[1 + a], sizes[a]))
                    return false;
            return true;
        }))
        return 1;
    prepareExemplars(d.run, kDefaultSearchMethod);

    for (int level = 2; level >= 0; --level)
        initSlab(d.run.volume[level], d.split[level], d.mpi.rank);
    // Rank 0's seed, so that every rank draws the same numbers and a run
    // given --seed N writes the one-thread run's file of seed N.
    uint32_t seed = d.mpi.rank == 0 ? chooseSeed(line.options) : 0;
    MPI_Bcast(&seed, 1, MPI_UINT32_T, 0, MPI_COMM_WORLD);
    std::srand(seed);
    randomInitializeSlab(d.run.volume[0], d.run.exemplars[0][0], d.run.exemplars[1][0], d.run.exemplars[2][0]);
    d.run.seed = seed;
    if (d.run.mode == SynthesisMode::sharp) {
        // The triples hash their global positions: each rank draws its own.
        randomTriples(d.run.volume[0], sharpSolidLevel(d.run, 0), seed);
        exchangeVoxelHalos(d.split[0], d.run.volume[0]);
    }
    d.name = argv[5];
    return runLevels(d, iterations, nonInteractive);
}

} // namespace

int runSolidweaveMpi(int argc, char** argv)
{
    // Open MPI's own MPI-IO (ompio) tests file locking on every open with a
    // file of its own beside the output (NAME.locktest.RANK, or a named
    // semaphore in /dev/shm), which a stop at that moment leaves behind;
    // ROMIO makes no file but the one opened. A choice of the user's stands.
    ::setenv("OMPI_MCA_io", "^ompio", 0);
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    DistributedRun* d = nullptr;
    const Console console{std::cout.rdbuf(), std::cerr.rdbuf()};
    DiscardBuffer discard;
    int status = 1;
    try {
        d = new DistributedRun;
        MPI_Comm_rank(MPI_COMM_WORLD, &d->mpi.rank);
        MPI_Comm_size(MPI_COMM_WORLD, &d->mpi.size);
        if (d->mpi.rank != 0) {
            std::cout.rdbuf(&discard);
            std::cerr.rdbuf(&discard);
        }
        status = runDistributed(*d, argc, argv, console);
    } catch (const std::bad_alloc&) {
        // The other ranks may be waiting for this one in a collective:
        // only ending the whole job frees them.
        std::cout.rdbuf(console.out);
        std::cerr.rdbuf(console.err);
        std::cout << std::flush;
        std::cerr << kOutOfMemoryMessage << std::endl;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    std::cout.rdbuf(console.out);
    std::cerr.rdbuf(console.err);
    std::cout << std::flush;
    delete d;
    MPI_Finalize();
    return status;
}
