// The program's command line: help, usage errors, and one-line failures
// that name the file.
#include "tool_fixture.h"

#include <sys/stat.h>

TEST(Cli, HelpListsEverySubcommandAndExitsZero)
{
    const std::string dir = scratchDir();
    const RunResult run = runTool({"--help"}, dir);
    EXPECT_EQ(run.status, 0);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(run.out.rfind("usage: weavetool", 0), 0u) << run.out;
    for (const char* word : {"info VOLUME", "headers VOLUME", "slices VOLUME OUT.png [--at K]", "cube VOLUME OUT.png",
                             "atlas VOLUME OUT.png", "tile TEXTURE.png OUT.png", "Exit status"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    // Requested help belongs on standard output; the usage text after bad arguments goes to
    // standard error instead, as the next test checks.
    EXPECT_TRUE(run.err.empty());
}

TEST(Cli, BadArgumentsPrintTheUsageAndExitOne)
{
    // Covers no command, missing and surplus operands, an unknown command, an option without its
    // value and an unknown option. None of the named files exists, yet the usage text is expected,
    // so arguments must be judged before a file is opened.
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
    };
    const std::string dir = scratchDir();
    for (const auto& args : cases) {
        const RunResult run = runTool(args, dir);
        std::string shown;
        // Joins the arguments only to label a failure; the case without arguments shows as an
        // empty label.
        for (const std::string& a : args)
            shown += a + " ";
        EXPECT_EQ(run.status, 1) << shown;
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
        // Comparing the whole text, not a part of it, ensures that exactly one line appears and
        // that it names the input rather than the output.
        EXPECT_EQ(run.err, "weavetool: " + missing + ": cannot open: No such file or directory\n") << args[0];
    }
    // One check after the loop is enough, because the cases share this output path and none of
    // them may create it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

TEST(Cli, UnwritableOutputIsNamed)
{
    const std::string dir = scratchDir();
    // The input is valid, so the failure can only come from the output path.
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
        {"info", dir + "/v.vol"},
        {"headers", dir + "/v.vol"},
        {"slices", dir + "/v.vol", dir + "/o.png"},
        {"atlas", dir + "/v.vol", dir + "/o.png"},
    };
    for (const auto& args : cases) {
        // On Linux each write to /dev/full fails with "no space left". Buffered output may not
        // meet that error until it is flushed, so the tool has to check the stream at the end and
        // not only after printing.
        const RunResult run = runTool(args, dir, "", "/dev/full");
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "weavetool: standard output: write error\n") << args[0];
    }
}

TEST(Cli, InputThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const std::string dir = scratchDir();
    const std::string fifo = dir + "/fifo";
    // A FIFO without a writer makes an ordinary open for reading block, so the kind of file has to
    // be settled beforehand, for volumes and textures alike.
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

TEST(Cli, RunningOutOfMemoryIsOneLine)
{
    if (!kCanLimitMemory)
        GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
    // Side 8192: the voxels need 1649267441664 bytes.
    const std::string dir = scratchDir();
    const std::string volume = dir + "/huge.vol";
    // Three bytes per voxel: 3 * 8192 * 8192 * 8192 = 1649267441664. The sparse file claims that
    // length without filling the disk.
    writeSparseVolume(volume, 8192);
    RunResult run = runTool({"info", volume}, dir, memoryLimitPrefix());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "weavetool: " + volume + ": out of memory: the voxels need 1649267441664 bytes\n");
    EXPECT_EQ(run.out, "");
    // The same name is used again below for a volume of another side.
    std::filesystem::remove(volume);
    // Side 320 under a 250 MB limit: the 98 MB of voxels fit beside the
    // program's own libraries and threads (about 100 MB of address space,
    // most of it OpenVDB's), the 5760 x 5760 atlas (another 99 MB) does not.
    writeSparseVolume(volume, 320);
    // ulimit is a shell builtin that counts in units of 1024 bytes, so the limit is 256000000
    // bytes and the prefix relies on the command being run by a shell. The atlas has 18 columns
    // and 18 rows, since 17 * 17 is less than 320, and 18 * 320 = 5760 pixels each way.
    run = runTool({"atlas", volume, dir + "/o.png"}, dir, "ulimit -v 250000; ");
    EXPECT_EQ(run.status, 1);
    // This message names the output and not the volume, which shows that loading succeeded and
    // that the picture was what did not fit.
    EXPECT_EQ(run.err, "weavetool: " + dir + "/o.png: out of memory for a 5760 x 5760 preview\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
    std::filesystem::remove(volume);
}
