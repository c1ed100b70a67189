/*
 * Checks the questions, percentage lines, step times and status line written to the console, by
 * giving std::cin and std::cout string buffers and comparing the text. ConsoleRedirect does this
 * for a scope and has to exist before the first call that reads or writes. The progress tests make
 * a ProgressLine, count into it directly or through a ProgressTally, and compare the output whole
 * or as numbers from percentagesOf.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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
    // The body runs before the members are destroyed, so both streams let go of the string buffers
    // while these still exist.
    ~ConsoleRedirect()
    {
        std::cin.rdbuf(oldIn);
        std::cout.rdbuf(oldOut);
        std::cin.clear();
    }
};

// Matches do not overlap, as each search resumes behind the last one. The part must not be empty,
// or the same place would be found for ever.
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
    // A refused line is dropped whole and a blank one costs no prompt: "x y z", an empty line,
    // "foo" and 3 make three prompts, not five. When input ends without a number the answer is
    // false and count keeps its 99.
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
    // The first character that is not white space decides, so "yes" is a yes. Y and n are a no at
    // once, with no second question.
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

// The percentages of the "label<n>%\r" texts of a progress line, in order;
// -1 for anything that is not such a text.
static std::vector<int> percentagesOf(const std::string& text, const std::string& label)
{
    std::vector<int> found;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\r', at);
        // The npos test comes first, as text[end - 1] needs a real position. The bare label that
        // finishProgress writes has no carriage return and would give -1, so the callers here
        // leave their lines unfinished.
        if (end == std::string::npos || text.compare(at, label.size(), label) != 0 || text[end - 1] != '%') {
            found.push_back(-1);
            break;
        }
        found.push_back(std::stoi(text.substr(at + label.size(), end - 1 - at - label.size())));
        at = end + 1;
    }
    return found;
}

TEST(ReportProgress, WritesEachPercentageOnceAndLeavesTheLastToFinish)
{
    // Percentages are rounded down and one equal to the last is not written again: of 300, counts
    // 1 to 4 give 0, 0, 1 and 1, so two texts. Reaching the total writes no 100%; the bare label
    // at the end comes from finishProgress.
    const struct {
        int32_t total;
        std::vector<int32_t> counts;  // successive reports
        const char* text;
    } cases[] = {
        {3, {1, 1, 1}, "optimizing...33%\roptimizing...66%\roptimizing..."},
        {1, {1}, "optimizing..."},
        {2, {2}, "optimizing..."},
        {300, {1, 1, 1, 1}, "optimizing...0%\roptimizing...1%\roptimizing..."},
        {200, {1, 1, 1, 197}, "optimizing...0%\roptimizing...1%\roptimizing..."},
        {10, {3, 4, 3}, "optimizing...30%\roptimizing...70%\roptimizing..."},
        {0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        ConsoleRedirect console("");
        ProgressLine line("optimizing...", c.total);
        for (int32_t n : c.counts)
            reportProgress(line, n);
        finishProgress(line);
        EXPECT_EQ(console.output.str(), c.text);
    }
}

TEST(ReportProgress, PerElementReportsWriteAHundredTextsInOrder)
{
    ConsoleRedirect console("");
    ProgressLine line("searching...", 100000);
    for (int i = 0; i < 100000; ++i)
        reportProgress(line);
    std::vector<int> expected(100);
    for (int p = 0; p < 100; ++p)
        expected[p] = p;
    EXPECT_EQ(percentagesOf(console.output.str(), "searching..."), expected);
}

TEST(ReportProgress, ThreadsNeverWriteAPercentageTwiceOrGoBack)
{
    ConsoleRedirect console("");
    // The loop deals its counts to the seven threads in turn, so neighbouring ones fall to
    // different threads. Gaps are allowed: a percentage may be passed over, but the shown ones
    // have to rise.
    ProgressLine line("searching...", 200000);
#pragma omp parallel for num_threads(7) schedule(static, 1)
    for (int i = 0; i < 200000; ++i)
        reportProgress(line);
    EXPECT_EQ(line.finished.load(), 200000);
    const std::vector<int> shown = percentagesOf(console.output.str(), "searching...");
    ASSERT_FALSE(shown.empty());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_GE(shown[i], 0);
        EXPECT_LE(shown[i], 99);
        if (i > 0) {
            EXPECT_GT(shown[i], shown[i - 1]);
        }
    }
}

// Notes how much had been written each time the stream was flushed.
struct FlushRecordingBuffer : std::stringbuf {
    std::vector<size_t> flushedAt;
    int sync() override
    {
        flushedAt.push_back(str().size());
        return 0;
    }
};

TEST(ReportProgress, FlushesEveryTextAsItIsWritten)
{
    FlushRecordingBuffer buffer;
    std::streambuf* old = std::cout.rdbuf(&buffer);
    ProgressLine line("searching...", 4);
    std::vector<size_t> written;
    for (int i = 0; i < 3; ++i) {
        reportProgress(line);
        written.push_back(buffer.str().size());
    }
    std::cout.rdbuf(old);
    EXPECT_EQ(buffer.str(), "searching...25%\rsearching...50%\rsearching...75%\r");
    EXPECT_EQ(buffer.flushedAt, written);
}

TEST(ReportProgress, FormsThePercentageInSixtyFourBits)
{
    ConsoleRedirect console("");
    ProgressLine line("optimizing...", 2000000000);
    // Set directly to save two billion calls. The next count makes 1999999999, and times 100 that
    // is 199999999900, far past 32 bits; divided by the total it gives 99.
    line.finished = 1999999998;
    reportProgress(line);
    EXPECT_EQ(console.output.str(), "optimizing...99%\r");
}

TEST(ProgressTally, CountsInBatchesAndPassesEveryPercentage)
{
    const struct {
        int32_t total;
        // The rows fit total / 1024, held between 1 and 256: 100000 gives 97, 1000000 gives 976
        // and so 256. No batch here is more than one percent of its total, so no percentage is
        // skipped.
        int32_t stride;
    } cases[] = {{100, 1}, {2047, 1}, {4096, 4}, {100000, 97}, {1000000, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        ConsoleRedirect console("");
        ProgressLine line("optimizing...", c.total);
        ProgressTally tally(line);
        EXPECT_EQ(tally.stride, c.stride);
        for (int32_t i = 0; i < c.total - 1; ++i)
            tally.count();
        // Hands over the last, incomplete batch: 99999 is 1030 batches of 97 and 89 more, which
        // would otherwise be missing from finished.
        tally.flush();
        EXPECT_EQ(line.finished.load(), c.total - 1);
        // One thread: every percentage from the first batch's to 99 once.
        const std::vector<int> shown = percentagesOf(console.output.str(), "optimizing...");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), 99);
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_EQ(shown[i], shown[i - 1] + 1);
    }
}

TEST(ReportStepTime, WritesWholeSecondsAndMinutes)
{
    ConsoleRedirect console("");
    // Both times are rounded down, 2500 ms to 2 sec and 125000 ms to 2 min, with slack before 3
    // for a slow machine.
    reportStepTime(clockMilliseconds() - 2500);
    reportRunTime(clockMilliseconds() - 125000);
    EXPECT_EQ(console.output.str(), "done!(2sec)\ndone!(2min)\n");
}

// While a run's progress is shown, the steps' texts, "upsample!" and the run
// time are left out, and the steps still reach the thread's watcher; once
// given back, each writes its text again.
TEST(HideStepTexts, LeavesOutEveryStepTextAndKeepsTheWatcher)
{
    int32_t heard = 0;
    const auto count = [](void* context, const char*, int32_t, int32_t) { ++*static_cast<int32_t*>(context); };
    const auto writeAll = [] {
        ProgressLine line("searching...", 4);
        for (int i = 0; i < 4; ++i)
            reportProgress(line);
        finishProgress(line);
        reportStepTime(clockMilliseconds());
        reportUpsample();
        reportRunTime(clockMilliseconds());
    };
    // Installed before writeAll makes its line, so that the start is heard. The watcher holds a
    // pointer to the local heard, so it has to be removed before the test returns.
    watchStepsOnThisThread(count, &heard);
    for (const bool hide : {true, false}) {
        SCOPED_TRACE(hide);
        ConsoleRedirect console("");
        heard = 0;
        hideStepTexts(hide);
        writeAll();
        hideStepTexts(false);
        EXPECT_EQ(console.output.str(), hide ? ""
                                             : "searching...25%\rsearching...50%\rsearching...75%\rsearching..."
                                               "done!(0sec)\nupsample!\ndone!(0min)\n");
        EXPECT_EQ(heard, 6); // the start, four counts, the end
    }
    watchStepsOnThisThread(nullptr, nullptr);
}

// A status line rewrites itself over the last one, and a question or its
// end starts a new line; without one, nothing is added.
TEST(StatusLine, RewritesItselfAndEndsBeforeAQuestion)
{
    const struct {
        // A shorter text is padded to the length of the one before, to cover its remains: "done"
        // after 12 characters gets 8 spaces, "x" after "abcd" gets 3.
        std::vector<std::string> shown;
        bool ask;
        const char* text;
    } cases[] = {
        {{}, true, "upsample? (y/n): "},
        {{}, false, ""},
        {{"level 1"}, false, "\rlevel 1\n"},
        {{"level 1 of 3", "done"}, false, "\rlevel 1 of 3\rdone        \n"},
        {{"ab", "abcd", "x"}, true, "\rab\rabcd\rx   \nupsample? (y/n): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConsoleRedirect console("y\n");
        for (const std::string& text : c.shown)
            showStatusLine(text);
        bool yes = false;
        if (c.ask) {
            EXPECT_TRUE(askUpsample(yes));
        }
        // Adds nothing after a question, which has already ended the line, and leaves no status
        // line over for the next row.
        endStatusLine();
        EXPECT_EQ(console.output.str(), c.text);
    }
}
