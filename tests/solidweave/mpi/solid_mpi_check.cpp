// The one-thread, one-process run that a distributed run is compared with
// byte for byte:
//   solid_mpi_check [--sharp] SEED input_x input_y input_z output_dim output.vol n0 n1 n2
// writes the finest level after its last iteration of the synthesis
// seeded with SEED (in the sharp mode with --sharp), as the program's last
// write would write it.
#include "solidweave.h"

#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    const bool sharp = argc > 1 && std::strcmp(argv[1], "--sharp") == 0;
    if (sharp) {
        --argc;
        ++argv;
    }
    if (argc != 10) {
        std::cerr << "usage: solid_mpi_check [--sharp] SEED input_x input_y input_z output_dim output.vol n0 n1 n2\n";
        return 2;
    }
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    omp_set_num_threads(1);
    PlaneGrid<Color3> exemplars[3];
    for (int a = 0; a < 3; ++a)
        if (loadExemplar(argv[2 + a], exemplars[a]) != 0)
            return 1;
    const int32_t iterations[3] = {std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9])};
    const VolumeGrid finest = synthesizeSolid(exemplars, std::atoi(argv[5]), seed, iterations, kDefaultSearchMethod,
                                              sharp ? SynthesisMode::sharp : SynthesisMode::standard);
    return writeVolumeFile(argv[6], finest) ? 0 : 1;
}
