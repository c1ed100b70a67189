// solidweave against careless and hostile input: each case states the exit
// status, the console text and the files it must leave.
#include "hostile_support.h"
#include "image_fixtures.h"
#include "test_support.h"

#include <functional>

namespace {

// Runs the built solidweave program through a shell on broken, oversized or oddly placed files,
// and compares its exit status, its two output streams and what is left on disk with stated
// values. SetUp gives each test a fresh directory holding three valid exemplars, and arguments()
// builds a command line around them in which one can be swapped for a bad file. solidweave() puts
// a shell prefix before the program and an input redirection after it. The first test walks a
// table of cases that share one directory, so a case must leave the files that later ones use as
// they were. The other two cover prompts and write protection, and outputs named through an open
// descriptor.
class SolidweaveHostile : public testing::Test {
protected:
    std::filesystem::path dir;
    std::string ex[3];

    void SetUp() override
    {
        dir = freshTestDirectory("solidweave_hostile");
        // Open to everyone, as are the exemplars' read bits below, because one test runs the
        // program as an unprivileged user. With the directory writable, only the output file's own
        // mode can stop that run.
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        for (int a = 0; a < 3; ++a) {
            ex[a] = path(("ex" + std::to_string(a) + ".png").c_str());
            // The widths come out as 28, 32 and 36 with height 28, so the sizes quoted in a
            // refusal show which exemplar is which.
            writeBytesTo(ex[a], encodeFixture(FixtureFormat::png, 28 + 4 * a, 28));
            ::chmod(ex[a].c_str(), 0644);
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }
    // The three exemplars with one replaced, side 8, counts 1 1 1.
    std::string arguments(const std::string& out, int replaced = -1, const std::string& by = "") const
    {
        // The default -1 matches no index and keeps all three exemplars. With replaced = 2 the
        // result is "ex0 ex1 by 8 out 1 1 1", using the full paths. Nothing is quoted, so a path
        // with a space would split into two arguments.
        std::string a;
        for (int i = 0; i < 3; ++i)
            a += (i == replaced ? by : ex[i]) + " ";
        return a + "8 " + out + " 1 1 1";
    }
    // The prefix is joined directly to the program's path, so it must end in a space, as "ulimit
    // -v 2000000; " does. Input comes from /dev/null by default, so a run that prompts meets end
    // of input instead of waiting.
    static ShellRun solidweave(const std::string& arguments, const std::string& prefix = "",
                               const std::string& input = "< /dev/null")
    {
        return runLimited(prefix + SOLIDWEAVE_BINARY + " " + arguments + " " + input);
    }
};

// A complete volume file of side n at path.
bool isWholeVolume(const std::string& path, int side)
{
    const std::string bytes = fileText(path);
    // A 4096-byte header, then three bytes for each voxel: side 8 gives 4096 + 3 * 512 = 5632
    // bytes. The size is compared first, so a short or absent file fails before byte 268 is
    // indexed. Only that one byte is compared with the side, so this works for sides up to 255.
    return bytes.size() == 4096 + 3 * static_cast<size_t>(side) * side * side && bytes.compare(0, 4, "VOLU") == 0 &&
           static_cast<unsigned char>(bytes[268]) == side;
}

} // namespace

TEST_F(SolidweaveHostile, EachCaseEndsAsStated)
{
    const std::vector<uint8_t> hdr = encodeFixture(FixtureFormat::hdr, 32, 32);
    writeBytesTo(path("cut.hdr"), std::vector<uint8_t>(hdr.begin(), hdr.begin() + static_cast<long>(hdr.size() - 9)));
    // Nobody opens the other end of this pipe, so a plain blocking open of it in the program would
    // hang the test.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0666), 0);
    writeBytesTo(path("huge.png"), pngDeclaring(4000, 2000));
    writeBytesTo(path("vast.png"), pngDeclaring(18000, 18000));
    // Link targets are relative and resolve in the link's own directory. The two loop links name
    // each other, and made.vol does not exist until the dangling case writes it.
    std::filesystem::create_symlink("ex2.png", dir / "to_z.png");
    std::filesystem::create_symlink("loop_b.vol", dir / "loop_a.vol");
    std::filesystem::create_symlink("loop_a.vol", dir / "loop_b.vol");
    std::filesystem::create_symlink("made.vol", dir / "dangling.vol");
    std::filesystem::create_directory(dir / "folder");
    // Taken before any run, so the case that names this exemplar as output through a link can
    // prove its bytes unchanged.
    const std::string z = fileText(ex[2]);
    const std::string out = path("out.vol");

    struct Case {
        std::string name;
        std::string arguments;
        int status;
        std::string output; // standard output: exact, or with a trailing '*' a prefix
        std::string errors; // standard error, the same way
        std::function<void()> leaves;
        bool underLimit = false; // run under a 2 GB address-space limit (not with the sanitizer)
    };
    // None of the cases may create out.vol, so one check serves every refusal; a file left by one
    // case would also fail the later ones that look for it.
    const auto noOutput = [&] { EXPECT_FALSE(std::filesystem::exists(out)); };
    const Case cases[] = {
        {"a Radiance file cut short as the z exemplar", arguments(out, 2, path("cut.hdr")), 1,
         "failed to load " + path("cut.hdr") + "\n", path("cut.hdr") + ": truncated: the file ends before the image does\n",
         noOutput},
        {"a FIFO as the y exemplar", arguments(out, 1, path("pipe")), 1,
         "failed to load " + path("pipe") + "\n", path("pipe") + ": cannot open: not a regular file\n", noOutput},
        {"a tiny file declaring 4000x2000 as the x exemplar, under a 2 GB limit", arguments(out, 0, path("huge.png")), 1,
         "", "run refused: it needs about 18574 MiB of memory (exemplars 4000x2000, 32x28, 36x28, output side 8), more "
         "than the *",
         noOutput, true},
        {"a tiny file declaring 18000x18000 as the y exemplar", arguments(out, 1, path("vast.png")), 1,
         "", "run refused: it needs about 755301 MiB of memory (exemplars 28x28, 18000x18000, 36x28, output side 8), more "
         "than the *",
         noOutput},
        {"the z exemplar through a link as output", arguments(path("to_z.png")), 1, "",
         "output " + path("to_z.png") + " refused: it is the same file as the input " + ex[2] +
             ", which it would overwrite\n",
         [&] { EXPECT_EQ(fileText(ex[2]), z); }},
        {"a FIFO as output", arguments(path("pipe")), 1, "",
         "output " + path("pipe") + " refused: it is a FIFO (named pipe), which would block the run\n",
         [&] { EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe")); }},
        {"a loop of links as output", arguments(path("loop_a.vol")), 1, "",
         "output " + path("loop_a.vol") + " refused: " + path("loop_a.vol") + ": Too many levels of symbolic links\n",
         [] {}},
        {"a directory as output", arguments(path("folder")), 1, "",
         "output " + path("folder") + " refused: it is a directory\n",
         [] {}},
        {"a dangling link as output is written through", arguments(path("dangling.vol")), 0, "*", "",
         [&] {
             // The link itself must survive: replacing it by a regular file would leave made.vol
             // missing and the volume under the wrong name.
             EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.vol"));
             EXPECT_TRUE(isWholeVolume(path("made.vol"), 8));
         }},
    };
    for (const Case& c : cases) {
#ifdef WEAVE_SANITIZED
        if (c.underLimit)
            continue; // the address sanitizer cannot run under an address-space limit
#endif
        // ulimit -v counts in KiB, so this is about 1953 MiB, far below the 18574 MiB that the
        // limited case is expected to need.
        const ShellRun run = solidweave(c.arguments, c.underLimit ? "ulimit -v 2000000; " : "");
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output << run.errors;
        // The budget under the limit depends on the machine's thread count,
        // so only the limit it names is checked.
        if (c.underLimit) {
            EXPECT_NE(run.errors.find("of the address-space limit (ulimit -v)"), std::string::npos) << c.name;
        }
        // The empty test comes first because back() on an empty string is undefined. An empty
        // expectation is exact and demands silence, while a lone "*" leaves an empty prefix and
        // accepts any text.
        if (c.output.empty() || c.output.back() != '*') {
            EXPECT_EQ(run.output, c.output) << c.name;
        } else {
            EXPECT_EQ(run.output.rfind(c.output.substr(0, c.output.size() - 1), 0), 0u) << c.name << "\n" << run.output;
        }
        if (!c.errors.empty() && c.errors.back() == '*') {
            std::string expected = c.errors.substr(0, c.errors.size() - 1);
#ifdef WEAVE_MPI
            // The distributed program's estimate also counts its slab's
            // halo planes, and its budget the MPI runtime's own mappings:
            // its refusal is checked without the two figures.
            if (const size_t figure = expected.find(" MiB of memory ("); figure != std::string::npos) {
                // 14 is the length of "more than the ", so the piece runs from " MiB of memory ("
                // through those words. It keeps the exemplar sizes and the output side but drops
                // both the estimate before it and the budget after it.
                const std::string sizes = expected.substr(figure, expected.find("more than the ") + 14 - figure);
                EXPECT_EQ(run.errors.rfind("run refused: it needs about ", 0), 0u) << c.name << "\n" << run.errors;
                EXPECT_NE(run.errors.find(sizes), std::string::npos) << c.name << "\n" << run.errors;
                // The continue skips the common check at the end of the loop, so the files have to
                // be checked here.
                c.leaves();
                continue;
            }
#endif
            EXPECT_EQ(run.errors.rfind(expected, 0), 0u) << c.name << "\n" << run.errors;
        } else {
            EXPECT_EQ(run.errors, c.errors) << c.name;
        }
        c.leaves();
    }
}

TEST_F(SolidweaveHostile, KeepsAProtectedVolumeAndEndsInteractiveInputWithANewLine)
{
    // End of input at the first prompt ends the prompt's line, as in sheetweave.
    const ShellRun interactive = solidweave(ex[0] + " " + ex[1] + " " + ex[2] + " 8 " + path("i.vol") + " 0 0 0");
    EXPECT_EQ(interactive.status, 0);
    EXPECT_EQ(interactive.output, "number of iterations to perform: \n");
    // The volume left has side 2, not the 8 given on the command line: 4096 + 3 * 8 = 4120 bytes.
    EXPECT_TRUE(isWholeVolume(path("i.vol"), 2));

    // Root ignores the mode bits, so 0444 would not stop its write. The skip comes after the
    // interactive checks, which need no special user.
    if (!canRunUnprivileged())
        GTEST_SKIP() << "running as root without setpriv: the protection case needs an unprivileged user";
    const std::string protectedOut = path("protected.vol");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode is set to read-only.
    std::ofstream(protectedOut) << "keep";
    ::chmod(protectedOut.c_str(), 0444);
    const ShellRun run = solidweave(arguments(protectedOut), unprivileged());
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    // A failed write does not stop the run: the warning appears six times on standard error, the
    // run still reaches its closing line, and the failure shows in status 1.
    EXPECT_EQ(countOf(run.errors, "warning: could not write the volume file " + protectedOut + ": cannot write " +
                                      protectedOut + ": Permission denied\n"),
              6u)
        << run.errors;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_EQ(lastLine(run.output), "done!(0min)");
    EXPECT_EQ(fileText(protectedOut), "keep");
}

// An output named through a descriptor's link is the file open there, as
// in sheetweave; the header's name field keeps the name the command line
// gave, byte for byte.
TEST_F(SolidweaveHostile, OutputThroughADescriptorIsTheFileOpenThere)
{
    const std::string run8 = std::string(SOLIDWEAVE_BINARY) + " --seed 1 " + ex[0] + " " + ex[1] + " " + ex[2] + " 8 ";
    // The shell opens v.vol as descriptor 3 and the program inherits it, so /proc/self/fd/3 leads
    // to that file from inside the program.
    const ShellRun run = runLimited("cd " + dir.string() + " && : > v.vol && " + run8 +
                                    "/proc/self/fd/3 1 1 1 3>v.vol >/dev/null </dev/null");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(isWholeVolume(path("v.vol"), 8));
    // The name is 15 characters long, so the 16 bytes from offset 8 include its terminating zero.
    // The explicit length keeps that zero in the expected string.
    EXPECT_EQ(fileText(path("v.vol")).substr(8, 16), std::string("/proc/self/fd/3\0", 16));
    // Linux shows the link of a descriptor whose file was removed as the old name followed by "
    // (deleted)". No file may be created under such a name.
    for (const std::string& name : namesIn(dir))
        EXPECT_EQ(name.find("deleted"), std::string::npos) << name;

    // exec keeps descriptor 3 open in the shell after rm has removed the name, so the program
    // inherits a file that no path leads to.
    const ShellRun deleted = runLimited("cd " + dir.string() + " && exec 3>gone.vol && rm gone.vol && " + run8 +
                                        "/dev/fd/3 1 1 1 </dev/null");
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.output, "");
    EXPECT_EQ(deleted.errors, "output /dev/fd/3 refused: /dev/fd/3 is an open descriptor of a deleted file, which "
                              "cannot be replaced as a whole; name the output file itself\n");
    EXPECT_FALSE(std::filesystem::exists(path("gone.vol")));
}
