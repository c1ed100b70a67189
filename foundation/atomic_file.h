// Replacing an output file as a whole: the bytes go to a temporary file in
// the same directory, which is then renamed over the path, so a run that is
// stopped mid-write never leaves a truncated file behind (a stop by SIGINT,
// SIGTERM or SIGHUP during a write also removes the temporary file).
// A replaced file keeps its permission bits; a symbolic link stays a link
// and the file it leads to is replaced. What cannot be replaced is written
// through in place: a path that is not a regular file (a device, a pipe),
// and a writable file in a directory where no file can be made.
#pragma once

#include <cstddef>

struct ByteSpan {
    const void* data;
    size_t size;
};

// Writes the spans one after the other. Returns false when the bytes could
// not all be written; the file at path is then as it was, except after a
// failed write in place.
bool replaceFile(const char* path, const ByteSpan* spans, int spanCount);
