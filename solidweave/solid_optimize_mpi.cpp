#include "solidweave.h"
void solidOptimizeStepMpi(VolumeGrid&, const NeighborhoodSet&, const NeighborhoodSet&,
                          const NeighborhoodSet&, const ColorHistogram&, const ColorHistogram&,
                          const ColorHistogram&)
{
}
