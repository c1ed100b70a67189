// The OpenVDB and HTML outputs on our side of the file: the colour curve,
// the page's encoding and filling, and the command line. What the files
// hold is read back by real readers in vdb_reader_test.py (OpenVDB) and
// html_viewer_test.mjs (Chromium).
#include "tool_fixture.h"
#include "weavetool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// These tests call the curve, base 64, escaping, template and box-filter functions directly on
// small tables of cases, and run the built program through runTool for what only a whole run
// shows: the exit status, the exact text on both streams and the files left behind. Each run test
// gets its own scratch folder and volumes from volumeFileBytes, whose lopsidedColor makes a
// swapped axis or channel change the bytes compared. The page's voxels are decoded by decodeBase64
// below and not by the program, so the comparison rests on the file's own payload.
TEST(SrgbCurve, ReferenceBytesGiveTheirLinearValuesAndTheCurveRises)
{
    // Reference values of the sRGB transfer curve.
    const struct {
        uint8_t byte;
        double linear;
    } cases[] = {{0, 0.0}, {1, 0.000303527}, {10, 0.00303527}, {11, 0.00334654}, {64, 0.0512695},
                 {128, 0.215861}, {188, 0.502886}, {254, 0.991102}, {255, 1.0}};
    // Bytes 10 and 11 lie on either side of the curve's change from its straight piece to its
    // power piece. The tolerance is far below the step of about 0.0003 between the darkest bytes,
    // so an answer off by one byte fails.
    for (const auto& c : cases)
        EXPECT_NEAR(linearFromSrgbByte(c.byte), c.linear, 2e-6) << int(c.byte);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 1; b < 256; ++b)
        EXPECT_LT(linearFromSrgbByte(static_cast<uint8_t>(b - 1)), linearFromSrgbByte(static_cast<uint8_t>(b))) << b;
}

TEST(Base64, EncodesTheStandardTestVectors)
{
    // Lengths 0 to 6 meet each remainder by 3, so no padding, one '=' and two are all tried. The
    // last case has bytes above 127, which must not be sign-extended, and gives its length
    // explicitly because the zero byte would otherwise end the string.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="}};
    for (const auto& c : cases)
        EXPECT_EQ(base64(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text) << c.text;
}

TEST(EscapeHtml, MarkupCharactersBecomeReferencesAndTheRestStays)
{
    EXPECT_EQ(escapeHtml("out/rock 64.vol"), "out/rock 64.vol");
    // The '&' of a reference just written must not be escaped again: "<" gives "&lt;" and not
    // "&amp;lt;".
    EXPECT_EQ(escapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // The two UTF-8 bytes are negative where char is signed and still have to pass through
    // unchanged.
    EXPECT_EQ(escapeHtml("caf\xc3\xa9@"), "caf\xc3\xa9@");
}

TEST(FillTemplate, EveryFieldIsReplacedAndOtherAtSignsAreKept)
{
    // The sides 7 and 21 differ so that a mix-up of the two fields shows. The name is passed
    // already escaped and must come out as it went in.
    const struct {
        const char* page;
        const char* filled;
    } cases[] = {
        {"@NAME@|@SIDE@|@VOXELS@", "n&amp;|7|QUJD"},
        {"@SIDE@ of @SOURCESIDE@", "7 of 21"},
        {"<title>@NAME@</title><h1>@NAME@</h1>", "<title>n&amp;</title><h1>n&amp;</h1>"},
        {"a@b.c @SIDE@", "a@b.c 7"},          // a lone '@' before a field
        {"@x@SIDE@", "@x7"},                  // an unknown field's closing '@' opens the next
        {"50 @ 2 @@VOXELS@@", "50 @ 2 @QUJD@"}, // '@' around a field
        {"no fields", "no fields"},
        {"trailing @", "trailing @"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fillTemplate(c.page, "n&amp;", 7, 21, "QUJD"), c.filled) << c.page;
}

// The value of a base 64 digit, -1 for anything else.
static int digitValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Gathers six bits per digit and emits a byte once eight are held. For "Zg==" the digits 25 and 32
// make 1632 with 12 bits held; shifting right by 4 gives 102, which is 'f', and the 4 bits left
// over are dropped.
static std::vector<uint8_t> decodeBase64(const std::string& text)
{
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = digitValue(c);
        // Padding lands here too, since digitValue gives -1 for '='.
        if (v < 0)
            continue;
        // Old bits are not cleared: they move up and out of the word, and the cast to uint8_t
        // below cuts off those above the byte wanted.
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return bytes;
}

TEST(ViewerPage, IsSelfContainedAndCarriesTheVoxelsOfTheFile)
{
    const std::string dir = scratchDir();
    const std::vector<uint8_t> file = volumeFileBytes(3);
    // The angle brackets in the name make escaping necessary; an unescaped name would put "<b>"
    // into the page, which is looked for below.
    writeBytes(dir + "/a<b>.vol", file);
    const RunResult run = runTool({"html", dir + "/a<b>.vol", dir + "/page.html"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + dir + "/page.html (side 3)\n");
    const std::string page = readText(dir + "/page.html");

    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<title>" + escapeHtml(dir) + "/a&lt;b&gt;.vol"), std::string::npos);
    EXPECT_NE(page.find("data-side=\"3\">"), std::string::npos);
    // A hit means that the page refers to something outside itself, that a field was left unfilled
    // or that the name went in raw.
    for (const char* outside : {"http:", "https:", "//cdn", "<script src", "<link", "@NAME@", "@SIDE@", "@VOXELS@", "<b>"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;

    // The digits start right after this tag and run up to the next closing script tag.
    const std::string open = "data-side=\"3\">";
    const size_t from = page.find(open) + open.size();
    const std::string digits = page.substr(from, page.find("</script>", from) - from);
    const std::vector<uint8_t> voxels = decodeBase64(digits);
    // Side 3 has 81 payload bytes, which encode to 108 digits without padding.
    EXPECT_EQ(voxels, std::vector<uint8_t>(file.begin() + 4096, file.end()));
}

TEST(ViewerCli, FailuresAreOneLineNamingTheFileAndLeaveNoOutput)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/good.vol", volumeFileBytes(2));
    std::vector<uint8_t> shortFile = volumeFileBytes(2);
    // The header still says side 2, which needs 4096 + 3 * 8 = 4120 bytes, so one byte less must
    // be noticed.
    shortFile.pop_back();
    writeBytes(dir + "/short.vol", shortFile);
    const std::string missing = dir + "/nowhere.vol", unwritable = dir + "/no/such/folder/out";
    const struct {
        std::string input, output, message;
    } cases[] = {
        {missing, dir + "/out", missing + ": cannot open: No such file or directory"},
        {dir + "/short.vol", dir + "/out", dir + "/short.vol: truncated payload: side 2 needs 4120 bytes, the file has 4119"},
        {dir + "/good.vol", unwritable,
         unwritable + ": cannot write: the directory " + dir + "/no/such/folder cannot be used: No such file or directory"},
    };
    // Both commands must give the same text. For html, the bad inputs pass checkVolumeMemory,
    // which leaves faults to the command, and are reported by loadVolume; the bad folder is
    // refused earlier, by checkPreviewOutput.
    for (const char* command : {"vdb", "html"}) {
        for (const auto& c : cases) {
            const RunResult run = runTool({command, c.input, c.output}, dir);
            EXPECT_EQ(run.status, 1) << command << " " << c.input;
            EXPECT_EQ(run.err, "weavetool: " + c.message + "\n") << command;
            EXPECT_EQ(run.out, "") << command;
            EXPECT_FALSE(std::filesystem::exists(dir + "/out")) << command;
        }
        // Without an output there are still enough arguments to reach runCommand, which matches no
        // form and so leads to the usage text.
        const RunResult usage = runTool({command, dir + "/good.vol"}, dir);
        EXPECT_EQ(usage.status, 1) << command;
        EXPECT_EQ(usage.err.rfind("usage: weavetool", 0), 0u) << command;
    }
    const RunResult help = runTool({"--help"}, dir);
    for (const char* line : {"vdb VOLUME OUT.vdb", "html VOLUME OUT.html"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
}

TEST(ViewerCli, EachOutputReplacesAnOlderFileWhole)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(4));
    const std::vector<uint8_t> junk(2 << 20, 'j'); // longer than either output
    const struct {
        const char* command;
        const char* out;
        std::string head, tail;
    } cases[] = {
        {"vdb", "v.vdb", std::string("\x20\x42\x44\x56", 4), ""}, // OpenVDB's magic number, little-endian
        {"html", "v.html", "<!DOCTYPE html>", "</html>\n"},
    };
    for (const auto& c : cases) {
        const std::string out = dir + "/" + c.out;
        writeBytes(out, junk);
        const RunResult run = runTool({c.command, dir + "/v.vol", out}, dir);
        ASSERT_EQ(run.status, 0) << c.command << ": " << run.err;
        const std::string bytes = readText(out);
        // Writing over the old file without cutting it would keep its 2097152 bytes and leave a
        // run of 'j' at the end; the size, the tail and the search below each look for that.
        EXPECT_LT(bytes.size(), junk.size()) << c.command;
        EXPECT_EQ(bytes.substr(0, c.head.size()), c.head) << c.command;
        EXPECT_EQ(bytes.substr(bytes.size() - c.tail.size()), c.tail) << c.command;
        EXPECT_EQ(bytes.find("jjjj"), std::string::npos) << c.command;
    }
}

TEST(ReduceVolume, FactorIsTheSmallestThatFitsAndBlocksAreRoundedMeans)
{
    // The factor is the side divided by the limit, rounded up: 512 by 5 would leave side 103,
    // above 100, while 6 leaves 86.
    const struct {
        int32_t side, maxSide, factor;
    } factors[] = {{64, 64, 1}, {64, 100, 1}, {65, 64, 2}, {256, 64, 4}, {257, 64, 5}, {512, 100, 6}, {5, 1, 5}};
    for (const auto& c : factors)
        EXPECT_EQ(reductionFactor(c.side, c.maxSide), c.factor) << c.side << " " << c.maxSide;

    // Side 5 by 2: side 3, the last block of each axis one voxel thick.
    Volume volume;
    volume.side = 5;
    // Voxels are added in the order of the file's payload, x fastest and z slowest.
    for (int32_t z = 0; z < 5; ++z)
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                const Rgb c = lopsidedColor(x, y, z);
                volume.rgb.insert(volume.rgb.end(), {c.r, c.g, c.b});
            }
    const Volume reduced = reduceVolume(volume, 2);
    ASSERT_EQ(reduced.side, 3);
    ASSERT_EQ(reduced.rgb.size(), 81u);
    // Works out the expected byte straight from the source voxels. The upper bounds stop at 5, so
    // a block at the edge averages the 4, 2 or 1 voxels it really has, and count is the divisor
    // instead of a fixed 8.
    const auto mean = [&](int32_t x, int32_t y, int32_t z, int c) {
        int sum = 0, count = 0;
        for (int32_t k = 2 * z; k < std::min(2 * z + 2, 5); ++k)
            for (int32_t j = 2 * y; j < std::min(2 * y + 2, 5); ++j)
                for (int32_t i = 2 * x; i < std::min(2 * x + 2, 5); ++i, ++count)
                    sum += voxelByte(volume, i, j, k, c);
        // Halves round up here: a mean of 2.5 gives 3, where integer division would give 2.
        return static_cast<int>(std::lround(static_cast<double>(sum) / count));
    };
    for (int32_t z = 0; z < 3; ++z)
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 3; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(voxelByte(reduced, x, y, z, c), mean(x, y, z, c)) << x << y << z << c;
    // The far corner block is the one voxel (4, 4, 4) alone.
    const Rgb corner = lopsidedColor(4, 4, 4);
    // Red is 4 + 20 + 100 = 124 and must come through unchanged; dividing by a full block of 8
    // would give 16.
    EXPECT_EQ(voxelByte(reduced, 2, 2, 2, 0), corner.r);
    EXPECT_EQ(voxelByte(reduced, 2, 2, 2, 2), corner.b);
}

TEST(ViewerCli, MaxSideEmbedsAReducedCopyAndSaysSo)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(4));
    // A limit of 3 still gives side 2, because the factor is a whole number and 4 by 2 is the
    // first that fits. The huge limit goes past 32 bits and is clamped to INT32_MAX, so nothing is
    // reduced.
    const struct {
        const char* maxSide;
        std::string out, dataTag;
    } cases[] = {
        {"2", "(side 2, reduced from side 4 by 2 x 2 x 2 box filter)", "data-source-side=\"4\" data-side=\"2\">"},
        {"3", "(side 2, reduced from side 4 by 2 x 2 x 2 box filter)", "data-source-side=\"4\" data-side=\"2\">"},
        {"4", "(side 4)", "data-source-side=\"4\" data-side=\"4\">"},
        {"1000000000000", "(side 4)", "data-source-side=\"4\" data-side=\"4\">"},
    };
    for (const auto& c : cases) {
        const RunResult run = runTool({"html", dir + "/v.vol", dir + "/p.html", "--max-side", c.maxSide}, dir);
        ASSERT_EQ(run.status, 0) << c.maxSide << ": " << run.err;
        EXPECT_EQ(run.out, "wrote " + dir + "/p.html " + c.out + "\n") << c.maxSide;
        EXPECT_NE(readText(dir + "/p.html").find(c.dataTag), std::string::npos) << c.maxSide;
    }
    // "0" and "-3" parse but are below 1; "x", the empty argument and "2 " with its blank do not
    // parse.
    for (const char* bad : {"0", "-3", "x", "", "2 "}) {
        std::filesystem::remove(dir + "/q.html");
        const RunResult run = runTool({"html", dir + "/v.vol", dir + "/q.html", "--max-side", bad}, dir);
        EXPECT_EQ(run.status, 1) << bad;
        EXPECT_EQ(run.err, "weavetool: " + dir + "/v.vol: --max-side " + bad + " is not a whole number from 1 up\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/q.html")) << bad;
    }
}
