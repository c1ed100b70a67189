// weavetool against careless and hostile input: each case states the exit
// status, the message and the files it must leave.
#include "hostile_support.h"
#include "image_fixtures.h"
#include "tool_fixture.h"

TEST(Hostile, TileRefusesEveryFormatCutShortAsTruncated)
{
    const std::string dir = scratchDir();
    for (const FixtureFormatInfo& f : kFixtureFormats) {
        const std::vector<uint8_t> whole = encodeFixture(f.format, 24, 16);
        const std::string cut = dir + "/cut." + f.extension;
        // The third argument limits how many bytes are written. The division rounds down, so a
        // 1000-byte image is cut to 666 bytes.
        writeBytes(cut, whole, 2 * whole.size() / 3);
        const RunResult run = runTool({"tile", cut, dir + "/tiled.png"}, dir);
        EXPECT_EQ(run.status, 1) << f.name;
        EXPECT_EQ(run.err, "weavetool: " + cut + ": truncated: the file ends before the image does\n") << f.name;
        EXPECT_FALSE(std::filesystem::exists(dir + "/tiled.png")) << f.name;
        // The whole file tiles.
        writeBytes(cut, whole);
        // The control run: the same path with all its bytes succeeds, so the refusal above came
        // from the cut and not from an unsupported format.
        EXPECT_EQ(runTool({"tile", cut, dir + "/tiled.png"}, dir).status, 0) << f.name;
        // Removed so that the next format's check for a missing output starts without a file left
        // from this one.
        std::filesystem::remove(dir + "/tiled.png");
    }
}

TEST(Hostile, PreviewsRefuseOutputsThatAreTheirInputOrCannotBeWritten)
{
    const std::string dir = scratchDir();
    const std::string volume = dir + "/v.vol";
    writeBytes(volume, volumeFileBytes(4));
    const std::string texture = dir + "/t.png";
    writeBytes(texture, encodeFixture(FixtureFormat::png, 8, 8));
    // A relative link target is resolved from the directory holding the link, so this points at
    // the volume beside it.
    std::filesystem::create_symlink("v.vol", dir + "/link.vol");
    // A hard link is an equal second name for the same file. Neither comparing path texts nor
    // resolving links reveals that; it takes the file's identity, such as its device and inode
    // numbers.
    std::filesystem::create_hard_link(volume, dir + "/hard.vol");
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/folder");
    // Taken before the first run, to compare with once all the refusals are over.
    const std::string volumeBytes = fileText(volume), textureBytes = fileText(texture);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each args entry holds command, input and output in that order, and the failure label reads
    // args[2], so a new case needs all three. The err text omits the "weavetool: " prefix; for the
    // empty output path it therefore starts with the colon.
    const Case cases[] = {
        {{"slices", volume, volume}, volume + ": cannot write: it is the input " + volume + " itself"},
        {{"cube", volume, dir + "/link.vol"}, dir + "/link.vol: cannot write: it is the input " + volume + " itself"},
        {{"atlas", volume, dir + "/hard.vol"}, dir + "/hard.vol: cannot write: it is the input " + volume + " itself"},
        {{"tile", texture, texture}, texture + ": cannot write: it is the input " + texture + " itself"},
        {{"slices", volume, dir + "/pipe"},
         dir + "/pipe: cannot write: it is a FIFO (named pipe), which would block the run"},
        {{"tile", texture, dir + "/pipe"}, dir + "/pipe: cannot write: it is a FIFO (named pipe), which would block the run"},
        {{"atlas", volume, dir + "/folder"}, dir + "/folder: cannot write: it is a directory"},
        {{"cube", volume, ""}, ": cannot write: the output path is empty"},
        {{"vdb", volume, dir + "/link.vol"}, dir + "/link.vol: cannot write: it is the input " + volume + " itself"},
        {{"vdb", volume, dir + "/pipe"}, dir + "/pipe: cannot write: it is a FIFO (named pipe), which would block the run"},
        {{"html", volume, dir + "/hard.vol"}, dir + "/hard.vol: cannot write: it is the input " + volume + " itself"},
        {{"html", volume, dir + "/pipe"}, dir + "/pipe: cannot write: it is a FIFO (named pipe), which would block the run"},
    };
    for (const Case& c : cases) {
        const RunResult run = runTool(c.args, dir);
        EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(run.err, "weavetool: " + c.err + "\n");
        EXPECT_EQ(run.out, "");
    }
    // Opening an output for writing usually empties it first, so a check made too late would show
    // up here as a lost input even if the message were right.
    EXPECT_EQ(fileText(volume), volumeBytes);
    EXPECT_EQ(fileText(texture), textureBytes);
    // The pipe must still be a pipe, not replaced by a regular file, and the folder must not have
    // gained a file.
    EXPECT_TRUE(std::filesystem::is_fifo(dir + "/pipe"));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/folder"));
}

// The two side-car headers are written as a pair: when the second cannot
// be written, the first goes back to what it was (gone, if it was not
// there), so no half result is left.
TEST(Hostile, HeadersLeaveNoHalfResult)
{
    const std::string dir = scratchDir();
    // The later runs use another user id when the tests run as root, and that user must be able to
    // create and replace files in this directory.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string volume = dir + "/v.vol";
    const std::vector<uint8_t> volumeBytes = volumeFileBytes(4);
    writeBytes(volume, volumeBytes);
    ::chmod(volume.c_str(), 0644);

    // Refused before either header is written.
    std::filesystem::create_directory(volume + ".mhd");
    RunResult run = runTool({"headers", volume}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "weavetool: " + volume + ".mhd: cannot write the header: it is a directory\n");
    // The .nhdr file is the first of the pair to be written, so its absence shows that the .mhd
    // path was examined before any writing began.
    EXPECT_FALSE(std::filesystem::exists(volume + ".nhdr"));
    std::filesystem::remove(volume + ".mhd");
    // Writing a header through this link would overwrite the volume itself, which is why its bytes
    // are compared afterwards.
    std::filesystem::create_symlink("v.vol", volume + ".nhdr");
    run = runTool({"headers", volume}, dir);
    EXPECT_EQ(run.err, "weavetool: " + volume + ".nhdr: refused: it is the volume " + volume + " itself\n");
    EXPECT_EQ(fileText(volume), std::string(volumeBytes.begin(), volumeBytes.end()));
    // Removes the link and not the volume it points to.
    std::filesystem::remove(volume + ".nhdr");

    // The second fails only when written: a protected .mhd, for a user who
    // may not write it.
    if (!canRunUnprivileged())
        GTEST_SKIP() << "running as root without setpriv: the protection case needs an unprivileged user";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode becomes read-only. Root ignores that mode, hence the unprivileged run below.
    std::ofstream(volume + ".mhd") << "old meta";
    ::chmod((volume + ".mhd").c_str(), 0444);
    // The order matters: the first pass needs .nhdr to be absent and must leave it absent, the
    // second creates it and expects its old text back. The protected .mhd stays in place for both.
    for (const bool nrrdExisted : {false, true}) {
        if (nrrdExisted) {
            std::ofstream(volume + ".nhdr") << "old nrrd";
            // the user's own file, which the user may replace
            if (::geteuid() == 0) {
                // Only root can give a file to another user. Without root the test's own user
                // already owns it, so the step is skipped.
                ASSERT_EQ(::chown((volume + ".nhdr").c_str(), 65534, 65534), 0);
            }
        }
        run = runTool({"headers", volume}, dir, unprivileged());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "weavetool: " + volume + ".mhd: cannot write the header: cannot write " + volume +
                               ".mhd: Permission denied\n");
        // The header that could not be written must also keep its old content, neither emptied nor
        // partly replaced.
        EXPECT_EQ(fileText(volume + ".mhd"), "old meta");
        if (nrrdExisted) {
            EXPECT_EQ(fileText(volume + ".nhdr"), "old nrrd");
        } else {
            EXPECT_FALSE(std::filesystem::exists(volume + ".nhdr"));
        }
    }
}
