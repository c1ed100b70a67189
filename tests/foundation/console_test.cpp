/*
 * Checks the console prompts and progress texts by swapping the buffers of std::cin and std::cout
 * for strings. Each case builds a ConsoleRedirect, calls the function under test and compares the
 * collected output, including its carriage returns. The streams are global, so the redirect has to
 * be destroyed before the next user of the console.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

// Points standard input at a string and collects standard output for the
// lifetime of the object.
struct ConsoleRedirect {
    std::istringstream input;
    std::ostringstream output;
    std::streambuf* oldIn;
    std::streambuf* oldOut;
    explicit ConsoleRedirect(const std::string& text) : input(text)
    {
        oldIn = std::cin.rdbuf(input.rdbuf());
        oldOut = std::cout.rdbuf(output.rdbuf());
        std::cin.clear();
    }
    // Runs before the string streams are destroyed, so the global streams are never left pointing
    // at dead buffers.
    ~ConsoleRedirect()
    {
        std::cin.rdbuf(oldIn);
        std::cout.rdbuf(oldOut);
        std::cin.clear();
    }
};

// Counts matches that do not overlap. part must not be empty, or the search would find the same
// position forever.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

} // namespace

TEST(AskIterationCount, ReadsANumberAndAsksAgainAfterAnythingElse)
{
    // A rejected line is dropped whole, so "x y z" costs one prompt and the blank line none. "abc"
    // hits the end of input while being dropped and stops after one prompt; "abc\n" is asked again
    // and only then finds the end. Without an answer count keeps its 99.
    const struct {
        const char* input;
        bool answered;
        int32_t count;
        size_t prompts;
    } cases[] = {
        {"7\n", true, 7, 1},
        {"  -2\n", true, -2, 1},
        {"abc\n12\n", true, 12, 2},
        {"x y z\n\nfoo\n3", true, 3, 3},
        {"", false, 99, 1},
        {"abc", false, 99, 1},
        {"abc\n", false, 99, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ConsoleRedirect console(c.input);
        int32_t count = 99;
        EXPECT_EQ(askIterationCount(count), c.answered);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(occurrences(console.output.str(), "number of iterations to perform: "), c.prompts);
    }
}

TEST(AskUpsample, IsYesOnlyForLowerCaseY)
{
    // Leading white space is skipped and one character decides, so "yes" counts as y. Other
    // letters are a valid no, not a reason to ask again.
    const struct {
        const char* input;
        bool answered;
        bool yes;
    } cases[] = {
        {"y\n", true, true}, {" \n\t y", true, true}, {"Y\n", true, false},
        {"n\n", true, false}, {"yes\n", true, true}, {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ConsoleRedirect console(c.input);
        bool yes = false;
        EXPECT_EQ(askUpsample(yes), c.answered);
        EXPECT_EQ(yes, c.yes);
        EXPECT_EQ(console.output.str(), "upsample? (y/n): ");
    }
}

TEST(ReportProgress, RewritesOneLineAndLeavesTheLastBare)
{
    ConsoleRedirect console("");
    // 100 * 1 / 3 and 100 * 2 / 3 truncate to 33 and 66. The third call completes the total and
    // writes the bare label, which the "done!(" text can then follow.
    std::atomic<int32_t> finished{0};
    for (int i = 0; i < 3; ++i)
        reportProgress("searching...", finished, 3);
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(console.output.str(), "searching...33%\rsearching...66%\rsearching...");
}

TEST(ReportProgress, FormsThePercentageInSixtyFourBits)
{
    ConsoleRedirect console("");
    // The call raises this to 1999999999; times 100 that is far beyond 32 bits, and divided by the
    // total it truncates to 99.
    std::atomic<int32_t> finished{1999999998};
    reportProgress("optimizing...", finished, 2000000000);
    EXPECT_EQ(console.output.str(), "optimizing...99%\r");
}

TEST(ReportStepTime, WritesWholeSecondsAndMinutes)
{
    ConsoleRedirect console("");
    // Both times truncate: 2500 ms gives 2 and 125 s gives 2 minutes. The spare 500 ms and 55 s
    // absorb a delay between the two clock readings.
    reportStepTime(clockMilliseconds() - 2500);
    reportRunTime(clockMilliseconds() - 125000);
    EXPECT_EQ(console.output.str(), "done!(2sec)\ndone!(2min)\n");
}
