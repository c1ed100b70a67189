#include "atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

std::filesystem::path freshDirectory(const char* name)
{
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / (std::string(name) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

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
