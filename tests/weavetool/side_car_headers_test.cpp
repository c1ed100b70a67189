// The side-car headers opened by a real NRRD reader (teem's unu), and the
// MetaImage header's fields.
#include "tool_fixture.h"

#include "weavetool.h"

#include <map>

// Splits each line at its first " = ", so "DimSize = 3 3 3" gives the key DimSize and the value "3
// 3 3". Lines without the separator are skipped, and a repeated key keeps its last value. The map
// sorts its keys and so loses the order of the lines, which is why lastKey reports the last
// field's key separately; it stays untouched when the text has no field.
static std::map<std::string, std::string> metaImageFields(const std::string& text, std::string& lastKey)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        lastKey = line.substr(0, eq);
        fields[lastKey] = line.substr(eq + 3);
    }
    return fields;
}

TEST(SideCarHeaders, UnuSlicesMatchTheVoxelsAndOurSlices)
{
    const std::string unu = WEAVE_UNU_PATH;
    if (unu.empty())
        GTEST_SKIP() << "unu (teem-apps) is not installed";
    // Side 5 is the largest for which lopsidedColor tells all voxels apart. Slice 1 is off the
    // centre: on a flipped axis it would become slice 3, with other colours, while slice 2 would
    // stay in place.
    const int32_t n = 5, k = 1;
    const std::string dir = scratchDir();
    writeBytes(dir + "/lop.vol", volumeFileBytes(n));
    RunResult run = runTool({"headers", dir + "/lop.vol"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + dir + "/lop.vol.nhdr\nwrote " + dir + "/lop.vol.mhd\n");
    run = runTool({"slices", dir + "/lop.vol", dir + "/ours.png", "--at", std::to_string(k)}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture ours;
    ASSERT_TRUE(readPicture(dir + "/ours.png", ours));

    // unu axis 0 is the channel, 1 x, 2 y, 3 z. A 3 x A x B slice saved as
    // PNG has A columns and B rows; the y slice (x, z) is transposed to the
    // (z, x) layout of our panel. unu runs from another folder, so the
    // header's data file must resolve next to the header.
    const int axes[3] = {1, 2, 3};
    for (int p = 0; p < 3; ++p) {
        const std::string png = dir + "/unu" + std::to_string(p) + ".png";
        std::string command = "cd / && " + quoted(unu) + " slice -i " + quoted(dir + "/lop.vol.nhdr") + " -a " +
                              std::to_string(axes[p]) + " -p " + std::to_string(k);
        // Slicing away y leaves the axes (channel, x, z); permute 0 2 1 turns them into (channel,
        // z, x), so z runs along the columns and x down the rows.
        if (p == 1)
            command += " | " + quoted(unu) + " permute -p 0 2 1";
        command += " | " + quoted(unu) + " save -f png -o " + quoted(png) + " 2>" + quoted(dir + "/unu.err");
        ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << readText(dir + "/unu.err");
        Picture theirs;
        ASSERT_TRUE(readPicture(png, theirs)) << png;
        ASSERT_EQ(theirs.width, n);
        ASSERT_EQ(theirs.height, n);
        for (int32_t r = 0; r < n; ++r)
            for (int32_t c = 0; c < n; ++c) {
                // The sliced axis is held at k, and column and row give the other two. For p = 1,
                // column 2 and row 3 are voxel (3, 1, 2), whose colour is (58, 169, 52).
                const Rgb expected = p == 0 ? lopsidedColor(k, c, r) : p == 1 ? lopsidedColor(r, k, c)
                                                                             : lopsidedColor(c, r, k);
                EXPECT_EQ(theirs.at(c, r), expected) << "unu panel " << p << " column " << c << " row " << r;
                // The tool's panels stand side by side, two columns apart, so with n = 5 they
                // start at columns 0, 7 and 14.
                EXPECT_EQ(ours.at(p * (n + 2) + c, r), theirs.at(c, r)) << "panel " << p << " column " << c << " row " << r;
            }
    }
}

TEST(SideCarHeaders, NrrdAndMetaImageDescribeTheVolumeInPlace)
{
    const std::string dir = scratchDir();
    // The volume sits in a subfolder, so the bare lop.vol expected in both headers shows that the
    // data file is named without the path given on the command line.
    std::filesystem::create_directories(dir + "/sub");
    writeBytes(dir + "/sub/lop.vol", volumeFileBytes(3));
    const RunResult run = runTool({"headers", dir + "/sub/lop.vol"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string nhdr = readText(dir + "/sub/lop.vol.nhdr");
    EXPECT_EQ(nhdr.rfind("NRRD0004\n", 0), 0u) << nhdr;
    // Each text has its line breaks at both ends, so only a whole line matches: "dimension: 40"
    // would not pass for "dimension: 4".
    for (const char* line : {"\ntype: uchar\n", "\ndimension: 4\n", "\nsizes: 3 3 3 3\n",
                             "\nkinds: RGB-color domain domain domain\n", "\nencoding: raw\n", "\nbyte skip: 4096\n",
                             "\ndata file: lop.vol\n"})
        EXPECT_NE(nhdr.find(line), std::string::npos) << line << " missing from\n" << nhdr;

    std::string lastKey;
    const auto mhd = metaImageFields(readText(dir + "/sub/lop.vol.mhd"), lastKey);
    const std::map<std::string, std::string> expected = {
        {"ObjectType", "Image"},      {"NDims", "3"},        {"DimSize", "3 3 3"},
        {"ElementNumberOfChannels", "3"}, {"ElementType", "MET_UCHAR"}, {"HeaderSize", "4096"},
        {"ElementDataFile", "lop.vol"}, {"BinaryData", "True"}, {"BinaryDataByteOrderMSB", "False"},
    };
    for (const auto& [key, value] : expected) {
        // Stops the test on a missing key, since map::at below would throw.
        ASSERT_TRUE(mhd.count(key)) << key;
        EXPECT_EQ(mhd.at(key), value) << key;
    }
    EXPECT_EQ(lastKey, "ElementDataFile"); // MetaImage reads the data after this line
}

// Names that NRRD or MetaImage read as something other than one data file
// next to the header.
TEST(SideCarHeaders, RefuseAFileNameTheHeadersWouldMisread)
{
    struct Case {
        const char* name;
        const char* reason;
    };
    // LIST counts as a prefix, a % counts even without a number format after it, and LOCAL counts
    // in capitals or small letters.
    const std::vector<Case> cases = {
        {"my vol.vol", "has white space, which the headers cannot refer to"},
        {"tab\tvol.vol", "has white space, which the headers cannot refer to"},
        {"LIST", "begins with LIST, which the headers read as a list of files"},
        {"LIST.vol", "begins with LIST, which the headers read as a list of files"},
        {"a%d.vol", "has a %, which the headers read as a pattern of file names"},
        {"100%.vol", "has a %, which the headers read as a pattern of file names"},
        {"LOCAL", "is LOCAL, which MetaImage reads as data inside the header"},
        {"local", "is LOCAL, which MetaImage reads as data inside the header"},
        {"-", "is -, which NRRD reads as standard input"},
    };
    const std::string dir = scratchDir();
    for (const Case& c : cases) {
        // The path includes the folder, so even "-" arrives as a path ending in "/-": the refusal
        // has to go by the last part of the path.
        const std::string path = dir + "/" + c.name;
        // The volume itself is valid, so only its name can cause the refusal.
        writeBytes(path, volumeFileBytes(2));
        const RunResult run = runTool({"headers", path}, dir);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, "weavetool: " + path + ": the file name " + c.reason + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(path + ".nhdr")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path + ".mhd")) << c.name;
    }
}

TEST(SideCarHeaders, AreNotWrittenForARefusedVolume)
{
    const std::string dir = scratchDir();
    std::vector<uint8_t> bytes = volumeFileBytes(2);
    // The count is a little-endian 32-bit number, so changing its lowest byte alone turns 3 into
    // 4.
    bytes[272] = 4; // four channels
    writeBytes(dir + "/four.vol", bytes);
    const RunResult run = runTool({"headers", dir + "/four.vol"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "weavetool: " + dir + "/four.vol: wrong channel count: 4, expected 3\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/four.vol.nhdr"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/four.vol.mhd"));
}
