// The shared option parser and the whole-number rule, over tables of
// command lines and texts.
#include "command_line.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

namespace {

// The 2 is the number of positionals a command line must have: one or three of them give
// wrongCount in the table below.
const ProgramCommand kTwoArguments = {"prog", "in out", 2};

// Takes the words by value, so that the insertion leaves the caller's table row as it was. With
// "prog" at index 0 the first word of a row has index 1. The array ends with the last word,
// without the null pointer that ends main's argv, so the parser has to stop at the count it is
// given.
CommandLine parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "prog");
    return parseCommandLine(static_cast<int>(words.size()), words.data(), kTwoArguments);
}

} // namespace

TEST(CommandLine, ParsesOptionsBeforeThePositionals)
{
    const struct {
        std::vector<const char*> words;
        CommandLineAction action;
        // Index in the array with "prog" at 0. In the "--" row, --seed is 1, 9 is 2 and -- is 3,
        // so -a is at 4; --seed=4294967295 is a single word, which puts a at 2. When help or
        // version ends the parse, it is the index just after that option: -h gives 2, though
        // nothing follows it.
        int firstPositional;
        // Tells --seed 0 from no --seed at all, since the seed is 0 in both.
        bool seedGiven;
        int64_t seed;
        bool threadsGiven;
        int64_t threads;
    } cases[] = {
        {{"a", "b"}, CommandLineAction::run, 1, false, 0, false, 0},
        {{"--seed", "7", "a", "b"}, CommandLineAction::run, 3, true, 7, false, 0},
        {{"--seed=4294967295", "a", "b"}, CommandLineAction::run, 2, true, 4294967295, false, 0},
        {{"--seed", "0", "--threads", "3", "a", "b"}, CommandLineAction::run, 5, true, 0, true, 3},
        {{"--threads=1024", "a", "b"}, CommandLineAction::run, 2, false, 0, true, 1024},
        {{"--seed", "1", "--seed", "2", "a", "b"}, CommandLineAction::run, 5, true, 2, false, 0},
        // "--" ends the options, so a positional may begin with '-'.
        {{"--seed", "9", "--", "-a", "b"}, CommandLineAction::run, 4, true, 9, false, 0},
        {{"-", "b"}, CommandLineAction::run, 1, false, 0, false, 0},
        // Options after the first positional are positionals.
        {{"a", "--seed", "3"}, CommandLineAction::wrongCount, 1, false, 0, false, 0},
        {{"a"}, CommandLineAction::wrongCount, 1, false, 0, false, 0},
        {{}, CommandLineAction::wrongCount, 1, false, 0, false, 0},
        {{"--seed", "5", "a", "b", "c"}, CommandLineAction::wrongCount, 3, true, 5, false, 0},
        // Help and version need no positionals and end the parse.
        {{"-h"}, CommandLineAction::printHelp, 2, false, 0, false, 0},
        {{"--help", "--bogus"}, CommandLineAction::printHelp, 2, false, 0, false, 0},
        {{"--seed", "3", "--version", "a"}, CommandLineAction::printVersion, 4, true, 3, false, 0},
        {{"--version", "--help"}, CommandLineAction::printVersion, 2, false, 0, false, 0},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(line.action, c.action) << line.problem;
        EXPECT_EQ(line.firstPositional, c.firstPositional);
        EXPECT_EQ(line.options.seedGiven, c.seedGiven);
        // When an option is repeated the last value stands: --seed 1 --seed 2 gives 2.
        EXPECT_EQ(line.options.seed, c.seed);
        EXPECT_EQ(line.options.threadsGiven, c.threadsGiven);
        EXPECT_EQ(line.options.threads, c.threads);
        // Holds for the wrongCount rows too: a wrong number of positionals is told by the action
        // alone, without a text.
        EXPECT_TRUE(line.problem.empty());
    }
}

TEST(CommandLine, RefusesUnknownOptionsAndBadValuesNamingThem)
{
    // An option that needs a value takes the next word whatever it looks like, so --seed followed
    // by a and b complains about "a", and --seed -1 about "-1". With no word left the text stops
    // after the range; an empty value, as in --seed=, is quoted as "". Options have to be spelled
    // in full: --see is unknown, not short for --seed.
    const struct {
        std::vector<const char*> words;
        const char* problem;
    } cases[] = {
        {{"--bogus", "a", "b"}, "unknown option --bogus"},
        {{"-x", "a", "b"}, "unknown option -x"},
        {{"--see", "1", "a", "b"}, "unknown option --see"},
        {{"-help", "a", "b"}, "unknown option -help"},
        {{"-h=1"}, "unknown option -h=1"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--seed"}, "--seed needs a whole number from 0 to 4294967295"},
        {{"--seed="}, "--seed needs a whole number from 0 to 4294967295, not \"\""},
        {{"--seed", "4294967296", "a", "b"}, "--seed needs a whole number from 0 to 4294967295, not \"4294967296\""},
        {{"--seed", "-1", "a", "b"}, "--seed needs a whole number from 0 to 4294967295, not \"-1\""},
        {{"--seed", "12x", "a", "b"}, "--seed needs a whole number from 0 to 4294967295, not \"12x\""},
        {{"--seed", "a", "b"}, "--seed needs a whole number from 0 to 4294967295, not \"a\""},
        {{"--threads", "0", "a", "b"}, "--threads needs a whole number from 1 to 1024, not \"0\""},
        {{"--threads", "1025", "a", "b"}, "--threads needs a whole number from 1 to 1024, not \"1025\""},
        {{"--threads", " 4", "a", "b"}, "--threads needs a whole number from 1 to 1024, not \" 4\""},
        {{"--progress=yes", "a", "b"}, "--progress takes no value"},
        {{"--progres", "a", "b"}, "unknown option --progres"},
        // A problem before --help is reported; the help text follows it.
        {{"--threads", "x", "--help"}, "--threads needs a whole number from 1 to 1024, not \"x\""},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(line.action, CommandLineAction::refuse);
        EXPECT_EQ(line.problem, c.problem);
    }
}

// The flags, alone and together, and the help's lines on them as the
// program offers them.
TEST(CommandLine, ReadsTheFlagsAndListsThoseOffered)
{
    const struct {
        std::vector<const char*> words;
        bool sharp, progress;
    } cases[] = {
        {{"a", "b"}, false, false},
        {{"--progress", "a", "b"}, false, true},
        {{"--sharp", "a", "b"}, true, false},
        {{"--progress", "--seed", "2", "--sharp", "a", "b"}, true, true},
        {{"--progress", "--progress", "a", "b"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const CommandLine line = parse(c.words);
        EXPECT_EQ(line.action, CommandLineAction::run) << line.problem;
        EXPECT_EQ(line.options.sharp, c.sharp);
        EXPECT_EQ(line.options.progress, c.progress);
    }
    const char* const help[] = {"prog", "--help"};
    for (const bool offered : {true, false}) {
        ProgramCommand program = kTwoArguments;
        program.offersProgress = offered;
        const CommandLine line = parseCommandLine(2, help, program);
        std::ostringstream text;
        // The buffer has to be put back before text is destroyed at the end of the round. The
        // check in between is an EXPECT, which carries on after a failure; an ASSERT would return
        // with std::cout still pointing at the dead buffer.
        std::streambuf* old = std::cout.rdbuf(text.rdbuf());
        EXPECT_EQ(finishCommandLine(line, program, "prog"), 0);
        std::cout.rdbuf(old);
        // Compares found with offered, so one check covers both rounds: the line must be there
        // when the program offers it and gone when it does not. The leading newline ties the match
        // to the start of a line.
        EXPECT_EQ(text.str().find("\n  --progress      show level, iteration, step, share done and time left instead "
                                  "of the steps' lines\n") != std::string::npos,
                  offered)
            << text.str();
        EXPECT_NE(text.str().find("\n  --sharp "), std::string::npos);
    }
}

TEST(WholeNumber, AcceptsOnlyDigitsWithAnOptionalMinusInRange)
{
    // Some oversized rows would land inside their bounds if they wrapped: 4294967360 is 2^32 + 64
    // and would become 64, within 1 to INT32_MAX, and 18446744073709551617 is 2^64 + 1 and would
    // become 1.
    const struct {
        const char* text;
        // Both bounds are themselves accepted: -0 passes with 0 to 0, and 2147483647 with
        // INT32_MAX as the highest.
        int64_t lowest, highest;
        bool accepted;
        int64_t value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"007", 0, 10, true, 7},
        {"-3", -5, 5, true, -3},
        {"-0", 0, 0, true, 0},
        {"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
        {"4294967295", 0, UINT32_MAX, true, UINT32_MAX},
        // Values that wrapped through 32 bits before.
        {"4294967296", INT32_MIN, INT32_MAX, false, 0},
        {"4294967360", 1, INT32_MAX, false, 0},
        // Digit strings far past 64 bits must not wrap into range either.
        {"18446744073709551617", INT32_MIN, INT32_MAX, false, 0},
        {"99999999999999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
        {"-99999999999999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"", INT32_MIN, INT32_MAX, false, 0},
        {"-", INT32_MIN, INT32_MAX, false, 0},
        {"+5", INT32_MIN, INT32_MAX, false, 0},
        {" 5", INT32_MIN, INT32_MAX, false, 0},
        {"5 ", INT32_MIN, INT32_MAX, false, 0},
        {"5x", INT32_MIN, INT32_MAX, false, 0},
        {"0x10", INT32_MIN, INT32_MAX, false, 0},
        {"1e3", INT32_MIN, INT32_MAX, false, 0},
        {"1.0", INT32_MIN, INT32_MAX, false, 0},
        {"--5", INT32_MIN, INT32_MAX, false, 0},
        {"abc", INT32_MIN, INT32_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no row expects. It shows that a refused text leaves the output untouched, and
        // that an accepted one really stores its number.
        int64_t value = 12345;
        EXPECT_EQ(parseWholeNumber(c.text, c.lowest, c.highest, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 12345);
    }
}
