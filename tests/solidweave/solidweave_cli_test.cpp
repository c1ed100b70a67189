// End-to-end: the built program on exemplars made here, its console text,
// exit status and volume file.
#include "solid_fixtures.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <omp.h>

#include <filesystem>
#include <sstream>

namespace {

// What one run left behind. Both texts are copies of the complete capture files, so they stay
// valid when the next run overwrites those files. A status of -1 stands for a run that did not
// exit normally and cannot equal the 0 or 1 the tests expect.
struct RunResult {
    int status = -1;
    std::string output; // standard output
    std::string errors; // standard error
};

// Wraps a word in single quotes so the shell passes it on as exactly one argument, even with
// spaces or when empty: an empty string becomes '', which still fills its place on the command
// line. Nothing inside is escaped, so s must not contain a single quote.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    q += s;
    q += "'";
    return q;
}

// Gives a test three 28 x 28 exemplars and an output path in a directory of its own, and runs the
// program through the shell. SetUp creates no file at the output path, so a file found there was
// written by a run or by the test itself.
class SolidweaveCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = freshTestDirectory("solidweave").string();
        // An empty dir would turn the paths below into ones at the file system's root, such as
        // /exemplar_0.png. A fatal failure here also keeps the test body from running.
        ASSERT_FALSE(dir.empty());
        for (int a = 0; a < 3; ++a) {
            exemplar[a] = dir + "/exemplar_" + std::to_string(a) + ".png";
            ASSERT_TRUE(writePng(exemplar[a], makeExemplar(28, 28, 10 + a)));
        }
        output = dir + "/out.vol";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the program with these arguments, standard input from the
    // given text (empty: no input at all).
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& environment = "")
    {
        // These three files are rewritten by every call, so one test can run the program many
        // times.
        const std::string inPath = dir + "/stdin.txt", outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
        {
            // The stream lives in its own block so that it is flushed and closed before the shell
            // opens the file for reading.
            std::ofstream in(inPath, std::ios::binary);
            in << input;
        }
        // The environment text goes unquoted in front of the program, where the shell takes
        // NAME=value as an assignment for this command only. The default empty text adds just a
        // space.
        std::string command = environment + " " + quoted(SOLIDWEAVE_BINARY);
        for (const std::string& a : args) {
            command += " ";
            command += quoted(a);
        }
        // Reading from a file means end of input follows directly after the given text, and at
        // once when it is empty. Sending standard output to a file also means that the program
        // never sees a terminal there.
        command += " <";
        command += quoted(inPath);
        command += " >";
        command += quoted(outPath);
        command += " 2>";
        command += quoted(errPath);
        const int raw = std::system(command.c_str());
        RunResult r;
        // std::system returns a wait status, not the exit code, so the code has to be extracted. A
        // program killed by a signal shows up either as -1 or, when the shell reports it, as 128
        // plus the signal number.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        const std::vector<unsigned char> bytes = readFileBytes(outPath);
        r.output.assign(bytes.begin(), bytes.end());
        const std::vector<unsigned char> errors = readFileBytes(errPath);
        r.errors.assign(errors.begin(), errors.end());
        return r;
    }

    // Puts the eight positional arguments in the order of the usage text. The numbers are passed
    // as strings so that tests can hand over malformed ones such as "many", "8 " or "2x".
    std::vector<std::string> arguments(const std::string& side, const std::string& i0, const std::string& i1,
                                       const std::string& i2)
    {
        return {exemplar[0], exemplar[1], exemplar[2], side, output, i0, i1, i2};
    }

    // A run of side 8, iterations 2 1 1, with options and --seed seed, the
    // output removed first.
    RunResult runSmallSeeded(std::vector<std::string> options, const std::string& seed)
    {
        // Without this, a run that wrote nothing would leave the previous run's file to be read as
        // its result.
        std::filesystem::remove(output);
        // Options have to stand before the positional arguments, so the seed is appended first and
        // the positionals follow. The list is taken by value, which leaves the caller's options
        // unchanged.
        options.push_back("--seed");
        options.push_back(seed);
        const std::vector<std::string> rest = arguments("8", "2", "1", "1");
        options.insert(options.end(), rest.begin(), rest.end());
        return run(options);
    }

    std::string dir, exemplar[3], output;
};

// Counts occurrences by resuming the search one character after each match, so overlapping ones
// count too: "aa" occurs twice in "aaa". A longer text also counts for its beginning: each
// "searching...done!(" is counted under "searching..." as well.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Tries one argument fewer and one more than the eight required. The usage text goes to standard
// output although the status is 1, and it names the program by the path it was started with.
TEST_F(SolidweaveCli, WrongArgumentCountPrintsUsage)
{
    const std::vector<std::string> seven = {"a.png", "b.png", "c.png", "8", "out.vol", "1", "1"};
    std::vector<std::string> nine = seven;
    nine.insert(nine.end(), {"1", "1"});
    for (const auto& args : {seven, nine}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, std::string("usage:\n") + SOLIDWEAVE_BINARY +
                                " input_x.png input_y.png input_z.png output_dim output.vol"
                                " num_iter_0 num_iter_1 num_iter_2\n");
    }
}

// An inotify watch on the third exemplar queues an event whenever the file is opened, which shows
// what the program did and not only what it printed.
TEST_F(SolidweaveCli, MissingSecondExemplarStopsBeforeTheThird)
{
    // Non-blocking, because the first read below expects an empty queue and would otherwise wait
    // forever. Close-on-exec keeps the descriptor out of the shell and the program.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after SetUp has written the exemplars, so the test's own writing of the
    // file leaves no event.
    ASSERT_GE(inotify_add_watch(watch, exemplar[2].c_str(), IN_OPEN), 0);
    char events[4096];

    const std::string missing = dir + "/no_such_y.png";
    const RunResult r = run({exemplar[0], missing, exemplar[2], "8", output, "1", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "failed to load " + missing + "\n");
    EXPECT_EQ(r.errors, missing + ": cannot open: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(output));
    // With no event queued, a non-blocking read fails and returns -1; a positive count would mean
    // that the file was opened.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the third exemplar was opened";

    // The watch does see the program open the third exemplar when the
    // second one loads.
    EXPECT_EQ(run(arguments("1", "-1", "-1", "-1")).status, 0);
    // The earlier read found the queue empty, so these events can only come from the second run.
    EXPECT_GT(read(watch, events, sizeof events), 0);
    close(watch);
}

// Covers output sides outside 1 to 1290 or not numeric, and exemplars that are too small, placed
// at each of the three positions. One short side is enough for refusal: 64 x 20 fails because of
// its 20, 24 x 40 because of its 24.
TEST_F(SolidweaveCli, UnusableSizesAreRefusedBeforeAnyWork)
{
    const std::string tiny = dir + "/tiny.png", flat = dir + "/flat.png", smallest = dir + "/smallest.png";
    ASSERT_TRUE(writePng(tiny, makeExemplar(24, 40, 1)));  // coarsest 6 x 10
    ASSERT_TRUE(writePng(flat, makeExemplar(64, 20, 2)));  // coarsest 16 x 5
    ASSERT_TRUE(writePng(smallest, makeExemplar(25, 25, 3)));
    const struct {
        std::vector<std::string> args;
        std::string mustSay;
    } cases[] = {
        {arguments("0", "1", "1", "1"), "output_dim"},
        {arguments("-4", "1", "1", "1"), "output_dim"},
        {arguments("1291", "1", "1", "1"), "output_dim"},
        {arguments("many", "1", "1", "1"), "output_dim"},
        {{tiny, exemplar[1], exemplar[2], "8", output, "1", "1", "1"}, "exemplar x (" + tiny + ") is 24x40"},
        {{exemplar[0], flat, exemplar[2], "8", output, "1", "1", "1"}, "exemplar y (" + flat + ") is 64x20"},
        {{exemplar[0], exemplar[1], tiny, "8", output, "1", "1", "1"}, "exemplar z (" + tiny + ")"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.errors;
        EXPECT_NE(r.errors.find(c.mustSay), std::string::npos) << r.errors;
        // Exactly one newline means a single message, and the empty standard output shows that no
        // synthesis step had started.
        EXPECT_EQ(count(r.errors, "\n"), 1u) << r.errors;
        EXPECT_EQ(r.output, "");
        EXPECT_FALSE(std::filesystem::exists(output)) << r.errors;
    }
    // Index 4 is the case with the 24 x 40 image as exemplar x, so this line depends on the order
    // of the table. Its message must also name the smallest usable size.
    EXPECT_NE(run(cases[4].args).errors.find("25x25"), std::string::npos);
    // 25 x 25 is the smallest size that still works.
    const RunResult ok = run({smallest, smallest, smallest, "4", output, "1", "1", "1"});
    EXPECT_EQ(ok.status, 0) << ok.output;
}

// Side 8 is reached through levels of side 2, 4 and 8. With one iteration on each, the counts
// below are multiples of three; "upsample!" is printed after the last level too, as the expected
// tail shows.
TEST_F(SolidweaveCli, OneIterationPerLevelRunsToTheEnd)
{
    const RunResult r = run(arguments("8", "1", "1", "1"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "upsample!\n"), 3u);
    // Each step writes one text per percentage it passes, not one per
    // voxel: levels 2^3, 4^3 and 8^3, at most 100 each, and the bare label.
    EXPECT_LE(count(r.output, "searching..."), 8u + 64u + 101u);
    EXPECT_EQ(count(r.output, "searching...done!("), 3u);
    // Two timed lines per iteration, over three iterations.
    EXPECT_EQ(count(r.output, "sec)\n"), 6u);
    const std::string tail = "upsample!\ndone!(0min)\n";
    // Must be fatal: if the output were shorter than the tail, the unsigned subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
    const std::vector<unsigned char> bytes = readFileBytes(output);
    // The file is a 4096-byte header followed by three bytes per voxel, here 4096 + 1536 = 5632
    // bytes. The side is stored in the header at byte 268.
    ASSERT_EQ(bytes.size(), 4096u + 3u * 8 * 8 * 8);
    EXPECT_EQ(readInt32(bytes, 268), 8);
}

// Halving rounds up, so 7 gives 4 and then 2. The -1 makes the middle level run no iteration,
// which leaves two searches.
TEST_F(SolidweaveCli, OddSideRunsThroughClampedLevels)
{
    const RunResult r = run(arguments("7", "1", "-1", "1")); // levels 7, 4, 2
    EXPECT_EQ(r.status, 0) << r.output;
    // Side 2 can write at most one text for each of its 8 voxels, and side 7 at most 100 and the
    // label: 109 in all.
    EXPECT_LE(count(r.output, "searching..."), 2u * 2 * 2 + 101u);
    EXPECT_EQ(count(r.output, "searching...done!("), 2u);
    const std::vector<unsigned char> bytes = readFileBytes(output);
    ASSERT_EQ(bytes.size(), 4096u + 3u * 7 * 7 * 7);
    EXPECT_EQ(readInt32(bytes, 268), 7);
}

// An iteration count of 0 for the first level makes the program ask. The 5s are not run by
// themselves: in the second case level 1 asks again and, at end of input, adds no iteration. The
// volume is written in every case, at the side of the level reached.
TEST_F(SolidweaveCli, InteractiveRunEndsCleanlyAtEndOfInput)
{
    const struct {
        std::string input;
        size_t questions;    // "number of iterations to perform: "
        size_t upsamples;    // "upsample? (y/n): "
        size_t iterations;   // "optimizing...done!("
        int32_t sideOnDisk;
    } cases[] = {
        {"", 1, 0, 0, 2},                  // no answer at all
        {"1\ny\n", 2, 1, 1, 4},            // one iteration at level 0, then level 1
        {"abc\n0\nn\n2\nY\n", 4, 2, 3, 2}, // junk is asked again, 0 runs one, only 'y' moves on
    };
    // The third case in full: "abc" is rejected and the question repeated, "0" runs one iteration,
    // "n" stays on the level, "2" runs two more, and "Y" does not count as 'y'. The fourth
    // question then meets end of input, still at side 2 after 1 + 2 = 3 iterations.
    for (const auto& c : cases) {
        std::filesystem::remove(output);
        const RunResult r = run(arguments("8", "0", "5", "5"), c.input);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(count(r.output, "number of iterations to perform: "), c.questions) << r.output;
        EXPECT_EQ(count(r.output, "upsample? (y/n): "), c.upsamples) << r.output;
        EXPECT_EQ(count(r.output, "optimizing...done!("), c.iterations) << r.output;
        // The "upsample!" text and the closing time in minutes belong to runs that do not ask.
        EXPECT_EQ(count(r.output, "upsample!"), 0u);
        EXPECT_EQ(count(r.output, "min)"), 0u);
        const std::vector<unsigned char> bytes = readFileBytes(output);
        // Fatal, so that the header field at byte 268 is not read from a file too short to hold
        // it.
        ASSERT_GE(bytes.size(), 4096u);
        EXPECT_EQ(readInt32(bytes, 268), c.sideOnDisk) << c.input;
    }
}

// The message names the directory and not just the file, with the system's reason. The empty
// standard output shows that the path is checked before the first step.
TEST_F(SolidweaveCli, OutputInAMissingDirectoryIsRefusedBeforeAnyWork)
{
    const std::string unwritable = dir + "/no_such_dir/out.vol";
    const RunResult r = run({exemplar[0], exemplar[1], exemplar[2], "4", unwritable, "1", "1", "1"});
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "output " + unwritable + " refused: the directory " + dir +
                            "/no_such_dir cannot be used: No such file or directory\n");
}

// 1290 is the largest side the argument check accepts, so the run gets as far as the memory
// estimate. Its cube, 2146689000, still fits a signed 32-bit integer, while that of 1291 does not.
// The ASAN option matters only in an address sanitizer build, where a failed allocation then
// returns null instead of ending the program.
TEST_F(SolidweaveCli, VolumeTooLargeForMemoryEndsWithAMessage)
{
    // 1290^3 voxels need far more memory than any machine here has: the
    // estimate refuses the run before the volume is made.
    const RunResult r = run(arguments("1290", "1", "1", "1"), "", "ASAN_OPTIONS=allocator_may_return_null=1");
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.output, "");
    // rfind from position 0 finds only a match at the very start, so this is a "begins with" test.
    // The amount that follows is left out of the comparison.
    EXPECT_EQ(r.errors.rfind("run refused: it needs about ", 0), 0u) << r.errors;
    EXPECT_NE(r.errors.find("output side 1290)"), std::string::npos) << r.errors;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// Options that only answer print to standard output with status 0, even when a full set of
// positionals follows; refusals go to standard error with status 1. A bad option adds the help
// text after its message, while a bad OpenMP environment variable gets a message alone.
TEST_F(SolidweaveCli, OptionsAnswerOrRefuseWithoutTouchingAFile)
{
    const std::string program = SOLIDWEAVE_BINARY;
    const std::string names = "input_x.png input_y.png input_z.png output_dim output.vol num_iter_0 num_iter_1 num_iter_2";
    const std::string help = "usage:\n" + program + " [options] " + names + "\noptions, before the arguments:\n";
    const std::vector<std::string> positionals = arguments("8", "1", "1", "1");
    // Puts options in front of the positionals, the only order the help text allows.
    const auto with = [&](std::vector<std::string> options, const std::vector<std::string>& rest) {
        options.insert(options.end(), rest.begin(), rest.end());
        return options;
    };
    const struct {
        std::vector<std::string> args;
        std::string environment;
        int status;
        std::string begins; // standard output (status 0) or standard error (1) begins with this
    } cases[] = {
        {{"--help"}, "", 0, help},
        {with({"-h"}, positionals), "", 0, help},
        {with({"--threads", "2", "--version"}, positionals), "", 0, "solidweave " WEAVE_VERSION "\n"},
        {with({"--sharpen"}, positionals), "", 1, "unknown option --sharpen\n" + help},
        {with({"--threads=1025"}, positionals), "", 1,
         "--threads needs a whole number from 1 to 1024, not \"1025\"\n" + help},
        {with({"--seed", "99999999999"}, positionals), "", 1,
         "--seed needs a whole number from 0 to 4294967295, not \"99999999999\"\n" + help},
        {positionals, "OMP_NUM_THREADS=300000", 1,
         "OMP_NUM_THREADS asks for 300000 threads; at most 1024 are supported (or choose with --threads N)\n"},
        {positionals, "OMP_STACKSIZE=16k", 1,
         "OMP_STACKSIZE asks for stacks of 16384 bytes for the OpenMP threads; they need at least 256 KiB\n"},
    };
    // The status decides which stream is compared, and the other one must stay empty. Only the
    // beginning is checked, since the help goes on to describe each option.
    for (const auto& c : cases) {
        const RunResult r = run(c.args, "", c.environment);
        EXPECT_EQ(r.status, c.status) << r.output << r.errors;
        const std::string& text = c.status == 0 ? r.output : r.errors;
        EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text;
        EXPECT_EQ(c.status == 0 ? r.errors : r.output, "");
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    // The solid's --sharp is described by its own steps.
    const RunResult described = run({"--help"});
    EXPECT_NE(described.output.find("--sharp         keep the exemplars' detail: every voxel takes one exemplar colour "
                                    "that its three slices agree on\n"),
              std::string::npos)
        << described.output;
    // A wrong count with options is the plain usage message.
    std::vector<std::string> seven = with({"--seed", "1"}, positionals);
    // Seven positionals remain. The valid --seed is not what fails here, and the answer is the
    // short usage text on standard output, without "[options]" or the list of options.
    seven.pop_back();
    const RunResult wrong = run(seven);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.output, "usage:\n" + program + " " + names + "\n");
    EXPECT_FALSE(std::filesystem::exists(output));
}

// The large values are chosen to look valid if cut to 32 bits: 4294967304 is 2^32 + 8 and would
// become 8, 4294967297 would become 1. -2147483649 lies one below the smallest 32-bit value. The
// entire text must be the number, so a trailing space, a plus sign or an empty string is refused.
TEST_F(SolidweaveCli, RefusesNumbersThatAreNotWholeOrDoNotFit)
{
    const std::string count32 = " must be a whole number from -2147483648 to 2147483647, not \"";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {arguments("4294967304", "1", "1", "1"), "output_dim must be a whole number from 1 to 1290, not \"4294967304\"\n"},
        {arguments("0", "1", "1", "1"), "output_dim must be a whole number from 1 to 1290, not \"0\"\n"},
        {arguments("1291", "1", "1", "1"), "output_dim must be a whole number from 1 to 1290, not \"1291\"\n"},
        {arguments("8 ", "1", "1", "1"), "output_dim must be a whole number from 1 to 1290, not \"8 \"\n"},
        {arguments("+8", "1", "1", "1"), "output_dim must be a whole number from 1 to 1290, not \"+8\"\n"},
        {arguments("8", "4294967297", "1", "1"), "num_iter_0" + count32 + "4294967297\"\n"},
        {arguments("8", "", "1", "1"), "num_iter_0" + count32 + "\"\n"},
        {arguments("8", "1", "2x", "1"), "num_iter_1" + count32 + "2x\"\n"},
        {arguments("8", "1", "1", "-2147483649"), "num_iter_2" + count32 + "-2147483649\"\n"},
        // The numbers are read before any exemplar.
        {{dir + "/missing.png", exemplar[1], exemplar[2], "8", output, "1", "1", "z"}, "num_iter_2" + count32 + "z\"\n"},
    };
    // Messages are compared in full, so each must name the right argument and repeat the text
    // exactly as it was given.
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, c.message);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST_F(SolidweaveCli, SeedReproducesTheRunOfThatClockSecond)
{
    // One thread here, to match the direct synthesis below, which is also limited to one.
    const auto runWithSeed = [&](const std::string& seed) {
        std::filesystem::remove(output);
        std::vector<std::string> args = {"--seed", seed, "--threads", "1"};
        const std::vector<std::string> rest = arguments("8", "1", "1", "1");
        args.insert(args.end(), rest.begin(), rest.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.output;
        return readFileBytes(output);
    };
    const std::vector<unsigned char> first = runWithSeed("7");
    ASSERT_EQ(first.size(), 4096u + 3u * 8 * 8 * 8);
    EXPECT_EQ(runWithSeed("7"), first);
    // Shows that the seed has an effect; otherwise the equality above would hold even if the
    // option were ignored.
    EXPECT_NE(runWithSeed("8"), first);

    // The run the clock would have seeded with 7: the same synthesis
    // seeded directly on one thread, written to the same path.
    PlaneGrid<Color3> exemplars[3];
    // Loaded from the PNG files the program read, so that both syntheses start from the same
    // colours after the trip through the image format.
    for (int a = 0; a < 3; ++a)
        ASSERT_EQ(loadExemplar(exemplar[a].c_str(), exemplars[a]), 0);
    // The OpenMP thread count is a setting of the whole test process, so it is saved and put back
    // for later tests.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int32_t iterations[3] = {1, 1, 1};
    VolumeGrid volume;
    {
        CoutCapture quiet;
        volume = synthesizeSolid(exemplars, 8, 7, iterations);
    }
    omp_set_num_threads(threads);
    ASSERT_TRUE(writeVolumeFile(output.c_str(), volume));
    EXPECT_EQ(readFileBytes(output), first);
}

// --sharp selects the sharp synthesis: the file is the sharp run of the same
// seed, the same at any --threads, and differs from the default run. (The
// MPI build's program gives the same file at any rank count, which
// mpi/same_bytes.sh checks.)
TEST_F(SolidweaveCli, SharpOptionRunsTheSharpSynthesisAtAnyThreadCount)
{
    // Runs with seed 5 and returns the file's bytes, so the next run may remove and rewrite the
    // file.
    const auto runWith = [&](const std::vector<std::string>& options) {
        const RunResult r = runSmallSeeded(options, "5");
        EXPECT_EQ(r.status, 0) << r.output;
        return readFileBytes(output);
    };
    const std::vector<unsigned char> one = runWith({"--sharp", "--threads", "1"});
    ASSERT_EQ(one.size(), 4096u + 3u * 8 * 8 * 8);
    // Changes the thread count and the order of the options together; neither may alter a byte.
    EXPECT_EQ(runWith({"--threads", "4", "--sharp"}), one);
    // Guards against --sharp being accepted but having no effect, which the equality above could
    // not reveal.
    EXPECT_NE(runWith({"--threads", "1"}), one);

    PlaneGrid<Color3> exemplars[3];
    for (int a = 0; a < 3; ++a)
        ASSERT_EQ(loadExemplar(exemplar[a].c_str(), exemplars[a]), 0);
    // Must repeat the side 8, seed 5 and iterations 2 1 1 of runSmallSeeded, or the files would
    // differ for a reason that has nothing to do with the mode. The thread count is left as it is,
    // since the sharp result does not depend on it.
    const int32_t iterations[3] = {2, 1, 1};
    VolumeGrid volume;
    {
        CoutCapture quiet;
        volume = synthesizeSolid(exemplars, 8, 5, iterations, kDefaultSearchMethod, SynthesisMode::sharp);
    }
    ASSERT_TRUE(writeVolumeFile(output.c_str(), volume));
    EXPECT_EQ(readFileBytes(output), one);
}

// --progress, when standard output is not a terminal: stamped lines instead
// of the steps' texts, and the volume of the run without it, in both modes.
// A sharp coarse iteration's passes make one iteration.
TEST_F(SolidweaveCli, ProgressOptionWritesStampedLinesAndTheSameVolume)
{
    // Hands back two results: the volume's bytes as the return value and the console text through
    // shown.
    const auto runWith = [&](const std::vector<std::string>& options, std::string& shown) {
        const RunResult r = runSmallSeeded(options, "6");
        EXPECT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(r.errors, "");
        shown = r.output;
        return readFileBytes(output);
    };
    // The empty list is the default mode. The trace prints the list's size, so a failure marked 0
    // belongs to the default mode and one marked 1 to --sharp.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--sharp"}}) {
        SCOPED_TRACE(mode.size());
        std::string steps, shown;
        const std::vector<unsigned char> volume = runWith(mode, steps);
        std::vector<std::string> withProgress = mode;
        withProgress.push_back("--progress");
        EXPECT_EQ(runWith(withProgress, shown), volume);
        const std::vector<std::string> places = progressMilestones(shown);
        // Three levels with 2, 1 and 1 iterations give three starts and four finished iterations,
        // seven places in this order, and the same list must come out in both modes.
        EXPECT_EQ(places, (std::vector<std::string>{"level 1 of 3, starting", "level 1 of 3, iteration 1 of 2 done",
                                                    "level 1 of 3, iteration 2 of 2 done", "level 2 of 3, starting",
                                                    "level 2 of 3, iteration 1 of 1 done", "level 3 of 3, starting",
                                                    "level 3 of 3, iteration 1 of 1 done"}));
    }
    const RunResult help = run({"--help"});
    // The newline and the two spaces at the front make sure that the option has a line of its own
    // in the help text and is not merely mentioned within another.
    EXPECT_NE(help.output.find("\n  --progress      show level, iteration, step, share done and time left instead of "
                               "the steps' lines\n"),
              std::string::npos)
        << help.output;
}
