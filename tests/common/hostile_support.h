// What the hostile-input suites of the three programs share: running a
// program through a shell with a time limit (a hang is a failure, not a
// stuck suite), as an unprivileged user when the tests run as root, and
// reading back what it left.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct ShellRun {
    int status = -1; // exit status; 124 after the time limit, 128 + n after signal n
    std::string output; // standard output
    std::string errors; // standard error, when the runner keeps it apart
};

// Runs shellCommand through /bin/sh as it stands and returns its exit
// status and everything it wrote to standard output.
inline ShellRun runCommand(const std::string& shellCommand)
{
    ShellRun run;
    FILE* pipe = ::popen(shellCommand.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// runCommand with standard error caught apart, in errors: the programs
// keep standard output for the texts of their runs.
inline ShellRun runSeparated(const std::string& shellCommand)
{
    char name[] = "/tmp/weave_stderr_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return {};
    ::close(fd);
    ShellRun run = runCommand("{ " + shellCommand + "\n} 2>" + name);
    std::ifstream in(name, std::ios::binary);
    run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(name);
    return run;
}

// Runs command with standard input from /dev/null unless it says otherwise,
// standard error kept apart, stopped after 60 seconds.
inline ShellRun runLimited(const std::string& command)
{
    return runSeparated("timeout 60 sh -c '" + command + "'");
}

// The prefix that runs a command as the user nobody when we are root
// (root may write any file, so protection cannot be tested as root).
inline std::string unprivileged()
{
    return ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

inline bool canRunUnprivileged()
{
    return ::geteuid() != 0 || std::filesystem::exists("/usr/bin/setpriv");
}

inline std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytesTo(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The names in dir, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The last line of text without its end of line.
inline std::string lastLine(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const size_t at = t.find_last_of("\n\r");
    return at == std::string::npos ? t : t.substr(at + 1);
}
