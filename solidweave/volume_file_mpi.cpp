// The "VOLU" file of a distributed run: every rank converts its own planes
// and writes them with MPI-IO at their place in the payload, into one
// temporary file beside the target that rank 0 renames over it once every
// part is written and the file has its full size, so the path only ever
// holds a complete file, as with writeVolumeFile. Rank 0 makes the
// temporary itself, under a name no one can guess (output_path.h), with
// exclusive creation and its blocks reserved, and a stop by signal
// removes it (stop_signals.h). Where the bytes go is decided as there: a device is
// written in place, links (dangling ones too) are followed and stay links,
// a replaced file keeps its owner and permission bits, and a file the user
// may not write is not replaced.
#include "solidweave.h"

#include "byte_conversion.h"
#include "output_path.h"
#include "stop_signals.h"

#include <mpi.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The length of the file for a volume of this side.
off_t fileBytes(int32_t side)
{
    return static_cast<off_t>(kVolumeHeaderSize) + 3 * static_cast<off_t>(side) * side * side;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Rank 0's temporary beside target: made exclusively, so that it is never
// a file that someone else made (in a shared directory too), with room for
// bytes reserved, so that a full disk shows here and not in the middle of
// the collective write. The size stays 0 until the ranks write, so that a
// short write shows in the final size. Registered for removal by a stop.
bool makeTemporary(const std::string& target, off_t bytes, std::string& name, std::string& reason)
{
    watchStopSignals();
    // The name is made before the window, where only system calls are
    // made (stop_signals.h).
    const std::string stem = temporaryStem(target);
    name = stem + std::string(kRandomSuffixLength, 'X');
    int fd = -1, error = EEXIST;
    for (int attempt = 0; attempt < 100 && fd < 0 && error == EEXIST; ++attempt) {
        NamingWindow window;
        fillRandomSuffix(&name[stem.size()]);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        error = errno;
        if (fd >= 0)
            setPendingTemporary(name);
    }
    if (fd < 0) {
        reason = "cannot make a file in " + directoryOf(target) + ": " + std::strerror(error);
        return false;
    }
    // A file system that reserves no blocks ahead still has the final size
    // checked.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        reason = "cannot make room for the new " + target + ": " + std::strerror(errno);
        ::close(fd);
        NamingWindow window;
        ::unlink(name.c_str());
        clearPendingTemporary();
        return false;
    }
    ::close(fd);
    return true;
}

// The text MPI gives for an error code.
std::string mpiErrorText(int code)
{
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS)
        return "MPI error " + std::to_string(code);
    return std::string(text, static_cast<size_t>(length));
}

// Why a write of `wanted` elements of type (units names them) to name
// failed, or empty when it did not. Open MPI's MPI-IO returns success for
// a write that the system refused (a full disk) and only counts fewer
// elements written, so the count is checked as well.
std::string writeProblem(int code, const MPI_Status& status, MPI_Datatype type, int wanted, const char* units,
                         const std::string& name)
{
    if (code != MPI_SUCCESS)
        return "cannot write " + name + ": " + mpiErrorText(code);
    int count = 0;
    if (MPI_Get_count(&status, type, &count) != MPI_SUCCESS || count == MPI_UNDEFINED || count != wanted)
        return "cannot write " + name + ": " + std::to_string(count == MPI_UNDEFINED ? 0 : count) + " of " +
               std::to_string(wanted) + " " + units + " written (the system refused the rest, e.g. a full disk)";
    return {};
}

// Every rank's reason becomes that of rank root.
void shareReason(int root, std::string& reason)
{
    int length = static_cast<int>(reason.size());
    MPI_Bcast(&length, 1, MPI_INT, root, MPI_COMM_WORLD);
    reason.resize(static_cast<size_t>(length));
    MPI_Bcast(reason.data(), length, MPI_CHAR, root, MPI_COMM_WORLD);
}

// Whether every rank's step worked. When one did not, every rank's reason
// becomes that of the lowest failing rank.
bool everyRankWorked(int ok, int rank, int ranks, std::string& reason)
{
    int failing = ok ? ranks : rank, firstFailing = ranks;
    MPI_Allreduce(&failing, &firstFailing, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (firstFailing == ranks)
        return true;
    shareReason(firstFailing, reason);
    return false;
}

} // namespace

bool writeVolumeFileMpi(const char* path, const VolumeGrid& slab) { return writeVolumeFileMpiReporting(path, slab).ok; }

ReplaceOutcome writeVolumeFileMpiReporting(const char* path, const VolumeGrid& slab, const char* headerName)
{
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    std::string reason; // this rank's, when its part fails
    // Rank 0 decides where the bytes go, as the one-process writer does
    // (through links, dangling ones too; a device in place; a file that
    // may not be written is not replaced either), and tells the others.
    OutputTarget target;
    std::string written;
    int refused = 0, inPlace = 0;
    if (rank == 0) {
        if (const std::string problem = outputPathProblem(path); !problem.empty()) {
            refused = 1;
            reason = problem;
        } else if (target = resolveOutputTarget(path); !target.ok) {
            refused = 1;
            reason = target.reason;
        } else if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
            const int error = errno;
            refused = 1;
            reason = "cannot write " + target.path + ": " + std::strerror(error);
        }
        inPlace = target.exists && !S_ISREG(target.mode);
        if (!refused && inPlace)
            written = target.path;
        else if (!refused && !makeTemporary(target.path, fileBytes(slab.side), written, reason))
            refused = 1;
    }
    MPI_Bcast(&refused, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (refused) {
        shareReason(0, reason);
        return {false, reason};
    }
    int length = static_cast<int>(written.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    written.resize(static_cast<size_t>(length));
    MPI_Bcast(written.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    MPI_Bcast(&inPlace, 1, MPI_INT, 0, MPI_COMM_WORLD);

    const size_t n2 = static_cast<size_t>(slab.side) * static_cast<size_t>(slab.side);
    const size_t ownPlanes = static_cast<size_t>(slab.zEnd - slab.zBegin);
    std::vector<unsigned char> payload(3 * n2 * ownPlanes);
    const SynthVoxel* first = slab.voxels.data() + n2 * static_cast<size_t>(slab.halo);
    for (size_t i = 0; i < n2 * ownPlanes; ++i) {
        const Color3& c = first[i].color;
        payload[3 * i] = colorByte(c.r);
        payload[3 * i + 1] = colorByte(c.g);
        payload[3 * i + 2] = colorByte(c.b);
    }

    MPI_File file;
    // The temporary exists already: no rank creates anything.
    const int opened = MPI_File_open(MPI_COMM_WORLD, written.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &file);
    int ok = opened == MPI_SUCCESS;
    if (!ok)
        reason = "cannot open " + written + ": " + mpiErrorText(opened);
    if (everyRankWorked(ok, rank, ranks, reason)) {
        if (rank == 0) {
            std::vector<unsigned char> header = volumeFileHeader(headerName ? headerName : path, slab.side);
            MPI_Status status;
            const int code = MPI_File_write_at(file, 0, header.data(), static_cast<int>(header.size()), MPI_BYTE,
                                               &status);
            reason = writeProblem(code, status, MPI_BYTE, static_cast<int>(header.size()), "header bytes", written);
            ok = reason.empty();
        }
        MPI_Datatype planeType;
        MPI_Type_contiguous(static_cast<int>(3 * n2), MPI_BYTE, &planeType);
        MPI_Type_commit(&planeType);
        const MPI_Offset at = static_cast<MPI_Offset>(kVolumeHeaderSize) +
                              static_cast<MPI_Offset>(3 * n2) * static_cast<MPI_Offset>(slab.zBegin);
        MPI_Status status;
        const int code = MPI_File_write_at_all(file, at, payload.data(), static_cast<int>(ownPlanes), planeType,
                                               &status);
        if (ok) {
            reason = writeProblem(code, status, planeType, static_cast<int>(ownPlanes), "planes", written);
            ok = reason.empty();
        }
        MPI_Type_free(&planeType);
        const int closed = MPI_File_close(&file);
        if (closed != MPI_SUCCESS && ok) {
            ok = 0;
            reason = "cannot close " + written + ": " + mpiErrorText(closed);
        }
        everyRankWorked(ok, rank, ranks, reason);
    }
    // Otherwise: closing is collective too, and the ranks that failed have
    // no file to close, so a rank that opened it leaves its handle rather
    // than wait.

    int replaced = reason.empty();
    if (rank == 0 && !inPlace) {
        // Every byte must be there: a write the system cut short may still
        // have been reported as whole.
        struct stat made {};
        if (replaced && (::stat(written.c_str(), &made) != 0 || made.st_size != fileBytes(slab.side))) {
            replaced = 0;
            reason = "cannot write " + written + ": " + std::to_string(made.st_size) + " of " +
                     std::to_string(fileBytes(slab.side)) + " bytes written (the system refused the rest, e.g. a full disk)";
        }
        // A replaced file keeps its owner and its permission bits; only who
        // may give a file away can replace another user's file.
        if (replaced && target.exists && (target.owner != ::geteuid() || target.group != ::getegid()) &&
            ::chown(written.c_str(), target.owner, target.group) != 0) {
            replaced = 0;
            reason = target.path + " belongs to another user (or group) and would change owner if replaced: " +
                     std::strerror(errno);
        }
        const mode_t mode = target.exists ? target.mode & 07777 : 0666 & ~currentUmask();
        if (replaced && ::chmod(written.c_str(), mode) != 0) {
            replaced = 0;
            reason = "cannot keep the mode of " + target.path + ": " + std::strerror(errno);
        }
        int renameError = 0;
        {
            NamingWindow window;
            if (replaced && std::rename(written.c_str(), target.path.c_str()) != 0)
                renameError = errno;
            if (!replaced || renameError != 0)
                ::unlink(written.c_str()); // made by this run, above
            clearPendingTemporary();
        }
        if (renameError != 0) {
            replaced = 0;
            reason = "cannot rename the new file over " + target.path + ": " + std::strerror(renameError);
        }
    }
    MPI_Bcast(&replaced, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (replaced)
        return {};
    shareReason(0, reason);
    return {false, reason};
}
