// Console conventions shared by both programs: the per-element progress
// line of a step, step and run timings, and the interactive questions.
// Everything goes to standard output; answers come from standard input.
#pragma once

#include <atomic>
#include <cstdint>

// Elapsed real time in milliseconds from a fixed, steady origin.
int64_t clockMilliseconds();

// One finished element of a step: counts it (atomically) and writes
// label, then, while the new count n is below total, n * 100 / total and
// "%\r". The whole text is one insertion so that threads interleave whole
// progress lines.
void reportProgress(const char* label, std::atomic<int32_t>& finished, int32_t total);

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
