// An iteration's search as side work for its optimisation step's ordered
// pass (ordered_proposals.h), shared by both programs.
//
// The pass keeps one thread busy and, at 15 threads, leaves about half of
// the others waiting for it. So an iteration can run its search and its
// step in one parallel region: the search is cut into pieces, layer by
// layer (a volume's planes, a plane's rows), and the pass computes layer k
// as soon as layers k - 3 .. k + 3 (wrapped) are searched. Those are the
// layers whose matches its proposals read, and the layers whose searches
// read the colours of layer k, which the pass overwrites. The layers are
// searched in the order L - 3, L - 2, L - 1, 0, 1, 2, ..., so that the pass
// can start once seven are done and ends a few layers after the search.
// What a search finds does not depend on when it runs, and the pass
// computes in the one-thread order, so the bytes are those of the two
// steps one after the other.
//
// The console texts are too: the step's line is held while the search
// runs, and the thread that finishes the search's last piece ends the
// search's line with its time and lets the step's line show.
#pragma once

#include "console.h"
#include "parallel_failure.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct SearchBesidePass {
    // searchPiece(layer, piece) searches piece `piece` (0 .. piecesPerLayer
    // - 1) of layer `layer`, writes its matches and whatever the step reads
    // of them, and counts them on the search's line; it may throw
    // std::bad_alloc, which ends the iteration (kept in failure).
    SearchBesidePass(int32_t layers, int64_t piecesPerLayer, int64_t layerElements, ProgressLine& searchLine,
                     ProgressLine& stepLine, ParallelFailure& failure,
                     std::function<void(int32_t layer, int64_t piece)> searchPiece);

    // The supply of runOrderedPass: the elements whose layers and their
    // neighbours are searched (-1 once a piece has failed), and one piece of
    // the search.
    int64_t available() const;
    bool sideWork();

    // When the search ended and the step's own time began.
    int64_t stepStart() const { return stepStartMs.load(std::memory_order_relaxed); }

    // The k-th layer of the search order.
    int32_t layerAt(int32_t k) const;

private:
    void advanceDoneLayers();

    int32_t layers;
    int64_t piecesPerLayer;
    int64_t layerElements;
    int64_t pieces;
    ProgressLine& searchLine;
    ProgressLine& stepLine;
    ParallelFailure& failure;
    std::function<void(int32_t, int64_t)> searchPiece;
    int64_t searchStartMs;
    std::atomic<int64_t> stepStartMs{0};
    std::atomic<int64_t> nextPiece{0};
    std::atomic<int64_t> finishedPieces{0};
    std::unique_ptr<std::atomic<int64_t>[]> layerPieces;  // finished pieces of each layer
    std::atomic<int32_t> doneLayers{0};  // layers at the head of the search order with every piece finished
};
