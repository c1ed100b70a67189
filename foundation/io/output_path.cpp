// Following an output path's links by hand (realpath gives up on a
// dangling link, which we write through) and the up-front checks.
#include "output_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string temporaryStem(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kLongestKeptName = 200; // of the 255 bytes a name may have
    return target.substr(0, nameStart) + "." + target.substr(nameStart, kLongestKeptName) + ".tmp";
}

void fillRandomSuffix(char* suffix)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomSuffixLength] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long long mix = static_cast<unsigned long long>(::getpid()) * 2654435761ull ^
                                       reinterpret_cast<uintptr_t>(&bytes);
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    for (size_t i = 0; i < sizeof bytes; ++i)
        suffix[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
}

// Whether the link at path lives in /proc: a descriptor's link there
// (/proc/self/fd/3, and /dev/fd/3 or /dev/stdout, which lead to it) names
// the open file itself, whatever its name, and its text is only a
// description: "pipe:[81]", or a path with " (deleted)" appended.
static bool inProcFileSystem(const std::string& path)
{
    struct statfs info {};
    return ::statfs(directoryOf(path).c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// The name of the file that the /proc link at path stands for, taken from
// the link's text and checked to be that very file; empty with reason set
// when it has none that a rename could replace.
static std::string nameOfOpenFile(const std::string& path, const std::string& text, std::string& reason)
{
    struct stat open {};
    if (::stat(path.c_str(), &open) != 0) {
        reason = path + ": " + std::strerror(errno);
        return {};
    }
    const char* kind = S_ISFIFO(open.st_mode)   ? "a pipe"
                       : S_ISSOCK(open.st_mode) ? "a socket"
                       : S_ISREG(open.st_mode) && open.st_nlink == 0
                           ? "a deleted file"
                           : nullptr;
    struct stat named {};
    if (!kind && (text.empty() || text[0] != '/' || ::stat(text.c_str(), &named) != 0 ||
                  named.st_dev != open.st_dev || named.st_ino != open.st_ino))
        kind = "a file without a name here";
    if (kind) {
        reason = path + " is an open descriptor of " + kind +
                 ", which cannot be replaced as a whole; name the output file itself";
        return {};
    }
    return text;
}

// The next path in a chain of links: the text of the link at path, taken
// from the link's own directory when relative. Empty with reason set when
// the link cannot be read or is a /proc link to nothing replaceable.
static std::string nextInChain(const std::string& path, std::string& reason)
{
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
    if (n < 0) {
        reason = path + ": " + std::strerror(errno);
        return {};
    }
    const std::string text(link.data(), static_cast<size_t>(n));
    if (inProcFileSystem(path))
        return nameOfOpenFile(path, text, reason);
    if (!text.empty() && text[0] == '/')
        return text;
    return directoryOf(path) + "/" + text;
}

OutputTarget resolveOutputTarget(const char* path)
{
    OutputTarget target;
    target.path = path;
    constexpr int kLongestChain = 40; // the kernel's own limit (ELOOP)
    for (int hops = 0;; ++hops) {
        struct stat info {};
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
        if (hops == kLongestChain) {
            target.ok = false;
            target.reason = std::string(path) + ": " + std::strerror(ELOOP);
            return target;
        }
        target.path = nextInChain(target.path, target.reason);
        if (target.path.empty()) {
            target.ok = false;
            return target;
        }
    }
}

std::string settledOutputPath(const char* path, std::string& reason)
{
    std::string at = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        const bool descriptor = inProcFileSystem(at);
        at = nextInChain(at, reason);
        if (at.empty())
            return {};
        if (descriptor)
            return at;
    }
    return path; // a loop: outputPathProblem names it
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
    const std::string it = target.path == path ? "it is " : "it leads to " + target.path + ", which is ";
    // The temporary beside the file must have a path the system takes.
    const size_t temporaryLength = temporaryStem(target.path).size() + kRandomSuffixLength;
    if (temporaryLength >= PATH_MAX)
        return (target.path == path ? std::string("it is") : "it leads to " + target.path + ", which is") +
               " too long: the temporary file beside it would have a path of " + std::to_string(temporaryLength) +
               " bytes, and the system takes at most " + std::to_string(PATH_MAX - 1);
    if (target.exists) {
        if (const char* kind = kindRefused(target.mode))
            return it + kind;
        return "";
    }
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
    return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
