// The search of an iteration as the side work of its optimisation step.
#include "search_beside_pass.h"

#include "neighborhoods.h"

#include <algorithm>
#include <new>
#include <utility>

SearchBesidePass::SearchBesidePass(int32_t layerCount, int64_t piecesOfLayer, int64_t elementsOfLayer,
                                   ProgressLine& search, ProgressLine& step, ParallelFailure& kept,
                                   std::function<void(int32_t, int64_t)> piece)
    : layers(layerCount), piecesPerLayer(piecesOfLayer), layerElements(elementsOfLayer),
      pieces(piecesOfLayer * layerCount), searchLine(search), stepLine(step), failure(kept),
      searchPiece(std::move(piece)), searchStartMs(clockMilliseconds()),
      layerPieces(new std::atomic<int64_t>[static_cast<size_t>(layerCount)]())
{
    stepLine.held.store(true, std::memory_order_relaxed);
}

int32_t SearchBesidePass::layerAt(int32_t k) const { return wrapCoordinate(k - 3, layers); }

int64_t SearchBesidePass::available() const
{
    if (failureHappened(failure))
        return -1;
    // Layers 0 .. d - 7 have layers k - 3 .. k + 3 among the first d of the
    // order (L - 3 .. L - 1 and 0 .. d - 4); the last seven reach the layer
    // searched last.
    const int32_t d = doneLayers.load(std::memory_order_acquire);
    const int64_t ready = d == layers ? layers : std::max(0, d - 6);
    return ready * layerElements;
}

bool SearchBesidePass::sideWork()
{
    if (failureHappened(failure))
        return false;
    const int64_t p = nextPiece.fetch_add(1, std::memory_order_relaxed);
    if (p >= pieces)
        return false;
    const int32_t layer = layerAt(static_cast<int32_t>(p / piecesPerLayer));
    try {
        searchPiece(layer, p % piecesPerLayer);
    } catch (const std::bad_alloc&) {
        keepFailure(failure, std::current_exception());
        return false;
    }
    // The search's line ends, and the step's may show, before this piece's
    // layer counts as searched: the pass cannot reach the last layers
    // before that, so its line shows the percentages it passes after.
    if (finishedPieces.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
        closeProgress(searchLine);
        reportStepTime(searchStartMs);
        stepStartMs.store(clockMilliseconds(), std::memory_order_relaxed);
        stepLine.held.store(false, std::memory_order_release);
    }
    // Sequentially consistent, with the loads in advanceDoneLayers: of two
    // threads that finish neighbouring layers at once, one then sees both
    // finished, so neither layer waits for a later one to move the count.
    if (layerPieces[static_cast<size_t>(layer)].fetch_add(1) + 1 == piecesPerLayer)
        advanceDoneLayers();
    return true;
}

void SearchBesidePass::advanceDoneLayers()
{
    int32_t d = doneLayers.load();
    while (d < layers && layerPieces[static_cast<size_t>(layerAt(d))].load() == piecesPerLayer) {
        if (doneLayers.compare_exchange_weak(d, d + 1))
            ++d;
    }
}
