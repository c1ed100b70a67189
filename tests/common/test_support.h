// What the test suites of every area share: capturing standard output and
// fresh scratch directories.
#pragma once

#include "histograms.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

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

// What body() writes to std::cout, run with `threads` OpenMP threads.
template <typename Body>
std::string consoleTextOf(int threads, Body body)
{
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::string text;
    {
        CoutCapture console;
        body();
        text = console.text();
    }
    omp_set_num_threads(before);
    return text;
}

// Checks the console text of an iteration, search step then optimisation
// step: "searching..." texts of rising percentages (at least one, each
// below 100), then "searching...done!(<whole seconds>sec)\n", and the same
// for "optimizing...".
inline void expectSearchThenStepLines(const std::string& text)
{
    const size_t end = text.find('\n');
    ASSERT_NE(end, std::string::npos) << text;
    const char* labels[2] = {"searching...", "optimizing..."};
    const std::string lines[2] = {text.substr(0, end + 1), text.substr(end + 1)};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(labels[k]);
        const std::string label = labels[k];
        std::vector<int> shown;
        size_t at = 0;
        for (size_t cr; (cr = lines[k].find('\r', at)) != std::string::npos; at = cr + 1) {
            ASSERT_EQ(lines[k].compare(at, label.size(), label), 0) << lines[k];
            ASSERT_EQ(lines[k][cr - 1], '%') << lines[k];
            shown.push_back(std::stoi(lines[k].substr(at + label.size(), cr - 1 - at - label.size())));
        }
        ASSERT_FALSE(shown.empty()) << lines[k];
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_GE(shown[i], 0);
            EXPECT_LE(shown[i], 99);
            if (i > 0) {
                EXPECT_GT(shown[i], shown[i - 1]);
            }
        }
        // Whole seconds: a loaded machine may take one or more.
        const std::string rest = lines[k].substr(at), head = label + "done!(", tail = "sec)\n";
        ASSERT_GT(rest.size(), head.size() + tail.size()) << rest;
        EXPECT_EQ(rest.substr(0, head.size()), head);
        EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
        EXPECT_EQ(rest.substr(head.size(), rest.size() - head.size() - tail.size()).find_first_not_of("0123456789"),
                  std::string::npos)
            << rest;
    }
}
