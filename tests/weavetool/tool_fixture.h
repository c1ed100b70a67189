// Shared helpers of the weavetool tests: volume files written byte by byte
// from the file format (not through any writer of ours), a scratch folder
// per test, running the built program, and reading PNG files back.
#pragma once

#include "byte_conversion.h"
#include "grids.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    return os << '(' << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ')';
}

// A colour that tells the voxels of a volume of side up to 5 apart in every
// channel on its own, each channel weighting the axes differently (base 5
// digits in another order), so a swapped or flipped axis and a swapped
// channel all change it.
inline Rgb lopsidedColor(int32_t x, int32_t y, int32_t z)
{
    return Rgb{static_cast<uint8_t>(x + 5 * y + 25 * z), static_cast<uint8_t>(255 - (25 * x + y + 5 * z)),
               static_cast<uint8_t>(10 + 5 * x + 25 * y + z)};
}

using VoxelColorFn = std::function<Rgb(int32_t, int32_t, int32_t)>;

inline void putInt32(std::vector<uint8_t>& bytes, size_t offset, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// A complete "VOLU" file of side n: 4096-byte header, then voxel (x, y, z)
// at 4096 + 3 (x + n (y + n z)).
inline std::vector<uint8_t> volumeFileBytes(int32_t n, const VoxelColorFn& color = lopsidedColor)
{
    std::vector<uint8_t> bytes(4096 + 3 * static_cast<size_t>(n) * n * n, 0);
    bytes[0] = 'V', bytes[1] = 'O', bytes[2] = 'L', bytes[3] = 'U';
    putInt32(bytes, 4, 4);
    const char name[] = "test.vol";
    for (size_t i = 0; i + 1 < sizeof name; ++i)
        bytes[8 + i] = static_cast<uint8_t>(name[i]);
    bytes[264] = 1;
    putInt32(bytes, 268, n);
    putInt32(bytes, 272, 3);
    putInt32(bytes, 276, 1);
    for (int32_t z = 0; z < n; ++z)
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const Rgb c = color(x, y, z);
                const size_t at = 4096 + 3 * (static_cast<size_t>(x) + n * (static_cast<size_t>(y) + n * z));
                bytes[at] = c.r, bytes[at + 1] = c.g, bytes[at + 2] = c.b;
            }
    return bytes;
}

// A fresh folder for the running test.
inline std::string scratchDir() { return freshTestDirectory("weavetool").string(); }

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good()) << path;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    writeBytes(path, bytes, bytes.size());
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string
// temporaries, so commands are built by appending.
inline std::string quoted(const std::string& arg)
{
    std::string q(1, '\'');
    for (char c : arg) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments through the shell, capturing both streams.
// prefix is shell text put before the program (a limit, a variable); when
// stdoutPath is given, standard output goes there and is not read back.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::string& prefix = "",
                            const std::string& stdoutPath = "")
{
    std::string command = prefix;
    command.append(quoted(program));
    for (const std::string& a : args)
        command.append(" ").append(quoted(a));
    const std::string out = stdoutPath.empty() ? workDir + "/stdout.txt" : stdoutPath;
    const std::string err = workDir + "/stderr.txt";
    command.append(" >").append(quoted(out)).append(" 2>").append(quoted(err)).append(" </dev/null");
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (stdoutPath.empty())
        result.out = readText(out);
    result.err = readText(err);
    return result;
}

inline RunResult runTool(const std::vector<std::string>& args, const std::string& workDir,
                         const std::string& prefix = "", const std::string& stdoutPath = "")
{
    return runProgram(WEAVETOOL_PATH, args, workDir, prefix, stdoutPath);
}

// Shell text before a run that makes every allocation of more than about
// 1 GB fail with std::bad_alloc: an address-space limit. The address
// sanitizer reserves more address space than such a limit allows, and
// aborts where the program would get std::bad_alloc, so sanitized builds
// run without the limit and skip the tests that need it.
#ifdef WEAVE_SANITIZED
inline constexpr bool kCanLimitMemory = false;
#else
inline constexpr bool kCanLimitMemory = true;
#endif

inline std::string memoryLimitPrefix()
{
    return kCanLimitMemory ? "ulimit -v 1000000; " : "";
}

// A volume file of side n whose payload is a hole: the header of the
// format, then zero bytes up to 4096 + 3 n^3 that take no disk space, so
// a volume too large for memory costs nothing to make.
inline void writeSparseVolume(const std::string& path, int32_t n)
{
    std::vector<uint8_t> header = volumeFileBytes(1);
    header.resize(4096);
    putInt32(header, 268, n);
    writeBytes(path, header);
    const uint64_t side = static_cast<uint64_t>(n);
    std::filesystem::resize_file(path, 4096 + 3 * side * side * side);
}

// A PNG read back through the exemplar loader, as 8-bit pixels.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int32_t c, int32_t r) const { return pixels.at(static_cast<size_t>(c) + static_cast<size_t>(width) * r); }
};

inline bool readPicture(const std::string& path, Picture& picture)
{
    PlaneGrid<Color3> grid;
    if (loadExemplar(path.c_str(), grid) != 0)
        return false;
    picture.width = grid.width;
    picture.height = grid.height;
    picture.pixels.clear();
    for (const Color3& c : grid.texels)
        picture.pixels.push_back(Rgb{colorByte(c.r), colorByte(c.g), colorByte(c.b)});
    return true;
}

inline constexpr Rgb kGrey{128, 128, 128};
