// The run's progress: where it is, its share of the work done, the time
// left, and its texts on a terminal line or as plain stamped lines.
#include "run_progress.h"

#include "console.h"
#include "step_watch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

int32_t countAt(const ProgressPlan& plan, int level)
{
    return plan.iterations ? std::max<int32_t>(0, plan.iterations[level]) : 0;
}

double iterationWork(const ProgressPlan& plan, int level)
{
    return static_cast<double>(plan.elements[level]) * plan.passes[level];
}

double moveUpWork(const ProgressPlan& plan, int level)
{
    return plan.searchToMoveUp && level < 2 ? kSearchShare * static_cast<double>(plan.elements[level]) : 0.0;
}

double levelWork(const ProgressPlan& plan, int level)
{
    return countAt(plan, level) * iterationWork(plan, level) + moveUpWork(plan, level);
}

// The search after a level's last iteration carries it up.
bool movingUp(const RunProgress& progress)
{
    return progress.plan.searchToMoveUp && progress.level >= 0 && progress.level < 2 && progress.pass > 0 &&
           progress.iterationsDone >= countAt(progress.plan, progress.level);
}

// The terminal's width, for a line that must not wrap (a wrapped line is
// not rewritten by "\r"); 80 when it cannot be told.
size_t terminalColumns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col;
    return 80;
}

void writeLine(RunProgress& progress, int64_t nowMs)
{
    *progress.out << plainProgressLine(progress.startWall + static_cast<std::time_t>((nowMs - progress.startMs) / 1000),
                                       progressFigures(progress, nowMs));
    progress.out->flush();
    progress.lastLineMs = nowMs;
}

void draw(RunProgress& progress, int64_t nowMs)
{
    std::string text = progressText(progressFigures(progress, nowMs));
    const size_t columns = terminalColumns() - 1;
    if (text.size() > columns)
        text.resize(columns);
    showStatusLine(text);
    progress.lastDrawMs = nowMs;
}

} // namespace

std::string clockText(int64_t milliseconds)
{
    const int64_t seconds = std::max<int64_t>(0, milliseconds) / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string progressText(const ProgressFigures& f)
{
    if (f.finished) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(f.elapsedMs) / 1000.0);
        return "done in " + clockText(f.elapsedMs) + " (" + seconds + " s)";
    }
    // The figures first and the place after them: a line cut to the
    // terminal's width loses the step's detail, not the time left.
    std::string text;
    if (f.overallPercent >= 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%% | ", f.overallPercent);
        text = percent;
    }
    text += clockText(f.elapsedMs) + " elapsed";
    if (f.remainingMs >= 0)
        text += ", " + clockText(f.remainingMs) + " left";
    text += f.level < 0 ? " | preparing" : " | level " + std::to_string(f.level + 1) + " of 3";
    if (f.level >= 0) {
        if (f.movingUp) {
            text += ", moving up";
        } else if (f.iteration > 0) {
            text += ", iteration " + std::to_string(f.iteration);
            if (f.iterations > 0)
                text += " of " + std::to_string(f.iterations);
            if (f.iterationDone)
                text += " done";
            else if (f.passes > 1 && f.pass > 0)
                text += ", pass " + std::to_string(f.pass) + "/" + std::to_string(f.passes);
        } else {
            text += ", starting";
        }
    }
    if (f.step && !f.iterationDone)
        text += std::string(", ") + f.step + " " + std::to_string(f.stepPercent) + "%";
    return text;
}

std::string plainProgressLine(std::time_t wall, const ProgressFigures& figures)
{
    std::tm local{};
    localtime_r(&wall, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + progressText(figures) + "\n";
}

// The work of the whole run and the part of it done, in element passes.
static void workOf(const RunProgress& progress, double& done, double& total)
{
    const ProgressPlan& plan = progress.plan;
    total = 0.0;
    done = 0.0;
    for (int level = 0; level < 3; ++level) {
        total += levelWork(plan, level);
        if (level < progress.level)
            done += levelWork(plan, level);
    }
    if (progress.level < 0)
        return;
    const int level = progress.level;
    const double elements = static_cast<double>(plan.elements[level]);
    const double iterations = std::min(progress.iterationsDone, countAt(plan, level));
    done += iterations * iterationWork(plan, level);
    if (movingUp(progress)) {
        done += std::min(progress.searched, 1.0) * moveUpWork(plan, level);
    } else if (progress.pass > 0 && progress.iterationsDone < countAt(plan, level)) {
        const double passes = (progress.pass - 1) + (progress.stepOnly ? progress.optimized
                                                                        : kSearchShare * progress.searched +
                                                                              (1.0 - kSearchShare) * progress.optimized);
        done += elements * std::min<double>(passes, plan.passes[level]);
    }
}

double overallFraction(const RunProgress& progress)
{
    if (progress.plan.interactive)
        return -1.0;
    double done = 0.0, total = 0.0;
    workOf(progress, done, total);
    if (total <= 0.0)
        return 1.0;
    return std::clamp(done / total, 0.0, 1.0);
}

ProgressFigures progressFigures(const RunProgress& progress, int64_t nowMs)
{
    ProgressFigures f;
    f.level = progress.level;
    f.elapsedMs = nowMs - progress.startMs;
    if (progress.level >= 0) {
        const int32_t count = progress.plan.iterations ? progress.plan.iterations[progress.level] : 0;
        f.iterations = count;
        f.movingUp = movingUp(progress);
        // A step belongs to the iteration after those done; without one
        // running, the figures are those of the last iteration done.
        f.iterationDone = progress.pass == 0 && progress.iterationsDone > 0;
        f.iteration = f.iterationDone ? progress.iterationsDone
                                      : progress.pass > 0 ? progress.iterationsDone + 1 : 0;
        f.pass = progress.pass;
        f.passes = progress.plan.passes[progress.level];
    }
    f.step = progress.step;
    f.stepPercent = progress.stepPercent;
    const double share = overallFraction(progress);
    if (share < 0.0)
        return f;
    f.overallPercent = static_cast<int32_t>(share * 100.0);
    // Below a hundredth of the work in the first second, the rate is
    // mostly the start's.
    if (share <= 0.0 || (share < 0.01 && f.elapsedMs < 1000))
        return f;
    double done = 0.0, total = 0.0;
    workOf(progress, done, total);
    // The time per element of the run so far, moved towards that of the
    // level in progress as the level goes on: a finer level costs more per
    // element than the coarser ones (its exemplar has more windows to
    // search) and is most of the work left, while a level's first iteration
    // (from upsampled, blocky windows) costs more than its later ones.
    double rate = static_cast<double>(f.elapsedMs) / done;
    const double levelDone = done - progress.levelStartWork;
    if (progress.level >= 0 && levelDone > 0.0) {
        const double along = std::min(1.0, levelDone / levelWork(progress.plan, progress.level));
        rate += along * (static_cast<double>(nowMs - progress.levelStartMs) / levelDone - rate);
    }
    f.remainingMs = std::llround(rate * std::max(0.0, total - done));
    return f;
}

void startRunProgress(RunProgress& progress, const ProgressPlan& plan, bool terminal, std::ostream& out,
                      int64_t nowMs, std::time_t wall)
{
    progress = RunProgress{};
    progress.plan = plan;
    progress.terminal = terminal;
    progress.out = &out;
    progress.startMs = nowMs;
    progress.startWall = wall;
    progress.lastLineMs = nowMs;
}

void noteProgressLevel(RunProgress& progress, int level, int32_t iteration, int64_t nowMs)
{
    if (iteration > 0 && level == progress.level && progress.pass > 0 && !movingUp(progress))
        // The passes an iteration ran are the ones the next will run.
        progress.plan.passes[level] = progress.pass;
    progress.level = level;
    progress.iterationsDone = iteration;
    progress.pass = 0;
    progress.searched = progress.optimized = 0.0;
    progress.stepOnly = false;
    progress.step = nullptr;
    progress.stepPercent = 0;
    if (iteration == 0) {
        double total = 0.0;
        workOf(progress, progress.levelStartWork, total);
        progress.levelStartMs = nowMs;
    }
    if (progress.terminal)
        draw(progress, nowMs);
    else
        writeLine(progress, nowMs);
}

void noteProgressStep(RunProgress& progress, const char* label, int32_t finished, int32_t total, int64_t nowMs)
{
    if (total <= 0)
        return;
    const bool search = std::strcmp(label, "searching...") == 0;
    const double fraction = static_cast<double>(finished) / total;
    if (search) {
        if (finished == 0) {
            ++progress.pass;
            progress.optimized = 0.0;
            progress.stepOnly = false;
        }
        progress.searched = fraction;
    } else {
        // After a level's or iteration's head, or after another step: a
        // pass without a search.
        if (finished == 0 && progress.plan.stepPasses &&
            (progress.step == nullptr || std::strcmp(progress.step, "optimizing") == 0)) {
            ++progress.pass;
            progress.searched = 0.0;
            progress.stepOnly = true;
        }
        progress.optimized = fraction;
    }
    progress.step = search ? "searching" : "optimizing";
    progress.stepPercent = static_cast<int32_t>(int64_t{finished} * 100 / total);
    if (progress.terminal) {
        if (finished == 0 || finished == total || nowMs - progress.lastDrawMs >= kRedrawIntervalMs)
            draw(progress, nowMs);
    } else if (nowMs - progress.lastLineMs >= kPlainLineIntervalMs) {
        writeLine(progress, nowMs);
    }
}

void finishRunProgress(RunProgress& progress, int64_t nowMs)
{
    const bool complete = !progress.plan.interactive && progress.level == 2 &&
                          progress.iterationsDone >= countAt(progress.plan, 2) && progress.pass == 0;
    if (progress.terminal)
        endStatusLine();
    if (!complete)
        return;
    ProgressFigures done;
    done.finished = true;
    done.elapsedMs = nowMs - progress.startMs;
    if (progress.terminal)
        *progress.out << progressText(done) << "\n";
    else
        *progress.out << plainProgressLine(
            progress.startWall + static_cast<std::time_t>(done.elapsedMs / 1000), done);
    progress.out->flush();
}

static void onShownStep(void* context, const char* label, int32_t finished, int32_t total)
{
    noteProgressStep(*static_cast<RunProgress*>(context), label, finished, total, clockMilliseconds());
}

void showRunProgress(RunProgress& progress, const ProgressPlan& plan)
{
    startRunProgress(progress, plan, isatty(STDOUT_FILENO) == 1, std::cout, clockMilliseconds(),
                     std::time(nullptr));
    hideStepTexts(true);
    watchStepsOnThisThread(onShownStep, &progress);
}

void noteShownLevel(RunProgress& progress, int level, int32_t iteration)
{
    noteProgressLevel(progress, level, iteration, clockMilliseconds());
}

void finishShownProgress(RunProgress& progress)
{
    watchStepsOnThisThread(nullptr, nullptr);
    hideStepTexts(false);
    finishRunProgress(progress, clockMilliseconds());
}
