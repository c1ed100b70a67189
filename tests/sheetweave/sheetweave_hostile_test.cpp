// sheetweave against careless and hostile input: each case states the exit
// status, the console text and the files it must leave. Fixtures are made
// here (image_fixtures.h).
#include "hostile_support.h"
#include "image_fixtures.h"
#include "test_support.h"

#include <stb_image.h>

#include <functional>

namespace {

class SheetweaveHostile : public testing::Test {
protected:
    std::filesystem::path dir;
    std::string exemplar;

    void SetUp() override
    {
        dir = freshTestDirectory("sheetweave_hostile");
        // Open to the unprivileged user of the protection cases.
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        exemplar = (dir / "ex.png").string();
        writeBytesTo(exemplar, encodeFixture(FixtureFormat::png, 28, 28));
        ::chmod(exemplar.c_str(), 0644);
    }
    void TearDown() override
    {
        ::chmod((dir / "closed").c_str(), 0755);
        std::filesystem::remove_all(dir);
    }

    std::string path(const char* name) const { return (dir / name).string(); }
    static ShellRun sheetweave(const std::string& arguments, const std::string& prefix = "")
    {
        return runLimited(prefix + SHEETWEAVE_BINARY + " " + arguments + " < /dev/null");
    }
};

// A complete PNG of width x height at path.
::testing::AssertionResult isWholePng(const std::string& path, int width, int height)
{
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (!pixels)
        return ::testing::AssertionFailure() << path << " does not decode";
    stbi_image_free(pixels);
    if (w != width || h != height)
        return ::testing::AssertionFailure() << path << " is " << w << "x" << h;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(SheetweaveHostile, RefusesEveryFormatCutShortAsTruncated)
{
    for (const FixtureFormatInfo& f : kFixtureFormats) {
        const std::vector<uint8_t> whole = encodeFixture(f.format, 32, 32);
        const std::string cut = path((std::string("cut.") + f.extension).c_str());
        writeBytesTo(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
        const ShellRun run = sheetweave(cut + " 16 16 " + path("out.png") + " 1 1 1");
        EXPECT_EQ(run.status, 1) << f.name;
        EXPECT_EQ(run.output, "failed to load " + cut + "\n") << f.name;
        EXPECT_EQ(run.errors, cut + ": truncated: the file ends before the image does\n") << f.name;
        EXPECT_FALSE(std::filesystem::exists(path("out.png"))) << f.name;
    }
}

TEST_F(SheetweaveHostile, EachInputAndOutputCaseEndsAsStated)
{
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0666), 0);
    std::filesystem::create_directory(dir / "folder");
    writeBytesTo(path("huge.png"), pngDeclaring(3000, 3000));
    writeBytesTo(path("vast.png"), pngDeclaring(18000, 18000));
    writeBytesTo(path("beyond.png"), pngDeclaring(60000, 60000));
    std::filesystem::create_hard_link(exemplar, dir / "hard.png");
    std::filesystem::create_symlink("ex.png", dir / "soft.png");
    std::filesystem::create_symlink("made/by/link.png", dir / "dangling_far.png");
    std::filesystem::create_symlink("made.png", dir / "dangling.png");
    std::filesystem::create_symlink("loop_b.png", dir / "loop_a.png");
    std::filesystem::create_symlink("loop_a.png", dir / "loop_b.png");
    const std::string exemplarBytes = fileText(exemplar);

    struct Case {
        std::string name;
        std::string arguments;
        int status;
        std::string output; // standard output: exact, or with a trailing '*' a prefix
        std::string errors; // standard error, the same way
        std::function<void()> leaves;
        bool underLimit = false; // run under a 2 GB address-space limit (not with the sanitizer)
    };
    const std::string out = path("out.png");
    const auto noOutput = [&] { EXPECT_FALSE(std::filesystem::exists(out)); };
    const auto exemplarKept = [&] { EXPECT_EQ(fileText(exemplar), exemplarBytes); };
    const Case cases[] = {
        {"a FIFO as exemplar is not waited on", path("pipe") + " 16 16 " + out + " 1 1 1", 1,
         "failed to load " + path("pipe") + "\n", path("pipe") + ": cannot open: not a regular file\n", noOutput},
        {"a directory as exemplar", path("folder") + " 16 16 " + out + " 1 1 1", 1,
         "failed to load " + path("folder") + "\n", path("folder") + ": cannot open: not a regular file\n", noOutput},
        {"a tiny file declaring 3000x3000 under a 2 GB limit", path("huge.png") + " 64 64 " + out + " 1 1 1", 1,
         "", "run refused: it needs about 21085 MiB of memory (exemplar 3000x3000, output 64x64), more than the *",
         noOutput, true},
        {"a tiny file declaring 18000x18000, more than any machine here", path("vast.png") + " 64 64 " + out + " 1 1 1",
         1, "", "run refused: it needs about 761788 MiB of memory (exemplar 18000x18000, output 64x64), more than the *",
         noOutput},
        {"a size beyond the decoder", path("beyond.png") + " 64 64 " + out + " 1 1 1", 1,
         "failed to load " + path("beyond.png") + "\n",
         path("beyond.png") + ": too large: the image declares more pixels than the decoder takes\n",
         noOutput},
        {"a FIFO as output is refused before any work", exemplar + " 16 16 " + path("pipe") + " 1 1 1", 1,
         "", "output " + path("pipe") + " refused: it is a FIFO (named pipe), which would block the run\n",
         [&] { EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe")); }},
        {"the exemplar as output", exemplar + " 16 16 " + exemplar + " 1 1 1", 1, "",
         "output " + exemplar + " refused: it is the same file as the input " + exemplar +
             ", which it would overwrite\n",
         exemplarKept},
        {"a hard link to the exemplar as output", exemplar + " 16 16 " + path("hard.png") + " 1 1 1", 1, "",
         "output " + path("hard.png") + " refused: it is the same file as the input " + exemplar +
             ", which it would overwrite\n",
         exemplarKept},
        {"a symbolic link to the exemplar as output", exemplar + " 16 16 " + path("soft.png") + " 1 1 1", 1, "",
         "output " + path("soft.png") + " refused: it is the same file as the input " + exemplar +
             ", which it would overwrite\n",
         exemplarKept},
        {"a loop of links as output", exemplar + " 16 16 " + path("loop_a.png") + " 1 1 1", 1, "",
         "output " + path("loop_a.png") + " refused: " + path("loop_a.png") + ": Too many levels of symbolic links\n",
         [&] { EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop_a.png")); }},
        {"a dangling link into a missing directory", exemplar + " 16 16 " + path("dangling_far.png") + " 1 1 1", 1, "",
         "output " + path("dangling_far.png") + " refused: the directory " + path("made/by") +
             " cannot be used: No such file or directory\n",
         [] {}},
        {"a directory as output", exemplar + " 16 16 " + path("folder") + " 1 1 1", 1, "",
         "output " + path("folder") + " refused: it is a directory\n",
         [&] { EXPECT_TRUE(std::filesystem::is_empty(dir / "folder")); }},
        {"an empty output path", exemplar + " 16 16 \"\" 1 1 1", 1, "", "output  refused: the output path is empty\n",
         [] {}},
        {"a dangling link as output is written through", exemplar + " 16 16 " + path("dangling.png") + " 1 1 1", 0,
         "*", "",
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.png"));
             EXPECT_TRUE(isWholePng(path("made.png"), 16, 16));
         }},
        {"/dev/null as output", exemplar + " 16 16 /dev/null 1 1 1", 0, "*", "", [] {}},
    };
    for (const Case& c : cases) {
#ifdef WEAVE_SANITIZED
        if (c.underLimit)
            continue; // the address sanitizer cannot run under an address-space limit
#endif
        const ShellRun run = sheetweave(c.arguments, c.underLimit ? "ulimit -v 2000000; " : "");
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output << run.errors;
        // The budget under the limit depends on the machine's thread count,
        // so only the limit it names is checked.
        if (c.underLimit) {
            EXPECT_NE(run.errors.find("of the address-space limit (ulimit -v)"), std::string::npos) << c.name;
        }
        const auto expectText = [&](const std::string& text, const std::string& expected, const char* stream) {
            if (!expected.empty() && expected.back() == '*') {
                EXPECT_EQ(text.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << c.name << ", " << stream
                                                                                       << "\n" << text;
            } else {
                EXPECT_EQ(text, expected) << c.name << ", " << stream;
            }
        };
        expectText(run.output, c.output, "standard output");
        expectText(run.errors, c.errors, "standard error");
        if (c.status == 0) {
            EXPECT_EQ(lastLine(run.output), "done!(0min)") << c.name;
        }
        c.leaves();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "made")) << "a refused run made a directory";
}

// Files the user may not write keep their content: the writes fail with
// the reason, and the run ends with status 1. Run as nobody when we are
// root, since root may write any file.
TEST_F(SheetweaveHostile, KeepsFilesTheUserMayNotWrite)
{
    if (!canRunUnprivileged())
        GTEST_SKIP() << "running as root without setpriv: the protection cases need an unprivileged user";
    const std::string protectedOut = path("protected.png");
    std::ofstream(protectedOut) << "keep";
    ::chmod(protectedOut.c_str(), 0444);
    std::filesystem::create_directory(dir / "closed");
    const std::string inClosed = path("closed/open.png");
    std::ofstream(inClosed) << "keep too";
    ::chmod(inClosed.c_str(), 0666);
    ::chmod((dir / "closed").c_str(), 0555);

    struct Case {
        std::string out;
        std::string reason;
        std::string kept;
    };
    const Case cases[] = {
        {protectedOut, "cannot write " + protectedOut + ": Permission denied", "keep"},
        {inClosed, "cannot make a file in " + path("closed") + ": Permission denied", "keep too"},
    };
    for (const Case& c : cases) {
        const ShellRun run = sheetweave(exemplar + " 16 16 " + c.out + " 1 1 1", unprivileged());
        EXPECT_EQ(run.status, 1) << run.output << run.errors;
        // One warning per write: the head of each level and each iteration.
        EXPECT_EQ(countOf(run.errors, "warning: could not write " + c.out + ": " + c.reason + "\n"), 6u) << run.errors;
        EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
        EXPECT_EQ(lastLine(run.output), "done!(0min)");
        EXPECT_EQ(fileText(c.out), c.kept);
    }
    EXPECT_EQ(namesIn(dir / "closed"), std::vector<std::string>{"open.png"});
}

// Memory limits at several points of a run (four threads, so that the
// threads' stacks are the same everywhere): too small for the estimate,
// just enough for the estimate of a flat exemplar (every window ties),
// where memory may run out inside a parallel region (there the run used to
// end in std::terminate, status 134), and enough. A run ends by itself with status 0 or 1,
// never by a signal, with one line that says why, and the output file that
// was there before stays whole.
TEST_F(SheetweaveHostile, EndsCleanlyUnderMemoryLimits)
{
#ifdef WEAVE_SANITIZED
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    writeBytesTo(path("ex128.png"), encodeFixture(FixtureFormat::png, 128, 128));
    const std::string flatHeader = "P6\n160 160\n255\n";
    std::vector<uint8_t> flat(flatHeader.begin(), flatHeader.end());
    for (int i = 0; i < 160 * 160; ++i)
        flat.insert(flat.end(), {90, 140, 200});
    writeBytesTo(path("flat.ppm"), flat);
    const std::vector<uint8_t> previous = encodeFixture(FixtureFormat::png, 8, 8);

    struct Case {
        const char* exemplar;
        int limitKb;
        int status;      // -1: 0 or 1, as the memory left allows
        const char* last; // prefix of the last line
    };
    const Case cases[] = {
        {"ex128.png", 60000, 1, "run refused: it needs about 51 MiB of memory (exemplar 128x128, output 64x64), more than"},
        {"flat.ppm", 130000, -1, ""},
        {"ex128.png", 400000, 0, "done!(0min)"},
    };
    for (const Case& c : cases) {
        writeBytesTo(path("out.png"), previous);
        const ShellRun run = sheetweave(path(c.exemplar) + " 64 64 " + path("out.png") + " 1 1 1",
                                        "ulimit -v " + std::to_string(c.limitKb) + "; OMP_NUM_THREADS=4 exec ");
        // The last line of the run's own texts, or of the refusal.
        const std::string last = lastLine(run.status == 0 ? run.output : run.errors);
        if (c.status == -1) {
            ASSERT_TRUE(run.status == 0 || run.status == 1) << c.limitKb << " KB: status " << run.status;
            EXPECT_TRUE(run.status == 0 ? last == "done!(0min)"
                                        : last == "out of memory: the exemplar or the output size is too large for "
                                                  "this machine")
                << run.output << run.errors;
        } else {
            EXPECT_EQ(run.status, c.status) << c.limitKb << " KB\n" << run.output << run.errors;
            EXPECT_EQ(last.rfind(c.last, 0), 0u) << c.limitKb << " KB\n" << run.output << run.errors;
        }
        if (c.status == 1)
            EXPECT_EQ(fileText(path("out.png")), std::string(previous.begin(), previous.end()));
        else  // the previous file, or the last level written whole (the finer levels are indexed while
              // level 0 runs, so memory can run out after a level's write)
            EXPECT_TRUE(isWholePng(path("out.png"), 8, 8) || isWholePng(path("out.png"), 16, 16) ||
                        isWholePng(path("out.png"), 32, 32) || isWholePng(path("out.png"), 64, 64))
                << c.exemplar;
    }
#endif
}

// An output named through a descriptor's link (/proc/self/fd/3, /dev/fd/3,
// /dev/stdout) is the file open there: the run settles on that file's name
// at the start, so that every write replaces it, and not the deleted file
// the link names after the first rename. A descriptor of something a
// rename cannot replace is refused before any work, and no file is ever
// named after the link's text (" (deleted)").
TEST_F(SheetweaveHostile, OutputThroughADescriptorIsTheFileOpenThere)
{
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0666), 0);
    const std::string run16 = std::string(SHEETWEAVE_BINARY) + " --seed 1 " + exemplar + " 16 16 ";
    struct Case {
        std::string name;
        std::string command; // run in the test's directory
        int status;
        std::string errors; // prefix of standard error
        std::vector<std::string> names; // what the directory holds afterwards, with ex.png
    };
    const Case cases[] = {
        {"/proc/self/fd/3 to a file", ": > f.png; " + run16 + "/proc/self/fd/3 1 1 1 3>f.png >/dev/null", 0, "",
         {"ex.png", "f.png", "pipe"}},
        {"/dev/fd/3 to a file", ": > f.png; " + run16 + "/dev/fd/3 1 1 1 3>f.png >/dev/null", 0, "",
         {"ex.png", "f.png", "pipe"}},
        {"/dev/stdout to a file", run16 + "/dev/stdout 1 1 1 >f.png", 0, "", {"ex.png", "f.png", "pipe"}},
        {"a pipe", run16 + "/proc/self/fd/3 1 1 1 3<>pipe", 1,
         "output /proc/self/fd/3 refused: /proc/self/fd/3 is an open descriptor of a pipe, which cannot be replaced "
         "as a whole; name the output file itself\n",
         {"ex.png", "pipe"}},
        {"a deleted file", "exec 3>gone.png; rm gone.png; " + run16 + "/dev/fd/3 1 1 1", 1,
         "output /dev/fd/3 refused: /dev/fd/3 is an open descriptor of a deleted file, which cannot be replaced as a "
         "whole; name the output file itself\n",
         {"ex.png", "pipe"}},
    };
    for (const Case& c : cases) {
        const ShellRun run = runLimited("cd " + dir.string() + " && " + c.command + " </dev/null");
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.errors;
        EXPECT_EQ(run.errors, c.errors) << c.name;
        EXPECT_EQ(namesIn(dir), c.names) << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(isWholePng(path("f.png"), 16, 16)) << c.name << ": the file does not hold the finest level";
        } else {
            EXPECT_EQ(run.output, "") << c.name << ": the run started";
        }
        std::filesystem::remove(dir / "f.png");
    }
}

// A path whose temporary beside it would pass the system's limit on a
// path (PATH_MAX) could never be written: it is refused before any work,
// with the limit named, and a path just short of it runs.
TEST_F(SheetweaveHostile, RefusesAnOutputPathTooLongForItsTemporary)
{
    std::string dots;
    while (dots.size() < 4080)
        dots += "./";
    struct Case {
        std::string out;
        int status;
        std::string errorEnd; // standard error ends with this
    };
    const Case cases[] = {
        {dots + "out.png", 1,
         ": it is too long: the temporary file beside it would have a path of 4098 bytes, and the system takes at "
         "most 4095\n"},
        {dots.substr(0, 3860) + "out.png", 0, ""},
    };
    for (const Case& c : cases) {
        const ShellRun run = runLimited("cd " + dir.string() + " && " + SHEETWEAVE_BINARY + " " + exemplar + " 16 16 " +
                                        c.out + " 1 1 1 </dev/null");
        EXPECT_EQ(run.status, c.status) << c.out.size();
        ASSERT_GE(run.errors.size(), c.errorEnd.size());
        EXPECT_EQ(run.errors.substr(run.errors.size() - c.errorEnd.size()), c.errorEnd);
        if (c.status == 1) {
            EXPECT_EQ(run.errors.rfind("output " + c.out + " refused", 0), 0u);
            EXPECT_EQ(run.output, "") << "the run started";
            EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
        } else {
            EXPECT_TRUE(isWholePng(path("out.png"), 16, 16));
        }
    }
}
