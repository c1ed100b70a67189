// The sharp step on one rank's slab: what its rounds share with the other
// ranks. Integer counts summed with MPI_Allreduce are exact in any order,
// so every rank's costs read the counts of the one-process step.
#include "solidweave.h"

#include <mpi.h>

#include <cassert>

SharpStepHook sharpSlabHook(const SlabSplit& split, VolumeGrid& slab)
{
    assert(split.halo >= kSharpSlabHalo && "the sharp step reads kSharpSlabHalo planes on either side");
    SharpStepHook hook;
    hook.sumCounts = [](std::vector<int32_t>& counts) {
        MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(counts.size()), MPI_INT32_T, MPI_SUM,
                      MPI_COMM_WORLD);
    };
    hook.roundDone = [&split, &slab](int parity) { exchangeRoundHalos(split, slab, parity); };
    return hook;
}
