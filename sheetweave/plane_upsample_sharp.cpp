// Level change of the sharp mode: reads the best matches of a searched
// output level and the exemplar one level finer; writes the colours of the
// next finer output level. Each fine texel starts from the exemplar's
// finer colour at its parent's match position doubled plus its own offset
// in the 2x2 block, so the level starts with the exemplar's full detail
// instead of 2x2 blocks of one colour.
#include "sheetweave.h"

#include <algorithm>

void upsampleMatches(const PlaneGrid<SynthTexel>& coarse, int32_t coarseExemplarWidth,
                     const PlaneGrid<SynthTexel>& fineExemplar, PlaneGrid<SynthTexel>& fine)
{
    const int32_t setWidth = coarseExemplarWidth - 2 * kWindowRadius;
    for (int32_t y = 0; y < fine.height; ++y) {
        for (int32_t x = 0; x < fine.width; ++x) {
            const SynthTexel& parent = coarse.texels[x / 2 + static_cast<size_t>(coarse.width) * (y / 2)];
            Color3& c = fine.texels[x + static_cast<size_t>(fine.width) * y].color;
            if (parent.index < 0) {
                c = parent.color; // nothing matched: the nearest-neighbour copy
                continue;
            }
            const int32_t cx = kWindowRadius + parent.index % setWidth;
            const int32_t cy = kWindowRadius + parent.index / setWidth;
            const int32_t fx = 2 * cx + x % 2, fy = 2 * cy + y % 2;
            c = fineExemplar.texels[fx + static_cast<size_t>(fineExemplar.width) * fy].color;
        }
    }
}

void carryMatchIndices(const PlaneGrid<SynthTexel>& coarse, int32_t coarseExemplarWidth, int32_t fineExemplarWidth,
                       int32_t fineExemplarHeight, PlaneGrid<SynthTexel>& fine)
{
    const int32_t coarseSetWidth = coarseExemplarWidth - 2 * kWindowRadius;
    const int32_t fineSetWidth = fineExemplarWidth - 2 * kWindowRadius;
    const int32_t fineSetHeight = fineExemplarHeight - 2 * kWindowRadius;
    for (int32_t y = 0; y < fine.height; ++y) {
        for (int32_t x = 0; x < fine.width; ++x) {
            const SynthTexel& parent = coarse.texels[x / 2 + static_cast<size_t>(coarse.width) * (y / 2)];
            SynthTexel& t = fine.texels[x + static_cast<size_t>(fine.width) * y];
            t.distance = kNoMatchDistance;
            if (parent.index < 0) {
                t.index = kNoMatchIndex;
                continue;
            }
            // The centre upsampleMatches read, as an index of the finer set
            // (kept inside it on a level of odd size).
            const int32_t cx = kWindowRadius + parent.index % coarseSetWidth;
            const int32_t cy = kWindowRadius + parent.index / coarseSetWidth;
            const int32_t fx = std::clamp(2 * cx + x % 2 - kWindowRadius, 0, fineSetWidth - 1);
            const int32_t fy = std::clamp(2 * cy + y % 2 - kWindowRadius, 0, fineSetHeight - 1);
            t.index = fx + fineSetWidth * fy;
        }
    }
}
