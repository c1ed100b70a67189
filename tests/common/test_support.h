// What the test suites of every area share: capturing standard output and
// fresh scratch directories.
#pragma once

#include "histograms.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <cctype>
#include <mutex>
#include <sstream>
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

// A line of --progress without a terminal, taken apart: the stamp, then
// either the run's total ("done in 1:29 (89.3 s)") or the figures and the
// place. Fields the line leaves out are -1 or empty.
struct ProgressLineParts {
    std::string stamp;   // "2026-09-10 00:26:40"
    int overall = -1;    // percent
    std::string elapsed; // "0:14", "1:01:01"
    std::string left;
    std::string place;   // "level 2 of 3, iteration 1 of 3, pass 2/4, searching 40%"
    std::string done;    // the total's text
};

// Whether text is a clock reading: m:ss or h:mm:ss.
inline bool isClockText(const std::string& text)
{
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == ':')
            fields.emplace_back();
        else if (std::isdigit(static_cast<unsigned char>(c)))
            fields.back() += c;
        else
            return false;
    }
    if (fields.size() < 2 || fields.size() > 3 || fields[0].empty())
        return false;
    for (size_t i = 1; i < fields.size(); ++i)
        if (fields[i].size() != 2)
            return false;
    return true;
}

// Reads line (with its "\n"); false when it is not such a line.
inline bool readProgressLine(const std::string& line, ProgressLineParts& parts)
{
    parts = ProgressLineParts{};
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    if (line.size() <= shape.size() || line.back() != '\n')
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    parts.stamp = line.substr(0, shape.size() - 1);
    std::string rest = line.substr(shape.size(), line.size() - shape.size() - 1);
    if (rest.rfind("done in ", 0) == 0) {
        const size_t open = rest.find(" (");
        if (open == std::string::npos || rest.compare(rest.size() - 3, 3, " s)") != 0 ||
            !isClockText(rest.substr(8, open - 8)))
            return false;
        parts.done = rest;
        return true;
    }
    const size_t percent = rest.find("% | ");
    const size_t elapsed = rest.find(" elapsed");
    if (elapsed == std::string::npos)
        return false;
    size_t at = 0;
    if (percent != std::string::npos && percent < elapsed) {
        const std::string number = rest.substr(0, percent);
        const size_t digits = number.find_first_not_of(' ');
        if (digits == std::string::npos || number.find_first_not_of("0123456789", digits) != std::string::npos)
            return false;
        parts.overall = std::stoi(number.substr(digits));
        at = percent + 4;
    }
    parts.elapsed = rest.substr(at, elapsed - at);
    if (!isClockText(parts.elapsed))
        return false;
    at = elapsed + 8;
    if (rest.compare(at, 2, ", ") == 0) {
        const size_t left = rest.find(" left", at);
        if (left == std::string::npos)
            return false;
        parts.left = rest.substr(at + 2, left - at - 2);
        if (!isClockText(parts.left))
            return false;
        at = left + 5;
    }
    if (rest.compare(at, 3, " | ") != 0)
        return false;
    parts.place = rest.substr(at + 3);
    return !parts.place.empty();
}

// What a program run with --progress wrote to a standard output that is not
// a terminal, checked line by line: every line stamped, none of the steps'
// own texts, the run's total last. Returns the places named at the head of
// each level and after each iteration, in order.
inline std::vector<std::string> progressMilestones(const std::string& output)
{
    EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    for (const char* text : {"searching...", "optimizing...", "upsample!", "done!("})
        EXPECT_EQ(output.find(text), std::string::npos) << text << " in " << output;
    std::vector<std::string> places;
    std::istringstream lines(output);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        ProgressLineParts parts;
        if (!readProgressLine(line + "\n", parts)) {
            ADD_FAILURE() << "not a progress line: " << line;
            continue;
        }
        if (parts.place.ends_with("starting") || parts.place.ends_with("done"))
            places.push_back(parts.place);
        last = parts.done;
    }
    EXPECT_FALSE(last.empty()) << "no total at the end: " << output;
    return places;
}
