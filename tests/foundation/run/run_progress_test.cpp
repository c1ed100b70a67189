// The run's progress: its texts read back field by field, the share of the
// work and the time left of a run fed level and step events on a clock of
// our own, and the plain lines it writes when it is not on a terminal.
#include "run_progress.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Local time is UTC while a test runs, so that the stamps are known.
struct UtcClock {
    std::string saved;
    bool had = false;
    UtcClock()
    {
        if (const char* tz = std::getenv("TZ")) {
            had = true;
            saved = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcClock()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// A plain line taken apart (test_support.h); matched false when it is not
// one.
struct ReadLine : ProgressLineParts {
    bool matched = false;
};

ReadLine readLine(const std::string& line)
{
    ReadLine read;
    read.matched = readProgressLine(line, read);
    return read;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

const std::time_t kWall = 1789000000; // 2026-09-10 00:26:40 UTC

// A plan of three levels of these elements and the run's counts.
ProgressPlan planOf(int64_t coarse, int64_t middle, int64_t fine, const int32_t* iterations)
{
    ProgressPlan plan;
    plan.elements[0] = coarse;
    plan.elements[1] = middle;
    plan.elements[2] = fine;
    plan.iterations = iterations;
    return plan;
}

} // namespace

TEST(RunProgress, PlainLinesReadBackAsTheirFigures)
{
    UtcClock utc;
    const ProgressFigures searching{.level = 1, .iteration = 3, .iterations = 5, .step = "searching",
                                    .stepPercent = 37, .overallPercent = 42, .elapsedMs = 14'999,
                                    .remainingMs = 102'000};
    ProgressFigures sharpPass = searching;
    sharpPass.level = 0;
    sharpPass.iteration = 1;
    sharpPass.iterations = 3;
    sharpPass.pass = 2;
    sharpPass.passes = 4;
    sharpPass.step = "optimizing";
    sharpPass.stepPercent = 99;
    sharpPass.overallPercent = 3;
    ProgressFigures onePass = sharpPass; // a pass count of 1 is not named
    onePass.passes = 1;
    ProgressFigures iterationDone = searching;
    iterationDone.iterationDone = true;
    const ProgressFigures starting{.level = 2, .overallPercent = 100, .elapsedMs = 3'600'000 + 61'000, .remainingMs = 0};
    ProgressFigures movingUp = searching;
    movingUp.movingUp = true;
    const ProgressFigures preparing{.step = "searching", .stepPercent = 5, .overallPercent = 0};
    ProgressFigures interactive = searching; // no share and no time left
    interactive.iterations = 0;
    interactive.overallPercent = -1;
    interactive.remainingMs = -1;
    const ProgressFigures finished{.elapsedMs = 89'349, .finished = true};

    const struct {
        const char* name;
        ProgressFigures figures;
        std::time_t wall;
        std::string stamp;
        int overall;
        std::string elapsed, left, place, done;
    } cases[] = {
        {"searching", searching, kWall, "2026-09-10 00:26:40", 42, "0:14", "1:42",
         "level 2 of 3, iteration 3 of 5, searching 37%", ""},
        {"sharp pass", sharpPass, kWall + 3600, "2026-09-10 01:26:40", 3, "0:14", "1:42",
         "level 1 of 3, iteration 1 of 3, pass 2/4, optimizing 99%", ""},
        {"one pass", onePass, kWall, "2026-09-10 00:26:40", 3, "0:14", "1:42",
         "level 1 of 3, iteration 1 of 3, optimizing 99%", ""},
        {"iteration done", iterationDone, kWall, "2026-09-10 00:26:40", 42, "0:14", "1:42",
         "level 2 of 3, iteration 3 of 5 done", ""},
        {"starting, past an hour", starting, 0, "1970-01-01 00:00:00", 100, "1:01:01", "0:00", "level 3 of 3, starting", ""},
        {"moving up", movingUp, kWall, "2026-09-10 00:26:40", 42, "0:14", "1:42", "level 2 of 3, moving up, searching 37%",
         ""},
        {"preparing", preparing, kWall, "2026-09-10 00:26:40", 0, "0:00", "", "preparing, searching 5%", ""},
        {"interactive", interactive, kWall, "2026-09-10 00:26:40", -1, "0:14", "",
         "level 2 of 3, iteration 3, searching 37%", ""},
        {"finished", finished, kWall, "2026-09-10 00:26:40", -1, "", "", "", "done in 1:29 (89.3 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = plainProgressLine(c.wall, c.figures);
        const ReadLine read = readLine(line);
        ASSERT_TRUE(read.matched) << line;
        EXPECT_EQ(read.stamp, c.stamp);
        EXPECT_EQ(read.overall, c.overall);
        EXPECT_EQ(read.elapsed, c.elapsed);
        EXPECT_EQ(read.left, c.left);
        EXPECT_EQ(read.place, c.place);
        EXPECT_EQ(read.done, c.done);
        // The terminal's text is the line without its stamp and end.
        EXPECT_EQ(line, c.stamp + " " + progressText(c.figures) + "\n");
    }
}

// The reader above refuses what is not a progress line, so that a change
// of form cannot pass for one.
TEST(RunProgress, LinesOfAnotherFormAreNotReadAsProgress)
{
    for (const char* line : {
             "2026-09-10 00:26:40  42% | 0:14 elapsed, 1:42 left | level 2 of 3", // no end of line
             "2026-09-10 00:26:40 searching...42%\n",
             "2026-09-10 00:26 42% | 0:14 elapsed | level 2 of 3\n",
             "2026-09-10 00:26:40  42% | 14 s elapsed | level 2 of 3\n",
             "2026-09-10 00:26:40  42% | 0:14 elapsed, soon left | level 2 of 3\n",
             "2026-09-10 00:26:40  42% | 0:14 elapsed\n",
             "2026-09-10 00:26:40 done!(1min)\n",
             "2026-09-10 00:26:40 done in 89 s\n",
         }) {
        EXPECT_FALSE(readLine(line).matched) << line;
    }
}

// Levels of 100, 400 and 1600 elements, one iteration each: the finest
// level is 1600 / 2100 of the work, whatever the coarse levels' times; the
// time left follows the level in progress once it is under way.
TEST(RunProgress, WeighsTheLevelsByTheirElementsAndPasses)
{
    const int32_t iterations[3] = {1, 1, 1};
    ProgressPlan plan = planOf(100, 400, 1600, iterations);
    std::ostringstream out;
    RunProgress progress;
    startRunProgress(progress, plan, false, out, 0, kWall);
    EXPECT_EQ(overallFraction(progress), 0.0);
    noteProgressLevel(progress, 0, 0, 0);
    noteProgressStep(progress, "searching...", 0, 100, 0);
    noteProgressStep(progress, "searching...", 50, 100, 300);
    // Half the search of level 0: kSearchShare / 2 of its 100 of 2100.
    EXPECT_DOUBLE_EQ(overallFraction(progress), 100.0 * kSearchShare / 2 / 2100);
    noteProgressStep(progress, "searching...", 100, 100, 600);
    noteProgressStep(progress, "optimizing...", 0, 100, 600);
    noteProgressStep(progress, "optimizing...", 100, 100, 1000);
    noteProgressLevel(progress, 0, 1, 1000);
    EXPECT_DOUBLE_EQ(overallFraction(progress), 100.0 / 2100);
    // A twentyfirst of the work in a second: twenty seconds left.
    ProgressFigures f = progressFigures(progress, 1000);
    EXPECT_EQ(f.overallPercent, 4);
    EXPECT_EQ(f.remainingMs, 20000);
    noteProgressLevel(progress, 1, 0, 1000);
    noteProgressLevel(progress, 1, 1, 5000);
    EXPECT_DOUBLE_EQ(overallFraction(progress), 500.0 / 2100);
    f = progressFigures(progress, 5000);
    EXPECT_EQ(f.remainingMs, 16000);
    noteProgressLevel(progress, 2, 0, 5000);
    // On this test's clock the finest level costs twice as much per element
    // as the run so far (20 against 9800 / 740 and 14600 / 980); the rate
    // moves from the run's to the level's as the level goes on (240 and 480
    // of its 1600).
    noteProgressStep(progress, "searching...", 0, 1600, 5000);
    noteProgressStep(progress, "searching...", 320, 1600, 5000 + 4800);
    EXPECT_EQ(progressFigures(progress, 5000 + 4800).remainingMs,
              std::llround((0.85 * 9800 / 740 + 0.15 * 20) * 1360));
    noteProgressStep(progress, "searching...", 640, 1600, 5000 + 9600);
    EXPECT_EQ(progressFigures(progress, 5000 + 9600).remainingMs,
              std::llround((0.7 * 14600 / 980 + 0.3 * 20) * 1120));
    noteProgressLevel(progress, 2, 1, 21000);
    EXPECT_DOUBLE_EQ(overallFraction(progress), 1.0);
    EXPECT_EQ(progressFigures(progress, 21000).remainingMs, 0);
}

// The sharp mode: 4 and 2 passes at the coarse levels make one iteration
// each, and a search of each coarse level carries it up.
TEST(RunProgress, SharpPassesStayInTheirIteration)
{
    UtcClock utc;
    const int32_t iterations[3] = {2, 1, 1};
    ProgressPlan plan = planOf(64, 256, 1024, iterations);
    plan.passes[0] = 4;
    plan.passes[1] = 2;
    plan.searchToMoveUp = true;
    std::ostringstream out;
    RunProgress progress;
    startRunProgress(progress, plan, false, out, 0, kWall);
    noteProgressLevel(progress, 0, 0, 0);
    for (int pass = 1; pass <= 4; ++pass) {
        noteProgressStep(progress, "searching...", 0, 64, 0);
        noteProgressStep(progress, "searching...", 32, 64, 0);
        const ProgressFigures f = progressFigures(progress, 0);
        EXPECT_EQ(f.iteration, 1) << pass;
        EXPECT_EQ(f.pass, pass);
        EXPECT_EQ(f.passes, 4);
        EXPECT_FALSE(f.movingUp);
        noteProgressStep(progress, "searching...", 64, 64, 0);
        noteProgressStep(progress, "optimizing...", 0, 64, 0);
        noteProgressStep(progress, "optimizing...", 64, 64, 0);
    }
    noteProgressLevel(progress, 0, 1, 0);
    EXPECT_DOUBLE_EQ(overallFraction(progress), 64.0 * 4 / (64 * 4 * 2 + 0.75 * 64 + 256 * 2 + 0.75 * 256 + 1024));
    // The second iteration runs three passes: the third ends it.
    for (int pass = 1; pass <= 3; ++pass) {
        noteProgressStep(progress, "searching...", 0, 64, 0);
        noteProgressStep(progress, "optimizing...", 64, 64, 0);
    }
    noteProgressLevel(progress, 0, 2, 0);
    EXPECT_EQ(progress.plan.passes[0], 3);
    noteProgressStep(progress, "searching...", 0, 64, 0);
    noteProgressStep(progress, "searching...", 16, 64, 0);
    const ProgressFigures up = progressFigures(progress, 0);
    EXPECT_TRUE(up.movingUp);
    EXPECT_EQ(progressText(up).substr(progressText(up).find(" | level")), " | level 1 of 3, moving up, searching 25%");
    noteProgressStep(progress, "searching...", 64, 64, 0);
    noteProgressLevel(progress, 1, 0, 0);
    // The move up did not count as a pass of an iteration.
    EXPECT_EQ(progress.plan.passes[0], 3);
    noteProgressLevel(progress, 1, 1, 0);
    EXPECT_EQ(progress.plan.passes[1], 2); // no pass seen: the plan stands
}

// The sharp solid: a pass whose step comes with no search before it is a
// pass of its own, all of its work the step's, so that the finest level's
// step-only iterations advance the run while they go and the coarse levels'
// passes are told apart; without stepPasses the same events stay one pass.
TEST(RunProgress, StepOnlyPassesCountWhenThePlanSaysSo)
{
    const int32_t iterations[3] = {1, 1, 1};
    for (bool stepPasses : {true, false}) {
        ProgressPlan plan = planOf(64, 256, 1024, iterations);
        plan.passes[0] = 4;
        plan.stepPasses = stepPasses;
        std::ostringstream out;
        RunProgress progress;
        startRunProgress(progress, plan, false, out, 0, kWall);
        const double total = 64 * 4 + 256 + 1024;
        noteProgressLevel(progress, 0, 0, 0);
        // The first pass searches (the exact seeds), the other three do not.
        noteProgressStep(progress, "searching...", 0, 64, 0);
        noteProgressStep(progress, "searching...", 64, 64, 0);
        noteProgressStep(progress, "optimizing...", 0, 64, 0);
        noteProgressStep(progress, "optimizing...", 64, 64, 0);
        for (int pass = 2; pass <= 4; ++pass) {
            noteProgressStep(progress, "optimizing...", 0, 64, 0);
            noteProgressStep(progress, "optimizing...", 16, 64, 0);
            const ProgressFigures f = progressFigures(progress, 0);
            EXPECT_EQ(f.pass, stepPasses ? pass : 1) << pass;
            if (stepPasses) {
                EXPECT_DOUBLE_EQ(overallFraction(progress), 64 * (pass - 1 + 0.25) / total) << pass;
            }
            noteProgressStep(progress, "optimizing...", 64, 64, 0);
        }
        noteProgressLevel(progress, 0, 1, 0);
        EXPECT_EQ(progress.plan.passes[0], stepPasses ? 4 : 1);
        noteProgressLevel(progress, 1, 0, 0);
        noteProgressLevel(progress, 1, 1, 0);
        noteProgressLevel(progress, 2, 0, 0);
        noteProgressStep(progress, "optimizing...", 0, 1024, 0);
        noteProgressStep(progress, "optimizing...", 512, 1024, 0);
        const double before = stepPasses ? 64 * 4 + 256 : 64 * 1 + 256;
        const double all = stepPasses ? total : 64 * 1 + 256 + 1024;
        EXPECT_DOUBLE_EQ(overallFraction(progress), (before + (stepPasses ? 512 : 0)) / all);
    }
}

// Without a terminal: a line at the head of every pass and after every
// iteration, one at least every kPlainLineIntervalMs within a step, and the
// total at the end.
TEST(RunProgress, WritesStampedLinesAtLevelsIterationsAndIntervals)
{
    UtcClock utc;
    const int32_t iterations[3] = {1, 0, 1};
    ProgressPlan plan = planOf(10, 40, 160, iterations);
    std::ostringstream out;
    RunProgress progress;
    startRunProgress(progress, plan, false, out, 5000, kWall);
    noteProgressLevel(progress, 0, 0, 5000);
    noteProgressStep(progress, "searching...", 0, 10, 5000);
    noteProgressStep(progress, "searching...", 5, 10, 5000 + kPlainLineIntervalMs - 1); // too soon
    noteProgressStep(progress, "searching...", 8, 10, 5000 + kPlainLineIntervalMs);      // a line
    noteProgressStep(progress, "searching...", 10, 10, 5000 + kPlainLineIntervalMs + 1); // too soon
    noteProgressLevel(progress, 0, 1, 20000);
    noteProgressLevel(progress, 1, 0, 20000);
    noteProgressLevel(progress, 2, 0, 20000);
    noteProgressLevel(progress, 2, 1, 95000);
    finishRunProgress(progress, 95400);

    const std::vector<std::string> lines = linesOf(out.str());
    const struct {
        std::string stamp;
        int overall;
        std::string left, place, done;
    } expected[] = {
        {"2026-09-10 00:26:40", 0, "", "level 1 of 3, starting", ""},
        {"2026-09-10 00:26:50", 3, "4:33", "level 1 of 3, iteration 1 of 1, searching 80%", ""},
        {"2026-09-10 00:26:55", 5, "4:00", "level 1 of 3, iteration 1 of 1 done", ""},
        {"2026-09-10 00:26:55", 5, "4:00", "level 2 of 3, starting", ""},
        {"2026-09-10 00:26:55", 5, "4:00", "level 3 of 3, starting", ""},
        {"2026-09-10 00:28:10", 100, "0:00", "level 3 of 3, iteration 1 of 1 done", ""},
        {"2026-09-10 00:28:10", -1, "", "", "done in 1:30 (90.4 s)"},
    };
    ASSERT_EQ(lines.size(), std::size(expected)) << out.str();
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const ReadLine read = readLine(lines[i]);
        ASSERT_TRUE(read.matched);
        EXPECT_EQ(read.stamp, expected[i].stamp);
        EXPECT_EQ(read.overall, expected[i].overall);
        EXPECT_EQ(read.left, expected[i].left);
        EXPECT_EQ(read.place, expected[i].place);
        EXPECT_EQ(read.done, expected[i].done);
    }
}

// An interactive run has no length to share out: no percentage, no time
// left, and no total at its end (input ends it, not its work).
TEST(RunProgress, InteractiveRunsShowWhereTheyAreOnly)
{
    UtcClock utc;
    int32_t iterations[3] = {0, 0, 0};
    ProgressPlan plan = planOf(10, 40, 160, iterations);
    plan.interactive = true;
    std::ostringstream out;
    RunProgress progress;
    startRunProgress(progress, plan, false, out, 0, kWall);
    noteProgressLevel(progress, 0, 0, 0);
    iterations[0] = 2; // the answer to the question
    noteProgressStep(progress, "searching...", 0, 10, 0);
    noteProgressLevel(progress, 0, 1, 3000);
    finishRunProgress(progress, 4000);
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(readLine(lines[0]).place, "level 1 of 3, starting");
    const ReadLine done = readLine(lines[1]);
    EXPECT_EQ(done.place, "level 1 of 3, iteration 1 of 2 done");
    EXPECT_EQ(done.overall, -1);
    EXPECT_EQ(done.left, "");
    EXPECT_EQ(done.elapsed, "0:03");
}
