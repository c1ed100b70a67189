// The start-up refusals, worded once for both programs.
#include "run_checks.h"

#include "output_path.h"

#include <iostream>

// Each check here writes its own refusal and returns false, so a caller only has to stop. The
// exemplar checks build on one another: exemplarProbed yields the declared size, memoryAffordable
// judges an estimate made from such sizes, and exemplarRead decodes only afterwards and holds the
// file to the probed size.
bool outputAccepted(const char* outputPath, const char* const* inputs, int inputCount, std::string& settled)
{
    std::string problem;
    settled = settledOutputPath(outputPath, problem);
    // Checked only when settling reported nothing, so the first reason found is the one printed.
    if (problem.empty())
        problem = outputPathProblem(settled.c_str());
    if (!problem.empty()) {
        std::cerr << "output " << outputPath << " refused: " << problem << std::endl;
        return false;
    }
    for (int i = 0; i < inputCount; ++i) {
        if (sameFile(outputPath, inputs[i])) {
            std::cerr << "output " << outputPath << " refused: it is the same file as the input " << inputs[i]
                      << ", which it would overwrite" << std::endl;
            return false;
        }
    }
    return true;
}

static void printLoadFailure(const char* path, const ImageLoad& load)
{
    std::cout << "failed to load " << path << std::endl;
    std::cerr << path << ": " << describeImageLoad(load) << std::endl;
}

bool exemplarProbed(const char* path, ImageSize& size)
{
    const ImageLoad load = probeImage(path);
    if (load.fault != ImageFault::none) {
        printLoadFailure(path, load);
        return false;
    }
    size = {load.width, load.height};
    return true;
}

bool memoryAffordable(int64_t needed, const std::string& sizes)
{
    // Under an address-space limit the budget sets aside a stack for each of omp_get_max_threads()
    // threads, so the thread count must be settled before this call.
    const std::string refusal = memoryRefusal(needed, sizes, memoryBudget());
    if (refusal.empty())
        return true;
    std::cerr << refusal << std::endl;
    return false;
}

template <typename E>
static bool readInto(const char* path, ImageSize probed, PlaneGrid<E>& grid)
{
    const ImageLoad load = readExemplar(path, grid);
    if (load.fault != ImageFault::none) {
        printLoadFailure(path, load);
        return false;
    }
    // A file probed as 64x64 but decoded as 3000x3000 passed the memory check on the smaller
    // figure, so even a successful decode is refused.
    if (load.width != probed.width || load.height != probed.height) {
        std::cout << "failed to load " << path << std::endl;
        std::cerr << path << ": the file changed while it was read (" << sizeText(probed) << ", then "
                  << sizeText({load.width, load.height}) << ")" << std::endl;
        // The decode has already filled the grid; the reset leaves the caller no texels of the
        // refused size.
        grid = PlaneGrid<E>{};
        return false;
    }
    return true;
}

bool exemplarRead(const char* path, ImageSize probed, PlaneGrid<Color3>& grid) { return readInto(path, probed, grid); }
bool exemplarRead(const char* path, ImageSize probed, PlaneGrid<SynthTexel>& grid)
{
    return readInto(path, probed, grid);
}

std::string sizeText(ImageSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }
