// The checked decoder: every format whole and cut short, what is not a
// regular file, and the encoder beside it (same bytes as stb's own writer,
// a status instead of an abort when memory runs out).
#include "image_file.h"
#include "image_fixtures.h"
#include "stb_codecs.h"
#include "test_support.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
}

// A cut short of the whole file never decodes, and never hangs: the
// Radiance decoder used to loop for ever on a cut run-length stream. The
// alarm turns a hang into a failed test instead of a stuck suite.
struct AlarmGuard {
    AlarmGuard() { ::alarm(60); }
    ~AlarmGuard() { ::alarm(0); }
};

} // namespace

TEST(ImageFile, DecodesEveryFormatWholeAsStbDoes)
{
    const std::filesystem::path dir = freshTestDirectory("image_file");
    constexpr int kWidth = 29, kHeight = 17;
    const std::vector<uint8_t> pattern = fixturePixels(kWidth, kHeight);
    for (const FixtureFormatInfo& f : kFixtureFormats) {
        const std::vector<uint8_t> file = encodeFixture(f.format, kWidth, kHeight);
        const std::filesystem::path path = dir / (std::string("whole.") + f.extension);
        writeFile(path, file, file.size());
        std::vector<uint8_t> rgb;
        const ImageLoad load = decodeImage(path.c_str(), rgb);
        ASSERT_EQ(load.fault, ImageFault::none) << f.name << ": " << describeImageLoad(load);
        EXPECT_EQ(load.width, kWidth) << f.name;
        EXPECT_EQ(load.height, kHeight) << f.name;
        const ImageLoad probe = probeImage(path.c_str());
        EXPECT_EQ(probe.fault, ImageFault::none) << f.name;
        EXPECT_EQ(probe.width, kWidth) << f.name;
        EXPECT_EQ(probe.height, kHeight) << f.name;
        // Debian's compiled stb_image decodes whole files to the same bytes.
        int w = 0, h = 0, channels = 0;
        unsigned char* reference =
            stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 3);
        ASSERT_NE(reference, nullptr) << f.name;
        EXPECT_TRUE(rgb == std::vector<uint8_t>(reference, reference + 3 * w * h)) << f.name;
        stbi_image_free(reference);
        if (f.lossless) {
            std::vector<uint8_t> expected = pattern;
            if (f.format == FixtureFormat::pgm)
                for (size_t i = 0; i < expected.size(); i += 3)
                    expected[i + 1] = expected[i + 2] = expected[i];
            EXPECT_TRUE(rgb == expected) << f.name << ": the fixture itself is wrong";
        }
    }
    std::filesystem::remove_all(dir);
}

// A 16-bit grey map decodes as a 16-bit colour map does: stb reads each
// sample in the machine's byte order (PNM's is big-endian) and keeps the
// high byte of that, on this little-endian machine the sample's second
// byte in the file; grey is repeated into red, green and blue. stb's own
// path for grey maps of 16 bits read past its buffer.
TEST(ImageFile, DecodesSixteenBitGreyMapsAsColourMapsOfSixteenBits)
{
    const std::filesystem::path dir = freshTestDirectory("image_file");
    const std::string header = "P5\n3 2 # a comment\n65535\n";
    std::vector<uint8_t> file(header.begin(), header.end());
    const uint16_t samples[6] = {0x0000, 0x12ff, 0xff00, 0x8080, 0x0102, 0xfedc};
    for (uint16_t v : samples)
        file.insert(file.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    writeFile(dir / "wide.pgm", file, file.size());
    std::vector<uint8_t> rgb;
    const ImageLoad load = decodeImage((dir / "wide.pgm").c_str(), rgb);
    ASSERT_EQ(load.fault, ImageFault::none) << describeImageLoad(load);
    ASSERT_EQ(rgb.size(), 18u);
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(rgb[3 * i + c], samples[i] & 0xff) << i << " " << c;
    // The same samples as red, green and blue of a colour map.
    const std::string colourHeader = "P6\n1 2\n65535\n";
    std::vector<uint8_t> colour(colourHeader.begin(), colourHeader.end());
    colour.insert(colour.end(), file.end() - 12, file.end());
    writeFile(dir / "wide.ppm", colour, colour.size());
    std::vector<uint8_t> colourRgb;
    ASSERT_EQ(decodeImage((dir / "wide.ppm").c_str(), colourRgb).fault, ImageFault::none);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(colourRgb[i], rgb[3 * i]) << i;
    std::filesystem::remove_all(dir);
}

TEST(ImageFile, RefusesEveryCutOfEveryFormatAsTruncated)
{
    AlarmGuard alarm;
    const std::filesystem::path dir = freshTestDirectory("image_file");
    for (const FixtureFormatInfo& f : kFixtureFormats) {
        const std::vector<uint8_t> file = encodeFixture(f.format, 40, 32);
        const std::filesystem::path path = dir / (std::string("cut.") + f.extension);
        // A GIF's last byte is its trailer, which the decoder does not need
        // for the first image; every other byte of these files is needed.
        const size_t unneededTail = f.format == FixtureFormat::gif ? 1 : 0;
        // One byte, inside the header, a third, two thirds, one byte short.
        for (size_t length :
             {size_t{1}, size_t{12}, file.size() / 3, 2 * file.size() / 3, file.size() - unneededTail - 1}) {
            writeFile(path, file, length);
            std::vector<uint8_t> rgb(5, 7);
            const ImageLoad load = decodeImage(path.c_str(), rgb);
            EXPECT_EQ(load.fault, ImageFault::truncated)
                << f.name << " cut to " << length << " of " << file.size() << ": " << describeImageLoad(load);
            EXPECT_TRUE(rgb.empty()) << f.name;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(ImageFile, RefusesWhatIsNoImageWithItsReason)
{
    const std::filesystem::path dir = freshTestDirectory("image_file");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0); // no writer: opening must not wait
    writeFile(dir / "empty.png", {}, 0);
    const std::string text = "just some words, and no picture at all in this file\n";
    writeFile(dir / "text.png", std::vector<uint8_t>(text.begin(), text.end()), text.size());
    const std::vector<uint8_t> huge = pngDeclaring(1u << 25, 4);
    writeFile(dir / "huge.png", huge, huge.size());
    // A Softimage PIC whose packet the decoder refuses: stb then converts
    // the image it has just freed, a null pointer (found by the fuzz target).
    std::vector<uint8_t> pic = encodeFixture(FixtureFormat::pic, 16, 16);
    pic[106] = 5; // compression type of the first packet (offset 104: chained, size, type, channels)
    writeFile(dir / "bad.pic", pic, pic.size());
    // A PNG whose image chunk declares 2 GB in a file of a few dozen bytes:
    // the decoder would grow its buffer to that before reading (found by the
    // fuzz target).
    std::vector<uint8_t> greedy = pngDeclaring(64, 64);
    greedy.resize(33); // signature and header
    greedy.insert(greedy.end(), {0x7f, 0xff, 0xff, 0x00, 'I', 'D', 'A', 'T', 0x78, 0x9c, 1, 2, 3});
    writeFile(dir / "greedy.png", greedy, greedy.size());

    struct Case {
        std::string path;
        ImageFault fault;
        std::string reason;
    };
    const Case cases[] = {
        {(dir / "missing.png").string(), ImageFault::cannotOpen, "cannot open: No such file or directory"},
        {(dir / "pipe").string(), ImageFault::notRegularFile, "cannot open: not a regular file"},
        {dir.string(), ImageFault::notRegularFile, "cannot open: not a regular file"},
        {"/dev/zero", ImageFault::notRegularFile, "cannot open: not a regular file"},
        {(dir / "empty.png").string(), ImageFault::empty, "not an image: the file is empty"},
        {(dir / "text.png").string(), ImageFault::notAnImage, "not an image: no format the decoder reads"},
        {(dir / "greedy.png").string(), ImageFault::truncated, "truncated: the file ends before the image does"},
        {(dir / "bad.pic").string(), ImageFault::corrupt, "cannot decode the image (the decoder says: bad format)"},
        {(dir / "huge.png").string(), ImageFault::tooLarge,
         "too large: the image declares more pixels than the decoder takes"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgb;
        const ImageLoad load = decodeImage(c.path.c_str(), rgb);
        EXPECT_EQ(load.fault, c.fault) << c.path;
        EXPECT_EQ(describeImageLoad(load), c.reason) << c.path;
        EXPECT_TRUE(rgb.empty());
    }
    // A declared size within the decoder's limits is read from the header
    // alone, without decoding: the drivers estimate memory from it.
    const std::vector<uint8_t> large = pngDeclaring(12000, 9000);
    writeFile(dir / "large.png", large, large.size());
    const ImageLoad probe = probeImage((dir / "large.png").c_str());
    EXPECT_EQ(probe.fault, ImageFault::none);
    EXPECT_EQ(probe.width, 12000);
    EXPECT_EQ(probe.height, 9000);
    std::filesystem::remove_all(dir);
}

TEST(PngEncoder, WritesTheBytesOfStbsOwnWriter)
{
    for (const auto& [w, h] : {std::pair{1, 1}, {6, 5}, {29, 17}, {300, 7}}) {
        const std::vector<uint8_t> rgb = fixturePixels(w, h);
        std::vector<uint8_t> reference;
        ASSERT_NE(stbi_write_png_to_func(fixture_detail::appendBytes, &reference, w, h, 3, rgb.data(), 3 * w), 0);
        const EncodedPng png = encodeRgbPng(rgb.data(), w, h);
        ASSERT_EQ(png.status, kEncodeOk);
        EXPECT_TRUE(std::vector<uint8_t>(png.bytes, png.bytes + png.size) == reference) << w << "x" << h;
        freeEncodedPng(png.bytes);
    }
}

// Under an address-space limit the encoder's allocations fail: first its
// filtered image (which it checks), then the growth of its compressed
// stream (which it only asserts). Either way the call returns a status.
TEST(PngEncoder, ReportsExhaustedMemoryInsteadOfAborting)
{
#ifdef WEAVE_SANITIZED
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    constexpr int kSide = 3000; // 27 MB of pixels, about as much compressed (noise)
    for (const int64_t headroom : {int64_t{8} << 20, int64_t{40} << 20}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<uint8_t> rgb(static_cast<size_t>(kSide) * kSide * 3);
            uint32_t state = 12345;
            for (uint8_t& b : rgb)
                b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
            std::ifstream statm("/proc/self/statm");
            int64_t pages = 0;
            statm >> pages;
            const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + headroom);
            const struct rlimit rl = {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0)
                ::_exit(98);
            const EncodedPng png = encodeRgbPng(rgb.data(), kSide, kSide);
            ::_exit(png.status == kEncodeOutOfMemory ? 0 : 10 + png.status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "headroom " << headroom << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "headroom " << headroom;
    }
#endif
}

TEST(PrintableText, EscapesWhatIsNotPrintableOrValidUtf8)
{
    const struct {
        std::string text, shown;
    } cases[] = {
        {"bad Huffman code", "bad Huffman code"},
        {"gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x98\x80"}, // whole characters stay
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nforged\r\x1b[2J", "line\\x0aforged\\x0d\\x1b[2J"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3", "\\xc3"},                       // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},              // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},     // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"back\\slash", "back\\x5cslash"},
        {"\x80x", "\\x80x"},                     // a lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.text), c.shown) << c.shown;
    ImageLoad load;
    load.fault = ImageFault::corrupt;
    load.detail = "chunk \x89PNG\n";
    EXPECT_EQ(describeImageLoad(load), "cannot decode the image (the decoder says: chunk \\x89PNG\\x0a)");
}
