// solidweave entry point: the run lives in the library; main only turns an
// exhausted memory into a message and a status. An MPI build (WEAVE_MPI)
// runs the distributed driver instead, which handles both itself.
#include "solidweave.h"

#include "memory_estimate.h"

#include <iostream>
#include <new>

int main(int argc, char** argv)
{
    keepHeapsFew();
#ifdef WEAVE_MPI
    return runSolidweaveMpi(argc, argv);
#else
    try {
        return runSolidweave(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cout << std::flush;
        std::cerr << kOutOfMemoryMessage << std::endl;
        return 1;
    }
#endif
}
