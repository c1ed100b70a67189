// A seeded solidweave run, for the tests that compare a distributed run with
// the one-thread run byte for byte (the program itself seeds from the
// clock):
//   solid_mpi_check serial SEED input_x input_y input_z output_dim output.vol n0 n1 n2
//     one thread, one process: the finest level after its last iteration,
//     written as the program's last write would write it;
//   solid_mpi_check mpi SEED <the program's eight arguments>
//     the distributed run of the program's command line (under mpirun).
#include "solidweave.h"

#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 11 || (std::strcmp(argv[1], "serial") != 0 && std::strcmp(argv[1], "mpi") != 0)) {
        std::cerr << "usage: solid_mpi_check serial|mpi SEED input_x input_y input_z output_dim output.vol n0 n1 n2\n";
        return 2;
    }
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "mpi") == 0) {
        argv[2] = argv[0]; // the program's own command line follows
        return runSolidweaveMpi(argc - 2, argv + 2, &seed);
    }
    omp_set_num_threads(1);
    PlaneGrid<Color3> exemplars[3];
    for (int a = 0; a < 3; ++a)
        if (loadExemplar(argv[3 + a], exemplars[a]) != 0)
            return 1;
    const int32_t iterations[3] = {std::atoi(argv[8]), std::atoi(argv[9]), std::atoi(argv[10])};
    const VolumeGrid finest = synthesizeSolid(exemplars, std::atoi(argv[6]), seed, iterations);
    return writeVolumeFile(argv[7], finest) ? 0 : 1;
}
