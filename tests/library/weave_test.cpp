// The library's public interface (include/weave/weave.h) as a caller sees
// it: refusals, buffer layouts, progress events, stopping, silence, files.
// That its runs write the programs' bytes is checked against the programs
// themselves by consumer_test.sh and tests/python.
#include "weave/weave.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// WEAVE_EXAMPLES_DIR must be defined as a string when the tests are compiled.
const std::string kExamples = WEAVE_EXAMPLES_DIR;

// Loads one of the example images by file name. The check is an EXPECT because gtest's ASSERT
// forms return without a value and cannot be used in a function that returns an image; after a
// failed load the test goes on with whatever the image holds.
weave::Image exemplar(const char* name)
{
    weave::Image image;
    const weave::Result loaded = weave::loadImage(kExamples + "/" + name, image);
    EXPECT_TRUE(loaded.ok()) << loaded.message;
    return image;
}

// A small quick run: a 64 x 64 plane from the 64 x 64 brick, one iteration per level.
weave::Options quickOptions()
{
    // The seed is fixed so that two runs with these options can be compared byte for byte. Tests
    // change single fields of the returned copy.
    weave::Options options;
    options.iterations = {1, 1, 1};
    options.seed = 5;
    return options;
}

// The three views refer to the pixels of the one image, so that image has to outlive the array.
std::array<weave::ImageView, 3> sameOnEveryAxis(const weave::Image& image)
{
    return {weave::viewOf(image), weave::viewOf(image), weave::viewOf(image)};
}

// Each row breaks one thing in an otherwise usable request. The status is the same for every row,
// so the text searched for in the message is what tells which rule refused it.
TEST(Weave, RefusesWhatTheProgramsRefuse)
{
    const weave::Image brick = exemplar("brick_64.png");
    // 24 x 24 is one texel short of the smallest usable size, 25 x 25, on both sides.
    std::vector<uint8_t> small(24 * 24 * 3, 100);
    struct Case {
        const char* name;
        // The fields of a view are the pixels, width, height, channels and bytes per row, where 0
        // bytes per row stands for rows without padding. A row of 32 RGB pixels needs 96 bytes, so
        // 95 is one too few.
        weave::ImageView view;
        int32_t width, height;
        std::array<int32_t, 3> iterations;
        int32_t threads;
        const char* message;
    };
    const weave::ImageView good = weave::viewOf(brick);
    // The output of 65536 x 65536 has 4294967296 texels, which is 0 in 32 bits: the size has to be
    // worked out in a wider type for this row to be refused.
    const Case cases[] = {
        {"null buffer", {nullptr, 64, 64, 3, 0}, 32, 32, {1, 1, 1}, 0, "no pixels"},
        {"empty exemplar", {brick.rgb.data(), 0, 64, 3, 0}, 32, 32, {1, 1, 1}, 0, "at least 1"},
        {"two channels", {brick.rgb.data(), 32, 32, 2, 0}, 32, 32, {1, 1, 1}, 0, "2 channels"},
        {"rows too short", {brick.rgb.data(), 32, 32, 3, 95}, 32, 32, {1, 1, 1}, 0, "rows of 95 bytes"},
        {"exemplar too small", {small.data(), 24, 24, 3, 0}, 32, 32, {1, 1, 1}, 0, "smallest usable size is 25x25"},
        {"output width 0", good, 0, 32, {1, 1, 1}, 0, "output size 0x32 refused"},
        {"output too large", good, 65536, 65536, {1, 1, 1}, 0, "more than 2147483647 texels"},
        {"negative count", good, 32, 32, {1, -1, 1}, 0, "iterations[1] must be at least 0"},
        {"too many threads", good, 32, 32, {1, 1, 1}, 1025, "threads must be"},
    };
    for (const Case& c : cases) {
        weave::Options options = quickOptions();
        options.iterations = c.iterations;
        options.threads = c.threads;
        weave::Image texture;
        texture.width = 1; // a refusal leaves the output empty
        const weave::Result result = weave::synthesizePlane(c.view, c.width, c.height, options, texture);
        EXPECT_EQ(result.status, weave::Status::invalidArgument) << c.name;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << c.name << ": " << result.message;
        EXPECT_EQ(texture.width, 0) << c.name;
        EXPECT_TRUE(texture.rgb.empty()) << c.name;
    }
    // The exemplars for the first and last axis are usable, so the message has to name y and not
    // merely report that some exemplar is too small.
    const std::array<weave::ImageView, 3> smallY = {good, weave::ImageView{small.data(), 24, 24, 3, 0}, good};
    weave::Volume solid;
    // 1290 is the largest side whose cube fits in a signed 32-bit integer: 1290 cubed is
    // 2146689000, while 1291 cubed is 2151685171, above 2147483647. Sides 0 and 1291 sit just
    // outside the range at either end.
    for (const auto& [side, axes, message] :
         {std::tuple{0, sameOnEveryAxis(brick), "side must be from 1 to 1290"},
          std::tuple{1291, sameOnEveryAxis(brick), "side must be from 1 to 1290"},
          std::tuple{16, smallY, "exemplar y is 24x24"}}) {
        const weave::Result result = weave::synthesizeSolid(axes, side, quickOptions(), solid);
        EXPECT_EQ(result.status, weave::Status::invalidArgument) << message;
        EXPECT_NE(result.message.find(message), std::string::npos) << result.message;
    }
}

TEST(Weave, EveryBufferLayoutOfTheSamePixelsGivesTheSameTexture)
{
    const weave::Image brick = exemplar("brick_64.png");
    // The same pixels as RGBA (alpha varying) and as RGB rows padded to 200 bytes.
    std::vector<uint8_t> rgba, padded(200 * 64, 0xEE);
    // The alpha byte is i * 37 modulo 256, for example 3 for pixel 7. Because it varies over the
    // image, a run that read alpha as colour would give another texture.
    for (size_t i = 0; i < brick.rgb.size() / 3; ++i) {
        rgba.insert(rgba.end(), &brick.rgb[3 * i], &brick.rgb[3 * i] + 3);
        rgba.push_back(static_cast<uint8_t>(i * 37));
    }
    // A row has 192 bytes of pixels and then 8 bytes that keep the filler 0xEE. Reading the rows
    // as if they were packed would pull the filler into the picture and shift the later rows.
    for (int32_t y = 0; y < 64; ++y)
        std::copy_n(&brick.rgb[3 * 64 * y], 3 * 64, &padded[200 * y]);
    const weave::ImageView views[] = {weave::viewOf(brick), {rgba.data(), 64, 64, 4, 0}, {padded.data(), 64, 64, 3, 200}};
    weave::Image first;
    // Width and height differ, so an output with the two swapped would not pass the size checks.
    ASSERT_TRUE(weave::synthesizePlane(views[0], 48, 40, quickOptions(), first).ok());
    EXPECT_EQ(first.width, 48);
    EXPECT_EQ(first.height, 40);
    EXPECT_EQ(first.rgb.size(), 48u * 40u * 3u);
    // The first view is run a second time as well, which separates a difference between layouts
    // from a run that does not repeat itself.
    for (const weave::ImageView& view : views) {
        weave::Image texture;
        ASSERT_TRUE(weave::synthesizePlane(view, 48, 40, quickOptions(), texture).ok());
        EXPECT_EQ(texture.rgb, first.rgb) << view.channels << " channels, rows of " << view.rowBytes;
    }
}

// Every event of a run, with the sizes of the intermediate states.
struct Seen {
    weave::Stage stage;
    // Counted from the coarsest, 0, to the finest, 2.
    int level;
    // 0 in the event that opens a level; the iterations themselves count from 1.
    int32_t iteration;
    double fraction;
    int32_t size; // the intermediate state's width (plane) or side (solid); 0 without one
};

TEST(Weave, ProgressVisitsEveryLevelAndIterationInOrder)
{
    const weave::Image brick = exemplar("brick_64.png");
    for (const bool sharp : {false, true}) {
        for (const bool plane : {true, false}) {
            std::vector<Seen> seen;
            std::vector<uint8_t> lastState;
            weave::Options options = quickOptions();
            // The counts differ between neighbouring levels, so events numbered with another
            // level's count would break the expected list.
            options.iterations = {2, 1, 2};
            options.sharp = sharp;
            options.intermediate = true;
            // Records each event and copies the intermediate pixels, so that the last state can
            // still be compared after the run is over.
            options.progress = [&](const weave::Progress& p) {
                int32_t size = 0;
                if (p.image) {
                    size = p.image->width;
                    lastState = p.image->rgb;
                }
                if (p.volume) {
                    size = p.volume->side;
                    lastState = p.volume->rgb;
                }
                seen.push_back({p.stage, p.level, p.iteration, p.fraction, size});
                return weave::Reply::carryOn;
            };
            std::vector<uint8_t> result;
            if (plane) {
                weave::Image texture;
                ASSERT_TRUE(weave::synthesizePlane(weave::viewOf(brick), 64, 64, options, texture).ok());
                result = texture.rgb;
            } else {
                weave::Volume solid;
                ASSERT_TRUE(weave::synthesizeSolid(sameOnEveryAxis(brick), 16, options, solid).ok());
                result = solid.rgb;
            }
            const std::string run = std::string(plane ? "plane" : "solid") + (sharp ? " --sharp" : "");
            // The level and iteration events alone, in order, with the level's size.
            std::vector<std::tuple<int, int32_t, int32_t>> passes;
            // Each level doubles the size of the one before: 16, 32, 64 for the plane and 4, 8, 16
            // for the solid.
            const int32_t finest = plane ? 64 : 16;
            for (const Seen& s : seen) {
                EXPECT_GE(s.fraction, 0.0) << run;
                EXPECT_LE(s.fraction, 1.0) << run;
                // Search and optimize events are kept out of the exact list, since how many of
                // them arrive is not fixed here. They are checked for a fraction in range and for
                // carrying no state, and further down for appearing at all.
                if (s.stage == weave::Stage::level || s.stage == weave::Stage::iteration) {
                    passes.emplace_back(s.level, s.iteration, s.size);
                    EXPECT_EQ(s.stage == weave::Stage::level, s.iteration == 0) << run;
                } else {
                    EXPECT_EQ(s.size, 0) << run;
                }
            }
            // Iteration 0 of a level carries the state the level starts from. With counts 2, 1 and
            // 2 that makes 3 + 2 + 3 = 8 events.
            const std::vector<std::tuple<int, int32_t, int32_t>> expected = {
                {0, 0, finest / 4}, {0, 1, finest / 4}, {0, 2, finest / 4}, {1, 0, finest / 2},
                {1, 1, finest / 2}, {2, 0, finest},     {2, 1, finest},     {2, 2, finest}};
            EXPECT_EQ(passes, expected) << run;
            // Both steps of every iteration report, with the iteration they
            // belong to (the sharp solid's finest level runs no search).
            for (int level = 0; level < 3; ++level)
                for (int32_t i = 1; i <= options.iterations[level]; ++i)
                    for (const weave::Stage stage : {weave::Stage::search, weave::Stage::optimize})
                        if (plane || !sharp || level < 2 || stage == weave::Stage::optimize) {
                            // One matching event is enough, because a step may report more than
                            // once.
                            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
                                return s.stage == stage && s.level == level && s.iteration == i;
                            })) << run << " level " << level << " iteration " << i;
                        }
            // Holds for the sharp runs too, so nothing may change the pixels between the last
            // iteration event and the return.
            EXPECT_EQ(lastState, result) << run << ": the last intermediate state is the result";
        }
    }
}

TEST(Weave, AStopEndsTheRunWithoutAResultAndTheNextRunIsUnchanged)
{
    const weave::Image brick = exemplar("brick_64.png");
    for (const bool plane : {true, false}) {
        for (const weave::Stage stopAt : {weave::Stage::level, weave::Stage::search, weave::Stage::optimize}) {
            // Counts calls that arrive after the callback has first answered stop; one reply has
            // to be enough to end the events.
            int eventsAfterStop = 0;
            bool stopped = false;
            weave::Options options = quickOptions();
            options.progress = [&](const weave::Progress& p) {
                if (stopped)
                    ++eventsAfterStop;
                // Stopping at the middle level means the coarsest is already finished, so there is
                // partial work that must not reach the output.
                if (p.level == 1 && p.stage == stopAt)
                    stopped = true;
                return stopped ? weave::Reply::stop : weave::Reply::carryOn;
            };
            weave::Image texture;
            weave::Volume solid;
            // Just one of the two calls is made. The other output keeps its empty starting state,
            // which lets one check below cover both kinds of run.
            const weave::Result result =
                plane ? weave::synthesizePlane(weave::viewOf(brick), 64, 64, options, texture)
                      : weave::synthesizeSolid(sameOnEveryAxis(brick), 16, options, solid);
            EXPECT_EQ(result.status, weave::Status::stopped) << result.message;
            EXPECT_TRUE(stopped);
            EXPECT_EQ(eventsAfterStop, 0);
            EXPECT_TRUE(texture.rgb.empty() && solid.rgb.empty());
        }
        // The stop is not left behind: the same run again gives what it gives in a fresh process's first run.
        weave::Image a, b;
        weave::Volume c, d;
        if (plane) {
            // A stop still in force would make this run fail with the stopped status. The second
            // run then shows that the first was not altered in a quieter way.
            ASSERT_TRUE(weave::synthesizePlane(weave::viewOf(brick), 64, 64, quickOptions(), a).ok());
            ASSERT_TRUE(weave::synthesizePlane(weave::viewOf(brick), 64, 64, quickOptions(), b).ok());
            EXPECT_EQ(a.rgb, b.rgb);
        } else {
            ASSERT_TRUE(weave::synthesizeSolid(sameOnEveryAxis(brick), 16, quickOptions(), c).ok());
            ASSERT_TRUE(weave::synthesizeSolid(sameOnEveryAxis(brick), 16, quickOptions(), d).ok());
            EXPECT_EQ(c.rgb, d.rgb);
        }
    }
}

// Three runs follow one another: one whose callback throws, one whose callback starts a run of its
// own, and a plain one that shows neither has left anything behind.
TEST(Weave, TheCallbacksExceptionIsRaisedAgainOnceTheRunHasStopped)
{
    const weave::Image brick = exemplar("brick_64.png");
    weave::Options options = quickOptions();
    int calls = 0;
    // Throws at the first optimize event, when the run is already under way, so the exception has
    // to be carried out of the run to the caller.
    options.progress = [&](const weave::Progress& p) {
        ++calls;
        if (p.stage == weave::Stage::optimize)
            throw std::runtime_error("enough");
        return weave::Reply::carryOn;
    };
    weave::Image texture;
    // Caught by hand rather than with EXPECT_THROW so that the text can be compared too: the
    // caller must get the callback's own exception, not a substitute.
    try {
        weave::synthesizePlane(weave::viewOf(brick), 64, 64, options, texture);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "enough");
    }
    // The counting callback is replaced below, so the number must stay as it is here. A later call
    // to the old callback would raise it.
    const int callsAtThrow = calls;
    // A run started from a callback is refused rather than waiting for the run that calls it.
    weave::Result nested;
    // The refusal is kept in a variable outside because the inner call returns while the outer run
    // is still going. The stop reply then ends the outer run, whose own status is checked
    // separately.
    options.progress = [&](const weave::Progress&) {
        weave::Image inner;
        nested = weave::synthesizePlane(weave::viewOf(brick), 64, 64, quickOptions(), inner);
        return weave::Reply::stop;
    };
    EXPECT_EQ(weave::synthesizePlane(weave::viewOf(brick), 64, 64, options, texture).status, weave::Status::stopped);
    EXPECT_EQ(nested.status, weave::Status::invalidArgument);
    // The inner request is valid in itself, so the message has to give the callback as the reason.
    EXPECT_NE(nested.message.find("progress callback"), std::string::npos) << nested.message;
    EXPECT_TRUE(texture.rgb.empty());
    // The run lock was given back and the callback is not called again.
    weave::Image again;
    EXPECT_TRUE(weave::synthesizePlane(weave::viewOf(brick), 64, 64, quickOptions(), again).ok());
    EXPECT_EQ(calls, callsAtThrow);
}

TEST(Weave, RunsAreSilentUnlessTheConsoleIsAskedFor)
{
    const weave::Image brick = exemplar("brick_64.png");
    for (const bool console : {false, true}) {
        weave::Options options = quickOptions();
        options.console = console;
        // Capturing begins before the run and ends after the extra word is written, so all that
        // the run prints falls inside it.
        CoutCapture capture;
        weave::Image texture;
        ASSERT_TRUE(weave::synthesizePlane(weave::viewOf(brick), 64, 64, options, texture).ok());
        // Written by the test itself to show that std::cout still works after the run. The silent
        // case must equal exactly this word, which fails both if the run printed something and if
        // it left the stream muted.
        std::cout << "after";
        const std::string text = capture.text();
        if (console) {
            EXPECT_NE(text.find("searching..."), std::string::npos) << text;
            EXPECT_NE(text.find("upsample!\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "after");
        }
    }
}

TEST(Weave, SolidBytesDependOnTheSeedAloneNotOnTheThreadCount)
{
    const weave::Image brick = exemplar("brick_64.png"), stone = exemplar("stone_64.png");
    // The middle axis has a different exemplar from the other two, so the runs do not rest on
    // three equal inputs.
    const std::array<weave::ImageView, 3> axes = {weave::viewOf(brick), weave::viewOf(stone), weave::viewOf(brick)};
    std::vector<uint8_t> first;
    // 0 is accepted next to real thread counts and has to give the same bytes.
    for (const int32_t threads : {1, 3, 0}) {
        weave::Options options = quickOptions();
        options.threads = threads;
        weave::Volume solid;
        ASSERT_TRUE(weave::synthesizeSolid(axes, 16, options, solid).ok());
        EXPECT_EQ(solid.side, 16);
        ASSERT_EQ(solid.rgb.size(), 3u * 16 * 16 * 16);
        // The one-thread run becomes the reference, so its own comparison holds trivially and the
        // two later ones do the checking.
        if (first.empty())
            first = solid.rgb;
        EXPECT_EQ(solid.rgb, first) << threads << " threads";
    }
    // Another seed has to change the bytes. Without this the equalities above would also hold for
    // a solid that ignored its seed.
    weave::Options other = quickOptions();
    other.seed = 6;
    weave::Volume solid;
    ASSERT_TRUE(weave::synthesizeSolid(axes, 16, other, solid).ok());
    EXPECT_NE(solid.rgb, first);
}

TEST(Weave, FilesRoundTripAndFailuresAreStatuses)
{
    // The directory is named for this test, and the paths below it are used for both the good and
    // the failing cases.
    const std::filesystem::path dir = freshDirectory("weave_files");
    // An asymmetric 5 x 3 image and a 2^3 volume of distinct voxels.
    weave::Image image{5, 3, {}};
    // 5 x 3 pixels of 3 bytes make 45 values, from 1 to 221, with no two alike, so swapped sides,
    // channels or rows would show.
    for (int i = 0; i < 45; ++i)
        image.rgb.push_back(static_cast<uint8_t>(i * 5 + 1));
    weave::Volume volume{2, {}};
    // 2 x 2 x 2 voxels of 3 bytes make 24 values, from 3 to 210, again without a repeat.
    for (int i = 0; i < 24; ++i)
        volume.rgb.push_back(static_cast<uint8_t>(i * 9 + 3));
    const std::string png = (dir / "a.png").string(), vol = (dir / "a.vol").string();
    ASSERT_TRUE(weave::savePng(png, image).ok());
    weave::Image readImage;
    ASSERT_TRUE(weave::loadImage(png, readImage).ok());
    EXPECT_EQ(readImage.width, 5);
    EXPECT_EQ(readImage.height, 3);
    EXPECT_EQ(readImage.rgb, image.rgb);
    ASSERT_TRUE(weave::saveVolume(vol, volume).ok());
    weave::Volume readVolume;
    ASSERT_TRUE(weave::loadVolume(vol, readVolume).ok());
    EXPECT_EQ(readVolume.side, 2);
    EXPECT_EQ(readVolume.rgb, volume.rgb);
    // The file is 4096 bytes longer than the 24 bytes of voxels; a change to that size changes the
    // file format.
    EXPECT_EQ(std::filesystem::file_size(vol), 4096u + 24u);

    const std::string missing = (dir / "missing.png").string();
    // readImage still holds the 5 x 3 picture from above, so finding it empty shows that a failed
    // load clears its output.
    EXPECT_EQ(weave::loadImage(missing, readImage).status, weave::Status::cannotRead);
    EXPECT_TRUE(readImage.rgb.empty());
    EXPECT_EQ(weave::loadVolume(png, readVolume).status, weave::Status::cannotRead); // not a volume
    // The folder "no" is not created here, so the save fails at opening the file although the
    // image itself is valid.
    EXPECT_EQ(weave::savePng((dir / "no" / "a.png").string(), image).status, weave::Status::cannotWrite);
    EXPECT_EQ(weave::saveVolume((dir / "no" / "a.vol").string(), volume).status, weave::Status::cannotWrite);
    // 3 bytes where 5 x 3 pixels need 45. The path is writable, so the status has to blame the
    // argument and not the file.
    weave::Image ragged{5, 3, {1, 2, 3}};
    EXPECT_EQ(weave::savePng(png, ragged).status, weave::Status::invalidArgument);
    weave::Volume raggedVolume{2, {1, 2, 3}};
    EXPECT_EQ(weave::saveVolume(vol, raggedVolume).status, weave::Status::invalidArgument);
    EXPECT_STREQ(weave::version(), WEAVE_VERSION);
}

} // namespace
