// Replacing an output file as a whole: the bytes go to an unnamed file in
// the same directory (O_TMPFILE), which gets a fresh name only at the end,
// just before it is renamed over the path. So a run stopped mid-write, even
// by SIGKILL, leaves no partial file and no stray temporary behind (SIGKILL
// alone, which nothing holds back, can still land in the few microseconds
// between naming and renaming; any other signal waits for the rename,
// stop_signals.h), and a temporary never takes a name that a file of the
// user's has. Where the file system has no unnamed files, a mkstemp file
// beside the output is used, and the signals that end a process remove it.
//
// What is kept:
//   - a symbolic link stays a link; the file at its end is replaced, or
//     created when the link dangles; a loop of links is a failed write;
//   - a replaced file keeps its permission bits and its owner; a file the
//     user may not write, or whose owner cannot be kept (another user's
//     file), is not replaced: the write fails and the file keeps its bytes;
//   - a regular file is never written in place: when no file can be made
//     beside it, the write fails and the previous content stays.
// A character device (/dev/null) is written through; a FIFO, a socket, a
// block device and a directory are refused without waiting on them.
#pragma once

#include <cstddef>
#include <string>

struct ByteSpan {
    const void* data;
    size_t size;
};

// ok, or why not: reason names the step and the file, with strerror's text
// where the system said no, e.g. "cannot make a file in out: Permission
// denied". The file at path is then as it was.
struct ReplaceOutcome {
    bool ok = true;
    std::string reason;
};

// Writes the spans one after the other as the new content of path.
ReplaceOutcome replaceFileReporting(const char* path, const ByteSpan* spans, int spanCount);

// The same, for callers that only need to know whether it worked.
bool replaceFile(const char* path, const ByteSpan* spans, int spanCount);
