// Replacing an output file as a whole: the bytes go to a temporary file in
// the same directory, which is then renamed over the path, so a run that is
// stopped mid-write never leaves a truncated file behind.
#pragma once

#include <cstddef>

struct ByteSpan {
    const void* data;
    size_t size;
};

// Writes the spans one after the other. Returns false (and leaves the file
// at path as it was) when the temporary file cannot be made, written or
// renamed.
bool replaceFile(const char* path, const ByteSpan* spans, int spanCount);
