// What the test suites of every area share: capturing standard output and
// fresh scratch directories.
#pragma once

#include "histograms.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

// Collects what is written to std::cout while it lives. The steps write from
// all their threads, so every insertion takes a lock, as the standard
// output's own buffer does; a plain string buffer would be raced on.
class CoutCapture : public std::streambuf {
public:
    CoutCapture() : old_(std::cout.rdbuf(this)) {}
    ~CoutCapture() override { std::cout.rdbuf(old_); }
    std::string text()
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

// An empty directory of that name under the tests' temporary directory. The
// process id keeps two test runs at the same time (two builds) apart.
inline std::filesystem::path freshDirectory(const std::string& name)
{
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// freshDirectory named after the running test.
inline std::filesystem::path freshTestDirectory(const std::string& prefix)
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "_" + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return freshDirectory(name);
}

// Exemplar histograms against which nothing is over-represented: every
// bin's frequency is 1, so an optimisation step's penalty never applies.
inline ColorHistogram unpenalisedHistogram()
{
    ColorHistogram h;
    for (int32_t& bin : h.bins)
        bin = 1;
    h.total = 1;
    return h;
}
