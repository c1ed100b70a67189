// One level of a distributed solid run, iteration by iteration (MPI
// builds), under mpirun: the time of each part of an iteration, as the
// slowest rank saw it (colour halos, search, match halos, optimisation
// with its number of sweeps, the collective file write), from a random
// start at the finest level of the given exemplars. Prints figures only.
//   mpirun -np R mpi_iteration_bench X.png Y.png Z.png SIDE ITERATIONS OUT.vol
#include "solidweave.h"

#include <mpi.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace {

class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Runs part on every rank; the slowest rank's seconds.
template <typename Part>
double timed(Part part)
{
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    part();
    double mine = MPI_Wtime() - start, slowest = 0;
    MPI_Allreduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return slowest;
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    if (argc != 7) {
        if (rank == 0)
            std::fprintf(stderr, "usage: mpi_iteration_bench X.png Y.png Z.png SIDE ITERATIONS OUT.vol\n");
        MPI_Finalize();
        return 2;
    }
    Discard discard;
    std::streambuf* console = std::cout.rdbuf(&discard);
    SolidRun* run = new SolidRun;
    ImageSize sizes[3];
    if (!solidExemplarsProbed(&argv[1], sizes))
        MPI_Abort(MPI_COMM_WORLD, 1);
    for (int a = 0; a < 3; ++a)
        if (!loadAxisExemplar(*run, a, argv[1 + a], sizes[a]))
            MPI_Abort(MPI_COMM_WORLD, 1);
    prepareExemplars(*run, kDefaultSearchMethod);
    const int32_t side = std::atoi(argv[4]);
    const int iterations = std::atoi(argv[5]);
    const SlabSplit split = splitPlanes(side, ranks);
    VolumeGrid& slab = run->volume[2];
    initSlab(slab, split, rank);
    std::srand(1);
    randomInitializeSlab(slab, run->exemplars[0][2], run->exemplars[1][2], run->exemplars[2][2]);
    if (rank == 0)
        std::printf("%d^3 over %d ranks x %d threads, finest exemplar level; seconds (slowest rank)\n"
                    "%4s %9s %9s %9s %9s %7s %9s %9s\n",
                    side, ranks, omp_get_max_threads(), "iter", "colours", "search", "matches", "optimise", "sweeps",
                    "write", "total");
    for (int i = 0; i < iterations; ++i) {
        int32_t sweeps = 0;
        const double colours = timed([&] { exchangeColorHalos(split, slab); });
        const double search = timed([&] {
            solidSearchStep(slab, run->sets[0][2], run->sets[1][2], run->sets[2][2], run->search[0][2],
                            run->search[1][2], run->search[2][2]);
        });
        const double matches = timed([&] { exchangeMatchHalos(split, slab); });
        const double optimise = timed([&] {
            solidOptimizeStepMpi(slab, run->sets[0][2], run->sets[1][2], run->sets[2][2], run->red[2], run->green[2],
                                 run->blue[2], &sweeps);
        });
        const double write = timed([&] { writeVolumeFileMpi(argv[6], slab); });
        if (rank == 0)
            std::printf("%4d %9.3f %9.3f %9.3f %9.3f %7d %9.3f %9.3f\n", i + 1, colours, search, matches, optimise,
                        sweeps, write, colours + search + matches + optimise + write);
    }
    std::cout.rdbuf(console);
    delete run;
    MPI_Finalize();
    return 0;
}
