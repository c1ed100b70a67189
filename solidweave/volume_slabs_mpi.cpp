// One level of the volume in z-slabs, one per rank of MPI_COMM_WORLD: the
// split, the slabs' storage, the halo planes moved between ranks before
// each step, and the pyramid operations (random start, upsampling) done
// slab by slab. Reads and writes the ranks' own slabs; the planes in
// transit live in buffers of one call.
#include "solidweave.h"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

SlabSplit splitPlanes(int32_t side, int ranks, int32_t halo)
{
    SlabSplit split;
    split.side = side;
    split.halo = halo;
    for (int r = 0; r <= ranks; ++r)
        split.begin.push_back(static_cast<int32_t>((int64_t{r} * side + ranks - 1) / ranks));
    return split;
}

int slabOwner(const SlabSplit& split, int32_t plane)
{
    // The last bound not above plane marks the owner. With repeated bounds this skips the empty
    // ranks: in 0, 1, 1, 2, 2 plane 1 belongs to rank 2, not rank 1. plane must lie in 0 to side -
    // 1; side itself would give a rank that does not exist.
    return static_cast<int>(std::upper_bound(split.begin.begin(), split.begin.end(), plane) - split.begin.begin()) - 1;
}

void initSlab(VolumeGrid& volume, const SlabSplit& split, int rank)
{
    const size_t n = static_cast<size_t>(split.side);
    volume.side = split.side;
    volume.zBegin = split.begin[rank];
    volume.zEnd = split.begin[rank + 1];
    volume.halo = volume.zEnd > volume.zBegin ? split.halo : 0;
    const size_t planes = static_cast<size_t>(volume.zEnd - volume.zBegin + 2 * volume.halo);
    volume.voxels.assign(n * n * planes, defaultVoxel);
}

namespace {

struct Ranks {
    int rank = 0;
    int size = 1;
};

Ranks worldRanks()
{
    Ranks r;
    MPI_Comm_rank(MPI_COMM_WORLD, &r.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &r.size);
    return r;
}

size_t planeVoxels(const VolumeGrid& volume)
{
    return static_cast<size_t>(volume.side) * static_cast<size_t>(volume.side);
}

// localPlane counts from the start of the storage, so 0 is the first halo plane and the first own
// plane comes at volume.halo.
SynthVoxel* planeOf(VolumeGrid& volume, int32_t localPlane)
{
    return volume.voxels.data() + planeVoxels(volume) * static_cast<size_t>(localPlane);
}

const SynthVoxel* planeOf(const VolumeGrid& volume, int32_t localPlane)
{
    return volume.voxels.data() + planeVoxels(volume) * static_cast<size_t>(localPlane);
}

// The planes a slab's halo holds, as planes of the cube: the split.halo
// below its first plane, then the split.halo after its last, wrapped.
// Halo plane i is held at local plane i (below) or own + i (after).
std::vector<int32_t> haloPlanes(const SlabSplit& split, int rank)
{
    std::vector<int32_t> planes;
    const int32_t b = split.begin[rank], e = split.begin[rank + 1];
    if (e == b)
        return planes;
    for (int32_t o = -split.halo; o < 0; ++o)
        planes.push_back(wrapCoordinate(b + o, split.side));
    for (int32_t o = 0; o < split.halo; ++o)
        planes.push_back(wrapCoordinate(e + o, split.side));
    return planes;
}

int32_t haloLocalPlane(const VolumeGrid& volume, int32_t i)
{
    const int32_t own = volume.zEnd - volume.zBegin;
    return i < volume.halo ? i : own + i;
}

// ---- moving planes between ranks -------------------------------------------

// Every rank q receives, for each plane wanted[q][i] of a level split by
// owners, planeBytes bytes that the plane's owner packs with
// pack(plane, out); q unpacks them in list order with unpack(i, in). A
// rank may own planes it wants (a thin cube wraps onto itself). One
// all-to-all; the buffers live for the call only.
template <typename Pack, typename Unpack>
void exchangePlanes(const SlabSplit& owners, const std::vector<std::vector<int32_t>>& wanted,
                    size_t planeBytes, Pack pack, Unpack unpack)
{
    const Ranks mpi = worldRanks();
    std::vector<int> sendCounts(mpi.size, 0), recvCounts(mpi.size, 0), sendAt(mpi.size, 0), recvAt(mpi.size, 0);
    // Both sides derive their counts from the same lists, so wanted and owners must be equal on
    // all ranks; otherwise the send and receive counts would disagree.
    for (int q = 0; q < mpi.size; ++q)
        for (int32_t plane : wanted[q])
            if (slabOwner(owners, plane) == mpi.rank)
                ++sendCounts[q];
    for (int32_t plane : wanted[mpi.rank])
        ++recvCounts[slabOwner(owners, plane)];
    // Offsets are running sums of the counts, in planes rather than bytes.
    for (int r = 1; r < mpi.size; ++r) {
        sendAt[r] = sendAt[r - 1] + sendCounts[r - 1];
        recvAt[r] = recvAt[r - 1] + recvCounts[r - 1];
    }
    const size_t sendPlanes = static_cast<size_t>(sendAt[mpi.size - 1] + sendCounts[mpi.size - 1]);
    const size_t recvPlanes = static_cast<size_t>(recvAt[mpi.size - 1] + recvCounts[mpi.size - 1]);
    std::vector<unsigned char> sendBuffer(sendPlanes * planeBytes), recvBuffer(recvPlanes * planeBytes);

    // Packing by receiver, then in list order, fills exactly the ranges that sendAt describes. A
    // plane listed twice is packed twice.
    size_t next = 0;
    for (int q = 0; q < mpi.size; ++q)
        for (int32_t plane : wanted[q])
            if (slabOwner(owners, plane) == mpi.rank)
                pack(plane, sendBuffer.data() + planeBytes * next++);

    MPI_Datatype planeType;
    // One plane is one element, which keeps counts and offsets small enough for MPI's int
    // arguments; planeBytes itself must still fit an int.
    MPI_Type_contiguous(static_cast<int>(planeBytes), MPI_BYTE, &planeType);
    MPI_Type_commit(&planeType);
    MPI_Alltoallv(sendBuffer.data(), sendCounts.data(), sendAt.data(), planeType, recvBuffer.data(),
                  recvCounts.data(), recvAt.data(), planeType, MPI_COMM_WORLD);
    MPI_Type_free(&planeType);

    // Planes arrive grouped by owner, each group in list order.
    std::vector<int> taken(mpi.size, 0);
    const std::vector<int32_t>& mine = wanted[mpi.rank];
    // taken[r] counts the planes already used from owner r. With bounds 0, 3, 5, 8, 10 and a halo
    // of one plane, rank 0 wants 9 then 3; the buffer holds 3 (rank 1) before 9 (rank 3), so i = 0
    // reads slot 1 and i = 1 reads slot 0.
    for (size_t i = 0; i < mine.size(); ++i) {
        const int r = slabOwner(owners, mine[i]);
        unpack(i, recvBuffer.data() + planeBytes * static_cast<size_t>(recvAt[r] + taken[r]++));
    }
}

std::vector<std::vector<int32_t>> everyHalo(const SlabSplit& split)
{
    const Ranks mpi = worldRanks();
    std::vector<std::vector<int32_t>> wanted(mpi.size);
    for (int q = 0; q < mpi.size; ++q)
        wanted[q] = haloPlanes(split, q);
    return wanted;
}

// `bytes` bytes of each voxel record of held plane `local` from `offset`
// on (a field of SynthVoxel, or all of it), packed one voxel after the
// other, and back.
void packPlaneBytes(const VolumeGrid& volume, int32_t local, size_t offset, size_t bytes, unsigned char* out)
{
    const auto* from = reinterpret_cast<const unsigned char*>(planeOf(volume, local));
    for (size_t i = 0; i < planeVoxels(volume); ++i)
        std::memcpy(out + i * bytes, from + i * sizeof(SynthVoxel) + offset, bytes);
}

void unpackPlaneBytes(VolumeGrid& volume, int32_t local, size_t offset, size_t bytes, const unsigned char* in)
{
    auto* to = reinterpret_cast<unsigned char*>(planeOf(volume, local));
    for (size_t i = 0; i < planeVoxels(volume); ++i)
        std::memcpy(to + i * sizeof(SynthVoxel) + offset, in + i * bytes, bytes);
}

// Fills the halo planes of every rank's slab with those bytes of each
// voxel taken from the planes' owners.
void exchangeHaloBytes(const SlabSplit& split, VolumeGrid& slab, size_t offset, size_t bytes)
{
    exchangePlanes(
        split, everyHalo(split), planeVoxels(slab) * bytes,
        [&](int32_t plane, unsigned char* out) { packPlaneBytes(slab, heldPlane(slab, plane), offset, bytes, out); },
        [&](size_t i, const unsigned char* in) {
            unpackPlaneBytes(slab, haloLocalPlane(slab, static_cast<int32_t>(i)), offset, bytes, in);
        });
}

// The coarse planes z / 2 of each rank's fine planes z, in order, after
// `below` planes before the first (wrapped into the cube).
std::vector<std::vector<int32_t>> parentPlanes(const SlabSplit& fineSplit, int32_t below, int32_t coarseSide)
{
    const Ranks mpi = worldRanks();
    std::vector<std::vector<int32_t>> wanted(mpi.size);
    for (int q = 0; q < mpi.size; ++q) {
        const int32_t b = fineSplit.begin[q], e = fineSplit.begin[q + 1];
        for (int32_t z = b / 2 - below; b < e && z <= (e - 1) / 2; ++z)
            wanted[q].push_back(wrapCoordinate(z, coarseSide));
    }
    return wanted;
}

// Those bytes of every voxel of the coarse planes under this rank's fine
// planes (parentPlanes), fetched from their owners into `into`, plane after
// plane, packed as packPlaneBytes packs them.
void fetchParentBytes(const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SlabSplit& fineSplit,
                      int32_t below, size_t offset, size_t bytes, unsigned char* into)
{
    const size_t planeBytes = planeVoxels(coarse) * bytes;
    exchangePlanes(
        coarseSplit, parentPlanes(fineSplit, below, coarse.side), planeBytes,
        [&](int32_t plane, unsigned char* out) { packPlaneBytes(coarse, heldPlane(coarse, plane), offset, bytes, out); },
        [&](size_t i, const unsigned char* in) { std::memcpy(into + planeBytes * i, in, planeBytes); });
}

} // namespace

void exchangeColorHalos(const SlabSplit& split, VolumeGrid& slab)
{
    exchangeHaloBytes(split, slab, offsetof(SynthVoxel, color), sizeof(Color3));
}

void exchangeMatchHalos(const SlabSplit& split, VolumeGrid& slab)
{
    exchangeHaloBytes(split, slab, offsetof(SynthVoxel, match), sizeof(SynthVoxel::match));
}

void exchangeVoxelHalos(const SlabSplit& split, VolumeGrid& slab)
{
    exchangeHaloBytes(split, slab, 0, sizeof(SynthVoxel));
}

void exchangeRoundHalos(const SlabSplit& split, VolumeGrid& slab, int parity)
{
    const int32_t px = parity & 1, py = (parity >> 1) & 1, pz = parity >> 2;
    const int32_t n = split.side;
    const size_t nx = static_cast<size_t>((n - px + 1) / 2), ny = static_cast<size_t>((n - py + 1) / 2);
    if (nx == 0 || ny == 0)
        return; // a side of 1 has no voxels of odd x or y
    // The halo planes of the round's z parity, and for this rank the place
    // of each in its whole halo list (haloLocalPlane's numbering).
    const Ranks mpi = worldRanks();
    std::vector<std::vector<int32_t>> wanted(mpi.size);
    std::vector<int32_t> haloIndex;
    for (int q = 0; q < mpi.size; ++q) {
        const std::vector<int32_t> planes = haloPlanes(split, q);
        for (size_t i = 0; i < planes.size(); ++i) {
            if ((planes[i] & 1) != pz)
                continue;
            wanted[q].push_back(planes[i]);
            if (q == mpi.rank)
                haloIndex.push_back(static_cast<int32_t>(i));
        }
    }
    const size_t n1 = static_cast<size_t>(n);
    exchangePlanes(
        split, wanted, nx * ny * sizeof(SynthVoxel),
        [&](int32_t plane, unsigned char* out) {
            const SynthVoxel* from = planeOf(slab, heldPlane(slab, plane));
            for (size_t y = 0; y < ny; ++y)
                for (size_t x = 0; x < nx; ++x, out += sizeof(SynthVoxel))
                    std::memcpy(out, &from[(2 * y + py) * n1 + 2 * x + px], sizeof(SynthVoxel));
        },
        [&](size_t i, const unsigned char* in) {
            SynthVoxel* to = planeOf(slab, haloLocalPlane(slab, haloIndex[i]));
            for (size_t y = 0; y < ny; ++y)
                for (size_t x = 0; x < nx; ++x, in += sizeof(SynthVoxel))
                    std::memcpy(&to[(2 * y + py) * n1 + 2 * x + px], in, sizeof(SynthVoxel));
        });
}

// ---- the pyramid in slabs --------------------------------------------------

void randomInitializeSlab(VolumeGrid& slab, const PlaneGrid<Color3>& exemplarX, const PlaneGrid<Color3>& exemplarY,
                          const PlaneGrid<Color3>& exemplarZ)
{
    const PlaneGrid<Color3>* exemplars[3] = {&exemplarX, &exemplarY, &exemplarZ};
    const int32_t n = slab.side;
    // Each rank walks the whole cube and makes the same three draws per voxel, in the order of
    // randomInitializeVolume. If the ranks start std::rand from the same state, the colours do not
    // depend on the number of ranks.
    for (int32_t z = 0; z < n; ++z) {
        const bool own = z >= slab.zBegin && z < slab.zEnd;
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t x = 0; x < n; ++x) {
                const PlaneGrid<Color3>& picked = *exemplars[std::rand() % 3];
                const int32_t row = std::rand() % picked.height;
                const int32_t col = std::rand() % picked.width;
                // The test comes after the draws: skipping them for foreign planes would shift the
                // sequence for the planes that follow. Halo planes are not filled here.
                if (own)
                    slab.voxels[voxelIndex(n, x, y, heldPlane(slab, z))].color =
                        picked.texels[static_cast<size_t>(row) * picked.width + col];
            }
        }
    }
}

void upsampleSlab(const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SlabSplit& fineSplit,
                  VolumeGrid& fine)
{
    const int32_t c = coarse.side, m = fine.side;
    const size_t coarsePlane = static_cast<size_t>(c) * static_cast<size_t>(c);
    std::vector<Color3> fetched(coarsePlane * parentPlanes(fineSplit, 0, coarse.side)[worldRanks().rank].size());
    fetchParentBytes(coarseSplit, coarse, fineSplit, 0, offsetof(SynthVoxel, color), sizeof(Color3),
                     reinterpret_cast<unsigned char*>(fetched.data()));
    const int32_t firstCoarse = fine.zBegin / 2;
    for (int32_t z = fine.zBegin; z < fine.zEnd; ++z)
        for (int32_t y = 0; y < m; ++y)
            for (int32_t x = 0; x < m; ++x)
                fine.voxels[voxelIndex(m, x, y, heldPlane(fine, z))].color =
                    fetched[coarsePlane * static_cast<size_t>(z / 2 - firstCoarse) + static_cast<size_t>(x / 2) +
                            static_cast<size_t>(c) * static_cast<size_t>(y / 2)];
}

void upsampleTriplesSlab(const SlabSplit& coarseSplit, const VolumeGrid& coarse, const SharpSolidLevel& coarseLevel,
                         const SlabSplit& fineSplit, VolumeGrid& fine, const SharpSolidLevel& fineLevel,
                         BorderShift shift)
{
    // The parents' planes in a grid of their own that holds exactly them
    // (no halo), as upsampleTriples reads them: with shift.on from the
    // plane before the first parent, which the grid holds as plane
    // fine.zBegin / 2 - 1 even where that is -1 (heldPlane wraps it).
    const int32_t below = shift.on ? 1 : 0;
    const std::vector<int32_t> mine = parentPlanes(fineSplit, below, coarse.side)[worldRanks().rank];
    VolumeGrid parents;
    parents.side = coarse.side;
    parents.zBegin = mine.empty() ? 0 : fine.zBegin / 2 - below;
    parents.zEnd = parents.zBegin + static_cast<int32_t>(mine.size());
    parents.voxels.assign(planeVoxels(coarse) * mine.size(), defaultVoxel);
    fetchParentBytes(coarseSplit, coarse, fineSplit, below, 0, sizeof(SynthVoxel),
                     reinterpret_cast<unsigned char*>(parents.voxels.data()));
    upsampleTriples(parents, coarseLevel, fine, fineLevel, shift);
}
