// Following an output path's links by hand (realpath gives up on a
// dangling link, which we write through) and the up-front checks.
#include "output_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Only the text is cut, so "out/a.png" gives "out". The root case is separate because "/a.png"
// would otherwise give an empty string.
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

OutputTarget resolveOutputTarget(const char* path)
{
    OutputTarget target;
    target.path = path;
    constexpr int kLongestChain = 40; // the kernel's own limit (ELOOP)
    for (int hops = 0;; ++hops) {
        struct stat info {};
        // lstat reports on the link itself, where stat would jump to its end and fail on a
        // dangling one.
        if (::lstat(target.path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return target; // to be created
            target.ok = false;
            target.reason = target.path + ": " + std::strerror(errno);
            return target;
        }
        if (!S_ISLNK(info.st_mode)) {
            target.exists = true;
            target.mode = info.st_mode;
            target.owner = info.st_uid;
            target.group = info.st_gid;
            return target;
        }
        // hops counts the links already followed, so 40 are allowed and a 41st ends the walk. This
        // is what stops a loop. The reason names the caller's path, since target.path is by now
        // just some point along the chain.
        if (hops == kLongestChain) {
            target.ok = false;
            target.reason = std::string(path) + ": " + std::strerror(ELOOP);
            return target;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size() - 1);
        if (n < 0) {
            target.ok = false;
            target.reason = target.path + ": " + std::strerror(errno);
            return target;
        }
        // readlink adds no terminating zero, so the length has to come from n.
        const std::string next(link.data(), static_cast<size_t>(n));
        // A link "out/a.png" holding "../b.png" becomes "out/../b.png". The ".." stays in the text
        // for the next lstat to resolve.
        if (!next.empty() && next[0] == '/')
            target.path = next;
        else
            target.path = directoryOf(target.path) + "/" + next;
    }
}

// What is at a path that is never written as an output, or nullptr.
static const char* kindRefused(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe), which would block the run";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device, which is not overwritten";
    return nullptr;
}

std::string outputPathProblem(const char* path)
{
    if (path[0] == '\0')
        return "the output path is empty";
    const OutputTarget target = resolveOutputTarget(path);
    if (!target.ok)
        return target.reason;
    // The resolved path differs from the given one only if a link was followed, and then the
    // message names where it led.
    const std::string it = target.path == path ? "it is " : "it leads to " + target.path + ", which is ";
    if (target.exists) {
        if (const char* kind = kindRefused(target.mode))
            return it + kind;
        return "";
    }
    // The directory checked is that of the chain's end, because a dangling link's target is
    // created there and not beside the link.
    const std::string directory = directoryOf(target.path);
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0)
        return "the directory " + directory + " cannot be used: " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return directory + " is not a directory";
    return "";
}

bool sameFile(const char* first, const char* second)
{
    struct stat a {}, b {};
    // Inode numbers are unique only within one device, so both must match. If either stat fails
    // the answer is false, so an output that does not exist yet matches nothing.
    return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
