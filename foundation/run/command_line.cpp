// Options shared by both programs and the number rule of every numeric
// argument. Reads argv, writes the help, version and refusal texts.
#include "command_line.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <utility>

#ifndef WEAVE_VERSION
#error "WEAVE_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace {

// One option. A flag (valueName null) sets its field; an option with a
// value sets given and stores the value, which must lie in lowest .. highest
// (the help line states the range).
struct OptionRow {
    const char* name;      // "--seed"
    const char* shortName; // "-h", or null
    const char* valueName; // "N", or null for a flag
    bool CommandLineOptions::*given;
    int64_t CommandLineOptions::*value;
    int64_t lowest, highest;
    const char* help;
};

const OptionRow kOptions[] = {
    {"--seed", nullptr, "N", &CommandLineOptions::seedGiven, &CommandLineOptions::seed, 0, UINT32_MAX,
     "seed the random start with N instead of the clock's seconds"},
    {"--threads", nullptr, "N", &CommandLineOptions::threadsGiven, &CommandLineOptions::threads, 1,
     kLargestThreadCount, "run N threads instead of the OpenMP default"},
    {"--sharp", nullptr, nullptr, &CommandLineOptions::sharp, nullptr, 0, 0,
     "keep the exemplar's detail: carry matches across levels, copy agreed exemplar colours"},
    {"--progress", nullptr, nullptr, &CommandLineOptions::progress, nullptr, 0, 0,
     "show level, iteration, step, share done and time left instead of the steps' lines"},
    {"--help", "-h", nullptr, &CommandLineOptions::help, nullptr, 0, 0, "print this text and exit"},
    {"--version", nullptr, nullptr, &CommandLineOptions::version, nullptr, 0, 0, "print the version and exit"},
};

const OptionRow* findOption(const std::string& name)
{
    for (const OptionRow& row : kOptions)
        if (name == row.name || (row.shortName && name == row.shortName))
            return &row;
    return nullptr;
}

CommandLine refusal(std::string problem)
{
    CommandLine line;
    line.action = CommandLineAction::refuse;
    line.problem = std::move(problem);
    return line;
}

void printHelp(std::ostream& out, const ProgramCommand& program, const char* invokedAs)
{
    out << "usage:\n" << invokedAs << " [options] " << program.positionals << "\n";
    out << "options, before the arguments:\n";
    for (const OptionRow& row : kOptions) {
        if (row.given == &CommandLineOptions::progress && !program.offersProgress)
            continue;
        std::string names = row.shortName ? std::string(row.shortName) + ", " + row.name : std::string(row.name);
        if (row.valueName)
            names = names + " " + row.valueName;
        names.resize(std::max<size_t>(names.size() + 2, 16), ' ');
        out << "  " << names << (row.given == &CommandLineOptions::sharp && program.sharpHelp ? program.sharpHelp
                                                                                               : row.help);
        if (row.valueName)
            out << " (" << row.lowest << " to " << row.highest << ")";
        out << "\n";
    }
}

// The status of a text asked for on standard output: 0 once it is all
// written, 1 with a message when it could not be (a full disk, a closed pipe).
int finishAskedText(const char* invokedAs)
{
    std::cout.flush();
    if (std::cout)
        return 0;
    std::cerr << invokedAs << ": standard output: write error" << std::endl;
    return 1;
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, const ProgramCommand& program)
{
    CommandLine line;
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const std::string argument = argv[i++];
        if (argument == "--")
            break;
        // Only a long option may carry its value after '='; "-h" is matched whole.
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionRow* row = argument.compare(0, 2, "--") == 0 || equals == std::string::npos
                                   ? findOption(name)
                                   : nullptr;
        if (!row)
            return refusal("unknown option " + argument);
        if (!row->valueName) {
            if (equals != std::string::npos)
                return refusal(name + " takes no value");
            line.options.*row->given = true;
            if (line.options.help || line.options.version)
                break;
            continue;
        }
        const char* text = nullptr;
        if (equals != std::string::npos)
            text = argv[i - 1] + equals + 1;
        else if (i < argc)
            text = argv[i++];
        int64_t value = 0;
        if (!text || !parseWholeNumber(text, row->lowest, row->highest, value))
            return refusal(name + " needs a whole number from " + std::to_string(row->lowest) + " to " +
                           std::to_string(row->highest) + (text ? ", not \"" + std::string(text) + "\"" : ""));
        line.options.*row->given = true;
        line.options.*row->value = value;
    }
    if (line.options.help)
        line.action = CommandLineAction::printHelp;
    else if (line.options.version)
        line.action = CommandLineAction::printVersion;
    else if (argc - i != program.positionalCount)
        line.action = CommandLineAction::wrongCount;
    line.firstPositional = i;
    return line;
}

int finishCommandLine(const CommandLine& line, const ProgramCommand& program, const char* invokedAs)
{
    switch (line.action) {
    case CommandLineAction::printHelp:
        printHelp(std::cout, program, invokedAs);
        return finishAskedText(invokedAs);
    case CommandLineAction::printVersion:
        std::cout << program.name << " " << WEAVE_VERSION << "\n";
        return finishAskedText(invokedAs);
    case CommandLineAction::refuse:
        std::cerr << line.problem << "\n";
        printHelp(std::cerr, program, invokedAs);
        return 1;
    case CommandLineAction::wrongCount:
        std::cout << "usage:\n" << invokedAs << " " << program.positionals << std::endl;
        return 1;
    case CommandLineAction::run:
        break;
    }
    return 0;
}

// The stack size that OMP_STACKSIZE (or else GOMP_STACKSIZE) asks the
// runtime to give its threads, read as the runtime reads it: digits, then
// an optional unit B, K, M or G (K when none), blanks around them; 0 when
// neither is set or the value is one the runtime ignores too.
static int64_t requestedStackBytes(const char*& variable)
{
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        variable = name;
        const char* text = std::getenv(name);
        if (!text)
            continue;
        while (*text == ' ' || *text == '\t')
            ++text;
        int64_t value = 0;
        const char* digit = text;
        for (; *digit >= '0' && *digit <= '9' && value < (int64_t{1} << 40); ++digit)
            value = value * 10 + (*digit - '0');
        if (digit == text)
            return 0;
        while (*digit == ' ' || *digit == '\t')
            ++digit;
        int shift = 10;
        switch (*digit) {
        case 'b': case 'B': shift = 0; ++digit; break;
        case 'k': case 'K': shift = 10; ++digit; break;
        case 'm': case 'M': shift = 20; ++digit; break;
        case 'g': case 'G': shift = 30; ++digit; break;
        default: break;
        }
        while (*digit == ' ' || *digit == '\t')
            ++digit;
        return *digit == '\0' ? value << shift : 0;
    }
    return 0;
}

bool applyThreadCount(const CommandLineOptions& options)
{
    // A team thread's stack below what the steps use ends the run with
    // SIGSEGV at its first parallel region (at 32 KiB and less; 64 KiB
    // was enough for both programs and both modes).
    const char* variable = nullptr;
    if (const int64_t stack = requestedStackBytes(variable); stack > 0 && stack < kSmallestThreadStack) {
        std::cerr << variable << " asks for stacks of " << stack << " bytes for the OpenMP threads; they need at least "
                  << kSmallestThreadStack / 1024 << " KiB" << std::endl;
        return false;
    }
    if (options.threadsGiven) {
        omp_set_num_threads(static_cast<int>(options.threads));
        return true;
    }
    // OMP_NUM_THREADS (its first entry when it is a list) is the default.
    // Past a few ten thousand the runtime crashes in its first parallel
    // region, so an oversized request is refused here, before any.
    const int requested = omp_get_max_threads();
    if (requested <= kLargestThreadCount)
        return true;
    std::cerr << "OMP_NUM_THREADS asks for " << requested << " threads; at most " << kLargestThreadCount
              << " are supported (or choose with --threads N)" << std::endl;
    return false;
}

uint32_t chooseSeed(const CommandLineOptions& options)
{
    return options.seedGiven ? static_cast<uint32_t>(options.seed) : static_cast<uint32_t>(std::time(nullptr));
}

bool parseWholeNumber(const char* text, int64_t lowest, int64_t highest, int64_t& value)
{
    const bool negative = *text == '-';
    const char* digit = negative ? text + 1 : text;
    if (*digit == '\0')
        return false;
    // Accumulated as a magnitude that stops growing once it passes every
    // bound a caller gives (32-bit ones), so no digit string overflows.
    const int64_t ceiling = 100'000'000'000'000'000;
    int64_t magnitude = 0;
    for (; *digit; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        if (magnitude <= ceiling)
            magnitude = magnitude * 10 + (*digit - '0');
    }
    const int64_t result = negative ? -magnitude : magnitude;
    if (magnitude > ceiling || result < lowest || result > highest)
        return false;
    value = result;
    return true;
}

bool readNumberArgument(const char* text, const char* name, int32_t lowest, int32_t highest, int32_t& value)
{
    int64_t parsed = 0;
    if (parseWholeNumber(text, lowest, highest, parsed)) {
        value = static_cast<int32_t>(parsed);
        return true;
    }
    std::cerr << name << " must be a whole number from " << lowest << " to " << highest << ", not \"" << text
              << "\"" << std::endl;
    return false;
}

bool readIterationCounts(const char* const texts[3], int32_t counts[3])
{
    const char* const names[3] = {"num_iter_0", "num_iter_1", "num_iter_2"};
    for (int level = 0; level < 3; ++level)
        if (!readNumberArgument(texts[level], names[level], INT32_MIN, INT32_MAX, counts[level]))
            return false;
    return true;
}
