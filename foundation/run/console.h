// Console conventions shared by both programs: the per-element progress
// line of a step, step and run timings, and the interactive questions.
// Everything goes to standard output; answers come from standard input.
#pragma once

#include "step_watch.h"

#include <atomic>
#include <cstdint>
#include <string>

// Elapsed real time in milliseconds from a fixed, steady origin.
int64_t clockMilliseconds();

// The progress line of one step: label, then n * 100 / total and "%\r"
// for the count n of finished elements, while n is below total, so that
// the line rewrites itself. A text is written only when its percentage is
// above the last one written: each percentage at most once, never a lower
// one after a higher, about a hundred texts per step however many elements
// it has. Shared by the step's threads.
struct ProgressLine {
    // A step makes its lines on its calling thread, which so learns of the
    // step's start and end (step_watch.h) however the work is shared out.
    ProgressLine(const char* text, int32_t elements) : label(text), total(elements)
    {
        noteStepProgress(label, 0, total);
    }
    ~ProgressLine() { noteStepProgress(label, finished.load(std::memory_order_relaxed), total); }
    const char* label;
    int32_t total;
    std::atomic<int32_t> finished{0};
    std::atomic<int32_t> shown{-1};       // the last percentage written
    std::atomic<bool> writing{false};     // a thread is writing a text
    // While held, elements are counted but no text is written: the line of
    // a step that runs beside the one before it waits for that step's line
    // to end.
    std::atomic<bool> held{false};
};

// count more elements of the step are finished. A thread that finds
// another one writing leaves the line to it (a later report writes the
// newer figure), so no thread ever waits for the console.
void reportProgress(ProgressLine& line, int32_t count = 1);

// A thread's share of a step's progress: elements are counted on line in
// batches of `stride`, one when the step has fewer than 2048 elements and
// at most 256, several per percent of the step, so that the shared count is
// touched rarely and still passes every percentage. flush reports what is
// left, at the end of the thread's work.
struct ProgressTally {
    explicit ProgressTally(ProgressLine& progress);
    ProgressLine& line;
    int32_t stride;
    int32_t pending = 0;
    void count(int32_t n = 1)
    {
        pending += n;
        if (pending >= stride)
            flush();
    }
    void flush();
};

// The label alone, once every element is finished, where the line ends
// and the step's time follows; nothing for a step without elements.
void finishProgress(const ProgressLine& line);

// finishProgress for a line whose reporting threads may still be running
// (every element counted): waits for a text being written, then writes the
// label, after which the line writes no more texts.
void closeProgress(ProgressLine& line);

// With hide true, the steps' texts (their progress lines and times), the
// drivers' "upsample!" and the run time are left out: a run whose progress
// is shown (run_progress.h) says all of it in its own texts. false, the
// default, writes them.
void hideStepTexts(bool hide);

// "upsample!\n", a driver's move to the next level.
void reportUpsample();

// A line that rewrites itself on a terminal: "\r", text, and blanks over
// what the last text left. endStatusLine ends it with "\n", and the
// questions below end it before they ask; without a status line shown
// neither writes anything.
void showStatusLine(const std::string& text);
void endStatusLine();

// "done!(" whole seconds since startMs "sec)\n".
void reportStepTime(int64_t startMs);

// "done!(" whole minutes since startMs "min)\n".
void reportRunTime(int64_t startMs);

// Writes "number of iterations to perform: " and reads an integer; an
// answer that is not a number is discarded to the end of its line and the
// question is asked again. Returns false at end of input.
bool askIterationCount(int32_t& count);

// Writes "upsample? (y/n): " and reads one character, skipping blanks and
// line ends; yes is true only for a lower-case 'y'. Returns false at end of
// input.
bool askUpsample(bool& yes);
