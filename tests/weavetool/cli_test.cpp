// The program's command line: help, usage errors, and one-line failures
// that name the file.
#include "tool_fixture.h"

#include <sys/stat.h>

// Runs the built weavetool with good and bad command lines and checks its status, standard output
// and standard error. Help and version succeed on standard output; the failures tested here give
// status 1 and either the usage or a single line on standard error. Each test makes its inputs in
// a scratch directory and passes runTool an argument list, with a shell prefix or another target
// for standard output where the case needs one. Where a command could have written a picture,
// several tests also check that none appeared or that an older file kept its contents.
TEST(Cli, HelpListsEverySubcommandAndExitsZero)
{
    const std::string dir = scratchDir();
    const RunResult run = runTool({"--help"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: weavetool", 0), 0u) << run.out;
    for (const char* word : {"info VOLUME", "headers VOLUME", "slices VOLUME OUT.png [--at K]", "cube VOLUME OUT.png",
                             "atlas VOLUME OUT.png", "tile TEXTURE.png OUT.png", "Exit status"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    EXPECT_TRUE(run.err.empty());
}

TEST(Cli, VersionIsTheProjectVersion)
{
    const std::string dir = scratchDir();
    const RunResult run = runTool({"--version"}, dir);
    EXPECT_EQ(run.status, 0);
    // The literals are joined at compile time, so WEAVE_VERSION must be defined as a quoted
    // string.
    EXPECT_EQ(run.out, "weavetool " WEAVE_VERSION "\n");
    EXPECT_TRUE(run.err.empty());
}

TEST(Cli, BadArgumentsPrintTheUsageAndExitOne)
{
    // The empty list is a call without arguments. None of the named files exist in the scratch
    // directory, so the arguments must be judged before a file is opened: a "cannot open" line
    // would not begin with the usage.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"info"},
        {"frobnicate", "v.vol"},
        {"info", "a.vol", "b.vol"},
        {"headers"},
        {"slices", "v.vol"},
        {"slices", "v.vol", "o.png", "--at"},
        {"slices", "v.vol", "o.png", "--bogus", "1"},
        {"cube", "v.vol"},
        {"atlas", "v.vol", "a.png", "extra"},
        {"tile", "t.png"},
        {"--help", "extra"},
        {"--version", "extra"},
    };
    const std::string dir = scratchDir();
    for (const auto& args : cases) {
        const RunResult run = runTool(args, dir);
        std::string shown;
        for (const std::string& a : args)
            shown += a + " ";
        EXPECT_EQ(run.status, 1) << shown;
        // The same opening words as --help, but on standard error, so a script that reads standard
        // output gets nothing from a mistyped call.
        EXPECT_EQ(run.err.rfind("usage: weavetool", 0), 0u) << shown << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << shown;
    }
}

TEST(Cli, MissingInputIsNamedOnOneLine)
{
    const std::string dir = scratchDir();
    const std::string missing = dir + "/nowhere.vol";
    const std::vector<std::vector<std::string>> cases = {
        {"info", missing},           {"headers", missing},          {"slices", missing, dir + "/o.png"},
        {"cube", missing, dir + "/o.png"}, {"atlas", missing, dir + "/o.png"}, {"tile", missing, dir + "/o.png"},
    };
    for (const auto& args : cases) {
        const RunResult run = runTool(args, dir);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "weavetool: " + missing + ": cannot open: No such file or directory\n") << args[0];
    }
    // The four commands that take an output all name this same file, so one check after the loop
    // covers them.
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

TEST(Cli, UnwritableOutputIsNamed)
{
    const std::string dir = scratchDir();
    // The volume is valid, so the missing output folder is the only thing that can make these
    // commands fail.
    writeBytes(dir + "/v.vol", volumeFileBytes(2));
    const std::string out = dir + "/no/such/folder/o.png";
    for (const char* command : {"slices", "cube", "atlas"}) {
        const RunResult run = runTool({command, dir + "/v.vol", out}, dir);
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.err, "weavetool: " + out + ": cannot write: the directory " + dir +
                               "/no/such/folder cannot be used: No such file or directory\n")
            << command;
        EXPECT_EQ(run.out, "") << command; // no report of a preview that was not made
    }
}

TEST(Cli, LostStandardOutputIsAFailure)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(2));
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"--version"},
        {"info", dir + "/v.vol"},
        {"headers", dir + "/v.vol"},
        {"slices", dir + "/v.vol", dir + "/o.png"},
        {"atlas", dir + "/v.vol", dir + "/o.png"},
    };
    for (const auto& args : cases) {
        // The empty prefix is only there to reach the last argument, which sends standard output
        // to /dev/full. On Linux writes to that device fail with "no space left", so a command
        // that ignored the result of its output would wrongly end with 0.
        const RunResult run = runTool(args, dir, "", "/dev/full");
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "weavetool: standard output: write error\n") << args[0];
    }
}

TEST(Cli, InputThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const std::string dir = scratchDir();
    const std::string fifo = dir + "/fifo";
    // The pipe never gets a writer, which is what would make a plain open for reading wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"info", fifo},           {"headers", fifo},          {"slices", fifo, dir + "/o.png"},
        {"cube", fifo, dir + "/o.png"}, {"atlas", fifo, dir + "/o.png"}, {"tile", fifo, dir + "/o.png"},
    };
    for (const auto& args : cases) {
        // Opening the FIFO would wait for a writer; the time limit turns
        // that into a failure (status 124) instead of a test that hangs.
        const RunResult run = runTool(args, dir, "timeout 10 ");
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "weavetool: " + fifo + ": cannot open: not a regular file\n") << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

// Memory or threads that run out end a command with one line on standard
// error and status 1, never an abort, and leave an earlier output as it
// was: a volume's memory is estimated from its header before its voxels
// are read, and what runs out anyway (the libraries' own threads, which
// start before main) is still reported in one line.
TEST(Cli, RunningOutOfMemoryIsOneLine)
{
    if (!kCanLimitMemory)
        GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
    const std::string dir = scratchDir();
    writeSparseVolume(dir + "/huge.vol", 8192); // 1649267441664 bytes of voxels
    // The voxels alone take 3 * 1290^3 bytes, about 6142 MiB, which is below the 9000000 KiB
    // (about 8789 MiB) allowed. The refusal expected below therefore rests on what the vdb command
    // needs beyond the voxels, 71686 MiB in all.
    writeSparseVolume(dir + "/sparse.vol", 1290);
    writeSparseVolume(dir + "/side320.vol", 320);
    writeSparseVolume(dir + "/side128.vol", 128);
    struct Case {
        std::vector<std::string> args;
        // A shell prefix run before the program, hence the closing "; ". ulimit -v counts in KiB,
        // so 250000 is about 244 MiB.
        const char* limit;
        std::string err; // the line begins with this
    };
    const std::string refused = " run refused: it needs about ";
    // The huge volume's voxels come to 1649267441664 / 1048576 = 1572864 MiB, so the expected
    // 1572880 has 16 MiB on top. The side 128 refusals stop before the figure, so their estimates
    // can change without breaking the test.
    const Case cases[] = {
        {{"info", dir + "/huge.vol"}, "ulimit -v 1000000; ", "weavetool: " + dir + "/huge.vol: info" + refused + "1572880 MiB"},
        {{"vdb", dir + "/sparse.vol", dir + "/out.vdb"}, "ulimit -v 9000000; ",
         "weavetool: " + dir + "/sparse.vol: vdb" + refused + "71686 MiB of memory (volume side 1290)"},
        {{"atlas", dir + "/side320.vol", dir + "/out.png"}, "ulimit -v 250000; ",
         "weavetool: " + dir + "/side320.vol: atlas" + refused + "485 MiB of memory (volume side 320)"},
        {{"vdb", dir + "/side128.vol", dir + "/out.vdb"}, "ulimit -v 120000; ",
         "weavetool: " + dir + "/side128.vol: vdb" + refused},
        {{"html", dir + "/side128.vol", dir + "/out.html"}, "ulimit -v 120000; ",
         "weavetool: " + dir + "/side128.vol: html" + refused},
        // Too little for the libraries to start their threads.
        {{"info", dir + "/side128.vol"}, "ulimit -v 70000; ", "weavetool: cannot start a thread, out of memory or threads ("},
        {{"vdb", dir + "/side128.vol", dir + "/out.vdb"}, "ulimit -v 90000; ",
         "weavetool: cannot start a thread, out of memory or threads ("},
    };
    // Each output exists beforehand with known contents, so a command that truncates or removes it
    // before failing is noticed.
    for (const char* name : {"/out.vdb", "/out.png", "/out.html"})
        writeBytes(dir + name, std::vector<uint8_t>{'o', 'l', 'd'});
    for (const Case& c : cases) {
        const RunResult run = runTool(c.args, dir, c.limit);
        EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.limit << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        // The prefix check alone would accept further lines after the message; exactly one newline
        // rules them out.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // This has to come before the run with enough memory below, which names out.vdb as its output.
    for (const char* name : {"/out.vdb", "/out.png", "/out.html"})
        EXPECT_EQ(readText(dir + name), "old") << name;
    // Enough memory: the same volumes are read.
    EXPECT_EQ(runTool({"vdb", dir + "/side128.vol", dir + "/out.vdb"}, dir, "ulimit -v 400000; ").status, 0);
    for (const char* name : {"/huge.vol", "/sparse.vol", "/side320.vol", "/side128.vol"})
        std::filesystem::remove(dir + name);
}
