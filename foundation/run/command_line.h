// The command line both programs share: options first, then the program's
// own positional arguments. The options are parsed here, once; each
// program only names its positional arguments and reads its numbers with
// readNumberArgument.
//
//     program [--seed N] [--threads N] [--sharp] [--progress] [-h | --help] [--version] [--] positional...
//
// Options end at the first argument that does not begin with '-', at "--",
// or at a lone "-". A value follows its option as the next argument or
// after '=' (--seed=7). An option given twice keeps its last value.
#pragma once

#include <cstdint>
#include <string>

// What a program tells the parser about itself.
struct ProgramCommand {
    const char* name;        // the program's own name, for --version: "sheetweave"
    const char* positionals; // the positional names as the usage line shows them
    int positionalCount;     // how many positional arguments a run takes
    // The help's line for --sharp, where the program's mode differs from
    // the shared wording; null keeps it.
    const char* sharpHelp = nullptr;
    // Whether the help lists --progress (parsed, like --sharp, either way).
    bool offersProgress = true;
};

// The options of a run. A flag is added with one field here and one row
// in the option table of command_line.cpp.
struct CommandLineOptions {
    bool seedGiven = false;
    int64_t seed = 0; // 0 .. 4294967295, the srand seed instead of the calendar time
    bool threadsGiven = false;
    int64_t threads = 0; // 1 .. kLargestThreadCount, instead of the runtime's default
    bool help = false;
    bool version = false;
    bool sharp = false; // the sharp synthesis mode (synthesis_mode.h) instead of the standard one
    bool progress = false; // the run's progress (run_progress.h) instead of the steps' texts
};

// The most threads a run starts: the OpenMP runtime itself crashes on a
// few ten thousand, and more threads than this cannot help one run.
inline constexpr int32_t kLargestThreadCount = 1024;

enum class CommandLineAction {
    run,        // options understood and the right number of positionals
    printHelp,  // -h or --help came first among the problems
    printVersion,
    refuse,     // an unknown option, or a missing or malformed value: problem says which
    wrongCount, // the options were fine but the positional count is not positionalCount
};

struct CommandLine {
    CommandLineAction action = CommandLineAction::run;
    CommandLineOptions options;
    int firstPositional = 1; // argv index of the first positional argument (action run)
    std::string problem;     // one line without its end of line (action refuse)
};

// Parses argv[1 .. argc) for program. Reads nothing else (no environment,
// no files) and writes nothing. Parsing stops at -h, --help or --version.
CommandLine parseCommandLine(int argc, const char* const* argv, const ProgramCommand& program);

// Writes what a parse that is not a run asks for and returns the exit
// status: the help text (0) or the program's name and version (0) on
// standard output, or 1 with a message on standard error when standard
// output could not take them; the problem line followed by the help text
// on standard error (1); or the two-line usage message "usage:\n"
// invokedAs " " positionals "\n" for a wrong count on standard output (1).
// invokedAs is argv[0].
int finishCommandLine(const CommandLine& line, const ProgramCommand& program, const char* invokedAs);

// The smallest stack a team thread may be given (OMP_STACKSIZE): four
// times what the steps were measured to need.
inline constexpr int64_t kSmallestThreadStack = int64_t{256} << 10;

// Sets the thread count of every later parallel region: options.threads
// when given; otherwise the runtime's default, refused (a message on
// standard error and false) when OMP_NUM_THREADS asks for more than
// kLargestThreadCount. Refuses as well an OMP_STACKSIZE (or
// GOMP_STACKSIZE) below kSmallestThreadStack. Call before any parallel
// region.
bool applyThreadCount(const CommandLineOptions& options);

// options.seed when given, else the calendar time in seconds reduced to 32
// bits, so that a run with --seed N equals one whose clock read N.
uint32_t chooseSeed(const CommandLineOptions& options);

// Whole decimal numbers: an optional '-', then one or more digits 0-9 and
// nothing else (no blanks, no '+'). True with value set when text is one
// and lies in lowest .. highest; false otherwise, value untouched.
bool parseWholeNumber(const char* text, int64_t lowest, int64_t highest, int64_t& value);

// parseWholeNumber for positional argument name; on refusal writes
// name " must be a whole number from " lowest " to " highest ", not \"" text "\"\n"
// to standard error and returns false.
bool readNumberArgument(const char* text, const char* name, int32_t lowest, int32_t highest, int32_t& value);

// The three iteration counts num_iter_0, num_iter_1, num_iter_2 from texts,
// each any 32-bit signed value (0 at level 0 means interactive, a count
// below 1 runs no iteration). False after the first refusal.
bool readIterationCounts(const char* const texts[3], int32_t counts[3]);
