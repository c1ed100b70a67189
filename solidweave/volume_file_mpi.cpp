// The "VOLU" file of a distributed run: every rank converts its own planes
// and writes them with MPI-IO at their place in the payload, into one
// temporary file beside the target that rank 0 renames over it once every
// part is written, so the path only ever holds a complete file, as with
// writeVolumeFile. A path that is not a regular file (a device) is written
// in place; a symbolic link stays a link and a replaced file keeps its
// permission bits.
#include "solidweave.h"

#include "byte_conversion.h"

#include <mpi.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A run stopped during a write (mpirun passes a Ctrl-C on as SIGTERM) would
// leave the temporary file behind: rank 0 keeps its name where a signal
// handler finds it, and the handler removes it before the signal takes its
// usual course, as the one-process writer does.
char pendingTemp[PATH_MAX + 32];
volatile std::sig_atomic_t havePending = 0;

extern "C" void removeTemporaryAndStop(int signal)
{
    if (havePending)
        ::unlink(pendingTemp);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Once, and only for signals that would end the process anyway.
void watchStopSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = removeTemporaryAndStop;
        sigemptyset(&act.sa_mask);
        ::sigaction(s, &act, nullptr);
    }
}

void setPending(const std::string& temp)
{
    havePending = 0;
    if (temp.size() >= sizeof pendingTemp)
        return;
    std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
    havePending = 1;
}

} // namespace

bool writeVolumeFileMpi(const char* path, const VolumeGrid& slab)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // Rank 0 decides where the bytes go and tells the others.
    std::string target = path, written;
    struct stat existing {};
    int exists = 0, inPlace = 0;
    if (rank == 0) {
        exists = ::stat(path, &existing) == 0;
        inPlace = exists && !S_ISREG(existing.st_mode);
        struct stat own {};
        if (exists && !inPlace && ::lstat(path, &own) == 0 && S_ISLNK(own.st_mode)) {
            char* resolved = ::realpath(path, nullptr);
            if (resolved) {
                target = resolved;
                std::free(resolved);
            }
        }
        if (inPlace) {
            written = target;
        } else {
            const size_t slash = target.rfind('/');
            const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
            written = target.substr(0, nameStart) + target.substr(nameStart, 200) + ".tmp" + std::to_string(::getpid());
            ::unlink(written.c_str()); // left over from a stopped run with our pid
            watchStopSignals();
            setPending(written);
        }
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
    int ok = MPI_File_open(MPI_COMM_WORLD, written.c_str(), MPI_MODE_WRONLY | (inPlace ? 0 : MPI_MODE_CREATE),
                           MPI_INFO_NULL, &file) == MPI_SUCCESS;
    int allOpened = 0;
    MPI_Allreduce(&ok, &allOpened, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (allOpened) {
        if (rank == 0) {
            std::vector<unsigned char> header = volumeFileHeader(path, slab.side);
            ok = MPI_File_write_at(file, 0, header.data(), static_cast<int>(header.size()), MPI_BYTE,
                                   MPI_STATUS_IGNORE) == MPI_SUCCESS;
        }
        MPI_Datatype planeType;
        MPI_Type_contiguous(static_cast<int>(3 * n2), MPI_BYTE, &planeType);
        MPI_Type_commit(&planeType);
        const MPI_Offset at = static_cast<MPI_Offset>(kVolumeHeaderSize) +
                              static_cast<MPI_Offset>(3 * n2) * static_cast<MPI_Offset>(slab.zBegin);
        ok = (MPI_File_write_at_all(file, at, payload.data(), static_cast<int>(ownPlanes), planeType,
                                    MPI_STATUS_IGNORE) == MPI_SUCCESS) && ok;
        MPI_Type_free(&planeType);
        ok = (MPI_File_close(&file) == MPI_SUCCESS) && ok;
    } else {
        // Closing is collective too, and the ranks that failed have no file
        // to close: a rank that opened it leaves its handle rather than wait.
        ok = 0;
    }
    int allWritten = 0;
    MPI_Allreduce(&ok, &allWritten, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);

    int replaced = allWritten;
    if (rank == 0 && !inPlace) {
        // A replaced file keeps its permission bits.
        if (replaced && exists)
            replaced = ::chmod(written.c_str(), existing.st_mode & 07777) == 0;
        if (replaced)
            replaced = std::rename(written.c_str(), target.c_str()) == 0;
        if (!replaced)
            ::unlink(written.c_str());
        havePending = 0;
    }
    MPI_Bcast(&replaced, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return replaced != 0;
}
