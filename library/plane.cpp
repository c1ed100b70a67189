// A plane run from a buffer: the checks sheetweave makes before any work,
// then its synthesis (synthesizePlane) with the session's watch, and the
// finest level as bytes.
#include "run_session.h"

#include "memory_estimate.h"
#include "run_checks.h"
#include "sheetweave.h"

#include <new>
#include <string>

namespace weave {

static std::string sizeName(int32_t width, int32_t height) { return sizeText({width, height}); }

// The first refusal wins: output size, then exemplar size, then memory. The estimate comes last so
// that it is computed only from sizes that passed the other checks.
static Result checkPlaneSizes(int32_t exemplarWidth, int32_t exemplarHeight, int32_t width, int32_t height)
{
    switch (checkOutputSize(width, height)) {
    case PlaneSizeCheck::outputNotPositive:
        return {Status::invalidArgument,
                "output size " + sizeName(width, height) + " refused: width and height must be at least 1"};
    case PlaneSizeCheck::outputTooLarge:
        return {Status::invalidArgument, "output size " + sizeName(width, height) + " refused: more than " +
                                             std::to_string(INT32_MAX) + " texels"};
    case PlaneSizeCheck::outputTooLargeForPng:
        return {Status::invalidArgument,
                "output size " + sizeName(width, height) + " refused: too large for one PNG image"};
    default:
        break;
    }
    if (checkExemplarSize(exemplarWidth, exemplarHeight) != PlaneSizeCheck::ok)
        return {Status::invalidArgument, "exemplar size " + sizeName(exemplarWidth, exemplarHeight) +
                                             " refused: the smallest usable size is " +
                                             sizeName(kSmallestExemplarSide, kSmallestExemplarSide)};
    // An empty text means the run fits the budget; otherwise the text itself becomes the message.
    const std::string refusal =
        memoryRefusal(planeRunBytes({exemplarWidth, exemplarHeight}, {width, height}),
                      "exemplar " + sizeName(exemplarWidth, exemplarHeight) + ", output " + sizeName(width, height),
                      memoryBudget());
    if (!refusal.empty())
        return {Status::outOfMemory, refusal};
    return {};
}

Result synthesizePlane(const ImageView& exemplar, int32_t width, int32_t height, const Options& options,
                       Image& texture)
{
    // Emptied before the checks, so that each refusal below leaves no old texture with the caller.
    texture = Image{};
    // Each check runs only while the ones before it passed, and the first failure is returned. The
    // view is checked before its width and height go into the size checks.
    Result checked = checkOptions(options);
    if (checked.ok())
        checked = checkView(exemplar, "exemplar");
    if (checked.ok())
        checked = checkPlaneSizes(exemplar.width, exemplar.height, width, height);
    if (!checked.ok())
        return checked;
    try {
        // Declared first in the block, so it is destroyed last: the watch below holds a reference
        // to it and must not outlive it.
        RunSession session(options);
        PlaneGrid<SynthTexel> grid;
        readView(exemplar, grid);
        // No iteration at level 0 is a count below 1 there: 0 would be the
        // programs' interactive mode.
        const int32_t counts[3] = {options.iterations[0] == 0 ? -1 : options.iterations[0],
                                   options.iterations[1], options.iterations[2]};
        // The synthesis knows only grids and levels. This adapter brings in the session, and
        // passes imageOf as the way to turn a plane state into an Image.
        const LevelWatch<PlaneGrid<SynthTexel>> watch = [&session](int level, int32_t iteration,
                                                                    const PlaneGrid<SynthTexel>& state) {
            return watchLevel(session, level, iteration, state, &imageOf);
        };
        // The leading :: names the synthesis on grids, not this function on views. It returns the
        // finest level as a grid, which still has to become bytes.
        const PlaneGrid<SynthTexel> finest = ::synthesizePlane(grid, width, height, runSeed(options), counts,
                                                               kDefaultSearchMethod, modeOf(options),
                                                               kPlaneSharpParts, watch);
        // The session goes along with the finest grid, so the result of the run is settled here
        // and not by the synthesis call. Until this point texture is still empty.
        return finishRun(session, finest, &imageOf, texture);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

} // namespace weave
