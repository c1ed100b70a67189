/*
 * Checks that progress counts reach a callback only on the thread that registered it, and that a
 * stop request shows on another thread until cleared.
 */
#include "console.h"
#include "step_watch.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Heard {
    std::string label;
    int32_t finished, total;
    bool operator==(const Heard&) const = default;
};

void hear(void* context, const char* label, int32_t finished, int32_t total)
{
    // Copies the label into a string, so the record does not depend on the caller's pointer.
    static_cast<std::vector<Heard>*>(context)->push_back({label, finished, total});
}

TEST(StepWatch, TheWatchingThreadHearsItsLinesStartCountAndEndAndNoOtherThreadsCounts)
{
    std::vector<Heard> heard;
    watchStepsOnThisThread(hear, &heard);
    {
        // Declared before the line, so it is destroyed after the line's end is reported.
        CoutCapture quiet;
        ProgressLine line("searching...", 10);
        reportProgress(line, 3);
        std::thread other([&line] { reportProgress(line, 4); }); // counted, not heard here
        other.join();
        reportProgress(line, 2);
    }
    // Unregisters before `heard` goes out of scope; the next line must add nothing.
    watchStepsOnThisThread(nullptr, nullptr);
    {
        CoutCapture quiet;
        ProgressLine unheard("optimizing...", 5);
        reportProgress(unheard, 5);
    }
    // The other thread's 4 shows only in the next count heard: 3 + 4 + 2 = 9, repeated at the end.
    const std::vector<Heard> expected = {
        {"searching...", 0, 10}, {"searching...", 3, 10}, {"searching...", 9, 10}, {"searching...", 9, 10}};
    EXPECT_EQ(heard, expected);
}

TEST(StepWatch, AStopIsSeenUntilItIsCleared)
{
    EXPECT_FALSE(stepsStopping());
    stopSteps(true);
    bool seenElsewhere = false;
    std::thread other([&seenElsewhere] { seenElsewhere = stepsStopping(); });
    other.join();
    EXPECT_TRUE(seenElsewhere) << "every thread of a step sees the stop";
    stopSteps(false);
    EXPECT_FALSE(stepsStopping());
}

} // namespace
