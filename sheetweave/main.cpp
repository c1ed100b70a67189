// Entry point of sheetweave; the run itself is runSheetweave.
#include "sheetweave.h"

#include "memory_estimate.h"

#include <iostream>
#include <new>

int main(int argc, char** argv)
{
    keepHeapsFew();
    try {
        return runSheetweave(argc, argv);
    } catch (const std::bad_alloc&) {
        // A step's progress line may be open: the message starts a line.
        std::cout << std::flush;
        std::cerr << "\nout of memory: the exemplar or the output size is too large for this machine\n";
        return 1;
    }
}
