// The program's command line: help, usage errors, and one-line failures
// that name the file.
#include "tool_fixture.h"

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

TEST(Cli, BadArgumentsPrintTheUsageAndExitOne)
{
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
        EXPECT_EQ(run.err, "weavetool: " + missing + ": cannot open: No such file or directory\n") << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

TEST(Cli, UnwritableOutputIsNamed)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(2));
    const std::string out = dir + "/no/such/folder/o.png";
    for (const char* command : {"slices", "cube", "atlas"}) {
        const RunResult run = runTool({command, dir + "/v.vol", out}, dir);
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.err, "weavetool: " + out + ": cannot write the file\n") << command;
    }
}
