/*
 * Runs replaceFile against real files, links, a pipe and a forked writer. Each test gets its own
 * scratch directory from freshDirectory, calls replaceFile on a path inside it, then judges the
 * outcome from the target's bytes and from the directory's entry count, where one entry too many
 * means a leftover temporary. The directory is removed as the last step, so a failed ASSERT leaves
 * it on disk for a look.
 */
#include "atomic_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, because the iterator meets the end at
// once. A missing file and an empty one therefore look alike here.
std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts direct children only, links included. The iterator's constructor throws when dir does not
// exist.
size_t entries(const std::filesystem::path& dir)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST(ReplaceFile, WritesSpansInOrderAndReplacesLongerContent)
{
    const std::filesystem::path dir = freshDirectory("replace_file");
    const std::string path = (dir / "out.bin").string();
    // The first content is far longer than the second, so overwriting in place without truncating
    // would leave a tail of x bytes.
    const std::string longer(1000, 'x');
    const ByteSpan first{longer.data(), longer.size()};
    ASSERT_TRUE(replaceFile(path.c_str(), &first, 1));
    EXPECT_EQ(contents(path), longer);

    // An empty span in the middle and a zero byte inside the last: 2 + 0 + 3 = 5 bytes. The
    // expected string is given its length, since a plain literal would end at the zero byte.
    const ByteSpan spans[3] = {{"ab", 2}, {"", 0}, {"c\0d", 3}};
    ASSERT_TRUE(replaceFile(path.c_str(), spans, 3));
    EXPECT_EQ(contents(path), std::string("abc\0d", 5));
    EXPECT_EQ(entries(dir), 1u) << "no temporary file may be left behind";
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, FailsWithoutTraceWhenTheTargetCannotBeReplaced)
{
    const std::filesystem::path dir = freshDirectory("replace_file_fail");
    const ByteSpan span{"abc", 3};
    const std::string inMissing = (dir / "missing" / "out.bin").string();
    EXPECT_FALSE(replaceFile(inMissing.c_str(), &span, 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A directory in the way: the rename fails and the temporary goes.
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "child");
    const std::string taken = (dir / "taken").string();
    EXPECT_FALSE(replaceFile(taken.c_str(), &span, 1));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
    // Only "taken" counts; its child lies one level down.
    EXPECT_EQ(entries(dir), 1u);
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, KeepsLinksPermissionsAndNamesNearTheLengthLimit)
{
    const std::filesystem::path dir = freshDirectory("replace_file_keep");
    const ByteSpan span{"new", 3};

    // A link stays a link; the file it leads to gets the bytes.
    const std::filesystem::path target = dir / "target.bin";
    std::ofstream(target) << "old contents";
    // The link's text is relative, so it resolves from the link's own directory and not from the
    // working directory.
    std::filesystem::create_symlink("target.bin", dir / "link.bin");
    ASSERT_TRUE(replaceFile((dir / "link.bin").c_str(), &span, 1));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(contents(target), "new");

    // The permission bits of a replaced file survive.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(replaceFile(target.c_str(), &span, 1));
    // The mask below drops the file type bits and keeps the permission, set-id and sticky bits.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A name of 254 bytes is valid; the temporary's suffix must not make it
    // too long.
    const std::filesystem::path longName = dir / (std::string(250, 'n') + ".vol");
    // 250 + 4 = 254 bytes, one short of the usual limit of 255 for a single name, so a suffix of
    // two bytes or more added to the whole name would already fail.
    ASSERT_TRUE(replaceFile(longName.c_str(), &span, 1));
    EXPECT_EQ(contents(longName), "new");
    // The three are target.bin, link.bin and the long name.
    EXPECT_EQ(entries(dir), 3u) << "no temporary file may be left behind";
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, WritesThroughWhatIsNotARegularFile)
{
    const std::filesystem::path dir = freshDirectory("replace_file_fifo");
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end has to be open first: opening a pipe for writing normally waits for a
    // reader, and this thread is the only one. O_NONBLOCK keeps this open from waiting for a
    // writer in turn.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const ByteSpan spans[2] = {{"through", 7}, {" it", 3}};
    // Ten bytes fit in the pipe's buffer, so the write completes before anything is read.
    ASSERT_TRUE(replaceFile(fifo.c_str(), spans, 2));
    char got[16] = {};
    // The array starts zeroed and is larger than the ten bytes, so the text is terminated for the
    // string comparison.
    EXPECT_EQ(::read(reader, got, sizeof got), 10);
    EXPECT_STREQ(got, "through it");
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe must not be replaced by a regular file";
    EXPECT_EQ(entries(dir), 1u);
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, AStoppedWriteLeavesNoTemporaryBehind)
{
    const std::filesystem::path dir = freshDirectory("replace_file_stop");
    const std::string path = (dir / "big.vol").string();
    // The child never leaves its loop, so it cannot return into the test runner and run the
    // remaining tests a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes a large file over and over.
        const std::string big(64 << 20, 'v');
        // 64 << 20 is 67108864 bytes, which keeps each write going long enough for the parent's
        // polling to catch it.
        const ByteSpan span{big.data(), big.size()};
        for (;;)
            replaceFile(path.c_str(), &span, 1);
    }
    // Stop it as soon as a temporary file is seen, that is, mid-write.
    bool seen = false;
    // At most 10000 polls with 500 microseconds of sleep between them, so about five seconds plus
    // the scans before giving up.
    for (int wait = 0; wait < 10000 && !seen; ++wait) {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            seen = seen || entry.path().filename().string().find(".tmp") != std::string::npos;
        if (!seen)
            ::usleep(500);
    }
    // The signal goes out before seen is checked, so the endless writer is stopped even when the
    // test is about to fail.
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    ASSERT_TRUE(seen) << "the writer never got to a temporary file";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only for a process ended by a signal. A handler that cleaned up and then called exit
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the stop signal must still end the process";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // big.vol itself may or may not exist, depending on whether one round had finished; an empty
    // directory passes too.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "big.vol") << "left behind: " << entry.path();
    std::filesystem::remove_all(dir);
}
