// Progress lines, timings and interactive questions.
#include "console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>

namespace {

std::atomic<bool> gStepTextsHidden{false};
// The length of the status line shown, while one is.
size_t gStatusLength = 0;
bool gStatusShown = false;

} // namespace

int64_t clockMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void reportProgress(ProgressLine& line, int32_t count)
{
    const int32_t n = line.finished.fetch_add(count, std::memory_order_relaxed) + count;
    noteStepProgress(line.label, n, line.total);
    if (n >= line.total)
        return;
    const int32_t percent = static_cast<int32_t>(int64_t{n} * 100 / line.total);
    if (percent <= line.shown.load(std::memory_order_relaxed) || line.held.load(std::memory_order_acquire) ||
        gStepTextsHidden.load(std::memory_order_relaxed))
        return;
    if (line.writing.exchange(true, std::memory_order_acquire))
        return;
    // Under the flag shown only grows, and texts are written in the order
    // of their percentages.
    if (percent > line.shown.load(std::memory_order_relaxed)) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%d%%\r", line.label, percent);
        // A terminal's stream is flushed at a newline, which these texts
        // lack: without the flush a terminal would show a new percentage
        // only every sixty or so texts.
        std::cout << text << std::flush;
        line.shown.store(percent, std::memory_order_relaxed);
    }
    line.writing.store(false, std::memory_order_release);
}

ProgressTally::ProgressTally(ProgressLine& progress)
    : line(progress), stride(std::clamp<int32_t>(progress.total / 1024, 1, 256))
{
}

void ProgressTally::flush()
{
    if (pending > 0)
        reportProgress(line, pending);
    pending = 0;
}

void finishProgress(const ProgressLine& line)
{
    if (line.total > 0 && !gStepTextsHidden.load(std::memory_order_relaxed))
        std::cout << line.label;
}

void closeProgress(ProgressLine& line)
{
    while (line.writing.exchange(true, std::memory_order_acquire)) {
    }
    // No percentage passes the check under the flag after this, and the
    // flag is never given back.
    line.shown.store(100, std::memory_order_relaxed);
    finishProgress(line);
}

void hideStepTexts(bool hide) { gStepTextsHidden.store(hide, std::memory_order_relaxed); }

void reportUpsample()
{
    if (!gStepTextsHidden.load(std::memory_order_relaxed))
        std::cout << "upsample!\n";
}

void showStatusLine(const std::string& text)
{
    std::cout << '\r' << text;
    if (text.size() < gStatusLength)
        std::cout << std::string(gStatusLength - text.size(), ' ');
    std::cout << std::flush;
    gStatusLength = text.size();
    gStatusShown = true;
}

void endStatusLine()
{
    if (!gStatusShown)
        return;
    std::cout << '\n' << std::flush;
    gStatusShown = false;
    gStatusLength = 0;
}

void reportStepTime(int64_t startMs)
{
    if (gStepTextsHidden.load(std::memory_order_relaxed))
        return;
    std::cout << "done!(" << (clockMilliseconds() - startMs) / 1000 << "sec)\n";
}

void reportRunTime(int64_t startMs)
{
    if (gStepTextsHidden.load(std::memory_order_relaxed))
        return;
    std::cout << "done!(" << (clockMilliseconds() - startMs) / 60000 << "min)\n";
}

bool askIterationCount(int32_t& count)
{
    endStatusLine();
    for (;;) {
        std::cout << "number of iterations to perform: " << std::flush;
        int32_t answer = 0;
        if (std::cin >> answer) {
            count = answer;
            return true;
        }
        if (std::cin.eof())
            return false;
        std::cin.clear();
        std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (std::cin.eof())
            return false;
    }
}

bool askUpsample(bool& yes)
{
    endStatusLine();
    std::cout << "upsample? (y/n): " << std::flush;
    char answer = 0;
    if (!(std::cin >> answer))
        return false;
    yes = answer == 'y';
    return true;
}
