#include "atomic_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <csignal>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entries(const std::filesystem::path& dir)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST(ReplaceFile, WritesSpansInOrderAndReplacesLongerContent)
{
    const std::filesystem::path dir = freshDirectory("replace_file");
    const std::string path = (dir / "out.bin").string();
    const std::string longer(1000, 'x');
    const ByteSpan first{longer.data(), longer.size()};
    ASSERT_TRUE(replaceFile(path.c_str(), &first, 1));
    EXPECT_EQ(contents(path), longer);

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
    std::filesystem::create_symlink("target.bin", dir / "link.bin");
    ASSERT_TRUE(replaceFile((dir / "link.bin").c_str(), &span, 1));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(contents(target), "new");

    // The permission bits of a replaced file survive.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(replaceFile(target.c_str(), &span, 1));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A name of 254 bytes is valid; the temporary's suffix must not make it
    // too long.
    const std::filesystem::path longName = dir / (std::string(250, 'n') + ".vol");
    ASSERT_TRUE(replaceFile(longName.c_str(), &span, 1));
    EXPECT_EQ(contents(longName), "new");
    EXPECT_EQ(entries(dir), 3u) << "no temporary file may be left behind";
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, RefusesFifosSocketsAndDirectoriesWithoutWaitingAndWritesThroughDevNull)
{
    const std::filesystem::path dir = freshDirectory("replace_file_special");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A reader is waiting on the pipe: even so nothing may be written to it.
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("pipe", dir / "link_to_pipe");

    struct Case {
        std::string path;
        bool ok;
        std::string reasonPart;
    };
    const Case cases[] = {
        {(dir / "pipe").string(), false, "is a FIFO"},
        {(dir / "link_to_pipe").string(), false, "is a FIFO"},
        {socketPath, false, "is a socket"},
        {(dir / "folder").string(), false, "is a directory"},
        {"", false, "the output path is empty"},
        {"/dev/null", true, ""},
    };
    const ByteSpan span{"through", 7};
    for (const Case& c : cases) {
        const ReplaceOutcome outcome = replaceFileReporting(c.path.c_str(), &span, 1);
        EXPECT_EQ(outcome.ok, c.ok) << c.path << ": " << outcome.reason;
        EXPECT_NE(outcome.reason.find(c.reasonPart), std::string::npos) << c.path << ": " << outcome.reason;
    }
    char got[16] = {};
    EXPECT_LT(::read(reader, got, sizeof got), 1) << "bytes reached the pipe";
    ::close(reader);
    ::close(sock);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe must not be replaced by a regular file";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    EXPECT_EQ(entries(dir), 4u);
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, FollowsDanglingLinksAndRefusesLoops)
{
    const std::filesystem::path dir = freshDirectory("replace_file_links");
    std::filesystem::create_directory(dir / "sub");
    // relative to the link's own directory, not to the working directory
    std::filesystem::create_symlink("sub/made.bin", dir / "dangling");
    std::filesystem::create_symlink("dangling", dir / "chain");
    std::filesystem::create_symlink("loop_b", dir / "loop_a");
    std::filesystem::create_symlink("loop_a", dir / "loop_b");
    const ByteSpan span{"linked", 6};

    ASSERT_TRUE(replaceFile((dir / "chain").c_str(), &span, 1));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_EQ(contents(dir / "sub" / "made.bin"), "linked");

    const ReplaceOutcome loop = replaceFileReporting((dir / "loop_a").c_str(), &span, 1);
    EXPECT_FALSE(loop.ok);
    EXPECT_NE(loop.reason.find("Too many levels of symbolic links"), std::string::npos) << loop.reason;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop_a"));
    EXPECT_EQ(entries(dir), 5u);
    EXPECT_EQ(entries(dir / "sub"), 1u);
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, NeverTakesTheNameOfAUsersFile)
{
    // Our earlier temporaries were the output's name plus ".tmp" and the
    // process id; a user's file of such a name must survive.
    const std::filesystem::path dir = freshDirectory("replace_file_names");
    const std::string path = (dir / "out.png").string();
    const std::string lookalike = path + ".tmp" + std::to_string(::getpid());
    std::ofstream(lookalike) << "keep me";
    std::ofstream(dir / ".out.png.tmp") << "me too";
    const ByteSpan span{"new", 3};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(replaceFile(path.c_str(), &span, 1));
    EXPECT_EQ(contents(lookalike), "keep me");
    EXPECT_EQ(contents(dir / ".out.png.tmp"), "me too");
    EXPECT_EQ(entries(dir), 3u);
    std::filesystem::remove_all(dir);
}

// Runs body in a child as the unprivileged user nobody when the tests run
// as root (root may write any file, which is not what these cases are
// about); returns the child's exit status, or -1 when it could not run.
static int runAsUnprivileged(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceFile, KeepsFilesTheUserMayNotWriteAndNeverWritesInPlace)
{
    const std::filesystem::path dir = freshDirectory("replace_file_kept");
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // A write-protected file in a writable directory.
    const std::filesystem::path protectedFile = dir / "protected.bin";
    std::ofstream(protectedFile) << "protected";
    ASSERT_EQ(::chmod(protectedFile.c_str(), 0444), 0);
    // A writable file in a directory where no file can be made.
    std::filesystem::create_directory(dir / "closed");
    const std::filesystem::path inClosed = dir / "closed" / "open.bin";
    std::ofstream(inClosed) << "in a closed directory";
    ASSERT_EQ(::chmod(inClosed.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);
    // Another user's file that anyone may write, in a writable directory:
    // replacing it would hand it to whoever runs the program.
    const std::filesystem::path othersFile = dir / "others.bin";
    std::ofstream(othersFile) << "someone else's";
    ASSERT_EQ(::chmod(othersFile.c_str(), 0666), 0);
    const bool root = ::geteuid() == 0;
    if (!root)
        GTEST_SKIP() << "needs root to give a file to another user and to run the cases as nobody";
    ASSERT_EQ(::chown(othersFile.c_str(), 0, 0), 0);

    const int status = runAsUnprivileged([&] {
        const ByteSpan span{"new", 3};
        int failures = 0;
        for (const std::filesystem::path& p : {protectedFile, inClosed, othersFile})
            failures += replaceFileReporting(p.c_str(), &span, 1).ok ? 0 : 1;
        return failures;
    });
    EXPECT_EQ(status, 3) << "every one of the three writes must fail";
    EXPECT_EQ(contents(protectedFile), "protected");
    EXPECT_EQ(contents(inClosed), "in a closed directory");
    EXPECT_EQ(contents(othersFile), "someone else's");
    struct stat st {};
    ASSERT_EQ(::stat(othersFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(entries(dir), 3u);
    EXPECT_EQ(entries(dir / "closed"), 1u);

    // Root may write the protected file; its owner and mode stay.
    ASSERT_EQ(::chown(protectedFile.c_str(), 65534, 65534), 0);
    const ByteSpan span{"by root", 7};
    ASSERT_TRUE(replaceFile(protectedFile.c_str(), &span, 1));
    ASSERT_EQ(::stat(protectedFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(contents(protectedFile), "by root");
    ::chmod((dir / "closed").c_str(), 0755);
    std::filesystem::remove_all(dir);
}

// A writer stopped by any signal that ends a process, mid-write or not,
// leaves the complete previous file and nothing else; SIGKILL nearly so,
// since the temporary has no name until just before the rename.
TEST(ReplaceFile, AStoppedWriteLeavesNoTemporaryBehind)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGKILL}) {
        const std::filesystem::path dir = freshDirectory("replace_file_stop");
        const std::string path = (dir / "big.vol").string();
        const size_t size = 16 << 20;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const struct rlimit noCore = {0, 0}; // SIGQUIT would leave a core file
            ::setrlimit(RLIMIT_CORE, &noCore);
            const std::string big(size, 'v');
            const ByteSpan span{big.data(), big.size()};
            for (;;)
                replaceFile(path.c_str(), &span, 1);
        }
        while (!std::filesystem::exists(path))
            ::usleep(200);
        ::usleep(3000);
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the signal must still end the process";
        EXPECT_EQ(WTERMSIG(status), signal);
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name == "big.vol")
                continue;
            // SIGKILL cannot be held back, and may land in the moment
            // between naming the finished temporary and renaming it (more
            // often on a loaded machine): what it leaves is then complete.
            // Every other signal waits until the rename is done.
            EXPECT_EQ(signal, SIGKILL) << "signal " << signal << " left " << entry.path();
            EXPECT_EQ(name.rfind(".big.vol.tmp", 0), 0u) << name;
            EXPECT_EQ(std::filesystem::file_size(entry.path()), size) << "a partial temporary: " << name;
        }
        EXPECT_EQ(std::filesystem::file_size(path), size);
        std::filesystem::remove_all(dir);
    }
}
