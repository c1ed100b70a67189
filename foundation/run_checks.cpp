// The start-up refusals, worded once for both programs.
#include "run_checks.h"

#include "output_path.h"

#include <iostream>

// Start-up checks that print their reason to standard output and return false on a refusal, true
// otherwise. The output check looks at the path itself first, then compares it with the inputs in
// order and stops at the first that is the same file.
bool outputAccepted(const char* outputPath, const char* const* inputs, int inputCount)
{
    const std::string problem = outputPathProblem(outputPath);
    if (!problem.empty()) {
        std::cout << "output " << outputPath << " refused: " << problem << std::endl;
        return false;
    }
    for (int i = 0; i < inputCount; ++i) {
        if (sameFile(outputPath, inputs[i])) {
            std::cout << "output " << outputPath << " refused: it is the same file as the input " << inputs[i]
                      << ", which it would overwrite" << std::endl;
            return false;
        }
    }
    return true;
}

static void printLoadFailure(const char* path, const ImageLoad& load)
{
    std::cout << "failed to load " << path << "\n" << path << ": " << describeImageLoad(load) << std::endl;
}

bool exemplarProbed(const char* path, ImageSize& size)
{
    const ImageLoad load = probeImage(path);
    if (load.fault != ImageFault::none) {
        printLoadFailure(path, load);
        return false;
    }
    // Written only on success; after a failed probe the caller's size is unchanged.
    size = {load.width, load.height};
    return true;
}

bool memoryAffordable(int64_t needed, const std::string& sizes)
{
    // An empty text means the need is accepted; any other is printed as it stands.
    const std::string refusal = memoryRefusal(needed, sizes, memoryBudget());
    if (refusal.empty())
        return true;
    std::cout << refusal << std::endl;
    return false;
}

// Shared by both exemplarRead overloads, so a failed load is worded alike for either element type
// and as in exemplarProbed.
template <typename E>
static bool readInto(const char* path, PlaneGrid<E>& grid)
{
    const ImageLoad load = readExemplar(path, grid);
    if (load.fault == ImageFault::none)
        return true;
    printLoadFailure(path, load);
    return false;
}

bool exemplarRead(const char* path, PlaneGrid<Color3>& grid) { return readInto(path, grid); }
bool exemplarRead(const char* path, PlaneGrid<SynthTexel>& grid) { return readInto(path, grid); }

// Width comes first: width 640 and height 480 give "640x480".
std::string sizeText(ImageSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }
