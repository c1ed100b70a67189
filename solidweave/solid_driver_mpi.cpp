// The solidweave run across the ranks of an MPI job (built with WEAVE_MPI).
// Reads the command line and the exemplars on every rank; splits every
// level of the volume pyramid into contiguous z-slabs, one per rank in rank
// order; each rank keeps only its slab plus the halo planes its windows
// reach, exchanges those halos before each step, and writes its planes of
// the volume file collectively. The result is the one-thread run's, byte
// for byte, at any rank and thread count.
#include "solidweave.h"

#include "console.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mpi {
    int rank = 0;
    int size = 1;
};

// ---- slabs -----------------------------------------------------------------

// Rank r owns planes begin[r] .. begin[r + 1] - 1 of a level of this side:
// begin[r] = r * side / ranks, so slabs differ by at most one plane and a
// level with fewer planes than ranks leaves some ranks without any.
struct SlabSplit {
    int32_t side = 0;
    std::vector<int32_t> begin;
};

SlabSplit splitPlanes(int32_t side, int ranks)
{
    SlabSplit split;
    split.side = side;
    for (int r = 0; r <= ranks; ++r)
        split.begin.push_back(static_cast<int32_t>(int64_t{r} * side / ranks));
    return split;
}

int ownerOf(const SlabSplit& split, int32_t plane)
{
    return static_cast<int>(std::upper_bound(split.begin.begin(), split.begin.end(), plane) - split.begin.begin()) - 1;
}

// Sizes volume as rank's slab of split: its own planes and kWindowRadius
// halo planes on either side, all default voxels (nothing at all for an
// empty slab).
void initSlab(VolumeGrid& volume, const SlabSplit& split, int rank)
{
    const size_t n = static_cast<size_t>(split.side);
    volume.side = split.side;
    volume.zBegin = split.begin[rank];
    volume.zEnd = split.begin[rank + 1];
    volume.halo = volume.zEnd > volume.zBegin ? kWindowRadius : 0;
    const size_t planes = static_cast<size_t>(volume.zEnd - volume.zBegin + 2 * volume.halo);
    volume.voxels.assign(n * n * planes, defaultVoxel);
}

size_t planeVoxels(const VolumeGrid& volume)
{
    return static_cast<size_t>(volume.side) * static_cast<size_t>(volume.side);
}

SynthVoxel* planeOf(VolumeGrid& volume, int32_t localPlane)
{
    return volume.voxels.data() + planeVoxels(volume) * static_cast<size_t>(localPlane);
}

const SynthVoxel* planeOf(const VolumeGrid& volume, int32_t localPlane)
{
    return volume.voxels.data() + planeVoxels(volume) * static_cast<size_t>(localPlane);
}

// The planes a slab's halo holds, as planes of the cube: the kWindowRadius
// below its first plane, then the kWindowRadius after its last, wrapped.
// Halo plane i is held at local plane i (below) or own + i (after).
std::vector<int32_t> haloPlanes(const SlabSplit& split, int rank)
{
    std::vector<int32_t> planes;
    const int32_t b = split.begin[rank], e = split.begin[rank + 1];
    if (e == b)
        return planes;
    for (int32_t o = -kWindowRadius; o < 0; ++o)
        planes.push_back(wrapCoordinate(b + o, split.side));
    for (int32_t o = 0; o < kWindowRadius; ++o)
        planes.push_back(wrapCoordinate(e + o, split.side));
    return planes;
}

int32_t haloLocalPlane(const VolumeGrid& volume, size_t i)
{
    const int32_t own = volume.zEnd - volume.zBegin;
    return i < static_cast<size_t>(kWindowRadius) ? static_cast<int32_t>(i) : own + static_cast<int32_t>(i);
}

// ---- moving planes between ranks -------------------------------------------

// Every rank q receives, for each plane wanted[q][i] of a level split by
// owners, planeBytes bytes that the plane's owner packs with
// pack(plane, out); q unpacks them in list order with unpack(i, in). A
// rank may own planes it wants (a thin cube wraps onto itself). One
// all-to-all; the buffers live for the call only.
template <typename Pack, typename Unpack>
void exchangePlanes(const Mpi& mpi, const SlabSplit& owners, const std::vector<std::vector<int32_t>>& wanted,
                    size_t planeBytes, Pack pack, Unpack unpack)
{
    std::vector<int> sendCounts(mpi.size, 0), recvCounts(mpi.size, 0), sendAt(mpi.size, 0), recvAt(mpi.size, 0);
    for (int q = 0; q < mpi.size; ++q)
        for (int32_t plane : wanted[q])
            if (ownerOf(owners, plane) == mpi.rank)
                ++sendCounts[q];
    for (int32_t plane : wanted[mpi.rank])
        ++recvCounts[ownerOf(owners, plane)];
    for (int r = 1; r < mpi.size; ++r) {
        sendAt[r] = sendAt[r - 1] + sendCounts[r - 1];
        recvAt[r] = recvAt[r - 1] + recvCounts[r - 1];
    }
    const size_t sendPlanes = static_cast<size_t>(sendAt[mpi.size - 1] + sendCounts[mpi.size - 1]);
    const size_t recvPlanes = static_cast<size_t>(recvAt[mpi.size - 1] + recvCounts[mpi.size - 1]);
    std::vector<unsigned char> sendBuffer(sendPlanes * planeBytes), recvBuffer(recvPlanes * planeBytes);

    size_t next = 0;
    for (int q = 0; q < mpi.size; ++q)
        for (int32_t plane : wanted[q])
            if (ownerOf(owners, plane) == mpi.rank)
                pack(plane, sendBuffer.data() + planeBytes * next++);

    MPI_Datatype planeType;
    MPI_Type_contiguous(static_cast<int>(planeBytes), MPI_BYTE, &planeType);
    MPI_Type_commit(&planeType);
    MPI_Alltoallv(sendBuffer.data(), sendCounts.data(), sendAt.data(), planeType, recvBuffer.data(),
                  recvCounts.data(), recvAt.data(), planeType, MPI_COMM_WORLD);
    MPI_Type_free(&planeType);

    // Planes arrive grouped by owner, each group in list order.
    std::vector<int> taken(mpi.size, 0);
    const std::vector<int32_t>& mine = wanted[mpi.rank];
    for (size_t i = 0; i < mine.size(); ++i) {
        const int r = ownerOf(owners, mine[i]);
        unpack(i, recvBuffer.data() + planeBytes * static_cast<size_t>(recvAt[r] + taken[r]++));
    }
}

std::vector<std::vector<int32_t>> everyHalo(const Mpi& mpi, const SlabSplit& split)
{
    std::vector<std::vector<int32_t>> wanted(mpi.size);
    for (int q = 0; q < mpi.size; ++q)
        wanted[q] = haloPlanes(split, q);
    return wanted;
}

// The halo planes' colours, from their owners; before a search step.
void exchangeColorHalos(const Mpi& mpi, const SlabSplit& split, VolumeGrid& slab)
{
    const size_t n2 = planeVoxels(slab);
    exchangePlanes(
        mpi, split, everyHalo(mpi, split), n2 * sizeof(Color3),
        [&](int32_t plane, unsigned char* out) {
            const SynthVoxel* from = planeOf(slab, heldPlane(slab, plane));
            for (size_t i = 0; i < n2; ++i)
                std::memcpy(out + i * sizeof(Color3), &from[i].color, sizeof(Color3));
        },
        [&](size_t i, const unsigned char* in) {
            SynthVoxel* to = planeOf(slab, haloLocalPlane(slab, i));
            for (size_t k = 0; k < n2; ++k)
                std::memcpy(&to[k].color, in + k * sizeof(Color3), sizeof(Color3));
        });
}

// The halo planes' match records, from their owners; before an
// optimisation step.
void exchangeMatchHalos(const Mpi& mpi, const SlabSplit& split, VolumeGrid& slab)
{
    const size_t n2 = planeVoxels(slab);
    constexpr size_t kMatchBytes = sizeof(SynthVoxel::match);
    exchangePlanes(
        mpi, split, everyHalo(mpi, split), n2 * kMatchBytes,
        [&](int32_t plane, unsigned char* out) {
            const SynthVoxel* from = planeOf(slab, heldPlane(slab, plane));
            for (size_t i = 0; i < n2; ++i)
                std::memcpy(out + i * kMatchBytes, from[i].match, kMatchBytes);
        },
        [&](size_t i, const unsigned char* in) {
            SynthVoxel* to = planeOf(slab, haloLocalPlane(slab, i));
            for (size_t k = 0; k < n2; ++k)
                std::memcpy(to[k].match, in + k * kMatchBytes, kMatchBytes);
        });
}

// ---- the pyramid in slabs --------------------------------------------------

// The same rand() calls as randomInitializeVolume, three per voxel of the
// whole level in volume order, so every rank's generator stays in step;
// each rank keeps the colours of its own planes.
void randomInitializeSlab(VolumeGrid& slab, const PlaneGrid<Color3>* exemplars[3])
{
    const int32_t n = slab.side;
    for (int32_t z = 0; z < n; ++z) {
        const bool own = z >= slab.zBegin && z < slab.zEnd;
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t x = 0; x < n; ++x) {
                const PlaneGrid<Color3>& picked = *exemplars[std::rand() % 3];
                const int32_t row = std::rand() % picked.height;
                const int32_t col = std::rand() % picked.width;
                if (own)
                    slab.voxels[voxelIndex(n, x, y, heldPlane(slab, z))].color =
                        picked.texels[static_cast<size_t>(row) * picked.width + col];
            }
        }
    }
}

// upsampleVolume for slabs: every rank fetches the coarse planes z / 2 of
// its fine planes from their owners, then copies as the whole-volume
// operation does. The fine slab's matches are kept.
void upsampleSlab(const Mpi& mpi, const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SlabSplit& fineSplit,
                  VolumeGrid& fine)
{
    std::vector<std::vector<int32_t>> wanted(mpi.size);
    for (int q = 0; q < mpi.size; ++q) {
        const int32_t b = fineSplit.begin[q], e = fineSplit.begin[q + 1];
        for (int32_t z = b / 2; b < e && z <= (e - 1) / 2; ++z)
            wanted[q].push_back(z);
    }
    const int32_t c = coarse.side, m = fine.side;
    const size_t coarsePlane = static_cast<size_t>(c) * static_cast<size_t>(c);
    std::vector<Color3> fetched(coarsePlane * wanted[mpi.rank].size());
    exchangePlanes(
        mpi, coarseSplit, wanted, coarsePlane * sizeof(Color3),
        [&](int32_t plane, unsigned char* out) {
            const SynthVoxel* from = planeOf(coarse, heldPlane(coarse, plane));
            for (size_t i = 0; i < coarsePlane; ++i)
                std::memcpy(out + i * sizeof(Color3), &from[i].color, sizeof(Color3));
        },
        [&](size_t i, const unsigned char* in) { std::memcpy(&fetched[coarsePlane * i], in, coarsePlane * sizeof(Color3)); });
    const int32_t firstCoarse = fine.zBegin / 2;
    for (int32_t z = fine.zBegin; z < fine.zEnd; ++z)
        for (int32_t y = 0; y < m; ++y)
            for (int32_t x = 0; x < m; ++x)
                fine.voxels[voxelIndex(m, x, y, heldPlane(fine, z))].color =
                    fetched[coarsePlane * static_cast<size_t>(z / 2 - firstCoarse) + static_cast<size_t>(x / 2) +
                            static_cast<size_t>(c) * static_cast<size_t>(y / 2)];
}

// ---- the console: rank 0 speaks and listens --------------------------------

// Swallows what the other ranks would print: the steps' progress and
// timing lines come from rank 0 alone.
class DiscardBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool askIterationCountEverywhere(const Mpi& mpi, int32_t& count)
{
    int answer[2] = {0, count};
    if (mpi.rank == 0)
        answer[0] = askIterationCount(answer[1]);
    MPI_Bcast(answer, 2, MPI_INT, 0, MPI_COMM_WORLD);
    count = answer[1];
    return answer[0] != 0;
}

bool askUpsampleEverywhere(const Mpi& mpi, bool& yes)
{
    int answer[2] = {0, 0};
    if (mpi.rank == 0) {
        bool y = false;
        answer[0] = askUpsample(y);
        answer[1] = y;
    }
    MPI_Bcast(answer, 2, MPI_INT, 0, MPI_COMM_WORLD);
    yes = answer[1] != 0;
    return answer[0] != 0;
}

// ---- the run ---------------------------------------------------------------

struct DistributedRun {
    Mpi mpi;
    SolidRun run;
    SlabSplit split[3];
    const char* path = nullptr;
    bool lastWriteOk = true;
};

void writeLevel(DistributedRun& d, int level)
{
    d.lastWriteOk = writeVolumeFileMpi(d.path, d.run.volume[level]);
    if (!d.lastWriteOk)
        std::cout << "warning: could not write the volume file " << d.path << std::endl;
}

void runIteration(DistributedRun& d, int level)
{
    SolidRun& run = d.run;
    VolumeGrid& slab = run.volume[level];
    exchangeColorHalos(d.mpi, d.split[level], slab);
    solidSearchStep(slab, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.search[0][level],
                    run.search[1][level], run.search[2][level]);
    exchangeMatchHalos(d.mpi, d.split[level], slab);
    solidOptimizeStepMpi(slab, run.sets[0][level], run.sets[1][level], run.sets[2][level], run.red[level],
                         run.green[level], run.blue[level]);
}

void upsample(DistributedRun& d, int level)
{
    upsampleSlab(d.mpi, d.split[level], d.run.volume[level], d.split[level + 1], d.run.volume[level + 1]);
}

// The level loop of the one-process driver, with the distributed steps and
// the answers of rank 0.
int runLevels(DistributedRun& d, int32_t iterations[3], bool nonInteractive)
{
    const int64_t start = clockMilliseconds();
    int level = 0;
    for (;;) {
        writeLevel(d, level);
        if (!nonInteractive) {
            if (!askIterationCountEverywhere(d.mpi, iterations[level]))
                return 0; // end of input: nothing more to do
            if (iterations[level] < 1)
                iterations[level] = 1;
        }
        for (int32_t i = 0; i < iterations[level]; ++i) {
            runIteration(d, level);
            writeLevel(d, level);
        }
        if (nonInteractive) {
            std::cout << "upsample!\n";
            if (level == 2)
                break;
            upsample(d, level);
            ++level;
        } else if (level < 2) {
            bool yes = false;
            if (!askUpsampleEverywhere(d.mpi, yes))
                return 0; // end of input
            if (yes) {
                upsample(d, level);
                ++level;
            }
        }
    }
    reportRunTime(start);
    return d.lastWriteOk ? 0 : 1;
}

// Every rank loads the three exemplars itself (a cluster's nodes may see
// different files). The messages of the lowest failing rank are printed,
// once; every rank returns false when any failed.
bool loadEverywhere(DistributedRun& d, char** argv, std::streambuf* console)
{
    std::ostringstream said;
    std::streambuf* before = std::cout.rdbuf(said.rdbuf());
    bool ok = true;
    for (int a = 0; a < 3 && ok; ++a)
        ok = loadAxisExemplar(d.run, a, argv[1 + a]);
    std::cout.rdbuf(before);
    int failing = ok ? d.mpi.size : d.mpi.rank, firstFailing = 0;
    MPI_Allreduce(&failing, &firstFailing, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (firstFailing == d.mpi.size)
        return true;
    if (d.mpi.rank == firstFailing) {
        std::ostream out(console);
        out << said.str() << std::flush;
    }
    return false;
}

int runDistributed(DistributedRun& d, int argc, char** argv, const uint32_t* fixedSeed, std::streambuf* console)
{
    if (argc != 9) {
        printUsage(argv[0]);
        return 1;
    }
    int32_t iterations[3] = {std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8])};
    const bool nonInteractive = iterations[0] != 0;
    const int32_t side = std::atoi(argv[4]);
    if (side < 1 || side > kLargestOutputSide) {
        std::cout << "output_dim must be between 1 and " << kLargestOutputSide
                  << " (its voxel count must fit a 32-bit integer), not " << argv[4] << std::endl;
        return 1;
    }
    if (!loadEverywhere(d, argv, console))
        return 1;
    prepareExemplars(d.run, kDefaultSearchMethod);

    // The level sides of the one-process pyramid, each split into slabs.
    d.split[2] = splitPlanes(side, d.mpi.size);
    d.split[1] = splitPlanes((side + 1) / 2, d.mpi.size);
    d.split[0] = splitPlanes((d.split[1].side + 1) / 2, d.mpi.size);
    for (int level = 2; level >= 0; --level)
        initSlab(d.run.volume[level], d.split[level], d.mpi.rank);
    uint32_t seed = fixedSeed ? *fixedSeed : static_cast<uint32_t>(std::time(nullptr));
    MPI_Bcast(&seed, 1, MPI_UINT32_T, 0, MPI_COMM_WORLD);
    std::srand(seed);
    const PlaneGrid<Color3>* coarsest[3] = {&d.run.exemplars[0][0], &d.run.exemplars[1][0], &d.run.exemplars[2][0]};
    randomInitializeSlab(d.run.volume[0], coarsest);
    d.path = argv[5];
    return runLevels(d, iterations, nonInteractive);
}

} // namespace

int runSolidweaveMpi(int argc, char** argv, const uint32_t* fixedSeed)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    DistributedRun* d = nullptr;
    std::streambuf* console = std::cout.rdbuf();
    DiscardBuffer discard;
    int status = 1;
    try {
        d = new DistributedRun;
        MPI_Comm_rank(MPI_COMM_WORLD, &d->mpi.rank);
        MPI_Comm_size(MPI_COMM_WORLD, &d->mpi.size);
        if (d->mpi.rank != 0)
            std::cout.rdbuf(&discard);
        status = runDistributed(*d, argc, argv, fixedSeed, console);
    } catch (const std::bad_alloc&) {
        // The other ranks may be waiting for this one in a collective:
        // only ending the whole job frees them.
        std::cout.rdbuf(console);
        std::cout << kOutOfMemoryMessage << std::endl;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    std::cout.rdbuf(console);
    std::cout << std::flush;
    delete d;
    MPI_Finalize();
    return status;
}
