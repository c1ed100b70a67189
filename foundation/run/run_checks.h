// Start-up checks that both programs make before any work. Each prints its
// refusal on standard error (one line; for a failed load the fixed
// "failed to load PATH" line on standard output, and "PATH: reason" on
// standard error) and returns false.
#pragma once

#include "grids.h"
#include "memory_estimate.h"

#include <cstdint>
#include <string>

// The output can be written at all (output_path.h) and is none of the
// inputCount input paths (the same file by device and inode, whatever the
// names); writing it would otherwise destroy an exemplar. settled is the
// path that every write of the run uses (settledOutputPath).
bool outputAccepted(const char* outputPath, const char* const* inputs, int inputCount, std::string& settled);

// Reads the size that the image at path declares, without decoding it.
bool exemplarProbed(const char* path, ImageSize& size);

// needed fits the memory this process may take; sizes says what the
// estimate is for (e.g. "exemplar 3000x3000, output 64x64").
bool memoryAffordable(int64_t needed, const std::string& sizes);

// Decodes the exemplar at path into an empty grid. probed is the size that
// exemplarProbed found and the memory estimate was made for: a file that
// has changed size since is refused.
bool exemplarRead(const char* path, ImageSize probed, PlaneGrid<Color3>& grid);
bool exemplarRead(const char* path, ImageSize probed, PlaneGrid<SynthTexel>& grid);

// "WxH".
std::string sizeText(ImageSize size);
