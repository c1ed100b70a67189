// A solid run from three buffers: the checks solidweave makes before any
// work, then its synthesis (synthesizeSolid) with the session's watch, and
// the finest level as bytes.
#include "run_session.h"

#include "memory_estimate.h"
#include "neighborhoods.h"
#include "run_checks.h"

#include <new>
#include <string>

namespace weave {

static const char* const kExemplarNames[3] = {"exemplar x", "exemplar y", "exemplar z"};

// Returns the first refusal. The memory estimate comes last because it needs the sizes of all
// three exemplars.
static Result checkSolidSizes(const std::array<ImageView, 3>& exemplars, int32_t side)
{
    if (side < 1 || side > kLargestOutputSide)
        return {Status::invalidArgument, "side must be from 1 to " + std::to_string(kLargestOutputSide) + ", not " +
                                             std::to_string(side)};
    ImageSize sizes[3];
    for (int a = 0; a < 3; ++a) {
        const Result view = checkView(exemplars[a], kExemplarNames[a]);
        if (!view.ok())
            return view;
        sizes[a] = {exemplars[a].width, exemplars[a].height};
        // checkView accepts any size from 1x1; this adds the minimum that the neighbourhood
        // windows need.
        if (!exemplarHoldsWindows(sizes[a].width, sizes[a].height))
            return {Status::invalidArgument, std::string(kExemplarNames[a]) + " is " + sizeText(sizes[a]) +
                                                 ": the smallest usable size is " +
                                                 sizeText({kSmallestExemplarSide, kSmallestExemplarSide})};
    }
    // An empty text means the run fits the budget. Otherwise the text becomes the message, with
    // outOfMemory instead of the invalidArgument used above.
    const std::string refusal = memoryRefusal(solidRunBytes(sizes, side),
                                              "exemplars " + sizeText(sizes[0]) + ", " + sizeText(sizes[1]) + ", " +
                                                  sizeText(sizes[2]) + ", output side " + std::to_string(side),
                                              memoryBudget());
    if (!refusal.empty())
        return {Status::outOfMemory, refusal};
    return {};
}

Result synthesizeSolid(const std::array<ImageView, 3>& exemplars, int32_t side, const Options& options,
                       Volume& solid)
{
    // Cleared before any check, so a refused, stopped or failed run leaves no earlier result in
    // solid.
    solid = Volume{};
    Result checked = checkOptions(options);
    if (checked.ok())
        checked = checkSolidSizes(exemplars, side);
    if (!checked.ok())
        return checked;
    // If memory runs out, the grids and the session are destroyed before the handler runs, so the
    // process state is already restored when the result is built.
    try {
        // Built before the grids, so a run that has to wait for the lock has not yet allocated
        // them.
        RunSession session(options);
        PlaneGrid<Color3> grids[3];
        for (int a = 0; a < 3; ++a)
            readView(exemplars[a], grids[a]);
        const int32_t counts[3] = {options.iterations[0], options.iterations[1], options.iterations[2]};
        // The lambda holds the session by reference, which outlives the synthesis call. Its false
        // return is how a stop reaches the level loop.
        const LevelWatch<VolumeGrid> watch = [&session](int level, int32_t iteration, const VolumeGrid& state) {
            return watchLevel(session, level, iteration, state, &volumeOf);
        };
        // The leading :: selects the global synthesis function; this wrapper has the same name
        // inside weave.
        const VolumeGrid finest = ::synthesizeSolid(grids, side, runSeed(options), counts, kDefaultSearchMethod,
                                                    modeOf(options), SolidSharpParts{}, watch);
        // The finest level is converted into solid only when the run is ok; after a stop it is
        // discarded, and a callback's exception is raised from here.
        return finishRun(session, finest, &volumeOf, solid);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

} // namespace weave
