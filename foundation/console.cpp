// Progress lines, timings and interactive questions.
#include "console.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>

// Times are differences between two readings of a steady clock, progress is one atomic counter
// shared by the threads of a step, and the two questions block on standard input until it gives an
// answer or ends.
int64_t clockMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void reportProgress(const char* label, std::atomic<int32_t>& finished, int32_t total)
{
    // fetch_add returns the old count, so adding 1 gives every caller a different n.
    const int32_t n = finished.fetch_add(1) + 1;
    char line[64];
    // Widening n first keeps n * 100 from overflowing 32 bits; 1 of 3 prints 33%.
    if (n < total)
        std::snprintf(line, sizeof line, "%s%lld%%\r", label, static_cast<long long>(int64_t{n} * 100 / total));
    else
        std::snprintf(line, sizeof line, "%s", label);
    std::cout << line;
}

void reportStepTime(int64_t startMs)
{
    std::cout << "done!(" << (clockMilliseconds() - startMs) / 1000 << "sec)\n";
}

void reportRunTime(int64_t startMs)
{
    std::cout << "done!(" << (clockMilliseconds() - startMs) / 60000 << "min)\n";
}

bool askIterationCount(int32_t& count)
{
    for (;;) {
        std::cout << "number of iterations to perform: " << std::flush;
        int32_t answer = 0;
        if (std::cin >> answer) {
            count = answer;
            return true;
        }
        if (std::cin.eof())
            return false;
        // The fail state must go first, or ignore would extract nothing and the loop would spin.
        std::cin.clear();
        std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (std::cin.eof())
            return false;
    }
}

bool askUpsample(bool& yes)
{
    std::cout << "upsample? (y/n): " << std::flush;
    char answer = 0;
    if (!(std::cin >> answer))
        return false;
    yes = answer == 'y';
    return true;
}
