// End-to-end runs of the built program through a shell, with standard input
// always redirected, on exemplars made here.
#include "hostile_support.h"
#include "plane_fixtures.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <omp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Counts matches that do not overlap. The part must not be empty: the search would then find the
// same position again and never end.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search resumes behind the whole match, so "aa" is found twice in "aaaa", not three
    // times.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test has to come first: the sizes are unsigned, so for a text shorter than the tail
    // the difference would wrap to a huge position and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The tests share one directory, filled with exemplars once for the suite and removed after the
// last test. Nothing is cleaned between tests, so a test that checks for an absent output needs a
// file name no other test writes.
class SheetweaveProgram : public testing::Test {
protected:
    static std::filesystem::path dir;

    static void SetUpTestSuite()
    {
        dir = freshDirectory("sheetweave_cli");
        // 25x25 is the smallest size the program takes; the other three miss it by one texel in
        // both directions, in height or in width, so that each side of the rule is tested by
        // itself. The first element spells out std::pair so that the list's type can be deduced.
        for (const auto& [w, h] : {std::pair{25, 25}, {24, 24}, {25, 24}, {24, 25}})
            writeExemplar(w, h);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    // Writer and tests both build the name here, so they agree on it: 25 and 24 give ex_25x24.png.
    // A size that was not written in SetUpTestSuite names a file that does not exist.
    static std::string exemplar(int w, int h)
    {
        return (dir / ("ex_" + std::to_string(w) + "x" + std::to_string(h) + ".png")).string();
    }

    // Returns void because ASSERT_NE leaves the function with a plain return. A failed write
    // therefore ends this call, while the loop in SetUpTestSuite goes on to the next size.
    static void writeExemplar(int w, int h)
    {
        std::vector<unsigned char> bytes(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows follow each other without padding, three bytes per texel: with w = 25,
                // texel (2, 1) starts at byte 3 * (2 + 25) = 81.
                unsigned char* p = &bytes[3 * (x + w * y)];
                // The three channels follow different patterns, all computed from the position
                // alone, so the exemplar is the same in every run and comparisons of whole output
                // files are meaningful. At (24, 24) red is (888 + 264) % 256 = 128.
                p[0] = static_cast<unsigned char>((x * 37 + y * 11) % 256);
                p[1] = static_cast<unsigned char>((x * x + 5 * y) % 256);
                // A checkerboard of cells 4 wide and 3 high with the values 20 and 220: (4, 0)
                // gives 1 and so 220, (4, 3) gives 1 + 1 = 2 and so 20.
                p[2] = static_cast<unsigned char>(((x / 4 + y / 3) % 2) * 200 + 20);
            }
        // The last argument is the row stride in bytes; stb_image_write returns 0 on failure.
        ASSERT_NE(stbi_write_png(exemplar(w, h).c_str(), w, h, 3, bytes.data(), w * 3), 0);
    }

    std::string outputPath(const char* name) const { return (dir / name).string(); }

    // The arguments go to the shell unquoted, so a test can pass several in one string and use
    // shell quotes itself, for example '' for an empty argument. The input becomes a file, which
    // means the program meets the end of input right after the last byte.
    static ShellRun sheetweave(const std::string& arguments, const std::string& input = "")
    {
        // Every call rewrites this one file, so two runs must not overlap in time.
        const std::string stdinFile = (dir / "stdin.txt").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell opens it. Opening truncates, so no answers of an earlier run
        // remain.
        std::ofstream(stdinFile, std::ios::binary) << input;
        return runSeparated(std::string(SHEETWEAVE_BINARY) + " " + arguments + " < '" + stdinFile + "'");
    }
};

std::filesystem::path SheetweaveProgram::dir;

// A file that cannot be opened reads as an empty string, not as an error. Callers check that their
// reference is not empty before comparing, since two missing files would otherwise count as equal.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_F(SheetweaveProgram, WrongArgumentCountPrintsUsage)
{
    const std::string usage = std::string("usage:\n") + SHEETWEAVE_BINARY +
                              " input.png output_width output_height output.png num_iter_0 num_iter_1 num_iter_2\n";
    // Six, eight and no arguments: seven are required, so this covers one too few, one too many
    // and none. The usage text is expected on standard output although the status is 1.
    for (const char* arguments : {"a.png 8 8 out.png 1 1", "a.png 8 8 out.png 1 1 1 1", ""}) {
        SCOPED_TRACE(arguments);
        const ShellRun run = sheetweave(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, usage);
        EXPECT_EQ(run.errors, "");
    }
}

TEST_F(SheetweaveProgram, MissingExemplarFailsToLoad)
{
    const std::string missing = (dir / "missing.png").string();
    const std::string out = outputPath("never.png");
    const ShellRun run = sheetweave(missing + " 8 8 " + out + " 1 1 1");
    EXPECT_EQ(run.status, 1);
    // The fixed line on standard output, the reason on standard error.
    EXPECT_EQ(run.output, "failed to load " + missing + "\n");
    EXPECT_EQ(run.errors, missing + ": cannot open: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(SheetweaveProgram, RefusesUnusableSizesBeforeAnyWork)
{
    // 65536 * 32768 is 2147483648, one more than the limit. 20000 x 20000 stays below that limit
    // but needs 3 * 400000000 + 20000 = 1200020000 bytes of image data, so it reaches the second
    // rule.
    const struct {
        std::string exemplar;
        const char* size;
        const char* message;
    } cases[] = {
        {exemplar(25, 25), "65536 32768", "output size 65536x32768 refused: more than 2147483647 texels\n"},
        {exemplar(25, 25), "20000 20000",
         "output size 20000x20000 refused: too large for one PNG image (at most 536870912 bytes of image data, 3 per "
         "texel and 1 per row)\n"},
        {exemplar(24, 24), "8 8", "exemplar size 24x24 refused: the smallest usable size is 25x25\n"},
        {exemplar(25, 24), "8 8", "exemplar size 25x24 refused: the smallest usable size is 25x25\n"},
        {exemplar(24, 25), "8 8", "exemplar size 24x25 refused: the smallest usable size is 25x25\n"},
    };
    // All cases name the same output; since each one checks that it is absent, a file made by one
    // case also fails those after it.
    const std::string out = outputPath("refused.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ShellRun run = sheetweave(c.exemplar + " " + c.size + " " + out + " 1 1 1");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        // The whole of standard error is compared, so a second message would fail the case as
        // well.
        EXPECT_EQ(run.errors, c.message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(SheetweaveProgram, OneIterationPerLevelEndsWithTheFinestImage)
{
    const std::string out = outputPath("one_each.png");
    const ShellRun run = sheetweave(exemplar(25, 25) + " 12 8 " + out + " 1 1 1");
    EXPECT_EQ(run.status, 0) << run.output;
    // Three levels have two transitions between them, hence two lines.
    EXPECT_EQ(occurrences(run.output, "upsample!\n"), 2u);
    // One timing line per step. Progress texts of several threads may
    // interleave before it, so only the timings are counted.
    EXPECT_EQ(occurrences(run.output, "sec)\n"), 6u);
    EXPECT_NE(run.output.find("searching..."), std::string::npos);
    EXPECT_NE(run.output.find("optimizing..."), std::string::npos);
    EXPECT_TRUE(endsWith(run.output, "sec)\ndone!(0min)\n")) << run.output;
    int w = 0, h = 0, channels = 0;
    // The final 0 asks for no conversion of the channels. The size is the one requested on the
    // command line, which shows that the file holds the last level and not a coarser one.
    unsigned char* pixels = stbi_load(out.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(pixels, nullptr);
    // Just the size and channel count are needed, so the pixels are released at once, before the
    // checks.
    stbi_image_free(pixels);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(channels, 3);
    // No temporary file may stay behind. The search covers the whole path, so the name of the test
    // directory itself must not contain ".tmp" either.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SheetweaveProgram, InteractiveRunFollowsTheAnswersAndEndsWithItsInput)
{
    // Level 0: one iteration, up. Level 1: "x" is asked again, one
    // iteration, "Y" stays; 0 counts as one, up. Level 2: -3 counts as one;
    // then the input ends at the next question.
    const std::string out = outputPath("interactive.png");
    // The first count of 0 selects the interactive mode; the two counts of 5 then have no effect
    // on the number of iterations, which comes from the answers.
    const ShellRun run = sheetweave(exemplar(25, 25) + " 16 12 " + out + " 0 5 5", "1\ny\nx\n1\nY\n0\ny\n-3\n");
    EXPECT_EQ(run.status, 0) << run.output;
    // The answers 1, x, 1, 0 and -3 each meet this question, and the sixth time it meets the end
    // of the input. The other question is asked three times, for y, Y and y; the finest level does
    // not ask it.
    EXPECT_EQ(occurrences(run.output, "number of iterations to perform: "), 6u);
    EXPECT_EQ(occurrences(run.output, "upsample? (y/n): "), 3u);
    // Four iterations are run, for the answers 1, 1, 0 and -3, with two timed steps each.
    EXPECT_EQ(occurrences(run.output, "sec)\n"), 8u);
    // The notices of a run with fixed counts must not appear here: neither the automatic
    // "upsample!" nor the closing line with the minutes.
    EXPECT_EQ(occurrences(run.output, "upsample!"), 0u);
    EXPECT_EQ(occurrences(run.output, "min)"), 0u);
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(out.c_str(), &w, &h, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    stbi_image_free(pixels);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 12);
}

TEST_F(SheetweaveProgram, OutputInAMissingDirectoryIsRefusedBeforeAnyWork)
{
    const std::string out = (dir / "no_such_dir" / "out.png").string();
    const ShellRun run = sheetweave(exemplar(25, 25) + " 8 8 " + out + " 1 1 1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    // The message names the directory as the cause, not just the output path, and the system's
    // reason follows it.
    EXPECT_EQ(run.errors, "output " + out + " refused: the directory " + (dir / "no_such_dir").string() +
                              " cannot be used: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "no_such_dir"));
}

TEST_F(SheetweaveProgram, ExhaustedMemoryEndsWithAMessage)
{
#ifdef WEAVE_SANITIZED
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    // 13000 x 13000 texels are a valid size but do not fit a 1 GB address
    // space: the estimate refuses the run before anything large is made.
    const std::string out = outputPath("huge.png");
    // The command is put together by hand because the limit has to be set in the same shell before
    // the program starts; ulimit -v counts in units of 1024 bytes. The size passes the PNG rule,
    // with 3 * 169000000 + 13000 = 507013000 bytes against 536870912, so the refusal must come
    // from the memory estimate.
    const ShellRun run = runSeparated("ulimit -v 1000000; " + std::string(SHEETWEAVE_BINARY) + " " +
                                      exemplar(25, 25) + " 13000 13000 " + out + " 1 1 1 < /dev/null");
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(run.output, "");
    // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
    // amount of memory is left out of the comparison.
    EXPECT_EQ(run.errors.rfind("run refused: it needs about ", 0), 0u) << run.errors;
    EXPECT_NE(run.errors.find("(exemplar 25x25, output 13000x13000)"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("address-space limit"), std::string::npos) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(out));
#endif
}

TEST_F(SheetweaveProgram, OptionsAnswerOrRefuseWithoutTouchingAFile)
{
    const std::string program = SHEETWEAVE_BINARY;
    // Ends where the list of options begins, so it serves as a prefix and the descriptions of the
    // options can change without touching the cases.
    const std::string help = "usage:\n" + program +
                             " [options] input.png output_width output_height output.png num_iter_0 num_iter_1 "
                             "num_iter_2\noptions, before the arguments:\n";
    const std::string usage =
        "usage:\n" + program + " input.png output_width output_height output.png num_iter_0 num_iter_1 num_iter_2\n";
    const std::string out = outputPath("options.png");
    const std::string positionals = exemplar(25, 25) + " 8 8 " + out + " 1 1 1";
    // In the case of --seed without a number, the option takes the exemplar's path as its value,
    // which is why the message quotes that path. Stack sizes without a unit count in KiB, so 100
    // becomes 102400 bytes; 262143B is one byte below the minimum of 256 KiB, and 256K just meets
    // it.
    const struct {
        std::string environment, arguments;
        int status;
        bool onError;       // the text is on standard error, and standard output stays empty
        std::string begins; // the text begins with this
    } cases[] = {
        {"", "--help", 0, false, help},
        {"", "-h " + positionals, 0, false, help},
        {"", "--bogus " + positionals, 1, true, "unknown option --bogus\n" + help},
        {"", "--seed " + positionals, 1, true,
         "--seed needs a whole number from 0 to 4294967295, not \"" + exemplar(25, 25)},
        {"", "--threads 0 " + positionals, 1, true, "--threads needs a whole number from 1 to 1024, not \"0\"\n" + help},
        {"", "--seed 3 " + exemplar(25, 25) + " 8 8 " + out + " 1 1", 1, false, usage},
        // OMP_NUM_THREADS that the runtime would crash on, also as the
        // first entry of a list.
        {"OMP_NUM_THREADS=300000", positionals, 1, true,
         "OMP_NUM_THREADS asks for 300000 threads; at most 1024 are supported (or choose with --threads N)\n"},
        {"OMP_NUM_THREADS=100000,2", positionals, 1, true, "OMP_NUM_THREADS asks for 100000 threads"},
        // Team stacks too small for the steps (a crash at the first
        // parallel region), in the runtime's units.
        {"OMP_STACKSIZE=32K", positionals, 1, true,
         "OMP_STACKSIZE asks for stacks of 32768 bytes for the OpenMP threads; they need at least 256 KiB\n"},
        {"OMP_STACKSIZE=\"64 k\"", positionals, 1, true, "OMP_STACKSIZE asks for stacks of 65536 bytes"},
        {"GOMP_STACKSIZE=100", positionals, 1, true, "GOMP_STACKSIZE asks for stacks of 102400 bytes"},
        {"OMP_STACKSIZE=262143B", positionals, 1, true, "OMP_STACKSIZE asks for stacks of 262143 bytes"},
        {"OMP_STACKSIZE=256K", "--version", 0, false, "sheetweave " WEAVE_VERSION "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments);
        // The environment text stands before the program as a shell assignment, so it holds for
        // this one command and does not leak into the next case.
        const ShellRun run = runSeparated(c.environment + " " + program + " " + c.arguments + " < /dev/null");
        EXPECT_EQ(run.status, c.status);
        const std::string& text = c.onError ? run.errors : run.output;
        EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text;
        // The stream that does not carry the text has to be empty, so a message printed on both
        // would fail.
        EXPECT_EQ(c.onError ? run.output : run.errors, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // What is asked for on standard output fails with it.
    for (const char* asked : {"--help", "--version"}) {
        // Writes to /dev/full fail with "no space left". Output is usually buffered, so the error
        // may first show when the buffer is flushed; the program has to notice it then and turn it
        // into status 1.
        const ShellRun full = runSeparated(program + " " + asked + " >/dev/full");
        EXPECT_EQ(full.status, 1) << asked;
        EXPECT_EQ(full.errors, program + ": standard output: write error\n") << asked;
    }
    // Complete arguments follow the option, yet the version is printed and no image is made.
    const ShellRun version = sheetweave("--version " + positionals);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "sheetweave " WEAVE_VERSION "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(SheetweaveProgram, ThreadsOptionOverridesAnOversizedEnvironment)
{
    const std::string out = outputPath("threads.png");
    // The same environment without --threads is refused with status 1 in the test of the options,
    // so success here shows that the option takes precedence.
    const ShellRun run = runSeparated("OMP_NUM_THREADS=300000 " + std::string(SHEETWEAVE_BINARY) + " --threads 2 " +
                                      exemplar(25, 25) + " 8 8 " + out + " 1 1 1 < /dev/null");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(endsWith(run.output, "done!(0min)\n")) << run.output;
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(SheetweaveProgram, RefusesNumbersThatAreNotWholeOrDoNotFit)
{
    const std::string out = outputPath("numbers.png");
    // Several values would look valid if cut to 32 bits: 4294967360 is 2^32 + 64, 4294967312 is
    // 2^32 + 16 and 4294967296 would become 0. Others lie one beyond the range, such as 2147483648
    // and -2147483649. The quotes in the sizes are removed by the shell, so the program sees an
    // empty argument or a leading space.
    const struct {
        const char* sizes;  // output_width output_height
        const char* counts; // num_iter_0 num_iter_1 num_iter_2
        const char* message;
    } cases[] = {
        {"4294967360 32", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \"4294967360\"\n"},
        {"0 8", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \"0\"\n"},
        {"8 -2", "1 1 1", "output_height must be a whole number from 1 to 2147483647, not \"-2\"\n"},
        {"8 4294967312", "1 1 1", "output_height must be a whole number from 1 to 2147483647, not \"4294967312\"\n"},
        {"'' 8", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \"\"\n"},
        {"8x 8", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \"8x\"\n"},
        {"+8 8", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \"+8\"\n"},
        {"' 8' 8", "1 1 1", "output_width must be a whole number from 1 to 2147483647, not \" 8\"\n"},
        // The first refused argument from the left is the one reported.
        {"abc 8", "x 1 1", "output_width must be a whole number from 1 to 2147483647, not \"abc\"\n"},
        {"8 8", "4294967296 1 1",
         "num_iter_0 must be a whole number from -2147483648 to 2147483647, not \"4294967296\"\n"},
        {"8 8", "one 1 1", "num_iter_0 must be a whole number from -2147483648 to 2147483647, not \"one\"\n"},
        {"8 8", "1 2147483648 1",
         "num_iter_1 must be a whole number from -2147483648 to 2147483647, not \"2147483648\"\n"},
        {"8 8", "1 1 -2147483649",
         "num_iter_2 must be a whole number from -2147483648 to 2147483647, not \"-2147483649\"\n"},
        {"8 8", "1 1 1.5", "num_iter_2 must be a whole number from -2147483648 to 2147483647, not \"1.5\"\n"},
        // Numbers come before the size rules and the exemplar.
        {"65536 32768", "1 1 x", "num_iter_2 must be a whole number from -2147483648 to 2147483647, not \"x\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sizes) + " " + c.counts);
        // The exemplar is usable in every case, so the refusal can come from the numbers alone.
        const ShellRun run = sheetweave(exemplar(25, 25) + " " + c.sizes + " " + out + " " + c.counts);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, c.message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(SheetweaveProgram, SeedReproducesTheRunOfThatClockSecond)
{
    // Failures inside are reported with EXPECT because the lambda returns a string, and ASSERT
    // needs a function returning void. Each run needs its own file name, or a failed run could be
    // judged by the file of an earlier one.
    const auto runWithSeed = [&](const char* seed, const char* name) {
        const std::string out = outputPath(name);
        const ShellRun run =
            sheetweave(std::string("--seed ") + seed + " --threads 1 " + exemplar(25, 25) + " 12 8 " + out + " 1 1 1");
        EXPECT_EQ(run.status, 0) << run.output;
        return fileBytes(out);
    };
    const std::string first = runWithSeed("7", "seed7a.png");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(runWithSeed("7", "seed7b.png"), first);
    EXPECT_NE(runWithSeed("8", "seed8.png"), first);

    // The run the clock would have seeded with 7: the same synthesis
    // seeded directly, on one thread, written by the same writer.
    PlaneGrid<SynthTexel> ex;
    ASSERT_EQ(loadExemplar(exemplar(25, 25).c_str(), ex), 0);
    // The thread count is a setting of this test process, so it is saved and put back before the
    // next ASSERT, which could leave the test early and pass one thread on to later tests.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int32_t iterations[3] = {1, 1, 1};
    PlaneGrid<SynthTexel> result;
    {
        // The braces end the capture before the checks below; result is declared outside so that
        // it outlives them.
        CoutCapture quiet;
        // Size, seed and iterations have to match the command line in runWithSeed, otherwise the
        // comparison of the bytes means nothing.
        result = synthesizePlane(ex, 12, 8, 7, iterations);
    }
    omp_set_num_threads(threads);
    const std::string direct = outputPath("seed7_direct.png");
    ASSERT_TRUE(writePlanePng(result, direct.c_str()));
    EXPECT_EQ(fileBytes(direct), first);
}

TEST_F(SheetweaveProgram, NumbersInRangeRunAsBefore)
{
    // Leading zeros are digits; a negative or zero count runs no iteration
    // at its level, so only level 0's two steps report a time.
    const std::string out = outputPath("in_range.png");
    // The sizes must be read as decimal: as octal, 012 would be 10 and 08 would be invalid. The
    // count -2147483648 is the lowest accepted value. Levels without iterations are still passed
    // through, so both "upsample!" lines appear and the image has the full size.
    const ShellRun run = sheetweave(exemplar(25, 25) + " 012 08 " + out + " 1 -2147483648 0");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(occurrences(run.output, "sec)\n"), 2u);
    EXPECT_EQ(occurrences(run.output, "upsample!\n"), 2u);
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(out.c_str(), &w, &h, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    stbi_image_free(pixels);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(h, 8);
}

// --sharp selects the sharp synthesis: the file is the sharp run of the same
// seed, the same at any --threads, and differs from the default run.
TEST_F(SheetweaveProgram, SharpOptionRunsTheSharpSynthesisAtAnyThreadCount)
{
    const auto runSharp = [&](const char* options, const char* name) {
        const std::string out = outputPath(name);
        const ShellRun run = sheetweave(std::string(options) + " --seed 3 " + exemplar(25, 25) + " 20 16 " + out + " 2 1 2");
        EXPECT_EQ(run.status, 0) << run.output;
        return fileBytes(out);
    };
    const std::string one = runSharp("--sharp --threads 1", "sharp1.png");
    ASSERT_FALSE(one.empty());
    // Changes two things at once, the thread count and the order of the options; neither may alter
    // a byte.
    EXPECT_EQ(runSharp("--threads 4 --sharp", "sharp4.png"), one);
    EXPECT_NE(runSharp("--threads 1", "default1.png"), one);

    PlaneGrid<SynthTexel> ex;
    ASSERT_EQ(loadExemplar(exemplar(25, 25).c_str(), ex), 0);
    const int32_t iterations[3] = {2, 1, 2};
    PlaneGrid<SynthTexel> result;
    {
        CoutCapture quiet;
        // Unlike the test of the seed, this leaves the thread count of the process alone, since
        // the sharp result must not depend on it. Size, seed and iterations repeat those of
        // runSharp.
        result = synthesizePlane(ex, 20, 16, 3, iterations, kDefaultSearchMethod, SynthesisMode::sharp);
    }
    const std::string direct = outputPath("sharp_direct.png");
    ASSERT_TRUE(writePlanePng(result, direct.c_str()));
    EXPECT_EQ(fileBytes(direct), one);
}

// --progress, when standard output is not a terminal: stamped lines instead
// of the steps' texts, one at the head of every level and after every
// iteration, the total at the end, and the image of the run without it.
TEST_F(SheetweaveProgram, ProgressOptionWritesStampedLinesAndTheSameImage)
{
    // The console text comes back through the last parameter because the return value is the
    // image's bytes. Standard error must stay empty, so the progress lines have to be on standard
    // output.
    const auto runWith = [&](const std::string& options, const char* name, std::string& output) {
        const std::string out = outputPath(name);
        const ShellRun run = sheetweave(options + " --seed 4 " + exemplar(25, 25) + " 20 16 " + out + " 2 1 2");
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        EXPECT_EQ(run.errors, "");
        output = run.output;
        return fileBytes(out);
    };
    for (const std::string mode : {"", "--sharp"}) {
        SCOPED_TRACE(mode);
        std::string steps, shown;
        const std::string image = runWith(mode, "steps.png", steps);
        ASSERT_FALSE(image.empty());
        // The seed is fixed, so the images can differ only if showing the progress disturbs the
        // synthesis.
        EXPECT_EQ(runWith(mode + " --progress", "shown.png", shown), image);
        const std::vector<std::string> places = progressMilestones(shown);
        // Eight entries, in order: three level starts and 2 + 1 + 2 iterations. Levels are counted
        // from 1 here.
        EXPECT_EQ(places, (std::vector<std::string>{"level 1 of 3, starting", "level 1 of 3, iteration 1 of 2 done",
                                                    "level 1 of 3, iteration 2 of 2 done", "level 2 of 3, starting",
                                                    "level 2 of 3, iteration 1 of 1 done", "level 3 of 3, starting",
                                                    "level 3 of 3, iteration 1 of 2 done",
                                                    "level 3 of 3, iteration 2 of 2 done"}));
    }
    const ShellRun help = sheetweave("--help");
    // The leading newline in the expected text ties the option to the start of its own line in the
    // help.
    EXPECT_NE(help.output.find("\n  --progress      show level, iteration, step, share done and time left instead of "
                               "the steps' lines\n"),
              std::string::npos)
        << help.output;
}
