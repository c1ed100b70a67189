// Output paths: where the bytes for a path end up (the file at the end of
// its symbolic links, which may not exist yet), and the checks made before
// a run starts, so that an output that can never be written, or that would
// destroy an input, is refused before any work.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The end of path's chain of links. ok false: the chain cannot be followed
// (a loop, an unreadable link); reason says why. exists false: nothing is
// there yet (a missing file, or a dangling link's target), and path is
// where it would be made.
struct OutputTarget {
    bool ok = true;
    std::string reason;
    std::string path;
    bool exists = false;
    mode_t mode = 0; // st_mode of the existing file
    uid_t owner = 0;
    gid_t group = 0;
};

// Follows at most 40 links, as the kernel does. Relative link contents
// are taken from the link's own directory. A descriptor's link in /proc
// leads to the file it has open, under the name that file has now; it is
// refused (ok false) when that file is a pipe, a socket or a deleted file,
// or has no name that leads back to it.
OutputTarget resolveOutputTarget(const char* path);

// The path to write, for the whole run, instead of path: path itself,
// unless its chain of links passes through a descriptor's link in /proc
// (/proc/self/fd/3, /dev/fd/3, /dev/stdout), which names the file open
// there only until the first rename replaces it; then the name that file
// has now. Empty with reason set when such a link names nothing a rename
// can replace. Call once, before the first write.
std::string settledOutputPath(const char* path, std::string& reason);

// The directory part of a path ("." for a bare name).
std::string directoryOf(const std::string& path);

// Empty when path may be written as an output; otherwise why it can never
// be: an empty path, a loop of links, a directory, a FIFO, a socket or a
// block device there, a directory that is missing or not a directory, or
// a path so long that the temporary beside it would exceed PATH_MAX.
// Files the user may not write are not refused here: their writes fail.
std::string outputPathProblem(const char* path);

// Temporary files beside a target: temporaryStem(target) + a random
// suffix of kRandomSuffixLength letters and digits. The stem is "." + the
// target's name (cut to 200 bytes, so that the suffix still fits a file
// name) + ".tmp", in the target's directory. The suffix comes from
// getrandom, so that no other process can guess it; fillRandomSuffix
// writes its kRandomSuffixLength characters at suffix (no terminator) and
// allocates nothing, so that it may run inside a NamingWindow.
inline constexpr size_t kRandomSuffixLength = 6;
std::string temporaryStem(const std::string& target);
void fillRandomSuffix(char* suffix);

// Whether both paths name one existing file (same device and inode,
// through links and other names).
bool sameFile(const char* first, const char* second);
