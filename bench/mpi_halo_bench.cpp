// Halo traffic of a distributed solid run (MPI builds), under mpirun: for
// each side, the bytes every rank receives per iteration (colour halos
// before the search, match halos before the optimisation) and the time the
// two exchanges take, median of repeated exchanges; then, for --sharp, a
// pass's eight rounds, each moving its parity class of the halo voxels,
// against moving every halo voxel of kSolidFarthestReach planes each round
// (as the sharp mode did before). Prints figures only.
//   mpirun -np R mpi_halo_bench [SIDE...]   (default sides 64 128 256)
#include "solidweave.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

template <typename Exchange>
double medianSeconds(Exchange exchange, int repeats)
{
    exchange(); // the first exchange between two ranks also sets up their connection
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        exchange();
        double mine = MPI_Wtime() - start, slowest = 0;
        // An exchange is over when its slowest rank is done.
        MPI_Allreduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        times.push_back(slowest);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    std::vector<int32_t> sides;
    for (int i = 1; i < argc; ++i)
        sides.push_back(std::atoi(argv[i]));
    if (sides.empty())
        sides = {64, 128, 256};
    if (rank == 0)
        std::printf("%d ranks; per rank and iteration: 2 x %d halo planes, colours %zu B and matches %zu B per voxel\n"
                    "%6s %12s %12s %12s %12s\n",
                    ranks, kWindowRadius, sizeof(Color3), sizeof(SynthVoxel::match), "side", "MiB in",
                    "colours ms", "matches ms", "MB/s");
    for (int32_t side : sides) {
        const SlabSplit split = splitPlanes(side, ranks);
        VolumeGrid slab;
        initSlab(slab, split, rank);
        const double colours = medianSeconds([&] { exchangeColorHalos(split, slab); }, 7);
        const double matches = medianSeconds([&] { exchangeMatchHalos(split, slab); }, 7);
        const double planeVoxels = static_cast<double>(side) * side;
        const double bytes = 2 * kWindowRadius * planeVoxels * (sizeof(Color3) + sizeof(SynthVoxel::match));
        if (rank == 0)
            std::printf("%6d %12.1f %12.2f %12.2f %12.0f\n", side, bytes / (1 << 20), colours * 1e3, matches * 1e3,
                        bytes / (colours + matches) / 1e6);
    }
    if (rank == 0)
        std::printf("--sharp, per rank and pass of 8 rounds: the rounds' classes of %d halo planes each side, "
                    "against all voxels of %d planes\n%6s %12s %12s %12s %12s\n",
                    kSharpSlabHalo, kSolidFarthestReach, "side", "MiB in", "classes ms", "MiB before",
                    "before ms");
    for (int32_t side : sides) {
        const SlabSplit split = splitPlanes(side, ranks, kSharpSlabHalo);
        const SlabSplit before = splitPlanes(side, ranks, kSolidFarthestReach);
        VolumeGrid slab, wide;
        initSlab(slab, split, rank);
        initSlab(wide, before, rank);
        const double classes = medianSeconds(
            [&] {
                for (int parity = 0; parity < 8; ++parity)
                    exchangeRoundHalos(split, slab, parity);
            },
            5);
        const double whole = medianSeconds(
            [&] {
                for (int parity = 0; parity < 8; ++parity)
                    exchangeVoxelHalos(before, wide);
            },
            5);
        const double planeVoxels = static_cast<double>(side) * side;
        const double classBytes = 2 * kSharpSlabHalo * planeVoxels * sizeof(SynthVoxel);
        const double wholeBytes = 8 * 2 * kSolidFarthestReach * planeVoxels * sizeof(SynthVoxel);
        if (rank == 0)
            std::printf("%6d %12.1f %12.2f %12.1f %12.2f\n", side, classBytes / (1 << 20), classes * 1e3,
                        wholeBytes / (1 << 20), whole * 1e3);
    }
    MPI_Finalize();
    return 0;
}
