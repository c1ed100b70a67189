// Small fixtures shared by the sheetweave tests: grids whose colours name
// their coordinates, console capture and scratch directories.
#pragma once

#include "sheetweave.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <unistd.h>

// Texel (x, y) of a width x height grid: red x / 16, green y / 16, blue
// (x + 3y) / 64, distinct per position and channel for grids up to 16 wide.
inline Color3 coordinateColor(int x, int y) { return Color3{x / 16.0, y / 16.0, (x + 3 * y) / 64.0}; }

inline PlaneGrid<SynthTexel> coordinateGrid(int width, int height)
{
    PlaneGrid<SynthTexel> grid;
    initGrid(grid, width, height, defaultTexel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grid.texels[x + width * y].color = coordinateColor(x, y);
    return grid;
}

inline SynthTexel& at(PlaneGrid<SynthTexel>& grid, int x, int y) { return grid.texels[x + grid.width * y]; }

inline void expectSameColor(const Color3& actual, const Color3& expected, double tolerance)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

// Collects standard output while it lives. The steps write from all their
// threads, so every insertion takes a lock, as the standard output's own
// buffer does; a plain string buffer would be raced on.
class CoutCapture : public std::streambuf {
public:
    CoutCapture() : old_(std::cout.rdbuf(this)) {}
    ~CoutCapture() override { std::cout.rdbuf(old_); }
    std::string str()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::streambuf* old_;
};

inline std::filesystem::path freshDirectory(const std::string& name)
{
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}
