// solidweave entry point: the run lives in the library; main only turns an
// exhausted memory into a message and a status.
#include "solidweave.h"

#include <iostream>
#include <new>

int main(int argc, char** argv)
{
    try {
        return runSolidweave(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cout << "out of memory: the volume or the exemplar data of this run do not fit; "
                     "try a smaller output_dim or smaller exemplars"
                  << std::endl;
        return 1;
    }
}
